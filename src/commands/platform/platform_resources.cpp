// tessarin org | project | api-key (list, show, delete, revoke)
#include "commands/platform/platform_resources.h"
#include "commands/platform/door.h"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "agentenv/agentenv.h"
#include "auth/auth_errors.h"
#include "auth/manager.h"
#include "cli/errors.h"
#include "cli/options.h"
#include "config/config.h"
#include "guard/human.h"
#include "httpc/httpc.h"
#include "lib/queue.h"
#include "lib/text.h"
#include "platform/platform_api.h"
#include "platform/platform_lists.h"
#include "platform/platform_scope.h"

namespace platformcmd {
using namespace cli;

// Empty until wirePlatformCommands sets it. printResponse tests it before calling, so without a
// renderer the answer goes out as JSON.
TextRendererFn& TextRenderer() {
  static TextRendererFn f;
  return f;
}

// Also empty until wired; cmdFlag then goes straight to the flag's own value.
FlagFallbackFn& FlagFallback() {
  static FlagFallbackFn f;
  return f;
}

namespace {

// One row of the command table. Run builds the whole request from it, so a new command of the same
// shape needs only a row. A null action marks a command that changes nothing and is therefore open
// to agents.
struct Spec {
  const char* use;
  const char* method;
  const char* path;        // under API base + "/platform"
  const char* placeholder;  // "{key_id}", or empty for the list commands
  const char* short_help;
  const char* action;       // what a destructive command does, for the agent-mode refusal
};

struct Group {
  const char* name;
  const char* short_help;
  std::vector<Spec> commands;  // in the order list, delete, show, revoke
};

// The table must live as long as the process and stay unchanged, because each command's run
// function keeps a reference to its Spec in here.
const std::vector<Group>& Groups() {
  static const std::vector<Group> g = {
      {"api-key",
       "Manage api-keys",
       {{"list", "GET", "/v1/api-keys", "", "List all API keys in organization", nullptr},
        {"delete <key_id>", "DELETE", "/v1/api-keys/{key_id}", "{key_id}", "Delete API key", "Deleting an API key"},
        {"show <key_id>", "GET", "/v1/api-keys/{key_id}", "{key_id}", "Get API key details", nullptr},
        {"revoke <key_id>", "POST", "/v1/api-keys/{key_id}/revoke", "{key_id}", "Revoke API key",
         "Revoking an API key"}}},
      {"org",
       "Manage orgs",
       {{"list", "GET", "/v1/orgs", "", "List all organizations for the authenticated user", nullptr},
        {"delete <org_id>", "DELETE", "/v1/orgs/{org_id}", "{org_id}", "Delete organization",
         "Deleting an organization"},
        {"show <org_id>", "GET", "/v1/orgs/{org_id}", "{org_id}", "Get organization details", nullptr}}},
      {"project",
       "Manage projects",
       {{"list", "GET", "/v1/projects", "", "List all projects for a tenant", nullptr},
        {"delete <project_id>", "DELETE", "/v1/projects/{project_id}", "{project_id}", "Delete a project",
         "Deleting a project"},
        {"show <project_id>", "GET", "/v1/projects/{project_id}", "{project_id}", "Get a specific project", nullptr}}},
  };
  return g;
}

// The values behind every command's --org and --tenant (a deque never moves them).
std::deque<std::string>& FlagValues() {
  static std::deque<std::string> v;
  return v;
}

std::string Replace(std::string s, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a replacement that contains the placeholder is
  // not expanded again. An empty `what` would match at every position without end, so it skips the
  // loop.
  for (size_t i = s.find(what); !what.empty() && i != std::string::npos; i = s.find(what, i + with.size())) {
    s.replace(i, what.size(), with);
  }
  return s;
}

// A header value for a request, refused with a usage error naming its source when it
// holds a control character.
lib::Result<std::string> HeaderValue(lib::cmd::Command& c, std::string_view flag, std::string_view env_name) {
  std::string source;
  // Trimmed before the check, so a trailing newline in a variable is dropped and not refused.
  // cmdFlag fills source, which lets the error name the flag, variable or setting to correct.
  std::string v(lib::TrimSpace(cmdFlag(c, flag, env_name, &source)));
  if (lib::Error e = platform::checkHeaderValue(v, source)) return lib::Fail(e);
  return v;
}

// Sends one request for a table row and prints the answer. The order matters: the agent refusal
// comes first, then the header values and the base address are checked, and only then is a token
// fetched and put in a header.
lib::Error Run(lib::cmd::Command& c, const lib::cmd::Args& args, const Spec& spec) {
  // Only rows with an action are refused, and only when an agent is detected and no person is at
  // the terminal; list and show pass straight through.
  if (spec.action && agentenv::Detect().on && !guard::HumanAtTerminal()) {
    return agentPromptCLIError(std::string(spec.action) + " changes what your organization shares")
        .WithHint("run it yourself in a terminal outside the agent");
  }
  auto org = HeaderValue(c, "org", "TESSARIN_ORG_ID");
  if (!org) return org.error();
  auto tenant = HeaderValue(c, "tenant", "TESSARIN_TENANT_ID");
  if (!tenant) return tenant.error();

  const std::string base = platform::platformAPIBase();
  // Checked before the token: a refresh would send the refresh token there too.
  if (lib::Error e = auth::requireSecureBase(base + "/platform")) return e;

  // One limit covers both the token and the request, since they share its stop token: if a refresh
  // takes 10 seconds, the request has about 20 left, even though its own timeout is 30.
  platform::Deadline limit(std::chrono::seconds(30));
  std::stop_token stop = limit.Token();
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  auto token = m.GetValidAccessToken(stop);
  if (!token) return platform::AuthError(token.error());

  std::string path = spec.path;
  // OneArg has already made sure that args[0] exists for rows with a placeholder. The list rows
  // have none and ignore whatever arguments they get.
  if (*spec.placeholder && !args.empty()) path = Replace(path, spec.placeholder, platform::pathSegment(args[0]));
  httpc::Request req;
  req.method = spec.method;
  req.url = base + "/platform" + path;
  req.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}};
  // An empty value means that no header is sent at all, not a header with an empty value.
  if (!org->empty()) req.headers.emplace_back("X-Org-ID", *org);
  if (!tenant->empty()) req.headers.emplace_back("X-Tenant-ID", *tenant);
  req.timeout = std::chrono::seconds(30);
  req.max_body = platform::kMaxAnswer;
  req.stop = stop;
  auto r = httpc::Do(req);
  if (!r) {
    // A failed connection and a cancelled or timed-out request are reported alike as network
    // errors. What is left is scrubbed before it is shown.
    if (r.error().Holds<httpc::TransportError>() || r.error().Matches(lib::Cancelled())) return platform::NetworkError(r.error());
    if (lib::Error e = auth::insecureAPIError(r.error())) return e;
    return scrubbedError(lib::WrapWith("platform request", r.error()));
  }
  if (r->status >= 400) return platform::HTTPError(r->status, r->body);
  return printResponse(c, r->body);
}

