// The tenant resource commands (app, upstream, user, binding), the operator commands (cert,
// ban, bootstrap) and their flag groups.
#include "cmd/zuv/resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/encoding/rfc3339.h"
#include "base/encoding/url.h"
#include "base/file.h"
#include "base/fmt.h"
#include "base/json/json.h"
#include "base/json/parse.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "cmd/zuv/cli.h"
#include "cmd/zuv/client.h"
#include "cmd/zuv/credentials.h"

namespace zuv::cmd {

using base::flag::FlagSet;
using base::json::Value;

// ---- small pieces ----

std::optional<std::vector<std::string>> splitCIDRs(std::string_view text) {
  // Empty text means no list at all, which differs from a list without items. upstream create then
  // leaves the member out, while upstream update turns it into an empty array.
  if (text.empty()) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  // Each turn cuts the piece up to the next comma and trims it, and the piece after the last comma
  // is stored before the loop ends. Adjoining commas leave an empty string in the list: "a, b,,c"
  // gives a, b, "" and c. Nothing here checks that a piece is a valid prefix.
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    out.emplace_back(base::TrimSpace(piece));
    if (comma == std::string_view::npos) break;
    // When the comma was the last character, start equals text.size(). substr accepts that and
    // gives an empty piece, so "a," ends as two items.
    start = comma + 1;
  }
  return out;
}

// write may take only part of the data, so the loop goes on from done until all of it is out: 10
// bytes of which the first call takes 6 need a second call for 4. An error stops it midway and
// leaves the bytes written so far in the file. Empty data makes no call and succeeds.
base::Error writeAll(int fd, const std::string& path, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A signal that interrupts the call before any byte is written isn't a failure, so the same
    // range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::NewPathError("write", path, errno);
    done += static_cast<size_t>(n);
  }
  return {};
}

// Once the open succeeds, the descriptor is closed whether or not the write worked. A failure
// after the open can leave a partial file behind, since nothing here removes it.
base::Error writeFile(const std::string& path, std::string_view data, int flags) {
  // Mode 0600 counts only when this call creates the file, and gives access to the owner alone; an
  // existing file keeps its mode. The fixed flags don't truncate, so longer old content would keep
  // its tail unless the caller passes O_TRUNC.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
  if (fd < 0) return base::NewPathError("open", path, errno);
  base::Error e = writeAll(fd, path, data);
  // close can be the first call to report that written data was lost, so its failure counts, but
  // it doesn't replace an earlier write error, which is nearer to the cause.
  if (::close(fd) != 0 && !e) e = base::NewPathError("close", path, errno);
  return e;
}

// O_EXCL with O_CREAT makes the open fail when anything stands at the path, even a dangling
// symbolic link. The check and the creation are one step, so no file can slip in between them.
base::Error writeNewFile(const std::string& path, std::string_view data) {
  return writeFile(path, data, O_EXCL);
}

// The last @ divides the text, so a user part may hold one itself: "a@b@pbx" gives "a@b" and
// "pbx". Without an @ the domain is empty, and userRevoke then leaves it out of its request.
base::Result<std::pair<std::string, std::string>> splitUser(std::string_view arg) {
  size_t at = arg.rfind('@');
  if (at == std::string_view::npos) return std::pair{std::string(arg), std::string()};
  // An @ at either end would make one half empty, so "@pbx" and "alice@" are both usage errors.
  if (at == 0 || at == arg.size() - 1) {
    return base::Unexpected(newUsageError("name one user, as user or user@domain"));
  }
  return std::pair{std::string(arg.substr(0, at)), std::string(arg.substr(at + 1))};
}

// Takes one member out of a JSON object and returns it as JSON text, not as a decoded value:
// {"items":[1,2]} with the key items gives [1,2]. ordered_json keeps nested members in the order
// in which they were sent. method and path are used in the error messages alone.
base::Result<std::string> member(std::string_view method, std::string_view path,
                                 std::string_view body, std::string_view key) {
  try {
    auto j = nlohmann::ordered_json::parse(base::json::Sanitize(body));
    if (!j.is_object()) {
      return base::Unexpected(
          base::Errorf("%s %s: decode response: the answer is not an object", method, path));
    }
    auto it = j.find(key);
    // A missing member gives the same text as a member that holds null, so the caller can't tell
    // the two apart.
    if (it == j.end()) return std::string("null");
    return it->dump();
  } catch (const nlohmann::json::exception& e) {
    // nlohmann reports trouble by throwing, both from parse and from dump. The exceptions end
    // here, because the commands hand errors back as values.
    return base::Unexpected(base::Errorf("%s %s: decode response: %s", method, path, e.what()));
  }
}

namespace {

std::string encode(const Value& v) {
  auto text = base::json::Encode(v);
  return text ? *text : std::string("{}");  // no float is ever written here
}

// An ID typed by the user is escaped before it joins a URL path, so a character with a meaning
// there stays part of the ID. A ban's source needs this, as a /64 prefix holds a slash.
std::string seg(std::string_view id) { return base::PathEscape(id); }

// The body of a 2xx answer printed as JSON.
base::Error printAnswer(std::ostream& out, const base::Result<std::string>& body) {
  // A failed call prints nothing, and its error goes back unchanged.
  if (!body) return body.error();
  return printJSON(out, *body);
}

// A text member sent only when its flag stands on the command line.
void addIfSet(Value& obj, const FlagSet& fs, std::string_view flag, std::string key,
              const std::string& value) {
  // The flag's presence decides, not its value: a typed --name "" sends an empty string, and a
  // flag left out sends nothing. Patches rely on this difference, as an empty string may clear a
  // field.
  if (fs.IsSet(flag)) obj.Add(std::move(key), value);
}
// Used where empty means not given. Unlike addIfSet, it can't send an empty string, even when the
// user typed one.
void addIfNotEmpty(Value& obj, std::string key, const std::string& value) {
  if (!value.empty()) obj.Add(std::move(key), value);
}
// An empty vector gives [] and not null, which upstream update needs when it removes all the
// prefixes.
Value list(const std::vector<std::string>& items) {
  Value a = Value::MakeArray();
  for (const auto& s : items) a.Push(s);
  return a;
}

// The word default stands for an empty string in a patch, which hands the setting back to the
// gateway. Other words pass through without a check.
std::string wordOrEmpty(const std::string& v) { return v == "default" ? std::string() : v; }

}  // namespace

