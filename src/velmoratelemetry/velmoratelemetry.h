// The Velmora telemetry client's files: the telemetry credential, the experiment arm
// file, where both lie, the owner-only atomic write that every telemetry file goes
// through, and the lock that serialises the credential's read, rotate and save cycle.
//
// The credential holds a long-lived refresh token in clear JSON; what protects it is
// its mode, 0600 set on the open file whatever the umask, inside a directory created
// 0700, written through a new O_EXCL temporary file that is renamed over the name (a
// link at the name is replaced, never written through).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "httpc/httpc.h"
#include "lib/error.h"
#include "lib/json.h"

namespace velmoratelemetry {

// The credential's file, and the most of it that is ever read.
inline constexpr std::size_t kCredentialLimit = 1u << 20;

// The telemetry credential: a JSON object kept as a map of its members, so that keys
// this program does not know, and the exact text of every number, survive a read and
// a write.
class Credential {
 public:
  Credential() = default;
  explicit Credential(lib::json::Map members) : members_(std::move(members)) {}

  // The string members; "" when absent or not a string.
  std::string RefreshToken() const;
  std::string APIBase() const;
  std::string OrgID() const;
  std::string CredentialID() const;
  // The string elements of "agents" and "claude_settings_keys" in order; other
  // elements are skipped, and a member that is not an array gives none.
  std::vector<std::string> Agents() const;
  std::vector<std::string> SettingsKeys() const;

  lib::json::Map& Members() { return members_; }
  const lib::json::Map& Members() const { return members_; }

 private:
  std::string Text(const char* key) const;
  std::vector<std::string> Texts(const char* key) const;
  lib::json::Map members_;
};

// "~" is home, "~/rest" is home joined with rest; any other path is kept as written
// ("~user/x", relative and absolute paths alike).
std::string ExpandHome(std::string_view path, const std::string& home);

// $VELMORA_TELEMETRY_CREDENTIALS (through ExpandHome) when set and not empty, else
// <home>/.config/velmora/telemetry.json.
std::string CredentialPath(const std::string& home);
// $VELMORA_ARM_FILE (through ExpandHome) when set and not empty, else
// <home>/.claude/velmora-arm.json.
std::string ArmPath(const std::string& home);

// A credential whose token, id or base holds a control character (httpc::HeaderSafe):
// something other than this program wrote it, and none of it is sent.
class DamagedCredentialError final : public lib::ErrorImpl {
 public:
  DamagedCredentialError(std::string path, std::string key) : path_(std::move(path)), key_(std::move(key)) {}
  // "<path>: <key> holds a control character"; the value is never quoted.
  std::string Message() const override;

