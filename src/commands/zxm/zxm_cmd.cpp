// tessarin zxm: catalog, init, validate, diff, publish, pull.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "agentenv/agentenv.h"
#include "auth/auth_errors.h"
#include "auth/manager.h"
#include "buildinfo/buildinfo.h"
#include "cli/errors.h"
#include "cli/options.h"
#include "commands/zxm/door.h"
#include "commands/zxm/zxm.h"
#include "config/config.h"
#include "config/paths.h"
#include "lib/files.h"
#include "lib/json.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "lockfile/lockfile.h"
#include "platform/platform_api.h"
#include "platform/platform_scope.h"
#include "tui/tui.h"
#include "ui/blocks.h"
#include "ui/docs_util.h"
#include "ui/global.h"
#include "ui/redact.h"
#include "zxm/zxm.h"

namespace zxmcmd {
using namespace cli;

// Declared here, outside the unnamed namespace, so that defaultResolve can call it before its
// definition near the end. A declaration inside the unnamed namespace would name a different
// function.
lib::Error noApp();

namespace {

using lib::json::Value;

// One set of values for the whole group. app, org, tenant and file are filled by the group's
// persistent flags, the rest by a flag of a single subcommand. An empty string or a version below
// 1 means "not given", and each handler then falls back to its own default.
struct ZXMOptions {
  std::string app, org, tenant, file, platform;
  bool phone_only = false, force = false, take_over = false;
  std::int64_t from_version = 0, version = 0;
};
// The flags registered in newZXMCmd keep pointers into this object, so it has to outlive the
// command tree; a function-local static does. It also means that two trees built in one process
// share the same values.
ZXMOptions& zopts() {
  static ZXMOptions o;
  return o;
}

// An unset variable and one holding only blanks both come back as "", so callers need a single
// emptiness test.
std::string envTrim(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(lib::TrimSpace(v)) : std::string();
}

// The flag when the command line set it, else the variable, both trimmed.
std::string flagOrEnvZXM(lib::cmd::Command& cmd, const char* flag, const std::string& value, const char* env) {
  // Asks whether the flag was set, not whether it is empty, so an explicit empty flag still beats
  // the variable. With --app "" and TESSARIN_APP_ID=app_a the result is "", and zxmAppID then goes
  // on to the project config.
  if (cmd.Flags().Changed(flag)) return std::string(lib::TrimSpace(value));
  if (std::string e = envTrim(env); !e.empty()) return e;
  // Reached with the flag unset and the variable blank, so this is the default the flag was
  // registered with, which is "" for app, org and tenant.
  return std::string(lib::TrimSpace(value));
}

// Matches "json" alone. With "ndjson" the handlers take their ui::renderDoc path, which is why
// zxmCanAsk tests for that format separately.
bool jsonOut() { return Opts().format == "json"; }

// Goes through the current UI when there is one, else straight to stdout as indented JSON with a
// closing newline. Handlers return this error as their own, so a failed write fails the command.
lib::Error printJSON(const Value& v) {
  if (ui::UI* u = ui::Current()) return u->PrintJSON(v);
  return lib::Stdout().Write(lib::json::Dump(v, lib::json::kIndented) + "\n");
}

std::string safeText(const lib::Error& e) {
  std::string s = platformText(e.Message());
  if (s.size() > 300) s.resize(300);
  return s;
}

// Looks at the flag, then TESSARIN_APP_ID, then the project config. Returns "" when none of them
// names an app and leaves it to the caller to decide whether that is an error.
std::string zxmAppID(lib::cmd::Command& cmd) {
  if (std::string a = flagOrEnvZXM(cmd, "app", zopts().app, "TESSARIN_APP_ID"); !a.empty()) return a;
  return config::PlatformSetting("app").value;
}

// For the two places that refuse a CI key: catalog, and init when there is no live version to
// write and the starter would have to be built from the catalog.
lib::Error zxmNeedsSignIn(lib::cmd::Command& cmd) {
  return NewUserError("KQ-ZXM-012", "tessarin zxm " + cmd.Name() + " needs you signed in, not a CI key.")
      .WithDetail("A CI key reads, validates and publishes its app's ZXM Schema. Run this on your machine, signed in, "
                  "and commit zxm-schema.yaml.")
      .WithHint("Unset TESSARIN_CI_KEY and run tessarin login.");
}

// Picks the message by the error's type. Failures that carry an HTTP status and body, from the
// schema client or the platform session, go through platform::HTTPError; an insecure-address error
// keeps its own text; whatever is left is scrubbed before it is shown.
lib::Error zxmAPIError(const lib::Error& err) {
  if (const auto* f = err.As<zxm::Failure>()) {
    APIError e = platform::HTTPError(f->Status, f->Body);
    // The hint is replaced only when a CI key is set in the environment, because for a signed-in
    // person a 403 has nothing to do with which app a key belongs to.
    if (f->Status == 403 && !envTrim("TESSARIN_CI_KEY").empty()) {
      e.Hint = "A CI key acts only for the app it was created on. Create one on this app's API Keys page.";
    }
    return e;
  }
  if (const auto* f = err.As<platform::platformFailure>()) return platform::HTTPError(f->Status, f->Body);
  // insecureAPIError yields an empty error when it does not apply, so the test falls through to
  // the scrubbed form.
  if (lib::Error e = auth::insecureAPIError(err)) return e;
  // A transport or decoding failure may quote the reply.
  return scrubbedError(err);
}

// Gives --file as typed, else zxm-schema.yaml in the project root, else the bare name, which
// resolves against the current directory. The last case covers both a missing project root and a
// current directory that cannot be read. Nothing here checks that the file exists.
std::string zxmFile(lib::cmd::Command&) {
  if (std::string f(lib::TrimSpace(zopts().file)); !f.empty()) return f;
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (!ec) {
    if (auto root = config::FindProjectRoot(cwd)) return (std::filesystem::path(*root) / "zxm-schema.yaml").string();
  }
  return "zxm-schema.yaml";
}

// Returns the document as zxm::Parse yields it, not the raw text; that form is what Validate,
// Diff, Equal and Publish are given. Reading is limited to 1 << 20, or 1,048,576, bytes.
lib::Result<std::string> readZXMFile(const std::string& path) {
  lib::FileText f = lib::ReadRegularFile(path, 1 << 20);
  // Tested ahead of the general read error so that an absent file gets the hint to run init
  // instead of a plain "could not read".
  if (f.missing()) {
    return lib::Fail(NewUserError("KQ-ZXM-001", config::tildePath(path) + " does not exist.")
                         .WithDetail("The schema commands read the app's ZXM Schema from this file.")
                         .WithHint("tessarin zxm init"));
  }
  if (f.error) return lib::Fail(NewUserError("KQ-ZXM-001", "Could not read " + config::tildePath(path) + ".").WithDetail(safeText(f.error)));
  auto doc = zxm::Parse(f.text);
  if (!doc) return lib::Fail(NewUserError("KQ-ZXM-002", config::tildePath(path) + " is not a schema file.").WithDetail(doc.error().Message()));
  return doc;
}

// Settles who is calling, for which organization, tenant and app, and returns a client filled in
// to match. A CI key leaves early with whatever is known; a signed-in session may need requests to
// find the tenant that holds the app. needs_app tells whether an unknown app is an error or simply
// leaves appID empty.
lib::Result<zxmTarget> defaultResolve(std::stop_token stop, lib::cmd::Command& cmd, bool needs_app) {
  std::string app = zxmAppID(cmd);
  bool ci_key_set = !lib::TrimSpace(auth::CIKeyFromEnv()).empty();
  // Fails before a session is opened. With a CI key set the check has to wait, since the key
  // itself may name the app.
  if (app.empty() && needs_app && !ci_key_set) return lib::Fail(noApp());
  auto session = platform::newPlatformSession(stop);
  if (!session) return lib::Fail(session.error());
  std::string org = session->org;
  // The session's organization is the default; --org or TESSARIN_ORG_ID replaces it. The value is
  // checked before it goes into the client, as the tenant given by flag, variable or config is
  // below.
  if (std::string o = flagOrEnvZXM(cmd, "org", zopts().org, "TESSARIN_ORG_ID"); !o.empty()) org = o;
  if (lib::Error e = platform::checkHeaderValue(org, "the organization id")) return lib::Fail(e);
  zxmTarget t;
  t.client.BaseURL = platform::platformAPIBase();
  t.client.Token = session->token;
  t.client.Org = org;
  std::string tenant = flagOrEnvZXM(cmd, "tenant", zopts().tenant, "TESSARIN_TENANT_ID");
  if (tenant.empty()) tenant = config::PlatformSetting("tenant").value;
  if (lib::Error e = platform::checkHeaderValue(tenant, "the tenant id")) return lib::Fail(e);
  // A CI key needs no tenant search, so the tenant may stay empty here. The app named in the token
  // only fills a gap: an app given by flag, variable or config is kept.
  if (session->ciKey) {
    if (app.empty()) app = auth::AppFromCIToken(session->token);
    if (app.empty() && needs_app) return lib::Fail(noApp());
    t.client.Tenant = tenant;
    t.appID = app;
    t.ciKey = true;
    return t;
  }
  // Without an app there is nothing to search a tenant for. The target goes back with an empty
  // appID and no tenant, which is enough for catalog and for init's starter.
  if (app.empty()) return t;
  if (tenant.empty()) {
    // Works on a copy of the session so that the tenants listed belong to the organization chosen
    // above, which --org may have changed.
    platform::platformSession scoped = *session;
    scoped.org = org;
    auto list = scoped.tenants(stop);
    if (!list) return lib::Fail(zxmAPIError(list.error()));
    // A single tenant leaves nothing to choose, so no GetApp request is spent on it and the app is
    // not looked up at this point.
    if (list->size() == 1) {
      tenant = (*list)[0].ID;
    } else {
      // Asks each tenant in list order for the app and stops at the first that has it. Replies of
      // 404, 403 and 200 pick the third tenant.
      for (const platform::platformTenant& candidate : *list) {
        if (lib::Error e = platform::checkHeaderValue(candidate.ID, "the tenant id")) return lib::Fail(e);
        t.client.Tenant = candidate.ID;
        auto found = t.client.GetApp(stop, app);
        if (found) {
          tenant = candidate.ID;
          break;
        }
        const auto* f = found.error().As<zxm::Failure>();
        // Only 404 and 403 mean "try the next one". Any other failure ends the search: if a 500 or
        // a lost connection were skipped as well, an outage would be reported as an app that is in
        // no tenant.
        if (f != nullptr && (f->Status == 404 || f->Status == 403)) continue;
        return lib::Fail(zxmAPIError(found.error()));
      }
    }
    // Still empty when the list had no entries or every tenant answered 404 or 403.
    if (tenant.empty()) {
      return lib::Fail(NewUserError("KQ-ZXM-007", "App " + app + " is not in any tenant of this organization.")
                           .WithDetail("None of the organization's tenants holds an app with that ID, or you cannot see it.")
                           .WithHint("tessarin zxm --tenant ten_\u2026 " + cmd.Name()));
    }
  }
  // Set again after the search, because the probing above uses the same client field, and the
  // paths with a configured or single tenant have not set it yet.
  t.client.Tenant = tenant;
  t.appID = app;
  return t;
}

}  // namespace

// Returns a reference to the stored function, so assigning through it swaps the resolver for the
// whole process. Handlers fetch it on each run, so a replacement takes effect from the next
// command on.
ResolveZXMTargetFunc& resolveZXMTarget() {
  static ResolveZXMTargetFunc f = defaultResolve;
  return f;
}

namespace {

// ---- Shared output -----------------------------------------------------------------

Value issuesJSON(const std::optional<std::vector<zxm::Issue>>& issues) {
  // Goes through the zxm encoder and back, so the JSON of a missing list and of an empty one is
  // decided in one place. Text that does not parse becomes null.
  auto v = lib::json::Parse(zxm::EncodeIssues(issues));
  return v ? *v : Value(nullptr);
}

// Builds up to two sections, errors before warnings, to be appended to another document. Paths and
// messages come from the Platform's reply, so they pass through ui::Printable first.
ui::Doc issueBlocks(const zxm::Validation& v) {
  ui::Doc doc;
  auto section = [&](const char* title, const std::optional<std::vector<zxm::Issue>>& list, ui::Level mark) {
    // A missing list and an empty one are alike here: no heading is shown, and the document may
    // end up with no blocks at all.
    if (!list || list->empty()) return;
    ui::Section s{.title = title};
    for (const zxm::Issue& i : *list) {
      // An issue without a path concerns the document as a whole and is labelled "schema".
      s.rows.push_back(ui::Row{.label = i.Path.empty() ? "schema" : ui::Printable(i.Path),
                               .value = ui::Printable(i.Message), .mark = mark, .has_mark = true});
    }
    doc.Add(std::move(s));
  };
  section("Errors", v.Errors, ui::Level::Err);
  section("Warnings", v.Warnings, ui::Level::Warn);
  return doc;
}

// A missing list counts as 0, the same as an empty one.
std::size_t countOf(const std::optional<std::vector<zxm::Issue>>& l) { return l ? l->size() : 0; }

ui::Doc issuesDoc(const zxm::Validation& v) {
  ui::Doc doc{ui::Outcome{.level = ui::Level::Err,
                          .state = "The schema has " + lib::plural(static_cast<long long>(countOf(v.Errors)), "error", "errors")}};
  // The loop binds to a member of the temporary document, which keeps that whole document alive
  // until the loop ends, so its blocks can be moved out.
  for (auto& b : issueBlocks(v).blocks) doc.Add(std::move(b));
  return doc;
}

// Callers print the issues first, as JSON or as blocks, and return this afterwards to make the
// command fail. It is wrapped in SilentWith because the count and the details are already on the
// screen.
lib::Error schemaHasErrors(const zxm::Validation& v) {
  return SilentWith(NewUserError(
      "KQ-ZXM-004", "The schema has " + lib::plural(static_cast<long long>(countOf(v.Errors)), "error", "errors") + ".")
                        .WithDetail("Fix the errors listed above, then check the file again."));
}

// Shared by validate and by a publish the Platform turned down; the latter passes an empty path.
// Unlike writeResult, it writes its keys even when their values are empty.
Value validateResult(const std::string& path, const std::string& app, const zxm::Validation& v) {
  Value r = Value::object();
  r["path"] = path;
  r["app_id"] = app;
  r["valid"] = v.Valid;
  r["catalog_engine"] = v.CatalogEngine;
  r["errors"] = issuesJSON(v.Errors);
  r["warnings"] = issuesJSON(v.Warnings);
  return r;
}

// Keys without a value are left out: app_id when no app is known, version when it is 0, backup
// when none was made. A first init without an app thus prints just path, source "starter" and
// written true. source is "existing", "live" or "starter" from init, and "existing" or "version"
// from pull.
Value writeResult(const std::string& path, const std::string& app, const std::string& source, std::int64_t version,
                  bool written, const std::string& backup) {
  Value r = Value::object();
  r["path"] = path;
  if (!app.empty()) r["app_id"] = app;
  r["source"] = source;
  if (version != 0) r["version"] = version;
  r["written"] = written;
  if (!backup.empty()) r["backup"] = backup;
  return r;
}

// Every run of a schema command has one minute in all.
struct zxmRun {
  // One limit is shared by all requests of a run, not renewed for each. If resolving the target
  // takes 20 seconds and reading the state 25, about 15 are left for the publish. Handlers create
  // it after their local checks, so reading the file is not counted.
  platform::Deadline limit{std::chrono::seconds(60)};
  std::stop_token stop() const { return limit.Token(); }
};

// ---- catalog -------------------------------------------------------------------------

lib::Error runZXMCatalog(lib::cmd::Command& cmd) {
  const std::string& platform = zopts().platform;
  const auto& all = zxm::AllPlatforms();
  // Checked before any request, so a mistyped name fails without a sign-in. The match is exact:
  // "iOS" or " ios" is refused. The error lists the accepted names both in its text and in
  // ValidValues.
  if (!platform.empty() && std::find(all.begin(), all.end(), platform) == all.end()) {
    std::string names;
    for (const auto& n : all) names += (names.empty() ? "" : ", ") + n;
    auto e = NewUserError("KQ-ZXM-010", "Unknown platform " + lib::Quote(platform) + ".").WithDetail("Pick one of: " + names + ".");
    e.Class = ErrorClass::Usage;
    e.ValidValues = all;
    return e;
  }
  zxmRun run;
  // The catalog does not depend on an app, so none is required.
  auto t = resolveZXMTarget()(run.stop(), cmd, false);
  if (!t) return t.error();
  // This has to follow the resolution, since it is the session that tells whether a CI key is in
  // use.
  if (t->ciKey) return zxmNeedsSignIn(cmd);
  auto c = t->client.GetCatalog(run.stop());
  if (!c) return zxmAPIError(c.error());
  std::vector<zxm::CatalogOutput> kept;
  for (const auto& o : c->Outputs) {
    if (!o.Selectable) continue;
    // Both phone systems must support the output without a wearable; one that works on android but
    // not on ios is dropped.
    if (zopts().phone_only && !(o.AvailableWithoutWearable("android") && o.AvailableWithoutWearable("ios"))) continue;
    kept.push_back(o);
  }
  // The filtered list replaces the served one ahead of both kinds of output, so the JSON also
  // obeys --phone-only and omits outputs that cannot be selected. --platform changes only the
  // columns of the table.
  c->Outputs = kept;
  if (jsonOut()) {
    auto v = lib::json::Parse(zxm::EncodeCatalog(*c));
    return printJSON(v ? *v : Value(nullptr));
  }
  std::string detail = lib::plural(static_cast<long long>(kept.size()), "output", "outputs");
  if (!c->Engine.empty()) detail += " \u00b7 engine " + ui::Printable(c->Engine);
  // An empty value and "unavailable" both show as a dash, so a blank cell in the Default column
  // keeps its own meaning of "not on by default".
  auto cell = [](const std::string& s) { return s.empty() || s == "unavailable" ? std::string("\u2014") : ui::Printable(s); };
  std::vector<std::string> head = {"Output", "Default"};
  if (!platform.empty()) {
    // The header decides how many columns there are. The rows below must add the same number of
    // cells in the same order, because the width list has one entry per header cell and is indexed
    // by row position.
    head.push_back(platform + " alone");
    head.push_back("with wearable");
  } else {
    head.insert(head.end(), all.begin(), all.end());
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& o : kept) {
    std::vector<std::string> row = {ui::Printable(o.Name), o.DefaultOn ? "on" : ""};
    if (!platform.empty()) {
      row.push_back(cell(o.WithoutWearable(platform)));
      row.push_back(cell(o.WithWearable(platform)));
    } else {
      for (const auto& os : all) row.push_back(cell(o.WithoutWearable(os)));
    }
    rows.push_back(std::move(row));
  }
  // A plain aligned table: the widths count characters, not bytes.
  std::vector<std::size_t> w(head.size(), 0);
  auto width = [](const std::string& s) { return lib::RuneCount(s); };
  // Starts from the header widths, so a column is at least as wide as its title even when no
  // output is kept.
  for (std::size_t i = 0; i < head.size(); ++i) w[i] = width(head[i]);
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < r.size(); ++i) w[i] = std::max(w[i], width(r[i]));
  }
  std::vector<std::string> lines;
  auto line = [&](const std::vector<std::string>& r) {
    std::string s;
    for (std::size_t i = 0; i < r.size(); ++i) {
      s += r[i];
      // Pads to the column width plus a gap of two, and leaves the last cell alone. In a column 8
      // wide, a dash is one character and gets 8 - 1 + 2 = 9 spaces; counting its three UTF-8
      // bytes would give 7 and shift the next column. The subtraction cannot go below zero, as the
      // widths are the maximum over these same rows.
      if (i + 1 < r.size()) s += std::string(w[i] - width(r[i]) + 2, ' ');
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    lines.push_back(s);
  };
  line(head);
  for (const auto& r : rows) line(r);
  ui::Doc doc{ui::Status{.level = ui::Level::Info, .state = "ZXM output catalog", .detail = detail}, ui::Static{.lines = lines}};
  if (platform.empty()) doc.Add(ui::Para{.text = "Without a wearable. --platform OS shows one OS with a wearable too.", .muted = true});
  return ui::renderDoc(doc);
}

// ---- init ----------------------------------------------------------------------------

lib::Error runZXMInit(lib::cmd::Command& cmd) {
  std::string path = zxmFile(cmd);
  struct stat st{};
  // lstat looks at the entry itself, so a symbolic link counts as an existing file even if its
  // target is gone. Without --force the command ends here successfully, with no session and no
  // request; the app id in the JSON is therefore the configured one, not a resolved one.
  if (::lstat(path.c_str(), &st) == 0 && !zopts().force) {
    if (jsonOut()) return printJSON(writeResult(path, zxmAppID(cmd), "existing", 0, false, ""));
    return ui::renderDoc(ui::Doc{
        ui::Outcome{.level = ui::Level::Info, .state = config::tildePath(path) + " already exists", .detail = "left as it is"},
        ui::TryList{.items = {{"tessarin zxm diff", "compare it with the live version"},
                              {"tessarin zxm init --force", "replace it, keeping a backup"}}}});
  }
  zxmRun run;
  // An app is optional: without one, init writes a starter that is not tied to any app.
  auto t = resolveZXMTarget()(run.stop(), cmd, false);
  if (!t) return t.error();
  std::string doc, source;
  std::int64_t version = 0;
  if (!t->appID.empty()) {
    auto s = t->client.GetState(run.stop(), t->appID);
    if (!s) return zxmAPIError(s.error());
    // Latest is read only once the version is known to be above 0. An app with nothing published
    // falls through to the starter.
    if (s->LatestVersion() > 0) {
      doc = s->Latest->Document;
      version = s->LatestVersion();
      source = "live";
    }
  }
  // An empty source means no live document was found, either because there is no app or because it
  // has no published version. A CI key is refused only on this path; writing a live version works
  // with one.
  if (source.empty()) {
    if (t->ciKey) return zxmNeedsSignIn(cmd);
    // Stays empty when there is no app, and Starter is then not narrowed to one OS.
    std::string os;
    if (!t->appID.empty()) {
      auto a = t->client.GetApp(run.stop(), t->appID);
      if (!a) return zxmAPIError(a.error());
      os = a->OS;
    }
    auto c = t->client.GetCatalog(run.stop());
    if (!c) return zxmAPIError(c.error());
    doc = zxm::Starter(*c, os);
    source = "starter";
  }
  // For a starter the version is still 0, which is what the header receives. A backup is requested
  // in any case; it matters with --force, where a file may be in the way.
  auto backup = writeZXMFile(path, doc, zxmHeader(t->appID, version), true);
  if (!backup) return backup.error();
  if (jsonOut()) return printJSON(writeResult(path, t->appID, source, version, true, *backup));
  ui::Doc out{ui::Outcome{.level = ui::Level::OK,
                          .state = "Wrote " + config::tildePath(path),
                          .detail = version > 0 ? fmt::format("version {}", version) : "the starter schema"}};
  if (!backup->empty()) out.Add(ui::Para{.text = "The previous file is in " + config::tildePath(*backup) + ".", .muted = true});
  out.Add(ui::TryList{.items = {{"tessarin zxm validate", "check it after you edit it"},
                                {"tessarin zxm publish", "publish it as the next version"}}});
  return ui::renderDoc(out);
}

// ---- validate ------------------------------------------------------------------------

lib::Error runZXMValidate(lib::cmd::Command& cmd) {
  std::string path = zxmFile(cmd);
  // The file is read and parsed before the target is resolved, so a missing or malformed file is
  // reported without a sign-in or a request.
  auto doc = readZXMFile(path);
  if (!doc) return doc.error();
  zxmRun run;
  auto t = resolveZXMTarget()(run.stop(), cmd, true);
  if (!t) return t.error();
  auto v = t->client.Validate(run.stop(), t->appID, *doc);
  if (!v) return zxmAPIError(v.error());
  if (jsonOut()) {
    // The full result is printed even for an invalid schema, and only then does the error make the
    // command fail, so a CI job gets both the JSON and a failing exit. An empty lib::Error means
    // success.
    if (lib::Error e = printJSON(validateResult(path, t->appID, *v))) return e;
    return v->Valid ? lib::Error() : schemaHasErrors(*v);
  }
  if (!v->Valid) {
    if (lib::Error e = ui::renderDoc(issuesDoc(*v))) return e;
    return schemaHasErrors(*v);
  }
  // Reached for a valid schema only. Warnings are counted and listed, but the command still
  // succeeds.
  std::size_t warnings = countOf(v->Warnings);
  ui::Doc out{ui::Outcome{.level = ui::Level::OK,
                          .state = config::tildePath(path) + " is valid",
                          .detail = warnings == 0 ? "no warnings" : lib::plural(static_cast<long long>(warnings), "warning", "warnings")}};
  for (auto& b : issueBlocks(*v).blocks) out.Add(std::move(b));
  return ui::renderDoc(out);
}

// ---- diff ----------------------------------------------------------------------------

Value stringList(const std::vector<std::string>& l) {
  // Starts from an array value, so an empty list prints as [] and not as null.
  Value a = Value::array();
  for (const auto& s : l) a.push_back(s);
  return a;
}

lib::Error runZXMDiff(lib::cmd::Command& cmd) {
  std::string path = zxmFile(cmd);
  auto doc = readZXMFile(path);
  if (!doc) return doc.error();
  zxmRun run;
  auto t = resolveZXMTarget()(run.stop(), cmd, true);
  if (!t) return t.error();
  auto s = t->client.GetState(run.stop(), t->appID);
  if (!s) return zxmAPIError(s.error());
  std::int64_t live = s->LatestVersion();
  // With nothing published there is no Latest to read, so the file is compared with an empty
  // document text.
  auto c = zxm::Diff(live > 0 ? s->Latest->Document : std::string(), *doc);
  if (!c) return NewUserError("KQ-ZXM-002", config::tildePath(path) + " is not a schema file.").WithDetail(c.error().Message());
  // Consent is asked again only when something is added to a schema that is already live. Live
  // version 4 with one new input gives true; version 4 with only a removed output gives false; a
  // first publish with five outputs gives false, since nobody has agreed to an earlier version.
  bool reasks = live > 0 && (!c->AddedOutputs.empty() || !c->AddedInputs.empty());
  if (jsonOut()) {
    Value r = Value::object();
    r["path"] = path;
    r["app_id"] = t->appID;
    r["live_version"] = live;
    r["changed"] = !c->Empty();
    r["reasks_consent"] = reasks;
    r["added_outputs"] = stringList(c->AddedOutputs);
    r["removed_outputs"] = stringList(c->RemovedOutputs);
    r["changed_outputs"] = stringList(c->ChangedOutputs);
    r["added_inputs"] = stringList(c->AddedInputs);
    r["removed_inputs"] = stringList(c->RemovedInputs);
    r["changed_settings"] = stringList(c->Settings);
    return printJSON(r);
  }
  std::string ref = live > 0 ? fmt::format("version {}", live) : "nothing published yet";
  if (c->Empty()) {
    return ui::renderDoc(ui::Doc{ui::Outcome{.level = ui::Level::OK, .state = "No changes", .detail = config::tildePath(path) + " matches " + ref}});
  }
  ui::Section sec{.title = "Changes from " + ref};
  // Groups without entries get no row, so the section shows only the kinds of change that
  // occurred.
  auto row = [&](const char* label, const std::vector<std::string>& l) {
    if (l.empty()) return;
    std::string joined;
    for (const auto& s2 : l) joined += (joined.empty() ? "" : ", ") + s2;
    sec.rows.push_back(ui::Row{.label = label, .value = ui::Printable(joined)});
  };
  row("Outputs added", c->AddedOutputs);
  row("Outputs removed", c->RemovedOutputs);
  row("Outputs changed", c->ChangedOutputs);
  row("Inputs added", c->AddedInputs);
  row("Inputs removed", c->RemovedInputs);
  row("Settings", c->Settings);
  ui::Doc out{std::move(sec)};
  if (reasks) {
    out.Add(ui::Para{.text = "It adds inputs or outputs, so people who agreed to the live version are asked again on their device.",
                     .muted = true});
  }
  return ui::renderDoc(out);
}

// ---- publish -------------------------------------------------------------------------

bool zxmCanAsk() {
  // Each condition stands for a case where nobody could answer: the full-screen interface owns the
  // terminal, the terminal is not interactive, an agent is running the command, or the output is
  // read by a program. Publish then returns an error that names --take-over and does not wait for
  // input.
  if (interfaceOpen() || !tui::ShouldRun()) return false;
  if (agentenv::Detect().on) return false;
  return Opts().format != "json" && Opts().format != "ndjson";
}

bool confirmTakeOver(const std::string& app) {
  // The question goes to stderr, so stdout carries nothing but the command's result.
  std::string q = fmt::format(
      "App {}'s ZXM Schema is edited on the Platform. Publishing from code makes it read-only there until an org admin "
      "moves it back. Continue? [y/N] ",
      app);
  (void)lib::Stderr().Write(q);
  std::string line;
  char ch = 0;
  // One line, read byte by byte so nothing past it is taken from the terminal.
  while (line.size() < 4096) {
    ssize_t n = ::read(STDIN_FILENO, &ch, 1);
    // A read interrupted by a signal is retried. End of input or any other read error ends the
    // line with what has arrived so far, so closing the input without typing counts as a no.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || ch == '\n') break;
    line += ch;
  }
  // Case and outer blanks are ignored, but the whole answer must be the word: " Yes " is accepted,
  // while "yes please" and an empty line are not. Anything unclear is a no, as the capital N in
  // the prompt promises.
  std::string word = lib::ToLower(lib::TrimSpace(line));
  if (word.find_first_of(" \t") != std::string::npos) return false;
  return word == "y" || word == "yes";
}

// Used when the question cannot be asked, when it is answered with no, and when the Platform
// itself refuses the publish for this reason.
lib::Error takeOverNeeded(const std::string& app) {
  return NewUserError("KQ-ZXM-006", "App " + app + "'s ZXM Schema is edited on the Platform.")
      .WithDetail("Publishing from code moves it to code and makes it read-only on the Platform until an organization "
                  "admin moves it back.")
      .WithHint("tessarin zxm publish --take-over");
}

// Recognises the refusals that have a better answer than a plain HTTP error: a schema with errors,
// a newer live version, and a schema edited on the Platform. Everything else goes to zxmAPIError.
lib::Error zxmPublishError(const lib::Error& err, const std::string& app) {
  const auto* f = err.As<zxm::Failure>();
  if (f == nullptr) return zxmAPIError(err);
  auto d = f->Detail();
  // A 400 with a validation field holds the same kind of result that validate receives, so it is
  // shown the same way. If it does not decode or lists no errors, the code falls through to the
  // general message.
  if (f->Status == 400 && d.Fields.contains("validation")) {
    auto v = zxm::DecodeValidation(d.Fields["validation"]);
    if (v && countOf(v->Errors) > 0) {
      if (jsonOut()) {
        if (lib::Error e = printJSON(validateResult("", app, *v))) return e;
      } else if (lib::Error e = ui::renderDoc(issuesDoc(*v))) {
        return e;
      }
      return schemaHasErrors(*v);
    }
  }
  // A 409 has two meanings, told apart by the fields of the reply. latest_version means the live
  // version is no longer the BaseVersion that was sent; management "ui" means the schema is edited
  // on the Platform. A 409 with neither is handled as a general failure.
  if (f->Status == 409) {
    if (d.Fields.contains("latest_version")) {
      return NewUserError("KQ-ZXM-005", "Someone published a newer version first.")
          .WithDetail("The file was checked against an older live version. Pull the new one (your file is kept as a "
                      "backup), merge your changes, and publish again.")
          .WithHint("tessarin zxm pull");
    }
    // Field values are kept as raw JSON text, so the quotes are part of the comparison. This case
    // can still occur after the check in runZXMPublish, if the schema changes hands between
    // reading the state and publishing.
    if (d.Fields.contains("management") && d.Fields["management"] == "\"ui\"") return takeOverNeeded(app);
  }
  return zxmAPIError(err);
}

// Handed to zxm::Source as its way to look up variables. An unset one reads as "", since building
// a std::string from a null pointer is not allowed.
std::string processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

lib::Error runZXMPublish(lib::cmd::Command& cmd) {
  std::string path = zxmFile(cmd);
  std::int64_t from = zopts().from_version;
  std::string doc;
  // Without --from-version, or with a value below 1, the file is published. Otherwise it is never
  // opened, so a rollback works even if the file is missing or malformed.
  bool read = from < 1;
  if (read) {
    auto d = readZXMFile(path);
    if (!d) return d.error();
    doc = *d;
  }
  zxmRun run;
  auto t = resolveZXMTarget()(run.stop(), cmd, true);
  if (!t) return t.error();
  auto s = t->client.GetState(run.stop(), t->appID);
  if (!s) return zxmAPIError(s.error());
  std::int64_t live = s->LatestVersion();
  // Comes before the question about taking over, so a file that matches the live version ends
  // here: no new version is made and management stays as it was, even with --take-over. A rollback
  // skips this test because it has no document to compare.
  if (read && live > 0 && zxm::Equal(doc, s->Latest->Document)) {
    if (jsonOut()) {
      Value r = Value::object();
      r["app_id"] = t->appID;
      r["published"] = false;
      r["version"] = live;
      r["took_over"] = false;
      r["management"] = s->Management;
      r["warnings"] = Value::array();
      return printJSON(r);
    }
    return ui::renderDoc(ui::Doc{ui::Outcome{.level = ui::Level::OK,
                                         .state = "Nothing to publish",
                                         .detail = fmt::format("version {} is live and matches {}", live, config::tildePath(path))}});
  }
  bool take_over = zopts().take_over;
  bool edited = s->EditedOnPlatform();
  // --take-over answers the question in advance. Otherwise a yes sets take_over, so that the
  // request carries the permission; without it the Platform can refuse with a 409.
  if (edited && !take_over) {
    if (!zxmCanAsk()) return takeOverNeeded(t->appID);
    // A person who has just read the question and declined needs no second explanation, hence
    // SilentWith; the command still fails.
    if (!confirmTakeOver(t->appID)) return SilentWith(takeOverNeeded(t->appID));
    take_over = true;
  }
  std::string source = zxm::Source(path, buildinfo::Get().version, processEnv);
  // BaseVersion is the live version seen a moment ago, which lets the Platform notice that someone
  // else published since. Exactly one of Document and FromVersion is filled. With --from-version 3
  // while version 7 is live, the request has BaseVersion 7, an empty Document and FromVersion 3.
  zxm::PublishRequest req{.BaseVersion = live, .Document = read ? doc : "", .FromVersion = from >= 1 ? from : 0,
                          .TakeOver = take_over, .Source = source};
  auto p = t->client.Publish(run.stop(), t->appID, req);
  if (!p) return zxmPublishError(p.error(), t->appID);
  std::int64_t now = p->Schema.LatestVersion();
  // --take-over on a schema that is already managed in code moves nothing, so both the flag or a
  // yes and the edited state are needed.
  bool took = take_over && edited;
  auto src = lib::json::Parse(source);
  // The source is JSON text; it is parsed back so that the output shows the same provenance that
  // was sent. If it does not parse, an empty object stands in and the commit details below are
  // skipped.
  Value provenance = src ? *src : Value::object();
  if (jsonOut()) {
    Value r = Value::object();
    r["app_id"] = t->appID;
    r["published"] = true;
    r["version"] = now;
    r["took_over"] = took;
    r["management"] = p->Schema.Management;
    // A missing list becomes [], so this key holds an array here as it does in the "nothing to
    // publish" result.
    r["warnings"] = p->Valid.Warnings ? issuesJSON(p->Valid.Warnings) : Value::array();
    r["source"] = provenance;
    return printJSON(r);
  }
  std::string detail = "signed and live";
  std::string commit;
  if (auto it = provenance.find("commit"); it != provenance.end() && it->is_string()) commit = it->get<std::string>();
  // Also guards the cut to seven characters. A missing or shorter commit leaves the detail at
  // "signed and live", and uncommitted changes are then not mentioned either, as that note refers
  // to the commit.
  if (commit.size() >= 7) {
    detail += " \u00b7 commit " + ui::Printable(commit.substr(0, 7));
    if (auto it = provenance.find("dirty"); it != provenance.end() && it->is_boolean() && it->get<bool>()) {
      detail += " with uncommitted changes";
    }
  }
  ui::Doc out{ui::Outcome{.level = ui::Level::OK, .state = fmt::format("Published version {}", now), .detail = detail}};
  if (took) out.Add(ui::Para{.text = "The schema is now managed in code: the Platform shows it read-only.", .muted = true});
  // Warnings that came back with the accepted publish are shown below the outcome; they do not
  // make the command fail.
  for (auto& b : issueBlocks(p->Valid).blocks) out.Add(std::move(b));
  return ui::renderDoc(out);
}

// ---- pull ----------------------------------------------------------------------------

lib::Error runZXMPull(lib::cmd::Command& cmd) {
  std::string path = zxmFile(cmd);
  zxmRun run;
  auto t = resolveZXMTarget()(run.stop(), cmd, true);
  if (!t) return t.error();
  std::int64_t want = zopts().version;
  zxm::Version chosen;
  // Without --version, or with a value below 1, the live version is taken. An app with nothing
  // published is an error here, whereas init would write a starter.
  if (want < 1) {
    auto s = t->client.GetState(run.stop(), t->appID);
    if (!s) return zxmAPIError(s.error());
    if (s->LatestVersion() < 1) {
      return NewUserError("KQ-ZXM-011", "App " + t->appID + " has no published ZXM Schema yet.").WithHint("tessarin zxm init");
    }
    chosen = *s->Latest;
  } else {
    // A chosen version is looked up in the version list, whose entries already hold the document,
    // so no second request is needed.
    auto list = t->client.Versions(run.stop(), t->appID);
    if (!list) return zxmAPIError(list.error());
    bool found = false;
    for (const auto& v : *list) {
      if (v.Number == want) chosen = v, found = true;
    }
    if (!found) {
      return NewUserError("KQ-ZXM-011", fmt::format("App {} has no version {}.", t->appID, want)).WithHint("tessarin zxm pull");
    }
  }
  // Compares parsed documents, not the text of the files. A file that is missing, too large,
  // unreadable or not a schema leaves this false and is written over, with a backup requested.
  bool same = false;
  if (lib::FileText f = lib::ReadRegularFile(path, 1 << 20); !f.error) {
    auto existing = zxm::Parse(f.text);
    same = existing && zxm::Equal(*existing, chosen.Document);
  }
  std::string backup;
  // A matching file is not touched at all, so its header lines and modification time stay as they
  // are and no backup is made.
  if (!same) {
    // The header takes the number of the version being written, which with --version can be older
    // than the live one.
    auto b = writeZXMFile(path, chosen.Document, zxmHeader(t->appID, chosen.Number), true);
    if (!b) return b.error();
    backup = *b;
  }
  if (jsonOut()) return printJSON(writeResult(path, t->appID, same ? "existing" : "version", chosen.Number, !same, backup));
  std::string detail = fmt::format("version {}", chosen.Number);
  if (same) return ui::renderDoc(ui::Doc{ui::Outcome{.level = ui::Level::OK, .state = config::tildePath(path) + " is up to date", .detail = detail}});
  ui::Doc out{ui::Outcome{.level = ui::Level::OK, .state = "Wrote " + config::tildePath(path), .detail = detail}};
  if (!backup.empty()) out.Add(ui::Para{.text = "The previous file is in " + config::tildePath(backup) + ".", .muted = true});
  return ui::renderDoc(out);
}

// ---- The group -----------------------------------------------------------------------

std::unique_ptr<lib::cmd::Command> sub(const char* name, const char* short_help, std::string long_help,
                                       std::string example, lib::Error (*handler)(lib::cmd::Command&)) {
  // Shared set-up of the subcommands: no positional arguments, JSON support announced, and the
  // handler called without the argument list. The lambda copies the function pointer, so nothing
  // in it refers to this call's parameters once the command is returned.
  auto c = std::make_unique<lib::cmd::Command>(name, short_help);
  c->long_help = std::move(long_help);
  c->example = std::move(example);
  c->args = lib::cmd::NoArgs();
  c->annotations["supports_json"] = "true";
  c->run = [handler](lib::cmd::Command& cmd, const lib::cmd::Args&) { return handler(cmd); };
  return c;
}

}  // namespace

