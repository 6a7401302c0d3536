// zuv init: the starter folder of a first run.
#include "cmd/zuv/init.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <span>

#include "base/embed.h"
#include "base/encoding/base64.h"
#include "base/file.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "base/oserror.h"
#include "base/random.h"
#include "base/yaml/yaml.h"
#include "cmd/zuv/cli.h"
#include "cmd/zuv/resources.h"
#include "zuv/dotenv/dotenv.h"

namespace zuv::cmd {

namespace {

// An absolute name stands alone, since a data directory may be absolute. For the folder "." the
// name is used bare, so messages say .env and not ./.env.
std::string join(const std::string& folder, const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  return folder == "." ? name : folder + "/" + name;
}

// Go's filepath.Clean: redundant separators and dot elements gone.
std::string clean(const std::string& p) {
  // "./var//db/" normalizes to "var/db/", and the loop takes the last slash, giving "var/db". A
  // lone "/" is kept, and an empty path becomes ".".
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// Expects at least one name and lists them in the caller's order.
base::Error existError(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); i++) {
    if (i) text += ", ";
    text += names[i];
  }
  text += names.size() == 1 ? " already exists; pass --force to replace it"
                            : " already exist; pass --force to replace them";
  if (std::find(names.begin(), names.end(), ".env") != names.end()) {
    text += "; --force replaces .env whole, including lines for other tools";
  }
  return base::Error::New(std::move(text));
}

// A rename is sure to survive a crash only once the folder holding the entry is flushed too.
// EINVAL is let through, as some file systems cannot sync a folder.
base::Error syncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::NewPathError("open", folder, errno);
  base::Error e;
  if (::fsync(fd) != 0 && errno != EINVAL) e = base::NewPathError("sync", folder, errno);
  ::close(fd);
  return e;
}

}  // namespace

bool validHostname(std::string_view text) {
  // Addresses are tried first, since the colons of an IPv6 address would fail the pattern below. A
  // zone, as in fe80::1%eth0, has meaning only on the machine that uses it, so such an address is
  // refused.
  if (auto a = base::netip::ParseAddr(text)) return a->Zone().empty();
  if (text.find('%') != std::string_view::npos) return false;
  // The first and last characters must be a letter or digit. The optional group lets the single
  // character "a" through, while "gw-" and "example.com." fail at their last one.
  static const std::regex re("^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$");
  return std::regex_match(std::string(text), re);
}

std::optional<std::string> detectLANAddr() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &dst.sin_addr);
  std::optional<std::string> out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &local.sin_addr, 4);
    base::netip::Addr a = base::netip::AddrFrom4(b);
    if (!a.IsLoopback() && !a.IsUnspecified()) out = a.String();
  }
  ::close(fd);
  return out;
}

// n counts bytes before encoding: 32 give 44 characters in padded base64 and 43 without padding.
std::string randomString(size_t n, const base::base64::Encoding& enc) {
  std::vector<uint8_t> b(n);
  base::RandomBytes(b);
  std::string s = enc.EncodeToString(std::span<const uint8_t>(b));
  std::fill(b.begin(), b.end(), 0);
  return s;
}

// Plain text replacement: values go in as they are, and a mark with no entry in data stays in the
// output.
base::Result<std::string> render(std::string_view name,
                                 const std::vector<std::pair<std::string, std::string>>& data) {
  const base::EmbeddedFile* f = base::FindEmbedded(starterFiles(), "starter/" + std::string(name));
  if (!f) return base::Unexpected(base::Errorf("template %s: not built in", name));
  std::string out(f->data);
  for (const auto& [key, value] : data) {
    std::string mark = "{{." + key + "}}";
    // The search resumes after the inserted value, so a value that holds its own mark is not
    // expanded again without end.
    for (size_t at = out.find(mark); at != std::string::npos;
         at = out.find(mark, at + value.size())) {
      out.replace(at, mark.size(), value);
    }
  }
  return out;
}

// A missing file, bad YAML and a null data_dir all give "", which checkFolder skips, so a broken
// config.yaml does not stop the check of the other directories.
std::string configuredDataDir(const std::string& folder) {
  auto data = base::ReadFile(join(folder, "config.yaml"));
  if (!data) return "";
  auto root = base::yaml::ReadOne(*data, base::yaml::Empty::kAccept);
  if (!root || !root->IsMapping()) return "";
  const base::yaml::Node* n = root->Find("data_dir");
  if (!n || !n->IsScalar() || n->IsNull()) return "";
  return n->value;
}

base::Result<std::vector<std::string>> existingFiles(const std::string& folder,
                                                     const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    struct stat st;
    std::string p = join(folder, name);
    // lstat, not stat, so a dangling link counts as existing; the later rename would replace the
    // link itself.
    if (::lstat(p.c_str(), &st) == 0) {
      out.push_back(name);
    } else if (errno != ENOENT) {
      return base::Unexpected(base::NewPathError("lstat", p, errno));
    }
  }
  return out;
}