// ---- flag groups ----

namespace {

// Ties a flag to the JSON member that it fills. The views point at string literals, so they stay
// valid for the whole run.
struct NameFlag {
  std::string_view flag;
  std::string_view member;
};
// One table serves both addKamailioFlags, which makes a flag from each row, and
// KamailioFlags::request, which reads the values back. A new name therefore needs one new row and
// no other change in those two.
const std::vector<NameFlag>& kamailioNameFlags() {
  static const std::vector<NameFlag> t = {
      {"kamailio-subscriber-table", "subscriber_table"},
      {"kamailio-username-column", "username_column"},
      {"kamailio-domain-column", "domain_column"},
      {"kamailio-password-column", "password_column"},
      {"kamailio-ha1-column", "ha1_column"},
      {"kamailio-domain-table", "domain_table"},
      {"kamailio-domain-table-column", "domain_table_column"},
  };
  return t;
}

// Makes the help text out of the flag's own name: "kamailio-ha1-column" loses its prefix, the dash
// becomes a space, and the result is "the Kamailio ha1 column (default Kamailio's own)". The
// prefix is cut by length without a check, so each flag in the table has to start with it.
std::string nameFlagHelp(std::string_view flag) {
  std::string words(flag.substr(std::string_view("kamailio-").size()));
  for (char& c : words) {
    if (c == '-') c = ' ';
  }
  return "the Kamailio " + words + " (default Kamailio's own)";
}

}  // namespace

// Registers the group and keeps a pointer to each flag's value. The pointers show the defaults
// until parse has run, so request must come after it. useDomain is true for upstream create and
// false for upstream update, because that setting can't change once the upstream exists.
KamailioFlags addKamailioFlags(FlagSet& fs, bool useDomain) {
  KamailioFlags k;
  k.driver = &fs.String("kamailio-driver", "", "mysql (also MariaDB) or postgres");
  k.host = &fs.String("kamailio-host", "",
                      "the Kamailio database's host name or IP address; the password comes from "
                      "ZUV_KAMAILIO_PASSWORD");
  k.port = &fs.Int("kamailio-port", 0,
                   "the database's port (default 3306 for mysql, 5432 for postgres)");
  k.user = &fs.String("kamailio-user", "",
                      "the database user, with SELECT on the subscriber and domain tables");
  k.database = &fs.String("kamailio-database", "", "the database name");
  k.tls = &fs.String("kamailio-tls", "",
                     "verify (default): TLS with the certificate checked; require: TLS without the "
                     "check; off: plain TCP");
  if (useDomain) {
    // The default of true isn't sent by itself; request adds the member only when the flag was
    // typed.
    k.useDomain = &fs.Bool("kamailio-use-domain", true,
                           "look subscribers up by username and domain, as Kamailio's use_domain; "
                           "it can't change later");
  }
  for (const auto& n : kamailioNameFlags()) {
    k.names.push_back(&fs.String(std::string(n.flag), "", nameFlagHelp(n.flag)));
  }
  return k;
}

// Builds the kamailio object out of the typed flags and the password, which the caller has read
// from the environment. Values aren't checked here. With no flag and no password the result is
// nullopt, so the caller sends no kamailio member instead of an empty object.
std::optional<Value> KamailioFlags::request(const FlagSet& fs, const std::string& password) const {
  Value obj = Value::MakeObject();
  addIfSet(obj, fs, "kamailio-driver", "driver", *driver);
  addIfSet(obj, fs, "kamailio-host", "host", *host);
  // IsSet is asked instead of comparing with 0, so a typed --kamailio-port 0 is sent as it stands.
  if (fs.IsSet("kamailio-port")) obj.Add("port", *port);
  addIfSet(obj, fs, "kamailio-user", "user", *user);
  // The password has no flag, which keeps it out of the process list and the shell history.
  // Without a flag there is no IsSet to ask, so an empty string means that none was given.
  if (!password.empty()) obj.Add("password", password);
  addIfSet(obj, fs, "kamailio-database", "database", *database);
  addIfSet(obj, fs, "kamailio-tls", "tls", *tls);
  // The pointer is tested first because upstream update doesn't register this flag and so has no
  // value to read.
  if (useDomain && fs.IsSet("kamailio-use-domain")) obj.Add("use_domain", *useDomain);
  const auto& table = kamailioNameFlags();
  // names was filled in table order, so the index pairs them: i = 0 sends the value of
  // --kamailio-subscriber-table as subscriber_table. A reordering on one side alone would put
  // values under the wrong members.
  for (size_t i = 0; i < table.size(); i++) {
    addIfSet(obj, fs, table[i].flag, std::string(table[i].member), *names[i]);
  }
  if (obj.AsObject().empty()) return std::nullopt;
  return obj;
}

// --app-auth is registered with the bearer flags, but request returns it apart from them: it's a
// member of the upstream itself, while the other three go into the nested bearer object.
BearerFlags addBearerFlags(FlagSet& fs) {
  BearerFlags b;
  b.appAuth = &fs.String("app-auth", "",
                         "managed only: how apps authenticate their REGISTER: digest (default), "
                         "bearer with an access token, or both");
  b.issuer = &fs.String("bearer-issuer", "",
                        "the access token issuer, compared with the token's iss; required with "
                        "bearer or both");
  b.audience = &fs.String("bearer-audience", "",
                          "the audience that the token's aud must hold; required with bearer or "
                          "both");
  b.jwksURL = &fs.String("bearer-jwks-url", "",
                         "the https URL of the issuer's JSON Web Key Set; required with bearer or "
                         "both");
  return b;
}

