/*
 * Converts between a YAML configuration file and the API's snapshot request. Parse turns text into
 * a File, and Resolve then loads the secrets that the File merely refers to and fills in the
 * request. FromExport goes the other way without any secrets, and Format sorts a File and writes
 * it as text. Parse and Format share one tree of schemas, so reading and writing use the same key
 * names. Failures come back as base::Result errors, and the first one ends the call.
 */
#include "zuv/snapshot/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <numeric>

#include "base/fmt.h"
#include "base/oserror.h"
#include "base/yaml/bind.h"
#include "base/yaml/yaml.h"

namespace zuv::snapshot {

namespace {

namespace yaml = base::yaml;
using yaml::Key;
using yaml::kWriteEmpty;
using yaml::Schema;

// Built on the first call and shared afterwards; C++ makes the initialisation of a local static
// thread-safe. The strings are the keys of the file format for both decoding and encoding, so
// renaming one changes what is accepted as well as what is written. Secrets appear here just as
// _file and _env references.
const Schema<App>& appSchema() {
  static const Schema<App> s{{
      Key("platform", &App::platform),
      Key("bundle_id", &App::bundle_id),
      Key("apns_team_id", &App::apns_team_id),
      Key("apns_key_id", &App::apns_key_id),
      Key("apns_key_pem_file", &App::apns_key_pem_file),
      Key("apns_key_pem_env", &App::apns_key_pem_env),
      Key("apns_environment", &App::apns_environment),
      Key("fcm_project_id", &App::fcm_project_id),
      Key("fcm_project_number", &App::fcm_project_number),
      Key("fcm_service_account_json_file", &App::fcm_service_account_json_file),
      Key("fcm_service_account_json_env", &App::fcm_service_account_json_env),
      Key("vapid_subject", &App::vapid_subject),
      Key("vapid_private_key_pem_file", &App::vapid_private_key_pem_file),
      Key("vapid_private_key_pem_env", &App::vapid_private_key_pem_env),
      Key("delivery_mode", &App::delivery_mode),
      Key("managed_refresh_push", &App::managed_refresh_push),
  }};
  return s;
}

const Schema<Kamailio>& kamailioSchema() {
  static const Schema<Kamailio> s{{
      Key("driver", &Kamailio::driver),
      Key("host", &Kamailio::host),
      Key("port", &Kamailio::port),
      Key("user", &Kamailio::user),
      Key("password_file", &Kamailio::password_file),
      Key("password_env", &Kamailio::password_env),
      Key("database", &Kamailio::database),
      Key("tls", &Kamailio::tls),
      Key("use_domain", &Kamailio::use_domain),
      Key("subscriber_table", &Kamailio::subscriber_table),
      Key("username_column", &Kamailio::username_column),
      Key("domain_column", &Kamailio::domain_column),
      Key("password_column", &Kamailio::password_column),
      Key("ha1_column", &Kamailio::ha1_column),
      Key("domain_table", &Kamailio::domain_table),
      Key("domain_table_column", &Kamailio::domain_table_column),
  }};
  return s;
}

const Schema<Bearer>& bearerSchema() {
  static const Schema<Bearer> s{{
      Key("issuer", &Bearer::issuer),
      Key("audience", &Bearer::audience),
      Key("jwks_url", &Bearer::jwks_url),
  }};
  return s;
}

const Schema<User>& userSchema() {
  static const Schema<User> s{{
      Key("username", &User::username),
      Key("auth_username", &User::auth_username),
      Key("password_file", &User::password_file),
      Key("password_env", &User::password_env),
      Key("enabled", &User::enabled),
  }};
  return s;
}

// Nested records take their schemas through function calls, which guarantees that the inner static
// exists before this one is built, whatever the order of first use.
const Schema<Upstream>& upstreamSchema() {
  static const Schema<Upstream> s{{
      Key("name", &Upstream::name),
      Key("host", &Upstream::host),
      Key("port", &Upstream::port),
      Key("transport", &Upstream::transport),
      Key("max_expires", &Upstream::max_expires),
      Key("invite_source_cidrs", &Upstream::invite_source_cidrs),
      Key("strict_path", &Upstream::strict_path),
      Key("contact_strategy", &Upstream::contact_strategy),
      Key("keepalive_seconds", &Upstream::keepalive_seconds),
      Key("realm", &Upstream::realm),
      Key("mode", &Upstream::mode),
      Key("managed_registration", &Upstream::managed_registration),
      Key("user_source", &Upstream::user_source),
      Key("kamailio", &Upstream::kamailio, kamailioSchema()),
      Key("app_auth", &Upstream::app_auth),
      Key("bearer", &Upstream::bearer, bearerSchema()),
      Key("users", &Upstream::users, userSchema(), kWriteEmpty),
  }};
  return s;
}

// Root of the schema tree: Parse decodes with it and Format encodes with it. A new field needs an
// entry in its record's schema and also a line in Resolve and FromExport, which copy field by
// field.
const Schema<File>& fileSchema() {
  static const Schema<File> s{{
      Key("apps", &File::apps, appSchema(), kWriteEmpty),
      Key("upstreams", &File::upstreams, upstreamSchema(), kWriteEmpty),
  }};
  return s;
}

// The text of a scalar, or empty for anything else.
std::string scalarAt(const yaml::Node& m, std::string_view key) {
  // Used for the record names in error texts, so a missing or oddly typed field leaves a blank
  // there instead of causing a second error.
  const yaml::Node* n = m.Find(key);
  return n && n->IsScalar() ? n->value : std::string();
}

// The secret's name is used three times, so "kamailio.password" yields advice to write
// kamailio.password_file or kamailio.password_env. The value found in the file is not part of the
// message.
base::Error plainSecretError(std::string_view record, std::string_view secret) {
  return base::Error::New(
      base::Sprintf("snapshot: %s: %s: write %s_file or %s_env instead of the secret", record,
                    secret, secret, secret));
}

// The first secret written inline in the file: apps before upstreams, each in file order.
base::Error findPlainSecret(const yaml::Node& root) {
  // This walks the raw tree before any schema has checked it, so each level tests the node's kind
  // first and passes over unexpected shapes, leaving them to the decode in Parse.
  if (!root.IsMapping()) return {};
  if (const yaml::Node* apps = root.Find("apps"); apps && apps->IsSequence()) {
    for (const auto& app : apps->items) {
      if (!app.IsMapping()) continue;
      for (std::string_view secret :
           {"apns_key_pem", "fcm_service_account_json", "vapid_private_key_pem"}) {
        // The presence of the key is enough; its value is not looked at, so an inline secret left
        // blank is reported too.
        if (app.Find(secret)) {
          return plainSecretError(
              base::Sprintf("app %s/%s", scalarAt(app, "platform"), scalarAt(app, "bundle_id")),
              secret);
        }
      }
    }
  }
  if (const yaml::Node* ups = root.Find("upstreams"); ups && ups->IsSequence()) {
    for (const auto& up : ups->items) {
      if (!up.IsMapping()) continue;
      std::string host = scalarAt(up, "host");
      // Checked ahead of the users, because the continue below leaves the upstream as soon as it
      // has no list of users.
      if (const yaml::Node* k = up.Find("kamailio"); k && k->IsMapping() && k->Find("password")) {
        return plainSecretError(base::Sprintf("upstream %s", host), "kamailio.password");
      }
      const yaml::Node* users = up.Find("users");
      if (!users || !users->IsSequence()) continue;
      for (const auto& u : users->items) {
        if (u.IsMapping() && u.Find("password")) {
          return plainSecretError(base::Sprintf("user %s/%s", host, scalarAt(u, "username")),
                                  "password");
        }
      }
    }
  }
  return {};
}

// Variables that hold the command line's own credentials; their values never leave it.
bool commandLineSecret(std::string_view name) {
  // The comparison is exact, including case. Resolver::secret asks this before it looks the
  // variable up.
  return name == "ZUV_MASTER_KEY" || name == "ZUV_API_KEY" || name == "ZUV_BOOTSTRAP_TOKEN";
}

// Turns _file and _env references into secret texts for one Resolve call. The folder is copied,
// but getenv and readFile are held by reference, so both must outlive the object.
class Resolver {
 public:
  Resolver(std::string_view folder, const Getenv& getenv, const ReadFile& readFile)
      : folder_(folder), getenv_(getenv), readFile_(readFile) {}

