/*
 * Exports the gateway's configuration to a file and syncs such a file back over the admin API.
 * Export fetches JSON, decodes it into a snapshot and formats that as the text which sync can
 * read. Sync posts one snapshot to the same path twice: first as a dry run whose changes are
 * printed, then, once any deletes are confirmed, to apply it. The digest returned by the dry run
 * goes into the second post, where a 409 can report that the plan has changed in between. JSON is
 * decoded leniently about absent members but strictly about wrong types, with the first type error
 * held until decoding ends.
 */
#include "cmd/zuv/config_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/fmt.h"
#include "base/json/json.h"
#include "base/json/parse.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "cmd/zuv/client.h"
#include "cmd/zuv/credentials.h"
#include "cmd/zuv/resources.h"
#include "zuv/snapshot/snapshot.h"

namespace zuv::cmd {

namespace {

// Three minutes for each post, so a preview and its apply can together take twice that, not
// counting the wait for an answer to the prompt.
constexpr std::chrono::milliseconds kSyncTimeout{180000};
constexpr std::string_view kSyncPath = "/api/v1/config/sync";

using JSON = nlohmann::json;

// Readers of one member of an object; a member of the wrong type is a decode error.
struct Decoder {
  // Holds the first error only; later ones are dropped and decoding carries on. Whoever owns the
  // Decoder must check this before using the decoded values, since a member of the wrong type
  // leaves a default behind.
  base::Error err;