// The two halves are independent. --app-auth digest alone gives "digest" and no object;
// --bearer-issuer alone gives no auth and an object with just issuer. That bearer needs all three
// settings isn't checked here.
std::pair<std::optional<std::string>, std::optional<Value>> BearerFlags::request(
    const FlagSet& fs) const {
  std::optional<std::string> auth;
  if (fs.IsSet("app-auth")) auth = *appAuth;
  Value obj = Value::MakeObject();
  addIfSet(obj, fs, "bearer-issuer", "issuer", *issuer);
  addIfSet(obj, fs, "bearer-audience", "audience", *audience);
  addIfSet(obj, fs, "bearer-jwks-url", "jwks_url", *jwksURL);
  if (obj.AsObject().empty()) return {auth, std::nullopt};
  return {auth, std::move(obj)};
}

// ---- app ----

namespace {

// The references are bound to the flags before parse and read after it. The client is made before
// a key file is opened, and the request goes out only when all the named files have passed their
// checks, so a bad file creates no app.
base::Error appCreate(base::Context ctx, const std::vector<std::string>& args, std::ostream& out,
                      std::ostream& err, const Getenv& getenv) {
  auto fs = newFlagSet("app create", err);
  APIFlags api = addAPIFlags(*fs);
  auto& platform = fs->String("platform", "", "ios, android, or web");
  auto& bundle =
      fs->String("bundle-id", "", "iOS bundle ID, Android package name, or a label for a web app");
  auto& teamID = fs->String("apns-team-id", "", "Apple team ID");
  auto& keyID = fs->String("apns-key-id", "", "APNs key ID");
  auto& keyFile = fs->String("apns-key-file", "", "APNs .p8 key file");
  auto& apnsEnv = fs->String("apns-environment", "", "\"production\" (default) or \"sandbox\"");
  auto& fcmProject = fs->String("fcm-project-id", "", "Firebase project ID");
  auto& fcmNumber = fs->String("fcm-project-number", "",
                               "Firebase project number, which Linphone sends in pn-param");
  auto& fcmFile = fs->String("fcm-service-account-file", "", "Firebase service account key file");
  auto& vapidSubject =
      fs->String("vapid-subject", "",
                 "web: a mailto: or https: URI that push services can use to contact you");
  auto& vapidFile = fs->String(
      "vapid-key-file", "",
      "web: a P-256 private key in PEM to use as the VAPID key (default: zuv generates one)");
  auto& delivery =
      fs->String("delivery-mode", "", "provisional or always_push (default: the gateway default)");
  auto& refresh = fs->String(
      "managed-refresh-push", "",
      "on or off: refresh pushes to the app's managed devices (default: the gateway default)");
  if (base::Error e = parse(*fs, args)) return e;
  auto c = api.makeClient(getenv);
  if (!c) return c.error();
  std::string apnsKey, fcmJSON, vapidKey;
  struct KeyFlag {
    const std::string* path;
    std::string_view credential;
    std::string* dst;
  };
  // Each row ties a path flag to the kind of credential expected in the file and to the string
  // that receives it. The first file that fails ends the command.
  for (auto [path, credential, dst] : {KeyFlag{&keyFile, "apns_key_pem", &apnsKey},
                                       KeyFlag{&fcmFile, "fcm_service_account_json", &fcmJSON},
                                       KeyFlag{&vapidFile, "vapid_private_key_pem", &vapidKey}}) {
    // The string stays empty for a flag left out, and addIfNotEmpty later drops its member.
    if (path->empty()) continue;
    // Read only as the credential it names, and sent only once it parses as one.
    if (base::Error err = refuseOwnSecrets(*path, getenv)) {
      // The path goes in front of the reason, because up to three files are read and the reason
      // alone might not tell which one was refused.
      return base::Errorf("%s: %w", *path, err);
    }
    // The path has passed refuseOwnSecrets by now, so a file that it refuses is never read here.
    auto data = base::ReadFile(*path);
    if (!data) return data.error();
    if (base::Error err = checkCredential(credential, *data)) {
      return base::Errorf("%s: %w", *path, err);
    }
    *dst = std::move(*data);
  }
  Value req = Value::MakeObject();
  // These two are sent even when empty; the members below are left out instead, which is how their
  // defaults come to apply.
  req.Add("platform", platform).Add("bundle_id", bundle);
  addIfNotEmpty(req, "apns_team_id", teamID);
  addIfNotEmpty(req, "apns_key_id", keyID);
  addIfNotEmpty(req, "apns_key_pem", apnsKey);
  addIfNotEmpty(req, "apns_environment", apnsEnv);
  addIfNotEmpty(req, "fcm_project_id", fcmProject);
  addIfNotEmpty(req, "fcm_project_number", fcmNumber);
  addIfNotEmpty(req, "fcm_service_account_json", fcmJSON);
  addIfNotEmpty(req, "vapid_subject", vapidSubject);
  addIfNotEmpty(req, "vapid_private_key_pem", vapidKey);
  addIfNotEmpty(req, "delivery_mode", delivery);
  addIfNotEmpty(req, "managed_refresh_push", refresh);
  return printAnswer(out, c->call(ctx, "POST", "/api/v1/apps", encode(req)));
}

// Prints just the array under items, without the object around it. An answer that lacks the member
// prints null, as member returns that text.
base::Error appList(base::Context ctx, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err, const Getenv& getenv) {
  auto fs = newFlagSet("app list", err);
  APIFlags api = addAPIFlags(*fs);
  if (base::Error e = parse(*fs, args)) return e;
  auto c = api.makeClient(getenv);
  if (!c) return c.error();
  auto body = c->call(ctx, "GET", "/api/v1/apps", std::nullopt);
  if (!body) return body.error();
  auto items = member("GET", "/api/v1/apps", *body, "items");
  if (!items) return items.error();
  return printJSON(out, *items);
}

// set-delivery-mode and set-managed-refresh-push: one member of the app's patch.
base::Error appPatchOne(base::Context ctx, const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err, const Getenv& getenv, std::string_view words,
                        std::string_view flag, std::string help, std::string memberName) {
  // words names the flag set, flag is the option that holds the value, and memberName is where it
  // goes. For example, set-delivery-mode with --id 7 --mode default sends {"delivery_mode":""} as
  // a PATCH to /api/v1/apps/7.
  auto fs = newFlagSet(words, err);
  APIFlags api = addAPIFlags(*fs);
  auto& id = fs->String("id", "", "App ID");
  auto& value = fs->String(std::string(flag), "", std::move(help));
  if (base::Error e = parse(*fs, args)) return e;
  auto c = api.makeClient(getenv);
  if (!c) return c.error();
  if (id.empty()) return newUsageError("--id is required");
  // An empty value is refused although an empty string is what resets the setting. The user has to
  // type default, so a script's unset variable can't cause a reset.
  if (value.empty()) return newUsageError(base::Sprintf("--%s is required", flag));
  Value req = Value::MakeObject();
  req.Add(std::move(memberName), wordOrEmpty(value));
  return printAnswer(out, c->call(ctx, "PATCH", "/api/v1/apps/" + seg(id), encode(req)));
}

base::Error appSetDeliveryMode(base::Context ctx, const std::vector<std::string>& args,
                               std::ostream& out, std::ostream& err, const Getenv& getenv) {
  return appPatchOne(ctx, args, out, err, getenv, "app set-delivery-mode", "mode",
                     "provisional, always_push, or default to use the gateway default",
                     "delivery_mode");
}

base::Error appSetManagedRefreshPush(base::Context ctx, const std::vector<std::string>& args,
                                     std::ostream& out, std::ostream& err, const Getenv& getenv) {
  return appPatchOne(ctx, args, out, err, getenv, "app set-managed-refresh-push", "value",
                     "on, off, or default to use the gateway default", "managed_refresh_push");
}

// The key arrives as a JSON string. Decoding it turns the escaped line breaks into real ones, so
// what is written is plain PEM and not JSON.
base::Error appExportVAPIDKey(base::Context ctx, const std::vector<std::string>& args,
                              std::ostream& out, std::ostream& err, const Getenv& getenv) {
  auto fs = newFlagSet("app export-vapid-key", err);
  APIFlags api = addAPIFlags(*fs);
  auto& id = fs->String("id", "", "web App ID");
  auto& outPath = fs->String(
      "out", "", "file to write the PEM to, which must not exist (default: standard output)");
  if (base::Error e = parse(*fs, args)) return e;
  if (id.empty()) return newUsageError("--id is required");
  auto c = api.makeClient(getenv);
  if (!c) return c.error();
  std::string path = "/api/v1/apps/" + seg(id) + "/vapid-key";
  auto body = c->call(ctx, "GET", path, std::nullopt);
  if (!body) return body.error();
  auto j = base::json::Parse(*body);
  std::string pem;
  if (j && j->is_object()) {
    auto it = j->find("private_key_pem");
    if (it != j->end() && it->is_string()) pem = it->get<std::string>();
  }
  if (outPath.empty()) return writeOut(out, pem);
  // writeNewFile creates the file with mode 0600 and fails if the path exists, so the private key
  // is kept to its owner and no earlier key is overwritten.
  return writeNewFile(outPath, pem);
}

}  // namespace

