// The telemetry commands' shared layer: the target, the credential calls made with the
// sign-in, the consent question and the files that on and off replace.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "account/velmora_target.h"
#include "auth/manager.h"
#include "cli/errors.h"
#include "commands/velmora/telemetry.h"
#include "commands/velmora/velmora_facts.h"
#include "config/config.h"
#include "config/paths.h"
#include "guard/human.h"
#include "guard/sync.h"
#include "guard/team.h"
#include "httpc/httpc.h"
#include "lib/deadline.h"
#include "lib/files.h"
#include "lib/text.h"
#include "lib/writer.h"
#include "proc/proc.h"
#include "ui/docs_util.h"
#include "ui/global.h"

namespace velmoracmd {
using namespace cli;

namespace {

constexpr std::chrono::milliseconds kCredentialCallLimit{20'000};
constexpr const char* kManagedSettings = "/etc/claude-code/managed-settings.json";

std::string telemetryTrimBase(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// One call with the sign-in token under the 20 s limit, retried once after a refused
// token, at base + path.
lib::Error signedInCall(std::stop_token stop, const std::string& method, const std::string& base,
                        const std::string& org, const std::string& path, const std::string* body,
                        lib::json::Value* result) {
  lib::Deadline limit(stop, kCredentialCallLimit);
  guard::CallLimits call{limit.Token(), std::chrono::steady_clock::now() + kCredentialCallLimit};
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  guard::TeamConfig target{org, base};
  return m.AuthenticatedRequest(limit.Token(), [&](const std::string& token) {
    return guard::VelmoraCall(call, method, token, path, target, body, result, velmoratelemetry::kAnswerLimit);
  });
}

}  // namespace

std::string mintResult::ID() const {
  std::string_view id = lib::TrimSpace(CredentialID);
  if (id.empty()) id = lib::TrimSpace(JTI);
  return std::string(id);
}

lib::Result<mintResult> decodeMintResult(const lib::json::Value& v) {
  if (!v.is_object()) return lib::Fail(lib::Err("the answer is not a JSON object"));
  mintResult r;
  for (lib::Error e : {lib::json::Read(v, "refresh_token", r.RefreshToken),
                       lib::json::Read(v, "credential_id", r.CredentialID), lib::json::Read(v, "jti", r.JTI),
                       lib::json::Read(v, "scopes", r.Scopes), lib::json::Read(v, "access_token", r.AccessToken),
                       lib::json::Read(v, "access_expires_at", r.AccessExpiresAt),
                       lib::json::Read(v, "refused_scopes", r.RefusedScopes)}) {
    if (e) return lib::Fail(e);
  }
  return r;
}

lib::Error mintResult::Unsendable() const {
  // The tokens go into headers and the id into an address, and all of them into the
  // credential file.
  for (auto [key, value] : {std::pair{"refresh_token", &RefreshToken}, {"access_token", &AccessToken},
                            {"credential_id", &CredentialID}, {"jti", &JTI}}) {
    if (!httpc::HeaderSafe(*value)) return lib::Err(std::string("the answer's ") + key + " holds a control character");
  }
  return {};
}

lib::CLIError mintFailed(const lib::Error& cause) {
  return NewServerError("KQ-TELEMETRY-002", "Couldn't create the telemetry credential in Velmora.")
      .WithDetail("Your organization needs Velmora, and your role must allow creating your own MCP tokens.")
      .WithCause(cause);
}

telemetryUsageJSON usageOff() {
  telemetryUsageJSON u;
  u.Reason = "telemetry is off";
  return u;
}

TelemetryOps& telemetryOps() {
  static TelemetryOps ops{
      .human = guard::HumanAtTerminal,
      .consent = confirmTelemetry,
      .executable = proc::TessarinExecutable,
      .target = defaultTelemetryTarget,
      .mint = mintTelemetryCredential,
      .revoke = revokeTelemetryCredential,
      .access_check = checkTelemetryAccess,
      .http_client = velmoratelemetry::NewClient,
      .own_usage = fetchTelemetryUsage,
      .facts_policy = fetchFactsPolicy,
      .managed_settings = [] { return std::string(kManagedSettings); },
  };
  return ops;
}

bool confirmTelemetry() {
  (void)lib::Stderr().Write("Turn on token telemetry for Claude Code? [y/N] ");
  // One line, read a byte at a time so that nothing after it is taken from the input.
  std::string line;
  while (line.size() < 4096) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  std::string answer = lib::ToLower(lib::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

lib::Result<telemetryTarget> defaultTelemetryTarget(std::stop_token stop) {
  auth::TokenManager m = auth::NewTokenManagerWithDefaults();
  if (!m.IsLoggedIn()) {
    return lib::Fail(NewUserError("KQ-AUTH-001", "Not signed in.")
                         .WithDetail("Telemetry needs a Velmora credential, which your sign-in creates.")
                         .WithHint("run tessarin login, then retry"));
  }
  // The base is checked by the caller, more strictly than for the team's own calls.
  auto t = account::velmoraTarget(stop, m, /*check_team_base=*/false);
  if (!t) return lib::Fail(t.error());
  return telemetryTarget{telemetryTrimBase(t->API), t->Org};
}

lib::Result<std::string> telemetryTargetOffline() {
  auto home = config::homeDir();
  if (!home) return lib::Fail(home.error());
  if (auto team = guard::LoadTeam(*home); team && !team->API.empty()) return telemetryTrimBase(team->API);
  return std::string(config::kDefaultAPIURL) + "/velmora";
}

lib::Result<mintResult> mintTelemetryCredential(std::stop_token stop, const std::string& base,
                                                const std::string& org) {
  const std::string body = R"({"scopes":["mcp:telemetry"],"ttl_days":90})";
  lib::json::Value answer;
  lib::Error err = signedInCall(stop, "POST", base, org, "/v1/mcp-tokens", &body, &answer);
  lib::Result<mintResult> r = err ? lib::Result<mintResult>(lib::Fail(err)) : decodeMintResult(answer);
  if (r) return r;
  if (guard::IsSyncAuthError(r.error())) {
    return lib::Fail(NewUserError("KQ-AUTH-001", "Not signed in.")
                         .WithHint("run tessarin login, then retry")
                         .WithCause(r.error()));
  }
  return lib::Fail(mintFailed(r.error()));
}

lib::Error revokeTelemetryCredential(std::stop_token stop, const std::string& base, const std::string& org,
                                     const std::string& id) {
  return signedInCall(stop, "DELETE", base, org, "/v1/mcp-tokens/" + httpc::PathEscape(id), nullptr, nullptr);
}

lib::Error checkTelemetryAccess(std::stop_token stop, const std::string& base, const std::string& token) {
  lib::Deadline limit(stop, kCredentialCallLimit);
  lib::Error err = velmoratelemetry::CheckAccess(limit.Token(), telemetryOps().http_client(), base, token);
  // Only a refused seat counts: an outage or a slow answer must not block turning it on.
  int status = velmoratelemetry::HTTPStatusOf(err);
  if (status == 402 || status == 403) return err;
  return {};
}

void renderDocAlways(const std::vector<ui::Block>& blocks) { (void)ui::emit(lib::Stdout(), blocks); }

std::string claudeSettingsPath(const std::string& home) {
  return (std::filesystem::path(home) / ".claude" / "settings.json").string();
}

lib::Error replaceKeepingMode(const std::string& path, std::string_view data, unsigned mode) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::path partial;
    for (const auto& part : dir) {
      partial /= part;
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
        return lib::Err("mkdir " + partial.string() + ": " + lib::ErrnoText(errno));
      }
    }
  }
  // ~/.claude/settings.json is often a link into a dotfiles folder: the file it leads
  // to is replaced and the link stays.
  return lib::WriteFileAtomic(path, data, {.mode = static_cast<mode_t>(mode), .exact_mode = true, .through_link = true});
}

lib::Error writeTelemetrySettings(const std::string& path, std::string_view old_bytes, std::string_view new_bytes) {
  unsigned mode = 0600;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    // One backup, of the file as it was before telemetry first touched it: never
    // replaced, so a later change cannot overwrite the person's own copy.
    std::string backup = path + ".bak-velmora";
    lib::Error e = lib::WriteFileAtomic(backup, old_bytes,
                                        {.mode = static_cast<mode_t>(mode), .exact_mode = true, .replace = false});
    if (e && !e.Matches(lib::ErrFileExists())) return lib::WrapWith("back up " + path, e);
    if (!e) {
      ui::Hint h;
      h.text = "Backed up " + config::tildePath(path) + " to " + config::tildePath(backup);
      (void)ui::renderDoc(ui::Doc{h});
    }
  }
  return replaceKeepingMode(path, new_bytes, mode);
}

}  // namespace velmoracmd
