/*
 * Reads, edits and replaces an env file by working on views into its bytes. A splitter turns the
 * content into line spans, and the same line grammar then serves both Parse, which collects
 * values, and Set, which finds the text to rewrite. Load reads the file and hands its bytes to
 * Parse; Save resolves the path, reads, runs Set and swaps in the result by rename. No state is
 * kept between calls, and the inner views are valid only while the content they point into lives.
 */
#include "zuv/dotenv/dotenv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/fmt.h"
#include "base/oserror.h"

namespace zuv::dotenv {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// One line: [start, end) without its line ending; cr tells whether the ending holds a CR.
struct Span {
  size_t start;
  size_t end;
  bool cr;
};

size_t bomLen(std::string_view content) { return content.starts_with(kBOM) ? kBOM.size() : 0; }

// Gives at least one span, even for empty content, which lets Set call front() unchecked. For
// "A=1\r\nB=2" the spans are [0,3) with cr and [5,8) without; content that ends in LF yields a
// last empty span.
std::vector<Span> split(std::string_view content) {
  std::vector<Span> lines;
  size_t start = bomLen(content);
  for (;;) {
    size_t lf = content.find('\n', start);
    size_t end = lf == std::string_view::npos ? content.size() : lf;
    bool cr = false;
    // The end > start test keeps content[end - 1] inside this line; on an empty first line it
    // would otherwise index before the content.
    if (end > start && content[end - 1] == '\r') {
      // A CR before the LF, or a CR that is the file's last byte, ends the line.
      --end;
      cr = true;
    }
    lines.push_back(Span{start, end, cr});
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Where the name of an assignment line begins (the prefix ends), or nothing for a line
// that is no assignment.
std::optional<size_t> assignmentAt(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  std::string_view rest = line.substr(i);
  // The size test comes before rest[6], since the line may be just "export". Exactly one blank is
  // skipped, so with two blanks the rest starts with a blank and the line is no assignment.
  if (rest.starts_with("export") && rest.size() > 6 && blank(rest[6])) {
    i += 7;
    rest = line.substr(i);
  }
  // The prefix alone decides, so "ZUV_X" without "=" still counts as an assignment and fails in
  // Parse instead of being passed over.
  if (!rest.starts_with("ZUV_")) return std::nullopt;
  return i;
}

bool validName(std::string_view name) {
  if (!name.starts_with("ZUV_")) return false;
  // The loop runs zero times for a bare "ZUV_", which is therefore a valid name.
  for (char c : name.substr(4)) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct CutResult {
  std::string_view name;
  std::string_view value;
};

// The name and the raw value of an assignment, cut at the first "=".
std::optional<CutResult> cut(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = trim(text.substr(0, eq));
  if (!validName(name)) return std::nullopt;
  return CutResult{name, trim(text.substr(eq + 1))};
}

std::optional<std::string_view> unquote(std::string_view v) {
  if (v.empty() || (v[0] != '\'' && v[0] != '"')) return v;
  // The size test rejects a lone quote, which would otherwise match itself as its own closing
  // quote.
  if (v.size() < 2 || v.back() != v[0]) return std::nullopt;
  return v.substr(1, v.size() - 2);
}

base::Error parseError(int line) {
  return base::Error::WithDetail(base::Sprintf("line %d: want NAME=value", line), ParseError{line});
}

// "<path>: <cause>", without naming the path twice when the cause already carries it.
base::Error wrap(std::string_view path, const base::Error& cause) {
  const base::Error* inner = &cause;
  // Only an error about this same path is stripped. Save's errors about the temporary file have
  // another path and stay whole.
  if (const auto* pe = base::As<base::PathError>(cause); pe && pe->Path == path) {
    inner = &pe->Err;
  }
  return base::Errorf("%s: %w", path, *inner);
}

struct ReadResult {
  std::string bytes;
  uint32_t mode = 0;
  base::Error err;
  bool missing = false;
};

ReadResult read(std::string_view path) {
  ReadResult r;
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // A missing file sets both missing and err: Load tests missing first, while Save treats it as
    // a failure like the rest.
    r.missing = e == ENOENT;
    r.err = wrap(path, base::NewPathError("open", p, e));
    return r;
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the mode belongs to the file whose bytes are read.
  if (::fstat(fd, &st) != 0) {
    r.err = wrap(path, base::NewPathError("stat", p, errno));
    ::close(fd);
    return r;
  }
  r.mode = st.st_mode & 0777;
  char buf[65536];
  while (r.bytes.size() <= kMaxSize) {
    // Reads at most one byte past the limit. After 1048576 bytes want is 1: end of file then means
    // the size is just allowed, one more byte means too large.
    size_t want = std::min(sizeof buf, kMaxSize + 1 - r.bytes.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = wrap(path, base::NewPathError("read", p, errno));
      break;
    }
    if (n == 0) break;
    r.bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!r.err && r.bytes.size() > kMaxSize) {
    r.err = wrap(path, base::Error::New("larger than 1 MiB"));
  }
  return r;
}

base::Error writeAll(int fd, std::string_view data, const std::string& name) {
  // A write may take only part of the data, so the written part is dropped and the loop goes on
  // with the rest.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::NewPathError("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Result<Values> Parse(std::string_view content) {
  Values vars;
  int number = 0;
  for (const Span& s : split(content)) {
    // Counts skipped lines too, so that the number in an error is the line's place in the file.
    ++number;
    std::string_view line = content.substr(s.start, s.end - s.start);
    auto at = assignmentAt(line);
    if (!at) continue;
    auto kv = cut(line.substr(*at));
    if (!kv) return base::Unexpected(parseError(number));
    auto value = unquote(kv->value);
    if (!value) return base::Unexpected(parseError(number));
    vars.insert_or_assign(std::string(kv->name), std::string(*value));
  }
  return vars;
}

LoadResult Load(std::string_view path) {
  LoadResult out;
  ReadResult r = read(path);
  if (r.missing) return out;
  if (r.err) {
    out.Err = r.err;
    return out;
  }
  out.Found = true;
  out.Mode = r.mode;
  auto vars = Parse(r.bytes);
  if (!vars) {
    out.Err = vars.error();
    return out;
  }
  out.Vars = std::move(*vars);
  return out;
}

std::string Set(std::string_view content, std::string_view name, std::string_view value) {
  std::vector<Span> lines = split(content);
  // Searches from the end because Parse lets the last assignment win; changing an earlier one
  // would have no effect on the loaded value.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = content.substr(it->start, it->end - it->start);
    auto at = assignmentAt(line);
    if (!at) continue;
    auto kv = cut(line.substr(*at));
    if (!kv || kv->name != name) continue;
    // Keeps all before the name, such as "  export ". The tail copied from it->end starts with the
    // line ending, so blanks around the old "=" and value go.
    std::string out(content.substr(0, it->start + *at));
    out += name;
    out += '=';
    out += value;
    out += content.substr(it->end);
    return out;
  }
  const Span& first = lines.front();
  // The cr flag is also set for a lone CR at the end of the file, so the LF after it is checked
  // before CRLF is chosen.
  bool crlf = first.cr && first.end + 1 < content.size() && content[first.end + 1] == '\n';
  std::string_view ending = crlf ? "\r\n" : "\n";
  std::string out(content);
  if (content.size() > bomLen(content) && content.back() != '\n') {
    // A last line that ends in a lone CR gets its LF; a whole second ending would leave
    // that CR inside the line, at the end of its value.
    out += content.back() == '\r' ? std::string_view("\n") : ending;
  }
  out += name;
  out += '=';
  out += value;
  out += ending;
  return out;
}

base::Error Save(std::string_view path, std::string_view name, std::string_view value) {
  std::string p(path);
  char resolvedBuf[PATH_MAX];
  // Fails when the file does not exist, so nothing is created. Without resolving, the rename would
  // replace the link instead of its target.
  if (::realpath(p.c_str(), resolvedBuf) == nullptr) {
    return wrap(path, base::NewPathError("realpath", p, errno));
  }
  std::string resolved = resolvedBuf;
  ReadResult old = read(resolved);
  if (old.err) return old.err;

  std::string dir = resolved.substr(0, resolved.rfind('/') + 1);
  std::string tmp = dir + ".env-XXXXXX";
  // mkostemp writes the real name into tmp, which the later steps use. The file is in the target's
  // folder because rename cannot cross file systems.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return wrap(path, base::NewPathError("open", tmp, errno));

  base::Error err = writeAll(fd, Set(old.bytes, name, value), tmp);
  if (!err && ::fchmod(fd, old.mode) != 0) err = base::NewPathError("chmod", tmp, errno);
  // Flushed before the rename, so that a crash cannot leave the final name on data that never
  // reached the disk.
  if (!err && ::fsync(fd) != 0) err = base::NewPathError("sync", tmp, errno);
  int closed = ::close(fd);
  if (!err && closed != 0) err = base::NewPathError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), resolved.c_str()) != 0) {
    err = base::NewPathError("rename", tmp, errno);
  }
  if (err) {
    ::unlink(tmp.c_str());
    return wrap(path, err);
  }
  return {};
}

}  // namespace zuv::dotenv