// The table is built at the first call and lives until the program ends, so the returned reference
// stays valid. The other command groups below use the same pattern.
const std::vector<Subcommand>& appCommands() {
  static const std::vector<Subcommand> t = {
      {"create", appCreate},
      {"list", appList},
      {"set-delivery-mode", appSetDeliveryMode},
      {"set-managed-refresh-push", appSetManagedRefreshPush},
      {"export-vapid-key", appExportVAPIDKey},
  };
  return t;
}

// ---- upstream ----

namespace {

// Two tests decide what is sent. Where zero or empty means not given, the value decides, so --port
// 0 is left out. Where such a value is a real choice, IsSet decides: --keepalive-seconds 0 is sent
// and turns the OPTIONS off, and a false --strict-path is sent too.
base::Error upstreamCreate(base::Context ctx, const std::vector<std::string>& args,
                           std::ostream& out, std::ostream& err, const Getenv& getenv) {
  auto fs = newFlagSet("upstream create", err);
  APIFlags api = addAPIFlags(*fs);
  auto& name = fs->String("name", "", "upstream name");
  auto& host =
      fs->String("host", "", "PBX host name or IP address; REGISTERs match it by Request-URI host");
  auto& port = fs->Int("port", 0, base::Sprintf("PBX port (default %d)", 5060));
  auto& transport = fs->String("transport", "", "udp (default) or tcp");
  auto& maxExpires = fs->Int("max-expires", 0,
                             "registration expiry zuv asks the PBX for, in seconds (default 3600)");
  auto& cidrs = fs->String("invite-source-cidrs", "",
                           "comma-separated CIDR prefixes that may send INVITEs; required when "
                           "--host is a DNS name");
  auto& strictPath = fs->Bool("strict-path", true,
                              "refuse a registration when the PBX's answer doesn't keep zuv's "
                              "Path; the PBX then never sends calls past zuv");
  auto& keepalive = fs->Int("keepalive-seconds", 0,
                            "send OPTIONS to the PBX every this many seconds, 5 to 3600, and "
                            "report whether it answers; 0 sends none (default 30)");
  auto& mode = fs->String("mode", "",
                          "passthrough (default): the PBX checks each app's password; managed: "
                          "zuv checks it against its users and registers at the PBX itself");
  auto& realm = fs->String("realm", "",
                           "managed only: the digest realm that zuv challenges apps with (default "
                           "the --host); it can't change later");
  auto& contact = fs->String("contact-strategy", "",
                             "path (default): the PBX gets the app's Contact and a Path to zuv; "
                             "masquerade: the PBX gets zuv's own Contact, for a PBX without Path "
                             "support");
  auto& managedReg = fs->String("managed-registration", "",
                                "managed only: per_user registers one contact per user at the PBX "
                                "and zuv rings every device; per_device registers each device "
                                "(default: the gateway setting)");
  auto& userSource = fs->String("user-source", "",
                                "managed only: zuv (default) reads the users you add with zuv "
                                "user; kamailio reads Kamailio's database, set by the --kamailio "
                                "flags");
  KamailioFlags kam = addKamailioFlags(*fs, true);
  BearerFlags bearer = addBearerFlags(*fs);
  if (base::Error e = parse(*fs, args)) return e;
  auto [appAuth, bearerReq] = bearer.request(*fs);
  std::string password;
  // The variable is read only for this user source, so one that happens to be set doesn't add a
  // kamailio object to an upstream whose users zuv keeps. A missing password ends the command
  // before the client is made.
  if (userSource == "kamailio") {
    password = getenv("ZUV_KAMAILIO_PASSWORD");
    if (password.empty()) {
      return newUsageError("set ZUV_KAMAILIO_PASSWORD to the Kamailio database user's password");
    }
  }
  // Typed --kamailio flags are sent even when --user-source isn't kamailio, but then without a
  // password.
  auto kamReq = kam.request(*fs, password);
  Value req = Value::MakeObject();
  req.Add("name", name).Add("host", host);
  if (port != 0) req.Add("port", port);
  addIfNotEmpty(req, "transport", transport);
  if (maxExpires != 0) req.Add("max_expires", maxExpires);
  auto c = api.makeClient(getenv);
  if (!c) return c.error();
  // Here an empty --invite-source-cidrs counts as not given, unlike in upstream update, where it
  // clears the list.
  if (auto pieces = splitCIDRs(cidrs)) req.Add("invite_source_cidrs", list(*pieces));
  if (fs->IsSet("strict-path")) req.Add("strict_path", strictPath);
  addIfNotEmpty(req, "contact_strategy", contact);
  if (fs->IsSet("keepalive-seconds")) req.Add("keepalive_seconds", keepalive);
  addIfNotEmpty(req, "realm", realm);
  addIfNotEmpty(req, "mode", mode);
  addIfNotEmpty(req, "managed_registration", managedReg);
  addIfNotEmpty(req, "user_source", userSource);
  if (kamReq) req.Add("kamailio", std::move(*kamReq));
  // An empty --app-auth is dropped at creation, while upstream update sends it as typed.
  if (appAuth && !appAuth->empty()) req.Add("app_auth", *appAuth);
  if (bearerReq) req.Add("bearer", std::move(*bearerReq));
  return printAnswer(out, c->call(ctx, "POST", "/api/v1/upstreams", encode(req)));
}

// The patch carries what the user typed, and a field left out isn't mentioned in it. Presence
// decides even for zero and false, so the defaults of the flags here never reach the server. The
// host, mode, realm and user source have no flag, so this command can't change them.
base::Error upstreamUpdate(base::Context ctx, const std::vector<std::string>& args,
                           std::ostream& out, std::ostream& err, const Getenv& getenv) {
  auto fs = newFlagSet("upstream update", err);
  APIFlags api = addAPIFlags(*fs);
  auto& id = fs->String("id", "", "upstream ID");
  auto& name = fs->String("name", "", "upstream name");
  auto& port = fs->Int("port", 0, "PBX port");
  auto& transport = fs->String("transport", "", "udp or tcp");
  auto& maxExpires =
      fs->Int("max-expires", 0, "registration expiry zuv asks the PBX for, in seconds");
  auto& cidrs = fs->String("invite-source-cidrs", "",
                           "comma-separated CIDR prefixes that may send INVITEs; \"\" removes them "
                           "all");
  auto& strictPath = fs->Bool("strict-path", false,
                              "refuse a registration when the PBX's answer doesn't keep zuv's "
                              "Path; the PBX then never sends calls past zuv");
  auto& keepalive = fs->Int("keepalive-seconds", 0,
                            "send OPTIONS to the PBX every this many seconds, 5 to 3600, and "
                            "report whether it answers; 0 sends none");
  auto& managedReg = fs->String("managed-registration", "",
                                "per_user, per_device, or default to use the gateway setting");
  KamailioFlags kam = addKamailioFlags(*fs, false);
  BearerFlags bearer = addBearerFlags(*fs);
  if (base::Error e = parse(*fs, args)) return e;
  auto c = api.makeClient(getenv);
  if (!c) return c.error();
  // Read whether or not a --kamailio flag was typed. A nonempty variable is enough by itself to
  // add {"password":...} under kamailio, and it then counts as a field to change in the check
  // below.
  std::string password = getenv("ZUV_KAMAILIO_PASSWORD");
  Value patch = Value::MakeObject();
  addIfSet(patch, *fs, "name", "name", name);
  if (fs->IsSet("port")) patch.Add("port", port);
  addIfSet(patch, *fs, "transport", "transport", transport);
  if (fs->IsSet("max-expires")) patch.Add("max_expires", maxExpires);
  if (fs->IsSet("invite-source-cidrs")) {
    // For "" splitCIDRs gives nullopt, value_or makes that an empty vector, and the patch carries
    // [], which removes all the prefixes. Without the IsSet test above, each update that didn't
    // name the flag would clear the list.
    patch.Add("invite_source_cidrs", list(splitCIDRs(cidrs).value_or(std::vector<std::string>{})));
  }
  if (fs->IsSet("strict-path")) patch.Add("strict_path", strictPath);
  if (fs->IsSet("keepalive-seconds")) patch.Add("keepalive_seconds", keepalive);
  if (fs->IsSet("managed-registration")) patch.Add("managed_registration", wordOrEmpty(managedReg));
  if (auto k = kam.request(*fs, password)) patch.Add("kamailio", std::move(*k));
  auto [appAuth, bearerReq] = bearer.request(*fs);
  if (appAuth) patch.Add("app_auth", *appAuth);
  if (bearerReq) patch.Add("bearer", std::move(*bearerReq));
  if (id.empty()) return newUsageError("--id is required");
  // This check has to follow all the additions to the patch, since it looks at the finished
  // object.
  if (patch.AsObject().empty()) return newUsageError("set at least one field to change");
  return printAnswer(out, c->call(ctx, "PATCH", "/api/v1/upstreams/" + seg(id), encode(patch)));
}

// A successful delete prints nothing; the outcome shows only in the returned error. Without
// --force the request has no query, and the flag's value is added only as force=true, never as
// false.
base::Error upstreamDelete(base::Context ctx, const std::vector<std::string>& args,
                           std::ostream& out, std::ostream& err, const Getenv& getenv) {
  auto fs = newFlagSet("upstream delete", err);
  APIFlags api = addAPIFlags(*fs);
  auto& id = fs->String("id", "", "upstream ID");
  auto& force = fs->Bool("force", false,
                         "also remove the upstream's bindings; the PBX keeps them until they "
                         "expire");
  if (base::Error e = parse(*fs, args)) return e;
  auto c = api.makeClient(getenv);
  if (!c) return c.error();
  if (id.empty()) return newUsageError("--id is required");
  std::string path = "/api/v1/upstreams/" + seg(id);
  if (force) path += "?force=true";
  auto got = c->do_(ctx, "DELETE", path, std::nullopt);
  return got ? base::Error() : got.error();
}

}  // namespace

