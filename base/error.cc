/*
 * Builds errors as shared, immutable records and walks their tree of causes. Copies share one
 * record, which is why equality can mean identity.
 */
#include "base/error.h"

namespace base {

namespace {
// Text and Causes return references, so an empty Error, having no Rep, needs objects that outlive
// the call.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  return Error(std::move(rep));
}

Error Error::Wrap(std::string text, std::vector<Error> causes) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->causes = std::move(causes);
  return Error(std::move(rep));
}

const std::string& Error::Text() const { return rep_ ? rep_->text : kEmpty; }

const std::vector<Error>& Error::Causes() const { return rep_ ? rep_->causes : kNoCauses; }

Error Join(std::vector<Error> errs) {
  std::vector<Error> members;
  std::string text;
  for (auto& e : errs) {
    if (!e) continue;
    if (!members.empty()) text += '\n';
    // The text must be copied before e is moved into members, which leaves it empty.
    text += e.Text();
    members.push_back(std::move(e));
  }
  if (members.empty()) return Error();
  return Error::Wrap(std::move(text), std::move(members));
}

bool Is(const Error& err, const Error& target) {
  if (err == target) return true;
  for (const auto& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace base