 private:
  std::string path_, key_;
};

// Reads the credential at path. A failure to read is returned as the system gave it
// (a missing file matches ENOENT through secretfile::SysError); text that is not a
// JSON object fails with "<path> is not valid JSON: <reason>", or "<path> is not a
// JSON object" for null; a string "access_token", "refresh_token", "api_base",
// "org_id" or "credential_id" that holds a control character fails with
// DamagedCredentialError. The file is never repaired.
lib::Result<Credential> LoadCredential(const std::string& path);
// The credential's file text: one compact object, keys in byte order, no final newline.
lib::Result<std::string> EncodeCredential(const Credential& c);
// EncodeCredential, then WritePrivate.
lib::Error SaveCredential(const std::string& path, const Credential& c);

// Replaces the file at path with data, owner-only and atomically: the directory and its
// missing parents are created 0700, then secretfile::WriteAtomicPrivate (a new 0600
// file beside path, synced, renamed over it, the directory synced). On any failure the
// temporary file is removed and path is left as it was.
lib::Error WritePrivate(const std::string& path, std::string_view data);

// Takes the credential lock, an exclusive flock on <path>.lock, after creating the
// credential's directory (0700). The wait ends when stop fires, with lib::Cancelled(),
// or after `wait`, with "the credential is locked by another process (waited N s)"
// (ErrLockBusy()). The returned function releases the lock; a second call does nothing,
// and the lock is also released when the last copy of the function is destroyed.
lib::Result<std::function<void()>> LockCredential(std::stop_token stop, const std::string& path,
                                                  std::chrono::milliseconds wait = std::chrono::milliseconds::max());
// The sentinel behind a lock wait that ran out.
const lib::Error& ErrLockBusy();

// ---------------------------------------------------------------------------------
// Requests with the telemetry credential

// The most of an answer's body that is read.
inline constexpr std::size_t kAnswerLimit = 1u << 20;
inline constexpr std::chrono::milliseconds kRotateLimit{30'000};
inline constexpr std::chrono::milliseconds kCallLimit{8'000};
// The longest wait for the credential lock, by telemetry on, the headers helper and the
// proxy alike.
inline constexpr std::chrono::milliseconds kCredentialLockWait{30'000};

// The transfer the calls go through; an empty one is httpc::Do.
using Client = httpc::DoFunc;
// The commands' client: a new one, with no limit of its own beyond each call's.
Client NewClient();

// A non-2xx answer; its text is "HTTP <status>".
class HTTPError final : public lib::ErrorImpl {
 public:
  explicit HTTPError(int status) : status_(status) {}
  std::string Message() const override;
  int Status() const { return status_; }

 private:
  int status_;
};

// The status of an HTTPError in err's chain, or 0.
int HTTPStatusOf(const lib::Error& err);

// The API base with every trailing "/" removed, or "api_base must be https" when it
// does not then begin with "https://" (loopback included: this credential never
// travels in clear).
lib::Result<std::string> CheckBase(std::string_view base);

struct Call {
  std::string method = "GET";
  std::string url{};
  std::string bearer{};                // "" sends no Authorization
  std::optional<std::string> body{};  // sent with Content-Type application/json
  lib::json::Value* result = nullptr;  // one JSON object decoded from a 2xx answer but 204
};

// One call under limit (or earlier when stop fires): "network error" for any failure to
// get an answer, HTTPError for a status outside 200..299, "invalid JSON response" when
// a wanted result is not one JSON object within kAnswerLimit bytes.
lib::Error DoWithin(std::stop_token stop, const Client& client, std::chrono::milliseconds limit, Call call);

// ---------------------------------------------------------------------------------
// Spools and ledgers

inline constexpr int kMaxLinks = 200;
inline constexpr int kMaxContributions = 100;
inline constexpr int kLinkBatch = 50;
inline constexpr int kFactsBatch = 50;
inline constexpr int kMaxLedgerCommits = 500;
inline constexpr double kSpoolMaxAge = 14 * 24 * 3600.0;

struct Link {
  std::string session_id{}, provider{}, repo{}, branch{}, commit_sha{};
  std::int64_t pr_number = 0;
};
std::string EncodeLink(const Link& l);

struct Contribution {
  std::string provider{}, repo{};
  std::int64_t pr_number = 0;
  std::string session_id{}, kind{};
  std::int64_t numerator = 0, denominator = 0;
  double attribution_confidence = 0;
  std::string evidence_ref{}, methodology_version{};
};
std::string EncodeContribution(const Contribution& c);

struct IssueLink {
  std::string provider{}, repo{};
  std::int64_t pr_number = 0;
  std::string issue_provider{}, tenant_id{}, issue_id{}, link_type{};
  double confidence = 0;
  std::string evidence_ref{};
};

using Clock = std::function<double()>;  // seconds since the epoch, with the fraction
double SystemSeconds();

// A spool file's name: "<ns since the epoch>-<pid>.json".
std::string SpoolName();
// Writes the record into dir unless it holds `most` or more entries (then the record is
// dropped and no error is returned).
lib::Error SpoolLink(const std::string& dir, const Link& l);
lib::Error SpoolContribution(const std::string& dir, const Contribution& c);
// Regular ".json" files waiting in dir; 0 when it cannot be listed.
int PendingLinks(const std::string& dir);

struct Drained {
  int sent = 0;
  lib::Error error;
};
Drained DrainLinks(std::stop_token stop, const Client& client, std::string_view base, const std::string& token,
                   const std::string& dir, double now);
lib::Error PostLinks(std::stop_token stop, const Client& client, std::string_view base, const std::string& token,
                     const std::vector<Link>& links);
Drained DrainContributions(std::stop_token stop, const Client& client, std::string_view base,
                           const std::string& token, const std::string& dir, double now);
lib::Error PostIssueLink(std::stop_token stop, const Client& client, std::string_view base, const std::string& token,
                         const IssueLink& link);

using Ledger = std::map<std::string, std::int64_t>;
std::string LedgerPath(const std::string& cred_path, std::string_view session_id);
Ledger ReadLedger(const std::string& path);
// Sets the commit's count under a short lock on the ledger, so that parallel hooks of
// one session keep each other's commits; a new commit is ignored once 500 are held.
lib::Error RecordCommit(const std::string& path, const std::string& commit, std::int64_t added);

// ---------------------------------------------------------------------------------
// Session facts

struct FactsPolicy {
  bool v1 = false, v2 = false, quality = false, requested = false;
};
lib::Result<FactsPolicy> FetchFactsPolicy(std::stop_token stop, const Client& client, std::string_view base,
                                          const std::string& token);
Drained DrainFacts(std::stop_token stop, const Client& client, std::string_view base, const std::string& token,
                   const std::string& outbox, double now, bool accepts_v2, bool accepts_quality);
lib::Result<std::string> DowngradeToV1(std::string_view record);
lib::Result<std::string> StripQuality(std::string_view record);

// ---------------------------------------------------------------------------------
// The headers helper

// The record of the last headers run, in the credential's ".status" sibling.
struct Status {
  double at = 0;
  bool ok = false;
  std::string error{};
  int links_sent = 0;
  std::string links_error{};
  int facts_sent = 0;
  std::string facts_error{};
};
std::string EncodeStatus(const Status& s);

// The drains of one headers run share this limit, counted after the token step, so
// that the run ends in bounded time; what is left waits for the next run.
inline constexpr std::chrono::milliseconds kDrainBudget{10'000};

struct Helper {
  std::string cred_path;
  std::string arm_file;
  Client client;            // empty: httpc::Do
  Clock now;                // empty: the system clock
  std::string facts_outbox;  // empty: session facts are not sent
  // How long Token waits for the credential lock before it gives up.
  std::chrono::milliseconds lock_wait = kCredentialLockWait;

  double Now() const;
  std::string APIBase() const;

  // The Authorization header, or nothing; the status file says what happened.
  std::map<std::string, std::string> Headers(std::stop_token stop) const;
  lib::Result<std::string> Token(std::stop_token stop) const;
  // Token, then the arm (its failure ignored).
  lib::Result<std::string> Run(std::stop_token stop) const;
  Drained DrainLinksOf(std::stop_token stop, const std::string& token) const;
  Drained DrainContributionsOf(std::stop_token stop, const std::string& token) const;
  Drained DrainFactsOf(std::stop_token stop, const std::string& token) const;

  const Client& ClientOrDefault() const;
};

struct AccessToken {
  std::string token;
  std::optional<Credential> rotated;
};
lib::Result<AccessToken> GetAccessToken(const Credential& c, std::stop_token stop, const Client& client, double now);

lib::Error CheckAccess(std::stop_token stop, const Client& client, std::string_view base, const std::string& token);
lib::Error FetchArm(std::stop_token stop, const Client& client, std::string_view base, const std::string& token,
                    const std::string& arm_file, double now);

// ---------------------------------------------------------------------------------
// The link hook

inline constexpr std::size_t kHookInputLimit = 1u << 20;
inline constexpr std::chrono::milliseconds kLinkHookLimit{8'000};
inline constexpr std::chrono::milliseconds kGitCallLimit{3'000};

// git as the link hook runs it: args after "-C dir", standard output trimmed, or ""
// on any failure. Tests count or replace the calls.
using GitFunc = std::function<std::optional<std::string>(const std::string& dir, const std::vector<std::string>& args,
                                                         std::chrono::milliseconds limit)>;
GitFunc& GitRunner();

struct Remote {
  std::string provider, repo;
};
std::optional<Remote> ParseRemote(std::string_view url);
std::int64_t PRNumberFrom(std::string_view text);
// The directory git runs in for a command run in cwd ("" is this process's directory).
std::string LinkDir(const std::string& cwd, std::string_view command);
// Whether the command is worth looking at; the no-trigger path stops here, before any
// file or process.
bool LinkTriggers(std::string_view command);

// Reads the payload and records what it shows; never fails, never prints.
void RunTelemetryLink(std::string_view input, const std::string& home);

}  // namespace velmoratelemetry