const std::vector<Subcommand>& upstreamCommands() {
  static const std::vector<Subcommand> t = {
      {"create", upstreamCreate}, {"update", upstreamUpdate}, {"delete", upstreamDelete}};
  return t;
}

// ---- user ----

namespace {

constexpr std::string_view kNoUserPassword = "set ZUV_USER_PASSWORD to the user's SIP password";

// The flags are checked first, then the environment, then the client, so a mistake in the command
// itself is reported before any request is made.
base::Error userCreate(base::Context ctx, const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err, const Getenv& getenv) {
  auto fs = newFlagSet("user create", err);
  APIFlags api = addAPIFlags(*fs);
  auto& upstream = fs->String("upstream", "", "upstream ID");
  auto& username = fs->String("username", "",
                              "the SIP user that apps register as and authenticate with; the "
                              "password comes from ZUV_USER_PASSWORD");
  auto& authUsername = fs->String("auth-username", "",
                                  "the digest username that zuv answers the PBX with, when the "
                                  "PBX's differs from --username");
  if (base::Error e = parse(*fs, args)) return e;
  if (upstream.empty() || username.empty()) {
    return newUsageError("--upstream and --username are required");
  }
  std::string password = getenv("ZUV_USER_PASSWORD");
  // getenv gives the same empty string for an unset variable and an empty one, so a user can't be
  // created with an empty password by accident.
  if (password.empty()) return newUsageError(std::string(kNoUserPassword));
  auto c = api.makeClient(getenv);
  if (!c) return c.error();
  Value req = Value::MakeObject();
  req.Add("username", username);
  // Left out when the PBX knows the user by the same name as the apps do.
  addIfNotEmpty(req, "auth_username", authUsername);
  req.Add("password", password);
  return printAnswer(
      out, c->call(ctx, "POST", "/api/v1/upstreams/" + seg(upstream) + "/users", encode(req)));
}

base::Error userList(base::Context ctx, const std::vector<std::string>& args, std::ostream& out,
                     std::ostream& err, const Getenv& getenv) {
  auto fs = newFlagSet("user list", err);
  APIFlags api = addAPIFlags(*fs);
  auto& upstream = fs->String("upstream", "", "upstream ID");
  if (base::Error e = parse(*fs, args)) return e;
  if (upstream.empty()) return newUsageError("--upstream is required");
  auto c = api.makeClient(getenv);
  if (!c) return c.error();
  // The answer is printed whole, unlike in appList, which takes the items out of theirs.
  return printAnswer(
      out, c->call(ctx, "GET", "/api/v1/upstreams/" + seg(upstream) + "/users", std::nullopt));
}

// Changes only what was asked for: the request starts empty and each flag adds its own member. The
// password itself isn't a flag value; --password is a switch that tells the command to read it
// from the environment.
base::Error userSet(base::Context ctx, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err, const Getenv& getenv) {
  auto fs = newFlagSet("user set", err);
  APIFlags api = addAPIFlags(*fs);
  auto& id = fs->String("id", "", "user ID");
  auto& enabled = fs->Bool("enabled", true, "whether the user may register");
  auto& password = fs->Bool("password", false, "set the password from ZUV_USER_PASSWORD");
  auto& authUsername = fs->String("auth-username", "",
                                  "the digest username that zuv answers the PBX with, when the "
                                  "PBX's differs from --username; \"\" clears it");
  if (base::Error e = parse(*fs, args)) return e;
  Value req = Value::MakeObject();
  // The flag defaults to true, so without IsSet a plain password change would also enable a
  // disabled user.
  if (fs->IsSet("enabled")) req.Add("enabled", enabled);
  // The switch's value is tested and not its presence, so --password=false adds nothing.
  if (password) {
    std::string pw = getenv("ZUV_USER_PASSWORD");
    if (pw.empty()) return newUsageError(std::string(kNoUserPassword));
    req.Add("password", pw);
  }
  // A typed "" is sent as an empty string, which clears the name.
  addIfSet(req, *fs, "auth-username", "auth_username", authUsername);
  if (id.empty()) return newUsageError("--id is required");
  // Reached with an empty object when no flag was typed, and also when --password=false was the
  // only one.
  if (req.AsObject().empty()) return newUsageError("set --enabled, --password, or --auth-username");
  auto c = api.makeClient(getenv);
  if (!c) return c.error();
  return printAnswer(out, c->call(ctx, "PATCH", "/api/v1/users/" + seg(id), encode(req)));
}

base::Error userDelete(base::Context ctx, const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err, const Getenv& getenv) {
  auto fs = newFlagSet("user delete", err);
  APIFlags api = addAPIFlags(*fs);
  auto& id = fs->String("id", "", "user ID");
  if (base::Error e = parse(*fs, args)) return e;
  if (id.empty()) return newUsageError("--id is required");
  auto c = api.makeClient(getenv);
  if (!c) return c.error();
  auto got = c->do_(ctx, "DELETE", "/api/v1/users/" + seg(id), std::nullopt);
  return got ? base::Error() : got.error();
}

// The user is a bare argument, not a flag. With --upstream 3 and alice@pbx it posts
// {"username":"alice","domain":"pbx"} to /api/v1/upstreams/3/revocations, and with plain alice the
// domain is left out. It prints the number of bindings that the server reports.
base::Error userRevoke(base::Context ctx, const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err, const Getenv& getenv) {
  auto fs = newFlagSet("user revoke", err);
  APIFlags api = addAPIFlags(*fs);
  auto& upstream = fs->String("upstream", "", "upstream ID");
  auto who = parseOne(*fs, args, "name one user, as user or user@domain");
  if (!who) return who.error();
  if (upstream.empty()) return newUsageError("--upstream is required");
  auto parts = splitUser(*who);
  if (!parts) return parts.error();
  auto c = api.makeClient(getenv);
  if (!c) return c.error();
  Value req = Value::MakeObject();
  req.Add("username", parts->first);
  addIfNotEmpty(req, "domain", parts->second);
  std::string path = "/api/v1/upstreams/" + seg(upstream) + "/revocations";
  auto body = c->call(ctx, "POST", path, encode(req));
  if (!body) return body.error();
  int64_t revoked = 0;
  auto j = base::json::Parse(*body);
  if (j && j->is_object()) {
    auto it = j->find("revoked");
    if (it != j->end() && it->is_number_integer()) revoked = it->get<int64_t>();
  }
  return writeOut(out, base::Sprintf("revoked %d bindings\n", revoked));
}

}  // namespace

