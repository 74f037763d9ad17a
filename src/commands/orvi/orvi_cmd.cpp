// tessarin orvi: chat with the Orvi assistant (one-shot or the REPL), personas,
// sessions and the installed Orvi packages.
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "agentenv/agentenv.h"
#include "auth/app_credential.h"
#include "auth/auth_errors.h"
#include "auth/fresh_claims.h"
#include "auth/manager.h"
#include "cli/errors.h"
#include "cli/options.h"
#include "commands/orvi/door.h"
#include "commands/orvi/orvi.h"
#include "config/config.h"
#include "config/paths.h"
#include "httpc/httpc.h"
#include "lib/files.h"
#include "lib/queue.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "lockfile/lockfile.h"
#include "orvi/format.h"
#include "orvi/orvi_app.h"
#include "platform/platform_api.h"
#include "platform/platform_scope.h"
#include "tui/tui.h"
#include "ui/docs_util.h"
#include "ui/global.h"
#include "ui/redact.h"

namespace orvicmd {
using namespace cli;

namespace {

// Holds the values of the group's flags. newOrviCmd hands the addresses of these fields to the
// flag sets, so the object has to live as long as the commands do, which the static in OrviOpts
// ensures. The REPL opened by the bare group reads mode and model from here too, though those
// flags belong to chat.
struct OrviOptions {
  std::string org, tenant, project, api_key, secret_file;
  std::string persona, session, mode = "cloud_only", model;
  bool no_repl = false;
};
OrviOptions& OrviOpts() {
  static OrviOptions o;
  return o;
}

// The REPL's longest line.
constexpr std::size_t kMaxREPLLine = 1u << 20;

std::string trimmed(std::string_view s) { return std::string(lib::TrimSpace(s)); }

std::string envValue(std::string_view name) {
  // An unset variable and a blank one both come back as an empty string, so callers need only one
  // check.
  auto v = config::EnvLookup()(name);
  return v ? trimmed(*v) : std::string();
}

// A set flag, else the variable when not blank, else the flag's default; all trimmed.
std::string flagOrEnv(lib::cmd::Command* cmd, std::string_view flag, std::string_view env) {
  // Without a command, or with a flag the command does not know, the variable is not read either;
  // callers that allow a null command add their own fallback.
  if (!cmd) return {};
  lib::cmd::Flag* f = cmd->Flags().Lookup(flag);
  if (!f) return {};
  // A flag that was given wins even when blank: after --tenant "" the result is empty and
  // TESSARIN_TENANT_ID is not read here.
  if (f->changed) return trimmed(f->value());
  if (!env.empty()) {
    if (std::string v = envValue(env); !v.empty()) return v;
  }
  return trimmed(f->value());
}

// Where a value came from, for an error that names it: the flag when it was given, else
// the variable when it holds one, else the fallback (the flag's default, a setting).
std::string sourceOf(lib::cmd::Command* cmd, std::string_view flag, std::string_view env, std::string_view fallback) {
  // Follows the same order as flagOrEnv, so the name matches the value in use: "--tenant" if the
  // flag was given, TESSARIN_TENANT_ID if only the variable is set.
  if (lib::cmd::Flag* f = cmd ? cmd->Flags().Lookup(flag) : nullptr; f && f->changed) return "--" + std::string(flag);
  if (!env.empty() && !envValue(env).empty()) return std::string(env);
  return std::string(fallback);
}

// A header value with a line break would end the header and start another one. The
// error names where the value came from, so that the person fixes the right one.
lib::Error checkScopeHeaders(lib::cmd::Command* cmd, const std::string& org, const std::string& tenant,
                             const std::string& project, const std::string& key) {
  // Points at the caller's strings, which outlive the table because it is used only within this
  // call.
  struct Value {
    const std::string* v;
    std::string source;
  };
  const Value values[] = {
      {&org, sourceOf(cmd, "org", "TESSARIN_ORG_ID", "the organization id")},
      {&tenant, sourceOf(cmd, "tenant", "TESSARIN_TENANT_ID", "--tenant")},
      {&project, sourceOf(cmd, "project", "TESSARIN_PROJECT_ID", "the project setting")},
      {&key, sourceOf(cmd, "api-key", "TESSARIN_API_KEY", "--api-key")},
  };
  // Stops at the first bad value, in the order organization, tenant, project, key, so one error is
  // reported at a time.
  for (const Value& v : values) {
    if (lib::Error e = platform::checkHeaderValue(*v.v, v.source)) return e;
  }
  return {};
}

struct orviScopeIDs {
  std::string tenant, project;
};

// Settles the tenant and project for a request. The project has one more fallback than the tenant,
// the configured setting. With a null command that setting or its variable is the only source, and
// the tenant stays empty.
orviScopeIDs orviScope(lib::cmd::Command* cmd) {
  orviScopeIDs s;
  s.tenant = lib::firstNonEmpty({flagOrEnv(cmd, "tenant", "TESSARIN_TENANT_ID"), cmd ? OrviOpts().tenant : ""});
  s.project = lib::firstNonEmpty({flagOrEnv(cmd, "project", "TESSARIN_PROJECT_ID"), cmd ? OrviOpts().project : "",
                             platform::envOrConfig("project", "TESSARIN_PROJECT_ID")});
  return s;
}

std::string orviOrg(lib::cmd::Command* cmd) {
  // flagOrEnv returns nothing for a null command, so in that case the variable is read directly.
  // The result may be empty; newOrviClient then takes the organization of the sign-in, while
  // newOrviAppClient passes it on empty.
  return lib::firstNonEmpty({flagOrEnv(cmd, "org", "TESSARIN_ORG_ID"), cmd ? OrviOpts().org : envValue("TESSARIN_ORG_ID")});
}

std::string signedInUserID(std::stop_token stop) { return orvi::orviSignedInUserID(stop); }

// A client ready for calls, with the user id that chatRequest copies into each chat message.
struct builtClient {
  orvi::Client client;
  std::string userID;
};

// Builds the client for persona calls, which use the person's sign-in: first a valid access token,
// then the user's identity, then the scope. An error at any step is returned before a client
// exists.
lib::Result<builtClient> newOrviClient(std::stop_token stop, lib::cmd::Command& cmd) {
  // The sign-in's refresh and the Orvi calls share the base: check it before either.
  if (lib::Error e = auth::requireSecureBase(config::OrviURL())) return lib::Fail(e);
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  auto token = m.GetValidAccessToken(stop);
  if (!token) {
    // The token error is kept as the cause, while the person reads one fixed message with the
    // command that signs in.
    return lib::Fail(NewUserError("KQ-AUTH-001", "Not signed in.")
                         .WithDetail("Orvi personas are read with your Tessarin sign-in.")
                         .WithHint("tessarin login")
                         .WithCause(token.error()));
  }
  auto info = m.GetUserInfo(stop);
  if (!info) return lib::Fail(lib::WrapWith("resolve identity", info.error()));
  std::string org = orviOrg(&cmd);
  // The organization of the sign-in is used only when neither the flag nor the variable names one.
  if (org.empty()) org = trimmed(info->OrgID);
  orviScopeIDs scope = orviScope(&cmd);
  // Runs after the organization is settled, so a value taken from the sign-in is checked as well;
  // the error then calls it "the organization id". These requests carry no API key, hence the
  // empty last argument.
  if (lib::Error e = checkScopeHeaders(&cmd, org, scope.tenant, scope.project, "")) return lib::Fail(e);
  builtClient b{orvi::NewClient(*token, org), info->ID};
  b.client.TenantID = scope.tenant;
  b.client.ProjectID = scope.project;
  return b;
}

// Builds the client for chat and sessions, which authenticate with an API key and its signing
// secret in place of an access token. The header check includes the key and comes before anything
// is stored in the client.
lib::Result<builtClient> newOrviAppClient(std::stop_token stop, lib::cmd::Command& cmd) {
  // The signed requests carry the API key; the person's sign-in may be refreshed too.
  if (lib::Error e = auth::requireSecureBase(config::OrviURL())) return lib::Fail(e);
  auto cred = orviAppCredential(&cmd);
  if (!cred) return lib::Fail(cred.error());
  std::string org = orviOrg(&cmd);
  orviScopeIDs scope = orviScope(&cmd);
  if (lib::Error e = checkScopeHeaders(&cmd, org, scope.tenant, scope.project, cred->key)) return lib::Fail(e);
  builtClient b{orvi::NewClient("", org), ""};
  b.client.APIKey = cred->key;
  b.client.SigningSecret = cred->secret;
  b.client.TenantID = scope.tenant;
  b.client.ProjectID = scope.project;
  // The id comes back as a plain string with no error to handle, so this step cannot fail the
  // command.
  b.userID = signedInUserID(stop);
  return b;
}

// Uses the current UI when there is one; otherwise the indented text goes to the command's own
// output, with a newline added.
lib::Error printJSON(lib::cmd::Command& c, const lib::json::Value& v) {
  if (ui::UI* u = ui::Current()) return u->PrintJSON(v);
  return c.OutOrStdout().Write(lib::json::Dump(v, lib::json::kIndented) + "\n");
}

bool jsonOutput() { return Opts().format == "json"; }

void printChatReply(const orvi::ChatResponse& r) {
  ui::UI* u = ui::Current();
  // A model's words reach the terminal: its line breaks stay, escape sequences do not.
  std::string text = ui::PrintableLines(orvi::FormatReply(r.Reply).text);
  if (!u) {
    (void)lib::Stdout().Write(text + "\n");
    return;
  }
  // In quiet mode the reply is not printed. JSON output does not pass through here, since
  // runOrviChat returns its object by way of printJSON.
  if (!u->Quiet()) u->Println(text);
}

// What differs from one message to the next; the mode and the model come from the shared options
// instead.
struct chatTurn {
  std::string persona, session, message;
};

orvi::ChatRequest chatRequest(const builtClient& b, const chatTurn& t) {
  orvi::ChatRequest req;
  req.UserID = b.userID;
  req.SessionID = t.session;
  // A persona fills exactly one of the two fields: "focus.coach.v1" has a dot and goes to
  // PersonaID, while "coach" goes to Persona. An empty persona leaves both empty.
  req.PersonaID = personaIDOrEmpty(t.persona);
  req.Persona = legacyPersonaOrEmpty(t.persona);
  req.Message = t.message;
  req.ExecutionMode = normalizeMode(OrviOpts().mode);
  req.ModelID = OrviOpts().model;
  return req;
}

// Lines of the REPL's input, each at most kMaxREPLLine bytes.
class lineReader {
 public:
  // The descriptor is borrowed and is not closed here. One reader has to serve the whole input,
  // because bytes read past a line end wait in its buffer for the next call.
  explicit lineReader(int fd) : fd_(fd) {}
  // The next line without its line end; nullopt at the end of the input.
  lib::Result<std::optional<std::string>> next() {
    for (;;) {
      // The search resumes where the last one ended, so a long line that arrives in many chunks is
      // not scanned again from its start.
      auto nl = buf_.find('\n', scanned_);
      // Needed beside the check below, since a single read can bring both the excess bytes and the
      // line end. A line of exactly 1,048,576 bytes passes; one byte more fails.
      if (nl != std::string::npos && nl > kMaxREPLLine) return lib::Fail(lib::Err("read input: line longer than 1 MiB"));
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // The erase moved the remaining bytes to the front, and they may already hold another line
        // end, so the search starts over at 0.
        scanned_ = 0;
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = buf_.size();
      // Limits the buffer while no line end has arrived, so endless input without one cannot grow
      // it without bound.
      if (buf_.size() > kMaxREPLLine) return lib::Fail(lib::Err("read input: line longer than 1 MiB"));
      if (eof_) {
        // Text after the last line end still counts as a line: "a\nb" gives "a", then "b", and
        // only the call after that returns nullopt.
        if (buf_.empty()) return std::optional<std::string>();
        std::string line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        return std::optional<std::string>(std::move(line));
      }
      char chunk[64 << 10];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        // A signal interrupted the read before any data came, so the read is tried again.
        if (errno == EINTR) continue;
        return lib::Fail(lib::Err("read input: " + lib::ErrnoText(errno)));
      }
      // The loop goes round once more, and the end-of-input branch above hands out what is left.
      // No read follows after this.
      if (n == 0) eof_ = true;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

// Shows one block as a document of its own. A failed write is ignored, so it does not end the
// chat.
void show(ui::Block b) { (void)ui::renderDoc(ui::Doc{std::move(b)}); }

// Runs the interactive chat until a quit command, the end of input or a read error. The persona
// and session are local copies that the commands change and each message sends along, while one
// client serves the whole chat.
lib::Error runOrviREPL(lib::cmd::Command& cmd, std::string persona, std::string session) {
  auto client = [&] {
    // The limit lives only inside this lambda, so it covers building the client and not the time
    // the person spends typing.
    platform::Deadline limit(std::chrono::seconds(30));
    return newOrviAppClient(limit.Token(), cmd);
  }();
  if (!client) return client.error();
  (void)ui::renderDoc(ui::Doc{ui::Title{.text = "Orvi", .detail = ui::Printable(persona)},
                          ui::Hint{.text = "Type a message. /persona <id> · /session · /new · /quit"}});
  lineReader in(orviInputFD());
  ui::UI* u = ui::Current();
  for (;;) {
    if (u && !u->Quiet()) u->Print(u->paint(theme::Token::Strong, true, "›") + " ");
    auto line = in.next();
    if (!line) return line.error();
    // The end of input is a normal way out and returns no error, the same as /quit, so a piped
    // script ends with success.
    if (!*line) return {};
    std::string text = trimmed(**line);
    if (text.empty()) continue;
    if (text == "/quit" || text == "/exit" || text == "/q") return {};
    if (text == "/new") {
      // The next message goes out without a session id. The persona stays as it was.
      session.clear();
      show(ui::Outcome{.level = ui::Level::OK, .state = "New session"});
    } else if (text == "/session") {
      if (session.empty()) {
        show(ui::Status{.state = "No session yet"});
      } else {
        show(ui::Section{.rows = {ui::Row{.label = "Session", .value = ui::Printable(session)}}});
      }
    } else if (text.starts_with("/persona")) {
      auto words = lib::Fields(text);
      if (words.size() >= 2) {
        // Takes effect with the next message and keeps the current session. Words after the id are
        // ignored.
        persona = std::string(words[1]);
        show(ui::Outcome{.level = ui::Level::OK, .state = "Persona", .detail = ui::Printable(persona)});
      } else {
        show(ui::Hint{.text = "Usage: /persona <id>"});
      }
    } else if (text.starts_with("/")) {
      // Input that starts with a slash is never sent as a message: "/help me" brings up this hint.
      show(ui::Hint{.text = "Unknown command. Try /persona, /session, /new or /quit."});
    } else {
      lib::Result<orvi::ChatResponse> r = [&] {
        // Each message gets its own 120 seconds, so a slow reply takes nothing from the next one.
        platform::Deadline limit(std::chrono::seconds(120));
        return client->client.Chat(limit.Token(), chatRequest(*client, {persona, session, text}));
      }();
      if (!r) {
        show(ui::Outcome{.level = ui::Level::Err, .state = ui::Printable(mapOrviErr(r.error()).Message())});
        // A failed message keeps both the chat and the session id, so the person can simply send
        // it again.
        continue;
      }
      // Carries the conversation on: if the first message goes out without an id and the reply
      // names sess_abc123, the second message sends sess_abc123.
      session = r->SessionID;
      printChatReply(*r);
      if (u && !u->Quiet()) u->Println("");
    }
  }
}

lib::Error runOrviRoot(lib::cmd::Command& cmd) {
  // Piped input drives the REPL too (scripts and tests); only JSON and agents get help.
  if (jsonOutput() || agentenv::Detect().on) {
    cmd.Help();
    return {};
  }
  return runOrviREPL(cmd, "", "");
}

lib::Error runOrviChat(lib::cmd::Command& cmd, const lib::cmd::Args& args) {
  std::string persona, message;
  if (args.size() == 1) message = args[0];
  // The meaning of the first argument depends on the count: alone it is the message, with a second
  // one it is the persona.
  if (args.size() >= 2) {
    persona = args[0];
    message = args[1];
  }
  // The --persona flag overrides a persona given as the first argument.
  if (!OrviOpts().persona.empty()) persona = OrviOpts().persona;
  if (args.empty()) {
    // The REPL opens only if all four conditions hold. A script, an agent, JSON output or
    // --no-repl gets the error below and does not block waiting for input.
    if (!OrviOpts().no_repl && !jsonOutput() && !agentenv::Detect().on && tui::ShouldRun()) {
      return runOrviREPL(cmd, persona, OrviOpts().session);
    }
    return NewUserError("KQ-ORVI-001", "Message is required.")
        .WithHint("tessarin orvi chat <message>\ntessarin orvi          # interactive REPL");
  }
  // One limit covers both building the client and the chat call, so a slow start leaves less time
  // for the reply.
  platform::Deadline limit(std::chrono::seconds(120));
  auto client = newOrviAppClient(limit.Token(), cmd);
  if (!client) return client.error();
  orvi::ChatRequest req = chatRequest(*client, {persona, OrviOpts().session, message});
  auto start = std::chrono::steady_clock::now();
  auto r = client->client.Chat(limit.Token(), req);
  // Measures the chat call alone; reading the credential and the sign-in happened before the clock
  // started.
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!r) return mapOrviErr(r.error());
  if (!jsonOutput()) {
    printChatReply(*r);
    return {};
  }
  lib::json::Value j = lib::json::Value::object();
  // Prefers the persona named in the reply over the one asked for, and leaves the key out when
  // both are empty.
  if (std::string p = r->Persona.empty() ? persona : r->Persona; !p.empty()) j["persona"] = p;
  j["reply"] = r->Reply;
  if (!r->SessionID.empty()) j["session_id"] = r->SessionID;
  // This is the mode as it was sent, after normalizeMode, so --mode cloud-only is shown as
  // cloud_only.
  j["mode"] = req.ExecutionMode;
  if (r->Usage && r->Usage->PromptTokens) j["tokens_in"] = r->Usage->PromptTokens;
  if (r->Usage && r->Usage->CompletionTokens) j["tokens_out"] = r->Usage->CompletionTokens;
  // Fractions were cut off above, so a call of 0.9 ms counts as 0 and the key is left out.
  if (latency.count() > 0) j["latency_ms"] = static_cast<std::int64_t>(latency.count());
  if (r->Model) j["model"] = orvi::ToJSON(*r->Model);
  return printJSON(cmd, j);
}

lib::json::Value listJSON(const auto& items) {
  // An empty list gives a default value and not an empty array, so readers of the JSON have to
  // accept both.
  if (items.empty()) return lib::json::Value();
  lib::json::Value a = lib::json::Value::array();
  for (const auto& x : items) a.push_back(orvi::ToJSON(x));
  return a;
}

lib::Error runOrviPersonas(lib::cmd::Command& cmd) {
  platform::Deadline limit(std::chrono::seconds(30));
  auto b = newOrviClient(limit.Token(), cmd);
  if (!b) return b.error();
  // Checked only now because the project may come from the flag, the variable or the
  // configuration, which newOrviClient has already combined. A person who is not signed in
  // therefore sees the sign-in error first.
  if (trimmed(b->client.ProjectID).empty()) {
    return NewUserError("KQ-ORVI-002", "Project ID is required to list personas.")
        .WithDetail("Personas belong to a project. Pass one, or set a default once.")
        .WithHint("tessarin orvi personas --project prj_…\nexport TESSARIN_PROJECT_ID=prj_…   # or platform.project in "
                  ".tessarin/config.yaml\ntessarin project list   # find the id");
  }
  auto list = b->client.ListPersonas(limit.Token());
  if (!list) return mapOrviErr(list.error());
  if (jsonOutput()) return printJSON(cmd, listJSON(*list));
  return ui::renderDoc(orviPersonasDoc(*list));
}

lib::Error runOrviPersonaShow(lib::cmd::Command& cmd, const std::string& id) {
  platform::Deadline limit(std::chrono::seconds(30));
  auto b = newOrviClient(limit.Token(), cmd);
  if (!b) return b.error();
  auto p = b->client.GetPersona(limit.Token(), id);
  if (!p) return mapOrviErr(p.error());
  if (jsonOutput()) return printJSON(cmd, orvi::ToJSON(*p));
  return ui::renderDoc(orviPersonaDoc(*p));
}

lib::Error runOrviSessionShow(lib::cmd::Command& cmd, const std::string& id) {
  platform::Deadline limit(std::chrono::seconds(30));
  auto b = newOrviAppClient(limit.Token(), cmd);
  if (!b) return b.error();
  auto s = b->client.GetSession(limit.Token(), id);
  if (!s) return mapOrviErr(s.error());
  // The messages are a best-effort addition: the session alone is still worth showing.
  std::vector<orvi::Message> messages;
  // If this call fails, messages stays empty and the command still succeeds. It shares the 30
  // seconds with the calls before it.
  if (auto m = b->client.GetSessionMessages(limit.Token(), id)) messages = std::move(*m);
  if (jsonOutput()) {
    lib::json::Value j = lib::json::Value::object();
    j["messages"] = listJSON(messages);
    j["session"] = orvi::ToJSON(*s);
    return printJSON(cmd, j);
  }
  return ui::renderDoc(orviSessionDoc(*s, messages));
}

// Looks for the two package versions on disk, first in the vendor tree and then in the lock file.
// No client is built, so neither a sign-in nor a credential is needed.
lib::Error runOrviVersion(lib::cmd::Command& cmd) {
  std::string vendor = findVendorRoot();
  std::string spec, runtime, source = "vendor";
  if (!vendor.empty()) {
    spec = readVendorVersion(vendor + "/orvi-spec");
    runtime = readVendorVersion(vendor + "/orvi-runtime");
  }
  // The lock file is read only when the vendor tree gave neither version. If just one is vendored,
  // the other stays empty, so the two sources are never mixed in one report.
  if (spec.empty() && runtime.empty()) {
    lockfile::ProjectLock lock = lockfile::loadProjectLockPackages(".");
    if (lock.packages) {
      auto version = [&](const char* name) {
        auto it = lock.packages->find(name);
        return it == lock.packages->end() ? std::string() : it->second.resolved_version;
      };
      spec = version("orvi-spec");
      runtime = version("orvi-runtime");
      // Changes only if the lock file supplied at least one of the two versions.
      if (!spec.empty() || !runtime.empty()) source = "lockfile";
    }
  }
  if (jsonOutput()) {
    lib::json::Value j = lib::json::Value::object();
    if (!spec.empty()) j["spec"] = spec;
    if (!runtime.empty()) j["runtime"] = runtime;
    j["source"] = source;
    return printJSON(cmd, j);
  }
  return ui::renderDoc(orviVersionDoc(spec, runtime, vendor));
}

}  // namespace

// Returns a reference so that a test can assign a pipe. runOrviREPL reads the value once, when it
// creates its line reader, so it has to be set before the chat starts.
int& orviInputFD() {
  static int fd = STDIN_FILENO;
  return fd;
}

std::string normalizeMode(const std::string& mode) {
  std::string m = mode;
  // Dashes become underscores first, so one set of names covers both spellings: " Cloud-Only "
  // turns into "cloud_only" after the trim and the lowering below.
  for (char& c : m) {
    if (c == '-') c = '_';
  }
  m = lib::AsciiLower(lib::TrimSpace(m));
  if (m == "cloud" || m == "cloudonly" || m == "cloud_only") return "cloud_only";
  if (m == "local" || m == "localonly" || m == "local_only") return "local_only";
  if (m == "local_first" || m == "cloud_fallback") return "local_first";
  // An unknown mode is returned exactly as it was typed and goes into the request that way; only
  // an empty one gets the default.
  return mode.empty() ? "cloud_only" : mode;
}

// The dot decides. This function and legacyPersonaOrEmpty split on the same test, so for any
// non-empty name exactly one of them returns it. Change both together, or a persona could be sent
// twice or not at all.
std::string personaIDOrEmpty(const std::string& p) {
  return !p.empty() && p.find('.') != std::string::npos ? p : std::string();
}
std::string legacyPersonaOrEmpty(const std::string& p) {
  return !p.empty() && p.find('.') == std::string::npos ? p : std::string();
}

lib::Error checkOrviAppCredential(const std::string& key, const std::string& secret) {
  return orvi::checkOrviAppCredential(key, secret);
}

// With a null command both the key and the file name are empty, which leaves the choice entirely
// to resolveOrviAppCredential.
lib::Result<orviCredential> orviAppCredential(lib::cmd::Command* cmd) {
  std::string key = cmd ? lib::firstNonEmpty({flagOrEnv(cmd, "api-key", "TESSARIN_API_KEY"), OrviOpts().api_key}) : "";
  // No variable is named here because TESSARIN_SIGNING_SECRET holds the secret itself; reading it
  // as this flag's fallback would treat the secret as a file name.
  std::string file = cmd ? lib::firstNonEmpty({flagOrEnv(cmd, "signing-secret-file", ""), OrviOpts().secret_file}) : "";
  auto c = orvi::resolveOrviAppCredential(std::move(key), file);
  if (!c) return lib::Fail(c.error());
  return orviCredential{c->key, c->secret};
}

lib::Error mapOrviErr(const lib::Error& err) { return orvi::mapOrviErr(err); }

// Builds the command tree. Flags write into the shared OrviOpts object and the run functions read
// it back, so two trees in one process would share the same values.
std::unique_ptr<lib::cmd::Command> newOrviCmd() {
  auto root = std::make_unique<lib::cmd::Command>("orvi", "Chat with Orvi, Tessarin's state-aware assistant");
  root->long_help =
      "Orvi is the platform's state-aware assistant. In a terminal, `tessarin orvi` opens an\n"
      "interactive chat; the subcommands work one shot.\n\n"
      "Chat and sessions run as your app: they authenticate with an API key and its signing\n"
      "secret (TESSARIN_API_KEY and TESSARIN_SIGNING_SECRET, or --api-key and\n"
      "--signing-secret-file), created in the Tessarin console, which shows the secret once;\n"
      "the full-screen chat can save them to the system keyring. The key needs the\n"
      "inference:read scope and the plan must include cloud chat (see tessarin usage).\n"
      "Personas use your sign-in and need a project id. --org, --tenant and --project choose\n"
      "the scope; --json prints results as objects. `orvi version` reads local files only.";
  root->example =
      "  tessarin orvi\n  tessarin orvi chat \"how am I doing?\"\n  tessarin orvi chat focus.coach.v1 \"plan my afternoon\"\n"
      "  tessarin orvi personas --project prj_123\n  tessarin orvi sessions show sess_abc123\n  tessarin orvi version --json";
  root->args = lib::cmd::ArbitraryArgs();
  root->run = [](lib::cmd::Command& c, const lib::cmd::Args&) { return runOrviRoot(c); };
  // Persistent flags also apply to the subcommands, which is why the scope and credential helpers
  // can look them up on whichever command runs.
  auto& pf = root->PersistentFlags();
  OrviOptions& o = OrviOpts();
  pf.String(&o.org, "org", "", "", "Organization ID (env: TESSARIN_ORG_ID)");
  pf.String(&o.tenant, "tenant", "", "", "Tenant ID (env: TESSARIN_TENANT_ID)");
  pf.String(&o.project, "project", "", "", "Project ID (env: TESSARIN_PROJECT_ID)");
  pf.String(&o.api_key, "api-key", "", "", "API key that chat and sessions authenticate with (env: TESSARIN_API_KEY)");
  pf.String(&o.secret_file, "signing-secret-file", "", "",
            "File holding the API key's signing secret (env: TESSARIN_SIGNING_SECRET holds the secret itself)");

  auto chat = std::make_unique<lib::cmd::Command>("chat [persona] [message]", "Send a message to Orvi");
  chat->long_help =
      "Sends one message and prints the reply. With two arguments the first names the persona:\n"
      "an id such as focus.coach.v1, or a legacy key. Without a message, in a terminal, the\n"
      "interactive REPL opens.";
  chat->example = "  tessarin orvi chat \"hi\"\n  tessarin orvi chat focus.coach.v1 \"hi\" --json\n"
                  "  tessarin orvi chat --session sess_abc123 \"and then?\"";
  // Together with the checks in runOrviChat this covers every count: none, a message, or a persona
  // and a message.
  chat->args = lib::cmd::MaximumNArgs(2);
  chat->run = [](lib::cmd::Command& c, const lib::cmd::Args& a) { return runOrviChat(c, a); };
  // These flags belong to chat alone, so the bare group cannot set a persona, session, mode or
  // model.
  auto& cf = chat->LocalFlagsOwn();
  cf.String(&o.persona, "persona", "", "", "Persona ID or legacy key");
  cf.String(&o.session, "session", "", "", "Continue this session (ID from an earlier chat)");
  // The same default stands in OrviOptions and in normalizeMode; keep the three alike.
  cf.String(&o.mode, "mode", "", "cloud_only", "Execution mode: cloud_only, local_first or local_only");
  cf.String(&o.model, "model", "", "", "Model ID (from GET /v1/models)");
  cf.Bool(&o.no_repl, "no-repl", "", false, "Require a message instead of opening the interactive REPL");
  root->Add(std::move(chat));

  auto personas = std::make_unique<lib::cmd::Command>("personas", "List Orvi personas");
  personas->long_help = "Lists the personas of a project, read with your sign-in.";
  personas->example = "  tessarin orvi personas --project prj_123\n  tessarin orvi personas show focus.coach.v1";
  personas->args = lib::cmd::ArbitraryArgs();
  personas->run = [](lib::cmd::Command& c, const lib::cmd::Args&) { return runOrviPersonas(c); };
  // From here on the local name hides the show helper that the REPL uses.
  auto show = std::make_unique<lib::cmd::Command>("show <id>", "Show one Orvi persona");
  show->long_help = "Shows one persona, read with your sign-in.";
  show->example = "  tessarin orvi personas show focus.coach.v1";
  // Guarantees that a[0] exists when the run function below reads it.
  show->args = lib::cmd::ExactArgs(1);
  show->run = [](lib::cmd::Command& c, const lib::cmd::Args& a) { return runOrviPersonaShow(c, a[0]); };
  personas->Add(std::move(show));
  root->Add(std::move(personas));

  // Only groups its subcommand; it is given no run function of its own.
  auto sessions = std::make_unique<lib::cmd::Command>("sessions", "Inspect Orvi chat sessions");
  sessions->long_help = "Reads chat sessions with the app credential.";
  auto sshow = std::make_unique<lib::cmd::Command>("show <session_id>", "Show a Orvi session and its messages");
  sshow->long_help = "Shows a chat session and its messages, read with the app credential.";
  sshow->example = "  tessarin orvi sessions show sess_abc123";
  // As with personas show, exactly one argument makes the a[0] below valid.
  sshow->args = lib::cmd::ExactArgs(1);
  sshow->run = [](lib::cmd::Command& c, const lib::cmd::Args& a) { return runOrviSessionShow(c, a[0]); };
  sessions->Add(std::move(sshow));
  root->Add(std::move(sessions));

  auto version = std::make_unique<lib::cmd::Command>("version", "Show installed orvi-spec and orvi-runtime versions");
  version->long_help = "Reports the Orvi packages installed in this project, from the vendor tree or the lock file.";
  version->example = "  tessarin orvi version\n  tessarin orvi version --json";
  version->args = lib::cmd::ArbitraryArgs();
  version->run = [](lib::cmd::Command& c, const lib::cmd::Args&) { return runOrviVersion(c); };
  root->Add(std::move(version));
  return root;
}

}  // namespace orvicmd