// Exactly one identifier, refused in the parser's own words.
lib::cmd::Command::ArgsFn OneArg() {
  return [](lib::cmd::Command& c, const lib::cmd::Args& args) -> lib::Error {
    if (args.size() == 1) return {};
    // For example, `org show` without an identifier gives "accepts 1 arg(s), received 0", with a
    // hint to the help of that same command.
    UsageError u(fmt::format("accepts 1 arg(s), received {}", args.size()));
    u.Hint = c.CommandPath() + " --help";
    u.usageOf = &c;
    return u;
  };
}

}  // namespace

std::string cmdFlag(lib::cmd::Command& c, std::string_view name, std::string_view env_name, std::string* source) {
  auto set_source = [&](std::string s) {
    if (source) *source = std::move(s);
  };
  lib::cmd::Flag* f = c.Flags().Lookup(name);
  // Tests whether the flag was given, not whether it has a value, so an explicit --org "" wins
  // over the variable and the fallback and yields an empty value.
  if (f && f->changed) {
    set_source("--" + std::string(name));
    return f->value();
  }
  if (!env_name.empty()) {
    // A variable that is set but empty counts as not given, and the search goes on to the
    // fallback.
    if (auto v = config::EnvLookup()(env_name); v && !v->empty()) {
      set_source(std::string(env_name));
      return *v;
    }
  }
  if (FlagFallback()) {
    if (std::string v = FlagFallback()(&c, name); !v.empty()) {
      set_source("the " + std::string(name) + " setting");
      return v;
    }
  }
  // The source is the flag's name even when nothing supplied a value, so that an error message
  // always has something to point to.
  set_source("--" + std::string(name));
  if (f) return f->value();
  return {};
}