const std::vector<Subcommand>& userCommands() {
  static const std::vector<Subcommand> t = {{"create", userCreate},
                                            {"list", userList},
                                            {"set", userSet},
                                            {"delete", userDelete},
                                            {"revoke", userRevoke}};
  return t;
}

// ---- binding ----

namespace {

// listBindings hands back each binding as JSON text. The array is joined from these texts without
// decoding them, and printJSON gets the whole as one document.
base::Error bindingList(base::Context ctx, const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err, const Getenv& getenv) {
  auto fs = newFlagSet("binding list", err);
  APIFlags api = addAPIFlags(*fs);
  if (base::Error e = parse(*fs, args)) return e;
  auto c = api.makeClient(getenv);
  if (!c) return c.error();
  auto all = c->listBindings(ctx);
  if (!all) return all.error();
  // No page held a binding: an empty list, as the API itself answers.
  if (!*all) return printJSON(out, "[]");
  std::string array = "[";
  for (size_t i = 0; i < (*all)->size(); i++) {
    // The comma goes before each item except the first, so items a and b give [a,b] and a list
    // without items gives [].
    if (i) array += ",";
    // One star opens the result and the other the optional inside it; both were checked above.
    array += (**all)[i];
  }
  array += "]";
  return printJSON(out, array);
}

// delete and test-push share the flags, the checks and the path, and part only at the call. delete
// prints nothing on success, while test-push prints the server's answer.
base::Error bindingOne(base::Context ctx, const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err, const Getenv& getenv, bool testPush) {
  auto fs = newFlagSet(testPush ? "binding test-push" : "binding delete", err);
  APIFlags api = addAPIFlags(*fs);
  auto& key = fs->String("binding", "", "the binding's key, from zuv binding list");
  if (base::Error e = parse(*fs, args)) return e;
  if (key.empty()) return newUsageError("--binding is required");
  auto c = api.makeClient(getenv);
  if (!c) return c.error();
  std::string path = "/api/v1/bindings/" + seg(key);
  if (!testPush) {
    auto got = c->do_(ctx, "DELETE", path, std::nullopt);
    return got ? base::Error() : got.error();
  }
  return printAnswer(out, c->call(ctx, "POST", path + "/test-push", std::nullopt));
}

}  // namespace

