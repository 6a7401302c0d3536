#pragma once

// Errors as values. An empty Error means success; a non-empty one carries its text, the
// causes it wraps and, for typed errors, a detail object that As<T> finds.

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace base {

class Error {
 public:
  Error() = default;

  // A new error with the given text; each call makes a distinct error, so a sentinel is
  // one made once and compared by identity.
  static Error New(std::string text);
  // An error with its own text that wraps the causes (which stay findable by Is and As).
  static Error Wrap(std::string text, std::vector<Error> causes);
  // A typed error: the detail is found by As<D> through any wrapping.
  template <class D>
  static Error WithDetail(std::string text, D detail, std::vector<Error> causes = {}) {
    auto rep = std::make_shared<Rep>();
    rep->text = std::move(text);
    rep->causes = std::move(causes);
    rep->detail = std::make_shared<const D>(std::move(detail));
    rep->detail_type = &typeid(D);
    return Error(std::move(rep));
  }

  // True when this is an error (not success).
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The error's text; empty for success.
  const std::string& Text() const;
  // The causes it wraps directly (the members of a join).
  const std::vector<Error>& Causes() const;

  // Identity: two errors are equal when they are the same error value (or both success).
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> detail;
    const std::type_info* detail_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  template <class D>
  friend const D* As(const Error& err);

  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;

// std::unexpected for an error, for returning from a function giving Result<T>.
inline std::unexpected<Error> Unexpected(Error err) { return std::unexpected<Error>(std::move(err)); }

// Joins errors: the text is the members' texts separated by "\n", success members are
// skipped, and the join of nothing but successes is success.
Error Join(std::vector<Error> errs);
inline Error Join(std::initializer_list<Error> errs) { return Join(std::vector<Error>(errs)); }

// Reports whether target is err or one of the errors it wraps, at any depth and through
// every member of a join. Is(err, Error()) is true only for success.
bool Is(const Error& err, const Error& target);

// Finds the first detail of type D in err's tree (depth first, in order); nullptr if none.
template <class D>
const D* As(const Error& err) {
  if (!err.rep_) return nullptr;
  if (err.rep_->detail_type && *err.rep_->detail_type == typeid(D)) {
    return static_cast<const D*>(err.rep_->detail.get());
  }
  for (const auto& c : err.rep_->causes) {
    if (const D* d = As<D>(c)) return d;
  }
  return nullptr;
}

}  // namespace base