  // The secret named by one of its references, or nothing when neither is given.
  base::Result<std::optional<std::string>> secret(std::string_view record, std::string_view name,
                                                  const std::string& file,
                                                  const std::string& env) const {
    // An empty string counts as not given, so this fires just when both references have text, even
    // if they would lead to the same secret.
    if (!file.empty() && !env.empty()) {
      return fail(
          base::Sprintf("snapshot: %s: set %s_file or %s_env, not both", record, name, name));
    }
    if (!env.empty()) {
      // The test is on the variable's name and comes before the lookup, so the value of such a
      // variable is not even fetched.
      if (commandLineSecret(env)) {
        return fail(base::Sprintf(
            "snapshot: %s: %s_env: the variable %s holds a credential of the command line, "
            "which is never sent",
            record, name, env));
      }
      // With no getenv_ supplied, the lookup gives an empty text and ends in the same error as an
      // unset variable.
      std::string v = getenv_ ? getenv_(env) : std::string();
      if (v.empty()) {
        return fail(base::Sprintf("snapshot: %s: %s_env: the variable %s is unset or empty", record,
                                  name, env));
      }
      return std::optional<std::string>(std::move(v));
    }
    if (!file.empty()) {
      std::filesystem::path p(file);
      // Relative paths start at the given folder, not at the process's working directory. With
      // folder "/etc/zuv" and file "../keys/a.pem" the joined path is "/etc/zuv/../keys/a.pem",
      // which normalises to "/etc/keys/a.pem". The normalising works on the text alone and does
      // not consult the filesystem.
      if (p.is_relative()) p = std::filesystem::path(folder_) / p;
      std::string path = p.lexically_normal().string();
      auto content =
          readFile_
              ? readFile_(path)
              : base::Result<std::string>(base::Unexpected(base::Error::New("no file reader")));
      // A missing reader was turned into an error above, so it is reported here with the record,
      // the reference and the path, just like a failed read.
      if (!content) {
        return base::Unexpected(
            base::Errorf("snapshot: %s: %s_file: %s: %w", record, name, path, content.error()));
      }
      // Contents are passed on unchanged. Unlike an empty variable, an empty file is no error
      // here: it gives a secret that is present but empty.
      return std::optional<std::string>(std::move(*content));
    }
    // Success without a value. Callers therefore have three outcomes to tell apart: an error, no
    // reference given, and a secret.
    return std::optional<std::string>();
  }