lib::Error printResponse(lib::cmd::Command& c, std::string_view body) {
  // No variable is passed for the format, and platformFlagFallback answers only for org and
  // tenant, so without a local --format value the global option decides.
  std::string format = cmdFlag(c, "format", "");
  if (format.empty()) format = Opts().format;
  bool json = lib::EqualFold(format, "json");
  if (!json && TextRenderer()) {
    auto [handled, err] = TextRenderer()(c, body);
    // A renderer that returns neither handled nor an error has declined this answer, and printing
    // goes on with the JSON below.
    if (handled || err) return err;
  }
  auto v = platform::normalizeResponse(body, c.Name() == "list");
  lib::Writer& out = c.OutOrStdout();
  if (!v) {
    // In text output, a body that can't be normalised is passed on unchanged apart from a final
    // newline.
    if (!json) return out.Write(std::string(body) + "\n");
    lib::json::Value o = lib::json::Value::object();
    // In JSON output the caller must still get valid JSON, so the body is wrapped: "done" becomes
    // {"ok": true, "raw": "done"}, and a blank body gives just {"ok": true}.
    o["ok"] = true;
    if (std::string_view raw = lib::TrimSpace(body); !raw.empty()) o["raw"] = std::string(raw);
    v = std::move(o);
  }
  auto text = lib::json::Write(*v, {.indent = 2, .escape_html = true, .sort_keys = true, .final_newline = true});
  if (!text) return text.error();
  return out.Write(*text);
}

void RegisterGeneratedCommands(lib::cmd::Command& parent) {
  for (auto& g : NewGeneratedGroups()) parent.Add(std::move(g));
}

std::vector<std::unique_ptr<lib::cmd::Command>> NewGeneratedGroups() {
  std::vector<std::unique_ptr<lib::cmd::Command>> out;
  for (const Group& g : Groups()) {
    auto group = std::make_unique<lib::cmd::Command>(g.name, g.short_help);
    for (const Spec& spec : g.commands) {
      auto cmd = std::make_unique<lib::cmd::Command>(spec.use, spec.short_help);
      cmd->args = *spec.placeholder ? OneArg() : lib::cmd::ArbitraryArgs();
      // Capturing spec by reference is sound because it points into the static table of Groups(),
      // not into a local copy.
      cmd->run = [&spec](lib::cmd::Command& c, const lib::cmd::Args& args) { return Run(c, args, spec); };
      auto& f = cmd->LocalFlagsOwn();
      // Each command gets its own slot, so a value parsed for one command never shows up in
      // another. The flag writes through this pointer long after this function returns, so the
      // slot can't be a local variable.
      f.String(&FlagValues().emplace_back(), "org", "", "", "Sent as X-Org-ID header (env: TESSARIN_ORG_ID)");
      f.String(&FlagValues().emplace_back(), "tenant", "", "", "Sent as X-Tenant-ID header (env: TESSARIN_TENANT_ID)");
      group->Add(std::move(cmd));
    }
    out.push_back(std::move(group));
  }
  return out;
}

}  // namespace platformcmd