// bindingOne takes one argument more than a Subcommand's function, so the two lambdas fix testPush
// and match the signature that the table needs.
const std::vector<Subcommand>& bindingCommands() {
  static const std::vector<Subcommand> t = {
      {"list", bindingList},
      {"delete",
       [](base::Context ctx, const std::vector<std::string>& args, std::ostream& out,
          std::ostream& err,
          const Getenv& getenv) { return bindingOne(ctx, args, out, err, getenv, false); }},
      {"test-push",
       [](base::Context ctx, const std::vector<std::string>& args, std::ostream& out,
          std::ostream& err,
          const Getenv& getenv) { return bindingOne(ctx, args, out, err, getenv, true); }},
  };
  return t;
}

// ---- operator commands ----

namespace {

// What the operator commands have in common. token points at the value of a flag registered on fs.
// The set lives on the heap, so its address doesn't change when this struct is moved.
struct OperatorSet {
  std::unique_ptr<FlagSet> fs;
  APIFlags api;
  std::string* token;
};

// The set comes back unparsed, so a command can still add flags of its own, as banLift and
// bootstrap do. token must be read only after parse.
OperatorSet newOperatorSet(std::string_view words, std::ostream& err) {
  OperatorSet s;
  s.fs = newFlagSet(words, err);
  s.api = addAPIFlags(*s.fs);
  s.token = &addTokenFlag(*s.fs);
  return s;
}

// The answer's not_after is parsed and formatted again, not echoed, so what is printed is known to
// be a valid time.
base::Error certReload(base::Context ctx, const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err, const Getenv& getenv) {
  auto s = newOperatorSet("cert reload", err);
  if (base::Error e = parse(*s.fs, args)) return e;
  auto c = operatorClient(s.api, *s.token, getenv);
  if (!c) return c.error();
  constexpr std::string_view path = "/api/v1/tls/reload";
  auto body = c->call(ctx, "POST", path, std::nullopt);
  if (!body) return body.error();
  auto j = base::json::Parse(*body);
  std::string notAfter;
  if (j && j->is_object()) {
    auto it = j->find("not_after");
    if (it != j->end() && it->is_string()) notAfter = it->get<std::string>();
  }
  // An answer that isn't JSON, lacks the member or holds another type leaves notAfter empty, and
  // the parse refuses that too, so this one check covers them all. The POST has succeeded by now:
  // an error here means that the answer couldn't be read, not that the reload failed.
  auto t = base::ParseRFC3339(notAfter);
  if (!t) return base::Errorf("POST %s: decode response: %w", path, t.error());
  return writeOut(out, "certificate reloaded; it expires at " + base::FormatRFC3339(*t) + "\n");
}

base::Error banList(base::Context ctx, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err, const Getenv& getenv) {
  auto s = newOperatorSet("ban list", err);
  if (base::Error e = parse(*s.fs, args)) return e;
  auto c = operatorClient(s.api, *s.token, getenv);
  if (!c) return c.error();
  return printAnswer(out, c->call(ctx, "GET", "/api/v1/register-bans", std::nullopt));
}

base::Error banLift(base::Context ctx, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err, const Getenv& getenv) {
  auto s = newOperatorSet("ban lift", err);
  auto& source = s.fs->String("source", "", "the banned address, or an IPv6 address or /64 prefix");
  if (base::Error e = parse(*s.fs, args)) return e;
  if (source.empty()) return newUsageError("--source is required");
  auto c = operatorClient(s.api, *s.token, getenv);
  if (!c) return c.error();
  auto got = c->do_(ctx, "DELETE", "/api/v1/register-bans/" + seg(source), std::nullopt);
  if (!got) return got.error();
  // The source is repeated as the user typed it, and only after the server has accepted the
  // request.
  return writeOut(out, "ban lifted for " + source + "\n");
}

}  // namespace