  // A password: a secret of which a file's one final line end is dropped.
  base::Result<std::optional<std::string>> password(std::string_view record, std::string_view name,
                                                    const std::string& file,
                                                    const std::string& env) const {
    auto v = secret(record, name, file, env);
    // Errors and absent secrets pass straight through, and so do values from the environment,
    // whose line ends are kept. Below this line the text is known to come from a file.
    if (!v || !*v || file.empty()) return v;
    std::string& s = **v;
    // One line end goes, either "\n" or "\r\n": "pw\r\n" becomes "pw", "pw\n\n" becomes "pw\n",
    // and a "\r" with no "\n" after it stays. A file holding just a line end gives an empty
    // password that still counts as present.
    if (s.ends_with('\n')) {
      s.pop_back();
      if (s.ends_with('\r')) s.pop_back();
    }
    return v;
  }

 private:
  static base::Result<std::optional<std::string>> fail(std::string text) {
    return base::Unexpected(base::Error::New(std::move(text)));
  }

  std::string folder_;
  const Getenv& getenv_;
  const ReadFile& readFile_;
};

// Sorts a copy by key, keeping equal keys in their former order.
template <class T, class KeyFn>
std::vector<T> sorted(const std::vector<T>& in, KeyFn key) {
  // Positions are sorted instead of elements, so the records are copied once, at the end, and keys
  // made of references into the input stay valid throughout.
  std::vector<size_t> idx(in.size());
  std::iota(idx.begin(), idx.end(), size_t{0});
  std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    auto ka = key(in[a]), kb = key(in[b]);
    // Equal keys fall back to their position, which gives a stable result from std::sort. For keys
    // b, a, b the positions 0, 1, 2 come out as 1, 0, 2.
    return ka != kb ? ka < kb : a < b;
  });
  std::vector<T> out;
  out.reserve(in.size());
  for (size_t i : idx) out.push_back(in[i]);
  return out;
}