namespace platformcmd {
using namespace cli;

// Takes the configured setting first and asks the platform only if that is empty. A failed lookup
// gives an empty string and no error, so the request simply goes out without that header.
std::string platformFlagFallback(lib::cmd::Command* cmd, std::string_view name) {
  if (name == "org") {
    if (std::string s = config::PlatformSetting("org").value; !s.empty()) return s;
    platform::Deadline limit(std::chrono::seconds(20));
    auth::TokenManager m = auth::NewTokenManagerWithDefaults();
    // Without a usable session there is nobody to ask about, so the user info call is skipped.
    if (!m.HasValidOrRefreshableSession()) return {};
    auto info = m.GetUserInfo(limit.Token());
    return info ? std::string(lib::TrimSpace(info->OrgID)) : std::string();
  }
  if (name == "tenant") {
    if (std::string s = config::PlatformSetting("tenant").value; !s.empty()) return s;
    // The spaces on both sides match "project" as a whole word in the middle of the path:
    // "tessarin project list" passes, "tessarin org list" does not. Other groups are thus spared
    // the tenant lookup.
    if (!cmd || cmd->CommandPath().find(" project ") == std::string::npos) return {};
    platform::Deadline limit(std::chrono::seconds(20));
    auto s = platform::newPlatformSession(limit.Token());
    if (!s) return {};
    auto ts = s->tenants(limit.Token());
    // Only a single tenant can be chosen without guessing. With none or several the header is left
    // out.
    if (!ts || ts->size() != 1) return {};
    return (*ts)[0].ID;
  }
  return {};
}

// Wraps the run function of `project list`. The command must already be under the root; if it
// isn't, this returns without a word and the listing keeps its single request.
void wireProjectList(lib::cmd::Command& root) {
  lib::cmd::Command* project = root.FindChild("project");
  if (!project) return;
  lib::cmd::Command* list = project->FindChild("list");
  if (!list || !list->run) return;
  // Copied before the replacement below, so that the wrapper calls the original function and not
  // itself.
  auto wrapped = list->run;
  list->run = [wrapped](lib::cmd::Command& c, const lib::cmd::Args& args) -> lib::Error {
    lib::cmd::Flag* tenant = c.Flags().Lookup("tenant");
    // A tenant named by flag, variable or setting needs only the one ordinary request, so the
    // original command runs.
    if ((tenant && tenant->changed) || !platform::envOrConfig("tenant", "TESSARIN_TENANT_ID").empty()) return wrapped(c, args);
    platform::Deadline limit(std::chrono::seconds(45));
    std::stop_token stop = limit.Token();
    if (lib::cmd::Flag* org = c.Flags().Lookup("org"); org && org->changed) {
      // Refused before the session is made: the value would become a header.
      if (lib::Error e = platform::checkHeaderValue(org->value(), "--org")) return e;
    }
    // Checked even when --org is given, because the session is created first and gets the flag's
    // value only afterwards.
    if (lib::Error e = platform::checkHeaderValue(platform::envOrConfig("org", "TESSARIN_ORG_ID"), "TESSARIN_ORG_ID or the org setting"))
      return e;
    auto s = platform::newPlatformSession(stop);
    if (!s) return s.error();
    if (lib::cmd::Flag* org = c.Flags().Lookup("org"); org && org->changed) {
      // Replaces the organisation the session started with, trimmed as in HeaderValue. An explicit
      // empty --org clears it.
      s->org = std::string(lib::TrimSpace(org->value()));
    }
    auto body = s->projectsEnvelope(stop);
    if (!body) {
      // The failure carries the status and body of the refused request, so it ends in the same
      // HTTPError as a refusal in Run.
      if (const auto* f = body.error().As<platform::platformFailure>()) return platform::HTTPError(f->Status, f->Body);
      if (body.error().Holds<httpc::TransportError>() || body.error().Matches(lib::Cancelled()))
        return platform::NetworkError(body.error());
      if (lib::Error e = auth::insecureAPIError(body.error())) return e;
      return scrubbedError(body.error());
    }
    return printResponse(c, *body);
  };
}

void wirePlatformCommands(lib::cmd::Command& root) {
  // Both hooks are shared by the whole process and read at call time, so they can be set after the
  // commands have been built.
  TextRenderer() = platform::renderPlatformText;
  FlagFallback() = platformFlagFallback;
  wireProjectList(root);
}

namespace {

// Marks every runnable command of a subtree as supporting JSON.
void markTreeSupportsJSON(lib::cmd::Command& c) {
  // A command that can't be run itself gets no mark, but its children are still visited.
  if (c.Runnable()) c.annotations["supports_json"] = "true";
  for (lib::cmd::Command* child : c.Commands()) markTreeSupportsJSON(*child);
}

}  // namespace

void addPlatformGroups(lib::cmd::Command& root, std::vector<std::unique_ptr<lib::cmd::Command>> groups) {
  // The commands the root has before the groups arrive; only what is added is marked.
  const std::vector<lib::cmd::Command*> before(root.Commands().begin(), root.Commands().end());
  for (auto& g : groups) {
    // Null entries are skipped, so a caller may pass a list with gaps.
    if (g) root.Add(std::move(g));
  }
  for (lib::cmd::Command* c : root.Commands()) {
    if (std::find(before.begin(), before.end(), c) == before.end()) markTreeSupportsJSON(*c);
  }
}

void addPlatformCommands(lib::cmd::Command& root) {
  // The groups must come first: wireProjectList looks for project and list under the root and does
  // nothing if they are absent.
  addPlatformGroups(root, NewGeneratedGroups());
  wirePlatformCommands(root);
}

}  // namespace platformcmd