const std::vector<Subcommand>& certCommands() {
  static const std::vector<Subcommand> t = {{"reload", certReload}};
  return t;
}

const std::vector<Subcommand>& banCommands() {
  static const std::vector<Subcommand> t = {{"list", banList}, {"lift", banLift}};
  return t;
}

// Runs after bootstrap has printed the key, which is why both errors point to it above: the key
// isn't lost when the save fails. The messages go to err, so standard output holds the key alone.
base::Error saveAPIKey(const Environ& env, const std::string& key, std::ostream& err) {
  // Tests for group or other permissions. With 0644 the test gives 044, and the chmod sets 0644
  // without those bits, 0600; a file at 0600 skips the step. It comes before the save so that the
  // key is never in the file while others may read it, and a failed chmod means no save.
  if (env.dotenvMode & 077) {
    if (::chmod(env.dotenvPath.c_str(), env.dotenvMode & ~077u) != 0) {
      return base::Errorf("the API key is printed above; saving it to .env failed: %w",
                          base::NewPathError("chmod", env.dotenvPath, errno));
    }
    err << "zuv: warning: .env was readable by other users; zuv made it readable by you only, "
           "because it now holds the API key\n";
  }
  if (base::Error e = dotenv::Save(env.dotenvPath, "ZUV_API_KEY", key)) {
    return base::Errorf("the API key is printed above; saving it to .env failed: %w", e);
  }
  err << "zuv: saved ZUV_API_KEY to .env\n";
  // The key is saved in this case too. The warning matters because later commands would use the
  // shell's value in its place.
  if (env.inShell("ZUV_API_KEY")) {
    err << "zuv: warning: ZUV_API_KEY is set in your shell, which overrides the key saved in "
           ".env\n";
  }
  err.flush();
  return {};
}

// Creates the first tenant and hands out its API key. It takes the whole Environ where the other
// commands take a Getenv, because saving the key needs the path and mode of .env as well as the
// variables.
base::Error bootstrap(base::Context ctx, const Environ& env, const std::vector<std::string>& args,
                      std::ostream& out, std::ostream& err) {
  auto s = newOperatorSet("bootstrap", err);
  auto& name = s.fs->String("name", "", "first tenant's name (default \"default\")");
  if (base::Error e = parse(*s.fs, args)) return e;
  auto c = operatorClient(s.api, *s.token, env.lookup());
  if (!c) return c.error();
  Value req = Value::MakeObject();
  // Sent even when empty; the server then picks the name that the help promises.
  req.Add("name", name);
  constexpr std::string_view path = "/api/v1/bootstrap";
  auto body = c->call(ctx, "POST", path, encode(req));
  if (!body) return body.error();
  auto j = base::json::Parse(*body);
  std::string key;
  if (j && j->is_object()) {
    auto it = j->find("api_key");
    if (it != j->end() && it->is_string()) key = it->get<std::string>();
  }
  // One test covers an answer that isn't JSON, a missing member, a value that isn't a string and
  // an empty string. It stands before the output, so a script never reads a blank line as a key.
  if (key.empty()) return base::Errorf("POST %s: decode response: no api_key in the answer", path);
  // Printing comes before saving, so trouble with .env can't hide a key that the server has
  // already issued. If the printing itself fails, the command ends without touching .env.
  if (base::Error e = writeOut(out, key + "\n")) return e;
  // Without a path there is nowhere to save the key, and printing it was enough for success.
  if (env.dotenvPath.empty()) return {};
  return saveAPIKey(env, key, err);
}

}  // namespace zuv::cmd