// Maps the file's empty text to an unset optional; FromExport does the reverse for the driver with
// value_or("").
std::optional<std::string> given(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

base::Result<File> Parse(std::string_view bytes) {
  yaml::Reader reader(bytes);
  auto doc = reader.Next();
  // Two layers are checked: the result may hold an error, and a successful result may still hold
  // no document.
  if (!doc) return base::Unexpected(base::Errorf("snapshot: %w", doc.error()));
  if (!*doc) return base::Unexpected(base::Error::New("snapshot: the file holds no YAML document"));
  auto more = reader.Next();
  // The second read must succeed and find nothing. A syntax error after the first document
  // therefore also gets the message about one document.
  if (!more || *more) {
    return base::Unexpected(base::Error::New("snapshot: the file must hold one YAML document"));
  }
  const yaml::Node& root = **doc;
  // Must come before the decode: the schemas have no keys for inline secrets, and this check can
  // name the record and the two references to use instead.
  if (auto err = findPlainSecret(root)) return base::Unexpected(err);
  File f;
  if (auto err = fileSchema().Decode(root, f)) {
    return base::Unexpected(base::Errorf("snapshot: %w", err));
  }
  return f;
}

// Works in file order and returns no partial snapshot: the first secret that fails ends the call.
// A list absent from the file stays unset in the result, while an empty one becomes present and
// empty, so the two remain distinct for the receiver.
base::Result<api::Snapshot> Resolve(const File& f, std::string_view folder, const Getenv& getenv,
                                    const ReadFile& readFile) {
  Resolver r(folder, getenv, readFile);
  api::Snapshot out;
  if (f.apps) {
    auto& apps = out.Apps.emplace();
    for (const auto& a : *f.apps) {
      std::string record = base::Sprintf("app %s/%s", a.platform, a.bundle_id);
      // Keys and JSON documents go through secret rather than password, so their final line end is
      // kept.
      auto apns = r.secret(record, "apns_key_pem", a.apns_key_pem_file, a.apns_key_pem_env);
      if (!apns) return base::Unexpected(apns.error());
      auto fcm = r.secret(record, "fcm_service_account_json", a.fcm_service_account_json_file,
                          a.fcm_service_account_json_env);
      if (!fcm) return base::Unexpected(fcm.error());
      auto vapid = r.secret(record, "vapid_private_key_pem", a.vapid_private_key_pem_file,
                            a.vapid_private_key_pem_env);
      if (!vapid) return base::Unexpected(vapid.error());
      api::CreateAppRequest q;
      q.Platform = a.platform;
      q.BundleID = a.bundle_id;
      q.APNsTeamID = a.apns_team_id;
      q.APNsKeyID = a.apns_key_id;
      // The request has a plain string here, so a secret that was not given and one read from an
      // empty file both become "".
      q.APNsKeyPEM = apns->value_or("");
      q.APNsEnvironment = a.apns_environment;
      q.FCMProjectID = a.fcm_project_id;
      q.FCMProjectNumber = a.fcm_project_number;
      q.FCMServiceAccountJSON = fcm->value_or("");
      q.VAPIDSubject = a.vapid_subject;
      q.VAPIDPrivateKeyPEM = vapid->value_or("");
      q.DeliveryMode = a.delivery_mode;
      q.ManagedRefreshPush = a.managed_refresh_push;
      apps.push_back(std::move(q));
    }
  }
  if (f.upstreams) {
    auto& ups = out.Upstreams.emplace();
    for (const auto& u : *f.upstreams) {
      api::SnapshotUpstream q;
      q.Name = u.name;
      q.Host = u.host;
      q.Port = u.port;
      q.Transport = u.transport;
      q.MaxExpires = u.max_expires;
      q.InviteSourceCIDRs = u.invite_source_cidrs;
      q.StrictPath = u.strict_path;
      q.ContactStrategy = u.contact_strategy;
      q.KeepaliveSeconds = u.keepalive_seconds;
      q.Realm = u.realm;
      q.Mode = u.mode;
      q.ManagedRegistration = u.managed_registration;
      q.UserSource = u.user_source;
      q.AppAuth = u.app_auth;
      if (u.kamailio) {
        const Kamailio& k = *u.kamailio;
        // The host, not the upstream's name, identifies the record in messages, matching
        // findPlainSecret.
        auto pw = r.password(base::Sprintf("upstream %s", u.host), "kamailio.password",
                             k.password_file, k.password_env);
        if (!pw) return base::Unexpected(pw.error());
        // Password takes the optional itself, so a password that was not given stays
        // distinguishable from an empty one, unlike the secrets of apps and users. An empty driver
        // is likewise sent as unset.
        q.Kamailio = api::KamailioRequest{
            .Driver = given(k.driver),
            .Host = k.host,
            .Port = k.port,
            .User = k.user,
            .Password = *pw,
            .Database = k.database,
            .TLS = k.tls,
            .UseDomain = k.use_domain,
            .SubscriberTable = k.subscriber_table,
            .UsernameColumn = k.username_column,
            .DomainColumn = k.domain_column,
            .PasswordColumn = k.password_column,
            .HA1Column = k.ha1_column,
            .DomainTable = k.domain_table,
            .DomainTableColumn = k.domain_table_column,
        };
      }
      if (u.bearer)
        q.Bearer = api::BearerRequest{u.bearer->issuer, u.bearer->audience, u.bearer->jwks_url};
      if (u.users) {
        auto& users = q.Users.emplace();
        for (const auto& user : *u.users) {
          auto pw = r.password(base::Sprintf("user %s/%s", u.host, user.username), "password",
                               user.password_file, user.password_env);
          if (!pw) return base::Unexpected(pw.error());
          // The fields are filled by position, so their order must follow the request's
          // declaration. A user without a password reference is sent with an empty password.
          users.push_back(api::CreateUserRequest{user.username, user.auth_username,
                                                 pw->value_or(""), user.enabled});
        }
      }
      ups.push_back(std::move(q));
    }
  }
  return out;
}

// Copies everything except secrets. The _file and _env references of the result stay empty, since
// a snapshot does not say where a secret came from; resolving the result as it stands gives no
// passwords or keys until references are filled in. Unset lists stay unset, as in Resolve.
File FromExport(const api::Snapshot& s) {
  File f;
  if (s.Apps) {
    auto& apps = f.apps.emplace();
    for (const auto& a : *s.Apps) {
      App e;
      e.platform = a.Platform;
      e.bundle_id = a.BundleID;
      e.apns_team_id = a.APNsTeamID;
      e.apns_key_id = a.APNsKeyID;
      e.apns_environment = a.APNsEnvironment;
      e.fcm_project_id = a.FCMProjectID;
      e.fcm_project_number = a.FCMProjectNumber;
      e.vapid_subject = a.VAPIDSubject;
      e.delivery_mode = a.DeliveryMode;
      e.managed_refresh_push = a.ManagedRefreshPush;
      apps.push_back(std::move(e));
    }
  }
  if (s.Upstreams) {
    auto& ups = f.upstreams.emplace();
    for (const auto& u : *s.Upstreams) {
      Upstream e;
      e.name = u.Name;
      e.host = u.Host;
      e.port = u.Port;
      e.transport = u.Transport;
      e.max_expires = u.MaxExpires;
      e.invite_source_cidrs = u.InviteSourceCIDRs;
      e.strict_path = u.StrictPath;
      e.contact_strategy = u.ContactStrategy;
      e.keepalive_seconds = u.KeepaliveSeconds;
      e.realm = u.Realm;
      e.mode = u.Mode;
      e.managed_registration = u.ManagedRegistration;
      e.user_source = u.UserSource;
      e.app_auth = u.AppAuth;
      if (u.Kamailio) {
        const api::KamailioRequest& k = *u.Kamailio;
        Kamailio m;
        // An unset driver becomes empty text, which given turns back into unset in Resolve. The
        // password in k is deliberately not carried over, as Kamailio has references alone.
        m.driver = k.Driver.value_or("");
        m.host = k.Host;
        m.port = k.Port;
        m.user = k.User;
        m.database = k.Database;
        m.tls = k.TLS;
        m.use_domain = k.UseDomain;
        m.subscriber_table = k.SubscriberTable;
        m.username_column = k.UsernameColumn;
        m.domain_column = k.DomainColumn;
        m.password_column = k.PasswordColumn;
        m.ha1_column = k.HA1Column;
        m.domain_table = k.DomainTable;
        m.domain_table_column = k.DomainTableColumn;
        e.kamailio = std::move(m);
      }
      if (u.Bearer) e.bearer = Bearer{u.Bearer->Issuer, u.Bearer->Audience, u.Bearer->JWKSURL};
      if (u.Users) {
        auto& users = e.users.emplace();
        for (const auto& user : *u.Users) {
          // The two empty strings are the password references, placed by position between the
          // authentication name and the enabled flag.
          users.push_back(User{user.Username, user.AuthUsername, "", "", user.Enabled});
        }
      }
      ups.push_back(std::move(e));
    }
  }
  return f;
}

// Sorts a copy, so f is left as it was. Apps are ordered by platform and then bundle ID, upstreams
// by host and users by username; records with equal keys keep their order from f, and so do inner
// lists such as invite_source_cidrs.
base::Result<std::string> Format(const File& f) {
  File c;
  if (f.apps) {
    // std::tie yields references into the app, so comparing two keys copies no strings.
    c.apps = sorted(*f.apps, [](const App& a) { return std::tie(a.platform, a.bundle_id); });
  }
  if (f.upstreams) {
    auto& ups = c.upstreams.emplace(
        sorted(*f.upstreams, [](const Upstream& u) -> const std::string& { return u.host; }));
    for (auto& u : ups) {
      if (u.users) {
        // The sorted list is a new vector, complete before the assignment replaces the one it was
        // read from.
        u.users = sorted(*u.users, [](const User& x) -> const std::string& { return x.username; });
      }
    }
  }
  auto text = yaml::Format(fileSchema().Encode(c));
  if (!text) return base::Unexpected(base::Errorf("snapshot: %w", text.error()));
  return text;
}

base::Result<std::string> ReadSecretFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program started through exec while
  // the file is open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::ErrnoError(errno));
  std::string out;
  char buf[16384];
  // Failures inside the loop are stored here and leave by break, so that the one close after the
  // loop runs for them as well. The errno value is captured before close can change it.
  base::Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost by trying again.
      if (errno == EINTR) continue;
      err = base::ErrnoError(errno);
      break;
    }
    // Zero means end of file, so an empty file succeeds with an empty text.
    if (n == 0) break;
    // Tested before appending, so out does not grow past the limit. A file of exactly
    // kMaxSecretFileBytes is accepted and one byte more is refused. Counting the bytes read also
    // covers sources that report no size in advance, such as pipes.
    if (out.size() + static_cast<size_t>(n) > kMaxSecretFileBytes) {
      err = base::Error::New(base::Sprintf("larger than %d bytes", kMaxSecretFileBytes));
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err) return base::Unexpected(err);
  return out;
}

}  // namespace zuv::snapshot