// Defined outside the unnamed namespace to match the declaration at the top. The hint names init
// because that is the first command run for a new app.
lib::Error noApp() {
  return NewUserError("KQ-ZXM-003", "No app given.")
      .WithDetail("The schema commands act on one app: pass --app, set TESSARIN_APP_ID, or add app under platform in "
                  ".tessarin/config.yaml.")
      .WithHint("tessarin zxm init --app app_\u2026");
}

std::unique_ptr<lib::cmd::Command> newZXMCmd() {
  // The flags below are bound to the fields of this shared object, and the handlers read them back
  // through zopts().
  ZXMOptions& o = zopts();
  auto g = std::make_unique<lib::cmd::Command>("zxm", "Keep an app's ZXM Schema in code and publish it");
  g->long_help =
      "Manages an app's ZXM Schema: the inputs and outputs its on-device Zentrix\n"
      "Model is built from. Keep the schema in your repository as\n"
      "zxm-schema.yaml, check it, and publish it from your machine or CI.\n\n"
      "The first publish from the CLI moves the app's schema to code: the Platform\n"
      "shows it read-only, with the commit and CI run behind each version. An\n"
      "organization admin can move it back to the Platform from the app's ZXM Schema\n"
      "tab.\n\n"
      "The app comes from --app, TESSARIN_APP_ID or platform.app in\n"
      ".tessarin/config.yaml. The file is zxm-schema.yaml at the project root (the\n"
      "directory holding .tessarin/), else in the current directory; --file\n"
      "overrides it.\n\n"
      "In CI, set TESSARIN_CI_KEY to a CI key created on the Platform (the app's API\n"
      "Keys page, or Create CI key on its ZXM Schema tab) instead of signing in. The\n"
      "key acts for its own app, so --app, --org and --tenant can be left out.";
  g->example =
      "  # Write the app's schema to zxm-schema.yaml\n  tessarin zxm init --app app_acme_x1\n\n"
      "  # Check it and see what it changes\n  tessarin zxm validate\n  tessarin zxm diff\n\n"
      "  # Publish it as the next version\n  tessarin zxm publish";
  // Persistent flags are inherited by every subcommand. The names app, org and tenant must stay
  // equal to the strings passed to flagOrEnvZXM, or its Changed test would look for a flag that
  // does not exist.
  auto& pf = g->PersistentFlags();
  pf.String(&o.app, "app", "", "", "App ID (env: TESSARIN_APP_ID; default: platform.app in config)");
  pf.String(&o.org, "org", "", "", "Organization ID (env: TESSARIN_ORG_ID; default: the org in your sign-in)");
  pf.String(&o.tenant, "tenant", "", "", "Tenant ID (env: TESSARIN_TENANT_ID; default: the tenant that holds the app)");
  pf.String(&o.file, "file", "", "", "Schema file (default: zxm-schema.yaml at the project root)");

  auto catalog = sub("catalog", "List the outputs a schema can declare",
                     "Lists every output an ZXM Schema can declare, whether the engine turns it\n"
                     "on by default, and how well it works on each OS without a wearable: full,\n"
                     "degraded or unavailable (\u2014).\n\n"
                     "--phone-only keeps the outputs that work on a phone without a wearable.\n"
                     "--platform shows one OS, with and without a wearable. With --json it prints\n"
                     "the catalog as the Platform serves it. Needs: you are signed in and network\n"
                     "access.",
                     "  # Every output, by OS\n  tessarin zxm catalog\n\n"
                     "  # What a phone-only app can use\n  tessarin zxm catalog --phone-only\n\n"
                     "  # One OS, with and without a wearable\n  tessarin zxm catalog --platform ios\n\n"
                     "  # As JSON\n  tessarin zxm catalog --json",
                     runZXMCatalog);
  // A subcommand's own flags must be added before g->Add, since the move leaves the local pointer
  // empty.
  catalog->LocalFlagsOwn().String(&o.platform, "platform", "", "", "Show one OS: android, ios, macos, windows or linux");
  catalog->LocalFlagsOwn().Bool(&o.phone_only, "phone-only", "", false, "Only outputs that work on a phone without a wearable");
  g->Add(std::move(catalog));

  auto init = sub("init", "Write the app's ZXM Schema to zxm-schema.yaml",
                  "Writes zxm-schema.yaml: the app's live version when it has one, else the\n"
                  "starter schema the Platform would begin with for the app's OS (the outputs\n"
                  "the engine turns on by default that work there without a wearable).\n\n"
                  "An existing file is left alone; --force replaces it and keeps a copy in\n"
                  "zxm-schema.yaml.bak. Without an app it writes the starter for every OS.\n"
                  "Needs: you are signed in and network access.",
                  "  # Start from the app's live version or its starter\n  tessarin zxm init --app app_acme_x1\n\n"
                  "  # Replace an existing file, keeping a backup\n  tessarin zxm init --force\n\n"
                  "  # As JSON\n  tessarin zxm init --json",
                  runZXMInit);
  // Only init has this flag; pull replaces a differing file without it, since it always asks for a
  // backup.
  init->LocalFlagsOwn().Bool(&o.force, "force", "", false, "Replace an existing file, keeping a backup");
  g->Add(std::move(init));

  // Has no flags of its own, so it is built and handed over in one step; the same goes for diff.
  g->Add(sub("validate", "Check zxm-schema.yaml against the catalog",
             "Runs the Platform's publish checks on zxm-schema.yaml without saving\n"
             "anything: the inputs exist, each output has what it requires, and the outputs\n"
             "work on the app's OS. Exits non-zero when the schema has errors; warnings do\n"
             "not fail it. Use it in CI before publish.\n\n"
             "Needs: you are signed in and network access.",
             "  # Check the schema\n  tessarin zxm validate\n\n"
             "  # Check another file\n  tessarin zxm validate --file config/zxm-schema.yaml\n\n"
             "  # As JSON\n  tessarin zxm validate --json",
             runZXMValidate));

  g->Add(sub("diff", "Show what zxm-schema.yaml changes from the live version",
             "Compares zxm-schema.yaml with the app's live version: outputs added,\n"
             "removed or changed, inputs added or removed, and other settings that differ.\n"
             "Adding outputs or inputs means people asked under the earlier version are\n"
             "asked again on their device.\n\n"
             "Needs: you are signed in and network access.",
             "  # What the next publish would change\n  tessarin zxm diff\n\n  # As JSON\n  tessarin zxm diff --json",
             runZXMDiff));

  auto publish = sub("publish", "Publish zxm-schema.yaml as the app's next version",
                     "Validates zxm-schema.yaml and publishes it as the app's next version; the\n"
                     "Platform signs it and apps pick it up on their next consent check. Nothing is\n"
                     "published when the file matches the live version. The version records the\n"
                     "commit, branch and CI run it came from.\n\n"
                     "The first publish of a schema someone edited on the Platform moves it to\n"
                     "code, and asks first; pass --take-over to do it without asking (in CI). It\n"
                     "fails if someone published in the meantime: pull, review, publish again.\n"
                     "--from-version publishes an earlier version again, as a rollback.\n\n"
                     "Needs: you are signed in, network access, and admin on the app's project.",
                     "  # Publish the file\n  tessarin zxm publish\n\n"
                     "  # In CI, moving a Platform-edited schema to code\n  tessarin zxm publish --take-over\n\n"
                     "  # Roll back to version 3\n  tessarin zxm publish --from-version 3\n\n"
                     "  # As JSON\n  tessarin zxm publish --json",
                     runZXMPublish);
  publish->LocalFlagsOwn().Bool(&o.take_over, "take-over", "", false, "Move a schema edited on the Platform to code without asking");
  // The default 0 stands for "publish the file". It is stored apart from pull's --version,
  // although both name a published version.
  publish->LocalFlagsOwn().Int64(&o.from_version, "from-version", "", 0, "Publish an earlier version again instead of the file");
  g->Add(std::move(publish));

  auto pull = sub("pull", "Write the app's live ZXM Schema to zxm-schema.yaml",
                  "Writes the app's live version, or --version N, to zxm-schema.yaml. When the\n"
                  "file holds something else it is kept as zxm-schema.yaml.bak first.\n\n"
                  "Needs: you are signed in and network access.",
                  "  # Bring the file up to the live version\n  tessarin zxm pull\n\n"
                  "  # Write version 2\n  tessarin zxm pull --version 2\n\n  # As JSON\n  tessarin zxm pull --json",
                  runZXMPull);
  // The default 0 makes pull take the live version.
  pull->LocalFlagsOwn().Int64(&o.version, "version", "", 0, "Version to write (default: the live version)");
  g->Add(std::move(pull));
  return g;
}

}  // namespace zxmcmd