  // Treats an absent member and an explicit null alike, as nullptr. The pointer refers into o, so
  // it must not outlive the parsed document.
  const JSON* at(const JSON& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void text(const JSON& o, std::string_view key, std::string& out) {
    if (const JSON* v = at(o, key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else if (!err) {
        err = base::Errorf("%s: want a string", key);
      }
    }
  }
  // Fills the optional only when the member is present, so a missing name stays nullopt while ""
  // becomes an engaged empty string. The emplaced string binds to the plain overload, which does
  // the type check.
  void text(const JSON& o, std::string_view key, std::optional<std::string>& out) {
    if (at(o, key)) text(o, key, out.emplace());
  }
  void integer(const JSON& o, std::string_view key, int64_t& out) {
    if (const JSON* v = at(o, key)) {
      // A number written with a fraction, such as 5060.0, parses as floating point and is refused
      // here, as is the string "5060".
      if (v->is_number_integer()) {
        out = v->get<int64_t>();
      } else if (!err) {
        err = base::Errorf("%s: want an integer", key);
      }
    }
  }
  void integer(const JSON& o, std::string_view key, std::optional<int64_t>& out) {
    if (at(o, key)) integer(o, key, out.emplace());
  }
  void boolean(const JSON& o, std::string_view key, std::optional<bool>& out) {
    if (const JSON* v = at(o, key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else if (!err) {
        err = base::Errorf("%s: want a boolean", key);
      }
    }
  }
  // For strings the callback is never used, so callers pass nullptr; for other types each turns
  // one object into a T. Elements of the wrong type are left out and recorded in err.
  template <class T, class F>
  void list(const JSON& o, std::string_view key, std::optional<std::vector<T>>& out, F each) {
    const JSON* v = at(o, key);
    if (!v) return;
    if (!v->is_array()) {
      if (!err) err = base::Errorf("%s: want an array", key);
      return;
    }
    // Engaged before the loop so that [] gives an empty vector rather than nullopt. The difference
    // matters to a sync with prune, where an empty section is still a named one and an absent
    // section is not.
    out.emplace();
    for (const auto& item : *v) {
      // This must be if constexpr: with T as std::string the other branch would call nullptr and
      // not compile.
      if constexpr (std::is_same_v<T, std::string>) {
        if (item.is_string()) {
          out->push_back(item.get<std::string>());
        } else if (!err) {
          err = base::Errorf("%s: want strings", key);
        }
      } else {
        if (!item.is_object()) {
          if (!err) err = base::Errorf("%s: want objects", key);
          continue;
        }
        out->push_back(each(item));
      }
    }
  }
};

// Reports no failure itself: a wrong type is left in d.err for the caller. Members not read here
// are ignored.
api::CreateAppRequest decodeApp(Decoder& d, const JSON& o) {
  api::CreateAppRequest a;
  d.text(o, "platform", a.Platform);
  d.text(o, "bundle_id", a.BundleID);
  d.text(o, "apns_team_id", a.APNsTeamID);
  d.text(o, "apns_key_id", a.APNsKeyID);
  d.text(o, "apns_key_pem", a.APNsKeyPEM);
  d.text(o, "apns_environment", a.APNsEnvironment);
  d.text(o, "fcm_project_id", a.FCMProjectID);
  d.text(o, "fcm_project_number", a.FCMProjectNumber);
  d.text(o, "fcm_service_account_json", a.FCMServiceAccountJSON);
  d.text(o, "vapid_subject", a.VAPIDSubject);
  d.text(o, "vapid_private_key_pem", a.VAPIDPrivateKeyPEM);
  d.text(o, "delivery_mode", a.DeliveryMode);
  d.text(o, "managed_refresh_push", a.ManagedRefreshPush);
  return a;
}

// The nested objects and users report into the same Decoder as the upstream. An error names just
// the innermost key, so a bad kamailio port reads "port: want an integer", the same as a bad
// upstream port.
api::SnapshotUpstream decodeUpstream(Decoder& d, const JSON& o) {
  api::SnapshotUpstream u;
  d.text(o, "name", u.Name);
  d.text(o, "host", u.Host);
  d.integer(o, "port", u.Port);
  d.text(o, "transport", u.Transport);
  d.integer(o, "max_expires", u.MaxExpires);
  d.list<std::string>(o, "invite_source_cidrs", u.InviteSourceCIDRs, nullptr);
  d.boolean(o, "strict_path", u.StrictPath);
  d.text(o, "contact_strategy", u.ContactStrategy);
  d.integer(o, "keepalive_seconds", u.KeepaliveSeconds);
  d.text(o, "realm", u.Realm);
  d.text(o, "mode", u.Mode);
  d.text(o, "managed_registration", u.ManagedRegistration);
  d.text(o, "user_source", u.UserSource);
  if (const JSON* k = d.at(o, "kamailio"); k && k->is_object()) {
    api::KamailioRequest& r = u.Kamailio.emplace();
    d.text(*k, "driver", r.Driver);
    d.text(*k, "host", r.Host);
    d.integer(*k, "port", r.Port);
    d.text(*k, "user", r.User);
    d.text(*k, "password", r.Password);
    d.text(*k, "database", r.Database);
    d.text(*k, "tls", r.TLS);
    d.boolean(*k, "use_domain", r.UseDomain);
    d.text(*k, "subscriber_table", r.SubscriberTable);
    d.text(*k, "username_column", r.UsernameColumn);
    d.text(*k, "domain_column", r.DomainColumn);
    d.text(*k, "password_column", r.PasswordColumn);
    d.text(*k, "ha1_column", r.HA1Column);
    d.text(*k, "domain_table", r.DomainTable);
    d.text(*k, "domain_table_column", r.DomainTableColumn);
  }
  d.text(o, "app_auth", u.AppAuth);
  if (const JSON* b = d.at(o, "bearer"); b && b->is_object()) {
    api::BearerRequest& r = u.Bearer.emplace();
    d.text(*b, "issuer", r.Issuer);
    d.text(*b, "audience", r.Audience);
    d.text(*b, "jwks_url", r.JWKSURL);
  }
  // Captures d by reference so that an error in any user fails the whole snapshot.
  d.list<api::CreateUserRequest>(o, "users", u.Users, [&](const JSON& uo) {
    api::CreateUserRequest r;
    d.text(uo, "username", r.Username);
    d.text(uo, "auth_username", r.AuthUsername);
    d.text(uo, "password", r.Password);
    d.boolean(uo, "enabled", r.Enabled);
    return r;
  });
  return u;
}

// Builds the body of both posts; dry_run tells the preview from the apply.
std::string encodeSyncRequest(const api::Snapshot& s, bool prune, bool dryRun,
                              const std::string& digest) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("snapshot");
  api::WriteJSON(w, s);
  w.Key("prune").Bool(prune);
  w.Key("dry_run").Bool(dryRun);
  // A preview has no digest yet, so the member is left out rather than sent as an empty string.
  if (!digest.empty()) w.Key("plan_digest").String(digest);
  w.EndObject();
  auto text = w.Take();
  return text ? *text : std::string();
}

base::Result<SyncResult> decodeSyncResponse(std::string_view body) {
  auto j = base::json::Parse(body);
  if (!j) return base::Unexpected(j.error());
  // In nlohmann::json, find on a value that is not an object returns end(), so without this check
  // an answer such as [] would pass as one with no changes.
  if (!j->is_object()) return base::Unexpected(base::Error::New("the answer is not an object"));
  SyncResult r;
  Decoder d;
  if (const JSON* cs = d.at(*j, "changes"); cs && cs->is_array()) {
    for (const auto& c : *cs) {
      if (!c.is_object()) continue;
      api::Change ch;
      d.text(c, "op", ch.Op);
      d.text(c, "kind", ch.Kind);
      d.text(c, "key", ch.Key);
      // The list reader fills an optional, while Fields is a plain vector; an absent list simply
      // leaves it empty.
      std::optional<std::vector<std::string>> fields;
      d.list<std::string>(c, "fields", fields, nullptr);
      if (fields) ch.Fields = std::move(*fields);
      d.integer(c, "devices", ch.Devices);
      r.changes.push_back(std::move(ch));
    }
  }
  d.text(*j, "plan_digest", r.digest);
  if (const JSON* a = d.at(*j, "applied"); a && a->is_boolean()) r.applied = a->get<bool>();
  // Checked once, after every member has been read, because the readers above only record their
  // errors.
  if (d.err) return base::Unexpected(d.err);
  return r;
}

// Fetches, decodes and formats before it opens the output path, so an export that fails on the way
// leaves an existing file as it was.
base::Error configExport(base::Context ctx, const std::vector<std::string>& args, std::ostream& out,
                         std::ostream& err, const Getenv& getenv) {
  auto fs = newFlagSet("config export", err);
  APIFlags api = addAPIFlags(*fs);
  auto& outPath = fs->String("out", "",
                             "write the file to this path, created with mode 0600, instead of "
                             "stdout");
  if (base::Error e = parse(*fs, args)) return e;
  auto c = api.makeClient(getenv);
  if (!c) return c.error();
  constexpr std::string_view path = "/api/v1/config/export";
  auto body = c->call(ctx, "GET", path, std::nullopt);
  if (!body) return body.error();
  auto snap = decodeSnapshot(*body);
  if (!snap) return base::Errorf("GET %s: decode response: %w", path, snap.error());
  auto text = snapshot::Format(snapshot::FromExport(*snap));
  if (!text) return text.error();
  if (outPath.empty()) return writeOut(out, *text);
  // An existing file is truncated and keeps its mode.
  return writeFile(outPath, *text, O_TRUNC);
}

// Binds the command to standard input; configSyncWith takes the prompter as a parameter so that
// other callers can supply the answers.
base::Error configSync(base::Context ctx, const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err, const Getenv& getenv) {
  return configSyncWith(stdinPrompter(), ctx, args, out, err, getenv);
}

}  // namespace

base::Result<api::Snapshot> decodeSnapshot(std::string_view body) {
  auto j = base::json::Parse(body);
  if (!j) return base::Unexpected(j.error());
  // Keeps a body such as [] from decoding as a snapshot with no sections, since the member lookups
  // would find nothing and record no error.
  if (!j->is_object()) return base::Unexpected(base::Error::New("the answer is not an object"));
  Decoder d;
  api::Snapshot s;
  d.list<api::CreateAppRequest>(*j, "apps", s.Apps, [&](const JSON& o) { return decodeApp(d, o); });
  d.list<api::SnapshotUpstream>(*j, "upstreams", s.Upstreams,
                                [&](const JSON& o) { return decodeUpstream(d, o); });
  // The lambdas above share d, so this one check covers apps, upstreams and what is nested in
  // them.
  if (d.err) return base::Unexpected(d.err);
  return s;
}

// ---- asking ----

Prompter stdinPrompter() {
  struct stat st;
  // A pipe or a regular file is not a character device, and a failed fstat counts as not
  // interactive too; deletes then need --yes.
  bool tty = ::fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
  return Prompter{.in = &std::cin, .interactive = tty};
}

base::Result<bool> Prompter::confirm(std::ostream& out, std::string_view question) const {
  if (base::Error e = writeOut(out, question)) return base::Unexpected(e);
  std::string line;
  std::getline(*in, line);
  // Only a broken stream is an error. End of input sets other flags and leaves the line empty or
  // unterminated, so "" means no and "YES" without a newline still means yes.
  if (in->bad()) return base::Unexpected(base::Error::New("read answer: the input failed"));
  std::string answer(base::TrimSpace(line));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for bytes outside ASCII.
  for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes";
}

// Returns no error when the sync may go ahead. The order matters: a plan without deletes, or
// --yes, passes without touching either stream, and input that is not interactive is refused
// before a question is printed. A refusal is an error, so the command stops before the apply.
base::Error Prompter::confirmDeletes(std::ostream& out, const std::vector<api::Change>& changes,
                                     bool yes) const {
  if (yes || !api::hasDeletes(changes)) return {};
  if (!interactive) {
    return base::Error::New("deleting needs confirmation; run in a terminal or pass --yes");
  }
  auto ok = confirm(out, "Apply these changes? [y/N] ");
  if (!ok) return ok.error();
  if (!*ok) return base::Error::New("nothing applied");
  return {};
}

// ---- the plan ----

base::Error writePlan(std::ostream& out, const std::vector<api::Change>& changes) {
  // The whole plan is gathered here and written once. One create, two updates and three deletes
  // end in the line "+1 ~2 -3".
  std::string text;
  int creates = 0, updates = 0, deletes = 0;
  for (const auto& c : changes) {
    std::string_view sym = c.Op == "create"   ? "+"
                           : c.Op == "update" ? "~"
                           : c.Op == "delete" ? "-"
                                              : "?";
    // An operation outside these three still gets a line, marked "?", but enters none of the
    // totals.
    if (c.Op == "create") creates++;
    if (c.Op == "update") updates++;
    if (c.Op == "delete") deletes++;
    text += base::Sprintf("  %s %s %s", sym, c.Kind, c.Key);
    // Fields win over the device count: an update with fields port and kamailio.host and 4 devices
    // lists the two fields and does not mention the devices.
    if (!c.Fields.empty()) {
      text += "  ";
      for (size_t i = 0; i < c.Fields.size(); i++) {
        if (i) text += ", ";
        text += c.Fields[i];
      }
    } else if (c.Devices == 1) {
      text += "  (1 device)";
    } else if (c.Devices > 1) {
      text += base::Sprintf("  (%d devices)", c.Devices);
    }
    text += "\n";
  }
  text += base::Sprintf("+%d ~%d -%d\n", creates, updates, deletes);
  return writeOut(out, text);
}

// ---- the requests ----

base::Result<SyncResult> syncConfig(const Client& c, base::Context ctx, const api::Snapshot& s,
                                    bool prune, bool dryRun, const std::string& digest) {
  // Serves the preview, so the answer must decode: its changes make up the plan and its digest
  // goes into the apply.
  auto body = c.withTimeout(kSyncTimeout)
                  .call(ctx, "POST", kSyncPath, encodeSyncRequest(s, prune, dryRun, digest));
  if (!body) return base::Unexpected(body.error());
  auto r = decodeSyncResponse(*body);
  if (!r)
    return base::Unexpected(base::Errorf("POST %s: decode response: %w", kSyncPath, r.error()));
  return r;
}

// Posts with dry_run false and sorts failures by whether the gateway answered. The body of a
// successful answer is not decoded.
base::Error applySync(const Client& c, base::Context ctx, const api::Snapshot& s, bool prune,
                      const std::string& digest) {
  auto got = c.withTimeout(kSyncTimeout)
                 .do_(ctx, "POST", kSyncPath, encodeSyncRequest(s, prune, false, digest));
  if (!got) {
    const base::Error& e = got.error();
    if (const auto* se = base::As<StatusError>(e)) {
      // Both the status and the exact message must match; any other 409 is returned as it came.
      // The text is part of the protocol, so a change to it on the gateway has to be made here
      // too.
      if (se->code == 409 && se->message == "plan changed; run sync again") {
        return base::Error::New("the configuration changed since the preview; run sync again");
      }
      return e;
    }
    // No answer came: the gateway may have carried the request out all the same.
    return base::Errorf(
        "%w; the sync may have been applied, so run sync again, which changes only what still "
        "differs",
        e);
  }
  return {};
}

// Parses the file, fills in what it refers to, then checks the credentials, all before the caller
// sends anything. Credential files go through readCredentialFile, which gets getenv as well.
base::Result<api::Snapshot> readSnapshot(const std::string& path, const Getenv& getenv) {
  auto data = base::ReadFile(path);
  if (!data) return base::Unexpected(data.error());
  auto file = snapshot::Parse(*data);
  if (!file) return base::Unexpected(file.error());
  std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare name such as tenant.yaml has an empty parent path, so references are then resolved
  // against the current directory.
  if (folder.empty()) folder = ".";
  auto snap = snapshot::Resolve(
      *file, folder, getenv, [&](const std::string& p) { return readCredentialFile(p, getenv); });
  if (!snap) return snap;
  // Has to follow Resolve, so that credentials which came from files are checked along with the
  // rest.
  if (base::Error err = checkSnapshotCredentials(*snap)) return base::Unexpected(err);
  return snap;
}

// The order of steps is the contract: a usage or file error sends nothing, the plan is printed
// before any question, and the apply comes last.
base::Error configSyncWith(const Prompter& p, base::Context ctx,
                           const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err, const Getenv& getenv) {
  auto fs = newFlagSet("config sync", err);
  APIFlags api = addAPIFlags(*fs);
  // These references are bound before parsing and hold the user's choice only after parseOne has
  // run.
  auto& dryRun = fs->Bool("dry-run", false, "print the plan and change nothing");
  auto& prune = fs->Bool("prune", false,
                         "delete the apps, upstreams, and users that the file leaves out, within "
                         "the sections that it names");
  auto& yes = fs->Bool("yes", false, "apply a plan that deletes without asking");
  auto file = parseOne(*fs, args, "name one file: zuv config sync <file> [flags]");
  if (!file) return file.error();
  auto c = api.makeClient(getenv);
  if (!c) return c.error();
  auto snap = readSnapshot(*file, getenv);
  if (!snap) return snap.error();
  // Always a dry run, whatever the flag says, with prune passed on so that the plan includes the
  // deletes the apply would make.
  auto preview = syncConfig(*c, ctx, *snap, prune, true, "");
  if (!preview) return preview.error();
  if (preview->changes.empty()) return writeOut(out, "nothing to change\n");
  if (base::Error e = writePlan(out, preview->changes)) return e;
  // Comes before the confirmation, so --dry-run never asks, even for a plan that deletes.
  if (dryRun) return {};
  if (base::Error e = p.confirmDeletes(out, preview->changes, yes)) return e;
  // Sends the same snapshot and prune value as the preview, with the digest of the plan just
  // shown.
  if (base::Error e = applySync(*c, ctx, *snap, prune, preview->digest)) return e;
  return writeOut(out, "applied\n");
}

const std::vector<Subcommand>& configCommands() {
  static const std::vector<Subcommand> t = {{"export", configExport}, {"sync", configSync}};
  return t;
}

}  // namespace zuv::cmd