// The database check comes ahead of force, so --force replaces files but does not get past a
// database. Relative directories are taken from folder, and a directory listed twice is merely
// checked twice.
base::Error checkFolder(const std::string& folder, const std::vector<std::string>& names,
                        bool force, const Getenv& getenv) {
  std::vector<std::string> dirs = {"data", configuredDataDir(folder)};
  // The data directory that a start in this folder would use also comes from ZUV_DATA_DIR,
  // in the shell or in the .env about to be replaced; its database needs the old master key.
  if (getenv) dirs.push_back(getenv("ZUV_DATA_DIR"));
  dotenv::LoadResult old = dotenv::Load(join(folder, ".env"));
  if (old.Found && !old.Err) {
    if (auto it = old.Vars.find("ZUV_DATA_DIR"); it != old.Vars.end()) dirs.push_back(it->second);
  }
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    std::string db = join(folder, dir) + "/zuv.db";
    struct stat st;
    if (::stat(db.c_str(), &st) == 0) {
      std::string shown = clean(dir);
      return base::Errorf(
          "a zuv database exists in %s; delete the %s folder to start over with a new master key",
          shown, shown);
    }
    // ENOENT and ENOTDIR mean that no database can be there. Another error, such as a directory
    // that may not be searched, leaves the question open and stops the run.
    if (errno != ENOENT && errno != ENOTDIR) return base::NewPathError("stat", db, errno);
  }
  if (force) return {};
  auto existing = existingFiles(folder, names);
  if (!existing) return existing.error();
  if (!existing->empty()) return existError(*existing);
  return {};
}

// A reader of the file sees the old content or the new, not a part, because the rename comes after
// the data is complete and flushed. The first error is kept and the temporary file removed. If
// only the final folder flush fails, the error is returned with the new file already in place.
base::Error writeAtomic(const std::string& folder, const std::string& name, std::string_view data,
                        mode_t mode) {
  // In the same folder, because rename cannot cross file systems. mkstemp creates the file for its
  // owner only, so the key is not readable by others before fchmod sets the final mode, which the
  // umask does not alter.
  std::string tmpl = join(folder, "." + name + "-XXXXXX");
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::Errorf("write %s: %w", name, base::NewPathError("open", tmpl, errno));
  base::Error e = writeAll(fd, tmpl, data);
  if (!e && ::fchmod(fd, mode) != 0) e = base::NewPathError("chmod", tmpl, errno);
  // .env holds the only copy of the master key: it reaches the disk before it is in place.
  if (!e && ::fsync(fd) != 0) e = base::NewPathError("sync", tmpl, errno);
  if (::close(fd) != 0 && !e) e = base::NewPathError("close", tmpl, errno);
  if (!e && ::rename(tmpl.c_str(), join(folder, name).c_str()) != 0) {
    e = base::NewPathError("rename", tmpl, errno);
  }
  if (e) {
    ::unlink(tmpl.c_str());
    return base::Errorf("write %s: %w", name, e);
  }
  if (base::Error se = syncFolder(folder)) return base::Errorf("write %s: %w", name, se);
  return {};
}

// Checks the flags and the folder and renders both templates before the first write, so a failure
// up to there leaves the folder as it was.
base::Error initFolder(const std::string& folder, const std::vector<std::string>& args,
                       std::ostream& out, std::ostream& err, const LANAddrFinder& lanAddr,
                       const Getenv& getenv) {
  auto fs = newFlagSet("init", err);
  auto& hostname = fs->String(
      "hostname", "",
      "the address that phones and PBXs use to reach this computer (default: the LAN address)");
  auto& force =
      fs->Bool("force", false, "replace .env, config.yaml, and tenant.yaml when they exist");
  if (base::Error e = parse(*fs, args)) return e;
  if (!hostname.empty() && !validHostname(hostname)) {
    return newUsageError("--hostname must be a DNS name or an IP address without a zone");
  }
  if (base::Error e = checkFolder(folder, {".env", "config.yaml", "tenant.yaml"}, force, getenv)) {
    return e;
  }
  std::string host = hostname;
  if (host.empty()) {
    // lanAddr may be an empty function, which counts as no address found.
    if (auto found = lanAddr ? lanAddr() : std::nullopt) {
      host = *found;
    } else {
      err << "zuv: warning: no LAN address found; set hostname in config.yaml\n" << std::flush;
      host = "127.0.0.1";
    }
  }
  std::string masterKey = randomString(32, base::base64::StdEncoding);
  std::string token = randomString(32, base::base64::RawURLEncoding);
  auto env = render("env.tmpl", {{"MasterKey", masterKey}, {"Token", token}});
  if (!env) return env.error();
  auto config = render("config.yaml.tmpl", {{"Hostname", host}});
  if (!config) return config.error();
  const base::EmbeddedFile* tenant = base::FindEmbedded(starterFiles(), "starter/tenant.yaml");
  if (!tenant) return base::Error::New("starter/tenant.yaml: not built in");
  // Written one by one: a failure at a later file leaves the earlier ones, and the next run then
  // needs --force to replace them.
  if (base::Error e = writeAtomic(folder, ".env", *env, 0600)) return e;
  if (base::Error e = writeAtomic(folder, "config.yaml", *config, 0644)) return e;
  if (base::Error e = writeAtomic(folder, "tenant.yaml", tenant->data, 0644)) return e;
  return writeOut(out,
                  "Wrote .env, config.yaml, and tenant.yaml.\n"
                  "Keep .env out of version control: it holds the master key and the bootstrap "
                  "token.\n"
                  "\n"
                  "Next:\n"
                  "  1. Edit config.yaml and tenant.yaml: set your PBX, and uncomment your app.\n"
                  "  2. ./zuv serve\n"
                  "  3. In a second terminal: ./zuv bootstrap --name test\n"
                  "  4. ./zuv config sync tenant.yaml\n");
}

}  // namespace zuv::cmd
