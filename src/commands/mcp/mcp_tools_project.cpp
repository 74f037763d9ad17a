// The project and account tools: what init, doctor, env, doctor --examples, explain,
// config show, version, auth status and whoami give a person, each through the
// command's own code, answering the command's --json body.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "auth/auth_reports.h"
#include "auth/manager.h"
#include "buildinfo/build_values.h"
#include "cli/errors.h"
#include "cli/explain_topics.h"
#include "cli/prerun.h"
#include "cli/tui_glue.h"
#include "commands/mcp/mcp_tools.h"
#include "config/paths.h"
#include "doctor/doctor.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "mockstream/mock_frame.h"
#include "workspace/config_show.h"
#include "workspace/env_info.h"
#include "workspace/init_project.h"

namespace mcpcmd {
using namespace cli;

namespace {

using lib::json::Value;

// Appended to the descriptions of dir parameters. It starts with a space because it follows a
// finished sentence, and callers wrap it in std::string because a string_view can't be joined with
// + here.
constexpr std::string_view kDirSuffix =
    " Relative paths resolve against the MCP server's working directory. Default: that directory.";

// Host and port for the doctor and the connection tools: the argument when given, else
// the project settings' mock section, else 127.0.0.1 and 8787.
std::pair<std::string, int> HostAndPort(const mcpArgs& a) {
  std::string host = a.String("host");
  int port = static_cast<int>(a.Int("port"));
  const auto& project = CurrentSettings().project;
  // Null when there is no project config or it has no mock section. The two lines below test it
  // before looking at the single setting, since a mock section may set the host without the port
  // or the other way round.
  const config::MockConfig* mock = project && project->mock ? &*project->mock : nullptr;
  if (host.empty()) host = mock && mock->host ? *mock->host : "127.0.0.1";
  if (port == 0) port = mock && mock->port ? *mock->port : 8787;
  return {host, port};
}

// The snippet languages: a word the caller may give, and the snippet it picks.
constexpr std::pair<std::string_view, std::string_view> kSnippetLanguages[] = {
    {"javascript", "javascript"}, {"js", "javascript"}, {"node", "javascript"}, {"typescript", "javascript"},
    {"ts", "javascript"},         {"python", "python"}, {"py", "python"},       {"go", "go"},
    {"golang", "go"},
};

// Unlike the env tool, this one doesn't send dir through mcpDir. A blank dir becomes "." here, and
// other paths go to initProject as they were given.
lib::Result<std::string> handleMCPInit(const mcpArgs& a) {
  std::string dir = a.String("dir");
  if (lib::TrimSpace(dir).empty()) dir = ".";
  // initProject fills r through its last argument. It is turned into JSON only after the error
  // check, so a failure answers with the error alone.
  workspace::initResult r;
  if (lib::Error e = workspace::initProject(dir, a.Bool("force"), workspace::loggedIn(), r)) return lib::Fail(mcpToolError(e));
  return mcpAnswer(workspace::initResultJSON(r));
}

// An empty dir is passed on as empty instead of becoming ".", because the default here is the
// project config's directory first and the working directory second. The settings' project_path
// goes along for that reason. A dir that was given must exist before any state is collected.
lib::Result<std::string> handleMCPDoctor(const mcpArgs& a) {
  const std::string dir = a.String("dir");
  if (!dir.empty()) {
    if (auto checked = mcpDir(dir); !checked) return lib::Fail(mcpToolError(checked.error()));
  }
  auto [host, port] = HostAndPort(a);
  doctor::doctorState s = doctor::collectDoctorStateFor(host, port, dir, a.Bool("online"), CurrentSettings().project_path);
  // A failed diagnosis still hands over the report. mcpStatusError merges the error into the same
  // JSON that a success would return, so the caller can read which check failed and what would fix
  // it.
  if (lib::Error err = doctor::diagnose(s)) return lib::Fail(mcpStatusError(doctor::doctorStateJSON(s), err));
  return mcpAnswer(doctor::doctorStateJSON(s));
}

// mcpDir does two jobs here: it turns a blank dir into "." and rejects a path that isn't a
// directory, so collectEnvInfo gets a usable path.
lib::Result<std::string> handleMCPEnv(const mcpArgs& a) {
  auto dir = mcpDir(a.String("dir"));
  if (!dir) return lib::Fail(mcpToolError(dir.error()));
  return mcpAnswer(workspace::collectEnvInfo(*dir).ToJSON());
}

// The language is settled first, so an unknown one fails before an address is worked out. The
// address then comes from the running stream or from HostAndPort, and the URLs, snippets and CLI
// command are all built from that one host and port, which keeps them in agreement.
lib::Result<std::string> handleConnectInfo(mcpSession& session, const mcpArgs& a) {
  // The text as given is kept for the error message, while matching uses the trimmed, lowercase
  // form: " TS" becomes "ts" and picks the javascript snippet.
  const std::string given = a.String("language");
  const std::string language = lib::ToLower(lib::TrimSpace(given));
  // Stays empty when no language was asked for, which the snippet loop below reads as no filter. A
  // language that was given but not found leaves this function before that loop.
  std::string want;
  if (!language.empty()) {
    for (const auto& [word, id] : kSnippetLanguages) {
      if (word == language) want = id;
    }
    if (want.empty()) {
      // Suggestions are searched among the words a caller may type but reported as snippet ids.
      // Close words can share an id, as js and ts both do with javascript, so an id already in the
      // list is skipped. The order of ClosestNames is kept.
      std::vector<std::string> words;
      for (const auto& [word, id] : kSnippetLanguages) words.emplace_back(word);
      std::vector<std::string> ids;
      for (const std::string& w : lib::ClosestNames(language, words)) {
        for (const auto& [word, id] : kSnippetLanguages) {
          if (word == w && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.emplace_back(id);
        }
      }
      UsageError u(fmt::format("there is no snippet for {}", lib::Quote(given)));
      u.DidYouMean = std::move(ids);
      // Written out by hand in alphabetical order. A new snippet id in kSnippetLanguages has to be
      // added here too, or the error will leave it out.
      u.ValidValues = {"go", "javascript", "python"};
      return lib::Fail(mcpToolError(u));
    }
  }
  auto [host, port] = HostAndPort(a);
  bool running = false;
  if (auto stream = session.mock().running(); stream && !a.Has("host") && !a.Has("port")) {
    running = true;
    host = stream->options.host;
    port = stream->options.port;
  }
  // The snippet loop reads ws_url from this value, so it has to run before endpoints is moved into
  // the answer further down.
  Value endpoints = mockEndpoints(host, port);
  Value snippets = Value::array();
  for (const doctor::connectionExample& e : doctor::connectionExamples(endpoints["ws_url"].get<std::string>())) {
    // Compares the id, not the language field, because kSnippetLanguages maps to ids.
    if (!want.empty() && e.id != want) continue;
    Value s = Value::object();
    s["language"] = e.language;
    s["id"] = e.id;
    s["code"] = e.code;
    snippets.push_back(std::move(s));
  }
  Value v = Value::object();
  v["running"] = running;
  v["source"] = running ? "running" : "default";
  v["host"] = host;
  v["port"] = port;
  v["endpoints"] = std::move(endpoints);
  v["snippets"] = std::move(snippets);
  v["command"] = mockstream::examplesCommand(host, port);
  return mcpAnswer(v);
}

// Has four outcomes: the index or one primer, as text or as JSON. The topic is trimmed and
// lowercased before the lookup, so "HRV " finds hrv, and a blank topic means the index. A format
// other than json gives text, which also covers a missing one.
lib::Result<std::string> handleMCPExplain(const mcpArgs& a) {
  const std::string topic = lib::ToLower(lib::TrimSpace(a.String("topic")));
  const bool json = a.String("format") == "json";
  if (topic.empty()) {
    if (json) return mcpAnswer(explainIndexJSON());
    std::string out = "Available Tessarin topics:\n\n";
    // Pads the topic to 12 columns so that the summaries line up. "consent" has 7 letters, so 5
    // spaces of padding and the separating one follow it. A longer topic isn't cut; it pushes its
    // summary to the right.
    for (const explainIndexEntry& e : buildExplainIndexJSON()) out += fmt::format("  {:<12} {}\n", e.topic, e.summary);
    return out + "\nCall 'tessarin_explain' with a topic argument for the primer.";
  }
  const explainTopic* t = findExplainTopic(topic);
  if (!t) return lib::Fail(mcpToolError(suggestExplainTopic(topic)));
  if (json) return mcpAnswer(explainJSON(topic, *t));
  // The body is trimmed so that the blank lines between parts are set here and not by how the
  // topic text was written. The example and related parts are left out when their lists are empty,
  // and the text ends with a single newline either way.
  std::string out = t->Title + "\n\n" + lib::Trim(t->Body) + "\n";
  if (!t->Examples.empty()) {
    out += "\nExample CLI invocations:\n";
    for (const std::string& e : t->Examples) out += "  " + e + "\n";
  }
  if (!t->Related.empty()) out += "\nRelated topics: " + lib::Join(t->Related, ", ") + "\n";
  return out;
}

// A failed load isn't returned straight away. tokens stays empty, and authStatusReport gets it
// together with the load status to decide on the record and the error. This lets a signed-out
// answer still carry the status body.
lib::Result<std::string> handleMCPAuthStatus() {
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  auth::LoadStatus st;
  auto loaded = m.LoadWithStatus(st);
  std::optional<auth::StoredTokens> tokens;
  if (loaded) tokens = *loaded;
  auto [record, err] = auth::authStatusReport(tokens, st);
  if (err) return lib::Fail(mcpStatusError(record, err));
  return mcpAnswer(record);
}

// Passes the stop token on, unlike the other handlers here, because whoami may have to refresh
// plan claims over the network. On an error the record is still sent, with the error merged into
// it.
lib::Result<std::string> handleMCPWhoami(std::stop_token stop) {
  auth::whoamiResult r = auth::whoamiReport(stop);
  if (r.error) return lib::Fail(mcpStatusError(r.record, r.error));
  return mcpAnswer(r.record);
}

}  // namespace

// Checks that dir names a directory and returns it as it was given, not in absolute form; a blank
// one gives ".". The absolute path is used for the check and the error message, where it shows
// which place a relative path was resolved to.
lib::Result<std::string> mcpDir(const std::string& dir) {
  if (lib::TrimSpace(dir).empty()) return std::string(".");
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  // Tidies the path for display: "/home/u/./file/" becomes "/home/u/file/" and then loses its last
  // slash. If the absolute path can't be worked out, the text as given is used. The size test
  // keeps "/" itself from becoming empty.
  std::string shown = ec ? dir : abs.lexically_normal().string();
  if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  struct stat st {};
  // stat follows symlinks, so a link to a directory passes. A plain file is turned down just like
  // a missing path.
  if (::stat(shown.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  return lib::Fail(NewUserError("KQ-CFG-005", "There is no directory at " + config::tildePath(shown) + ".")
                       .WithHint("Pass the app's directory as dir."));
}

// The host must come without brackets, since a colon in it is taken as the sign of an IPv6 address
// and brackets are added here. Without them "::1" and 9000 would run together as "::1:9000". The
// port is the base one: for 9000 the SSE URL has 9001 and the UDP URL 9002, while the control URL
// stays on 9000.
Value mockEndpoints(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  mockStreamURLs urls = tuiMockEndpoints((v6 ? "[" + host + "]" : host) + ":" + std::to_string(port));
  std::string control_host = host.empty() || host == "0.0.0.0" ? "127.0.0.1" : host;
  if (v6) control_host = "[" + control_host + "]";
  Value v = Value::object();
  v["ws_url"] = urls.ws;
  v["sse_url"] = urls.sse;
  v["udp_url"] = urls.udp;
  v["control_url"] = fmt::format("http://{}:{}/control/status", control_host, port);
  return v;
}

// Builds the specs but runs nothing; the handlers do their work when a tool is called. The order
// of the push_back calls is the order in which the specs are listed, and the tests compare it. No
// spec sets safety or read-only hints, as those come from the spec's own methods.
std::vector<mcpToolSpec> mcpProjectTools(const std::shared_ptr<mcpSession>& session) {
  std::vector<mcpToolSpec> tools;
  tools.push_back(
      {.Name = "tessarin_init",
       .Summary = "Set up a directory as an app project: writes .tessarin/config.yaml with every setting at its default "
                  "(commented out), detects the app type (ios, android, flutter, multi, none) and returns {created, path, "
                  "project_type, backup?, next[]}. An existing config is left alone (created: false) unless force is "
                  "true, which keeps the old file as config.yaml.bak (then .bak.1, .bak.2: a backup is never "
                  "overwritten). Refuses the home directory (KQ-CFG-006): ~/.tessarin/config.yaml holds the user's "
                  "personal settings. Never writes through a symlink: a linked .tessarin, config.yaml or backup is "
                  "KQ-CFG-007.",
       .Command = "init",
       .Params = {{.Name = "dir",
                   .Type = "string",
                   .Description = "Directory to set up, normally the app's root." + std::string(kDirSuffix)},
                  {.Name = "force",
                   .Type = "boolean",
                   .Description = "Rewrite an existing config, keeping the old one as a backup. Default: false."}},
       .Handler = [](std::stop_token, const mcpArgs& a) { return handleMCPInit(a); }});
  // The Effects text begins in mid-thought on purpose. In the finished description it follows the
  // generated "Side effects: calls Tessarin's servers.", so "Only with online: true" limits that
  // sentence.
  tools.push_back(
      {.Name = "tessarin_doctor",
       .Summary = "Check the Tessarin setup: scenarios, the installed runtime (tessarin.lock drift, native-library "
                  "symbols, tessarin_core compatibility), sign-in and whether the mock port is free. Returns the "
                  "`tessarin doctor --json` report: ok, summary, checks[] each with status and a fix {command, "
                  "safe_to_run, needs_human, requires?}, notes[]. When the app cannot work (runtime missing, modified or "
                  "incompatible) the report comes back as an error with the error envelope merged in.",
       .Command = "doctor",
       .Effects = "Only with online: true, which asks the registry for a newer runtime and needs sign-in; without it "
                  "nothing leaves the machine. It writes no files.",
       .Params = {{.Name = "dir",
                   .Type = "string",
                   .Description = "App project whose installed runtime to check. Default: the project config's "
                                  "directory, else the server's working directory." +
                                  std::string(kDirSuffix)},
                  mcpHostParam(),
                  mcpPortParam(),
                  {.Name = "online",
                   .Type = "boolean",
                   .Description = "Also ask Tessarin's registry for a newer runtime: contacts the registry over the "
                                  "network and needs sign-in. Default: false."}},
       .Handler = [](std::stop_token, const mcpArgs& a) { return handleMCPDoctor(a); }});
  tools.push_back({.Name = "tessarin_env",
                   .Summary = "Report the environment: the GCC version that built the CLI, OS/arch, cache and config "
                              "paths, the app project's tessarin.lock and vendor directory, app type and app IDs, the "
                              "signed-in account and plan (from the stored token, no network) and the pinned runtime. "
                              "Returns the `tessarin env --json` body.",
                   .Command = "env",
                   .Params = {{.Name = "dir",
                               .Type = "string",
                               .Description = "App project directory to inspect." + std::string(kDirSuffix)}},
                   .Handler = [](std::stop_token, const mcpArgs& a) { return handleMCPEnv(a); }});
  // The handler captures the shared_ptr by value, so the session lives as long as this spec does.
  // It asks for the running stream at call time, which lets a stream started after the specs were
  // built show up. Command is doctor because the snippets come from that command's examples.
  tools.push_back(
      {.Name = "tessarin_connect_info",
       .Summary = "How an app connects to the mock stream: the WebSocket, SSE, UDP and control URLs and client snippets "
                  "(the ones `tessarin doctor --examples` prints). Uses the running stream's address when "
                  "tessarin_mock_start started one, else host and port (or their defaults). Returns {running, source, "
                  "endpoints, snippets[], command}.",
       .Command = "doctor",
       .Params = {{.Name = "language",
                   .Type = "string",
                   .Description = "Only the snippet for this language: javascript, python or go (js, ts, py and golang "
                                  "also work). Default: every snippet."},
                  mcpHostParam(),
                  mcpPortParam()},
       .Handler = [session](std::stop_token, const mcpArgs& a) { return handleConnectInfo(*session, a); }});
  // Enum makes the argument check turn down other formats before the handler runs. The default
  // isn't filled in there; the handler treats a missing format as text.
  tools.push_back(
      {.Name = "tessarin_explain",
       .Summary = "Plain-language primer on a Tessarin concept (zxi, hrv, recovery, wear, consent, mock, local, "
                  "receiver, update, ...). With a topic it returns the primer; without one, the list of topics. An "
                  "unknown topic fails with did_you_mean and every topic in valid_values.",
       .Command = "explain",
       .Params = {{.Name = "topic", .Type = "string", .Description = "Topic name, such as zxi or hrv. Omit to list the topics."},
                  {.Name = "format",
                   .Type = "string",
                   .Description = "text (default) returns the primer as text; json returns the `tessarin explain --json` "
                                  "body ({topic, title, summary, body, examples, related}, or {items} for the list).",
                   .Enum = {"text", "json"}}},
       .Handler = [](std::stop_token, const mcpArgs& a) { return handleMCPExplain(a); }});
  // Declares no parameters, so the argument check refuses any that are sent and the handler can
  // ignore its arguments. The config is collected again on each call.
  tools.push_back({.Name = "tessarin_config_show",
                   .Summary = "The resolved project config: the app project's root, the .tessarin/config.yaml path if "
                              "any, and the values set in its mock, local, receiver and scenarios sections. Returns the "
                              "`tessarin config show --json` body.",
                   .Command = "config show",
                   .Handler = [](std::stop_token, const mcpArgs&) { return mcpAnswer(cli::collectConfigShow().ToJSON()); }});
  tools.push_back({.Name = "tessarin_version",
                   .Summary = "The CLI version, build commit, release channel, build date, GCC version (gcc_version) "
                              "and OS/arch, the `tessarin version --json` body. Use it to confirm which binary the "
                              "server is.",
                   .Command = "version",
                   .Handler = [](std::stop_token, const mcpArgs&) { return mcpAnswer(buildinfo::versionJSON()); }});
  return tools;
}

// These need no session, as they work from stored credentials and not from a mock stream. Both
// answer a signed-out user with an error that still holds the status body, so a client can read
// the same fields in either case.
std::vector<mcpToolSpec> mcpAccountTools() {
  std::vector<mcpToolSpec> tools;
  tools.push_back({.Name = "tessarin_auth_status",
                   .Summary = "Where the credentials load from (file or keyring), whether a session is active and when "
                              "it expires; never refreshes. Returns the `tessarin auth status --json` body; signed out, "
                              "it comes back as an error: the body with the error envelope (KQ-AUTH-001, fix: tessarin "
                              "login, needs_human: true) merged in.",
                   .Command = "auth status",
                   .Handler = [](std::stop_token, const mcpArgs&) { return handleMCPAuthStatus(); }});
  tools.push_back({.Name = "tessarin_whoami",
                   .Summary = "The signed-in user: id, email, name, org and plan, refreshing stale plan claims first as "
                              "`tessarin whoami` does. Returns the `tessarin whoami --json` body; signed out, it comes "
                              "back as an error with KQ-AUTH-001 merged in. Signing in needs a person (tessarin login "
                              "opens a browser), so it is not a tool.",
                   .Command = "whoami",
                   .Handler = [](std::stop_token stop, const mcpArgs&) { return handleMCPWhoami(stop); }});
  return tools;
}

}  // namespace mcpcmd
