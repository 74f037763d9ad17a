// The headers helper: the access token (rotated under the credential lock), the arm
// file, the drains and the status file.
#include <fmt/format.h>

#include "lib/deadline.h"
#include "secretfile/secretfile.h"
#include "velmoratelemetry/velmoratelemetry.h"

namespace velmoratelemetry {

namespace {

// Seconds a cached token must still have left to be reused: at time 1000 an expiry of 1601 is
// kept, but 1600 already rotates.
constexpr double kRotateMargin = 600;
constexpr double kDefaultValidity = 3600;

// Gives "/a" for "/a/b", "/" for "/b" and "." for a bare "b", so the result is never empty for
// these forms.
std::string Parent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The rotated credential must reach the disk: the server has retired the old refresh
// token already, so a second write through a new temporary file is tried before the
// new tokens are given up.
lib::Error SaveRotated(const std::string& path, const Credential& c) {
  lib::Error e = SaveCredential(path, c);
  if (!e) return e;
  return SaveCredential(path, c);
}

// A number the JSON writer refuses becomes 0, which keeps the object around it parseable.
std::string NumberJSON(double d) {
  std::string out;
  if (lib::json::AppendNumber(out, d)) return "0";
  return out;
}

}  // namespace

// "at" and "ok" are written every time; empty texts and zero counts are left out, so a reader must
// take a missing "links_sent" as 0.
std::string EncodeStatus(const Status& s) {
  std::string out = "{\"at\":" + NumberJSON(s.at) + ",\"ok\":" + (s.ok ? "true" : "false");
  // Values are escaped but keys are pasted in as they are, so keys must stay plain literals.
  auto text = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    out += fmt::format(",\"{}\":", key);
    lib::json::AppendString(out, v, true);
  };
  text("error", s.error);
  if (s.links_sent != 0) out += fmt::format(",\"links_sent\":{}", s.links_sent);
  text("links_error", s.links_error);
  if (s.facts_sent != 0) out += fmt::format(",\"facts_sent\":{}", s.facts_sent);
  text("facts_error", s.facts_error);
  out += '}';
  return out;
}

double Helper::Now() const { return now ? now() : SystemSeconds(); }

// The fallback is built once, on first use, and shared by every Helper. It is never deleted, so
// the returned reference stays valid through process exit; a reference to client lasts only as
// long as this Helper.
const Client& Helper::ClientOrDefault() const {
  static const Client* fallback = new Client(NewClient());
  return client ? client : *fallback;
}

// Reads the file anew on each call and drops a load error, giving an empty string instead.
std::string Helper::APIBase() const {
  auto c = LoadCredential(cred_path);
  return c ? c->APIBase() : std::string();
}

// Touches no file: when the result carries a rotated credential, the caller has to save it,
// because the server has then replaced the refresh token. An empty rotated member means the cached
// token was reused.
lib::Result<AccessToken> GetAccessToken(const Credential& c, std::stop_token stop, const Client& client, double now) {
  const lib::json::Map& m = c.Members();
  std::string cached;
  double expiry = 0;
  if (auto it = m.find("access_token"); it != m.end() && it->second.is_string()) cached = it->second.get<std::string>();
  // Read works on a named member, so the number is wrapped in a one-member object. A missing or
  // non-numeric expiry stays 0, which looks long past and forces a rotation.
  if (auto it = m.find("access_expires_at_epoch"); it != m.end() && lib::json::IsNumber(it->second)) {
    lib::json::Map one{{"e", it->second}};
    (void)lib::json::Read(lib::json::FromMap(one), "e", expiry);
  }
  // A token that could not be one header line is no token: rotate instead.
  if (!cached.empty() && httpc::HeaderSafe(cached) && expiry - now > kRotateMargin) return AccessToken{cached, std::nullopt};
  // Slashes are stripped before the emptiness test, so a base of "/" counts as missing.
  std::string base = c.APIBase();
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string refresh = c.RefreshToken();
  if (base.empty() || refresh.empty()) return lib::Fail(lib::Err("credential is missing refresh_token or api_base"));
  auto checked = CheckBase(base);
  if (!checked) return lib::Fail(checked.error());
  std::string body = "{\"grant_type\":\"refresh_token\",\"refresh_token\":";
  lib::json::AppendString(body, refresh, true);
  body += '}';
  lib::json::Value answer;
  lib::Error e = DoWithin(stop, client, kRotateLimit,
                          {.method = "POST", .url = *checked + "/v1/mcp-tokens/token", .body = body, .result = &answer});
  if (e) {
    // A 401 means retrying cannot help, so the text tells the user what to run; both branches wrap
    // e to keep the cause reachable.
    if (HTTPStatusOf(e) == 401) {
      return lib::Fail(lib::Wrap("token refresh failed: " + e.Message() +
                                     ": the credential no longer works; run tessarin velmora telemetry off, then on",
                                 e));
    }
    return lib::Fail(lib::Wrap("token refresh failed: " + e.Message(), e));
  }
  std::string access, next;
  double validity = kDefaultValidity;
  // A member of the wrong kind clears typed, while an absent one reads without error, stays empty
  // and is reported below as incomplete.
  bool typed = !lib::json::Read(answer, "access_token", access) && !lib::json::Read(answer, "refresh_token", next);
  // A validity that is not a number (absent, null, a string) is the usual hour: the
  // tokens themselves arrived, and refusing them would lose the rotated refresh token.
  if (auto it = answer.find("expires_in"); typed && it != answer.end() && lib::json::IsNumber(*it)) {
    // A number that cannot be read as a double also falls back to 3600, whatever the failed read
    // left in validity.
    if (lib::json::Read(answer, "expires_in", validity)) validity = kDefaultValidity;
  }
  if (!typed) return lib::Fail(lib::Wrap("token refresh failed: invalid JSON response", lib::Err("invalid JSON response")));
  // Tokens holding a line break or another control are refused here, where they are
  // read: the credential stays as it was.
  if (access.empty() || next.empty() || !httpc::HeaderSafe(access) || !httpc::HeaderSafe(next)) {
    return lib::Fail(lib::Err("token refresh failed: incomplete response"));
  }
  // Starting from a copy keeps the credential's other members. With now 1000 and validity 3600 the
  // stored expiry is 4600, so the token is reused until just before 4000.
  Credential rotated = c;
  rotated.Members().insert_or_assign("refresh_token", next);
  rotated.Members().insert_or_assign("access_token", access);
  rotated.Members().insert_or_assign("access_expires_at_epoch", now + validity);
  return AccessToken{access, std::move(rotated)};
}

lib::Result<std::string> Helper::Token(std::stop_token stop) const {
  if (auto made = secretfile::MkdirAllPrivate(Parent(cred_path)); !made) {
    return lib::Fail(lib::Err("cannot create the credential directory"));
  }
  // A holder that never lets go must not stall every export behind it: the wait ends
  // as telemetry on's does, and the caller answers without a token.
  auto unlock = LockCredential(stop, cred_path, lock_wait);
  if (!unlock) return lib::Fail(unlock.error());
  // Unlocks on every return path below. It refers to the function held in unlock, so it must be
  // declared after it and be destroyed first.
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } release{*unlock};
  // Loading comes after locking, so a process that waited sees the tokens its predecessor just
  // saved instead of spending a retired refresh token.
  auto c = LoadCredential(cred_path);
  if (!c) {
    const secretfile::SysError* sys = c.error().As<secretfile::SysError>();
    if (sys && sys->code() == ENOENT) return lib::Fail(lib::Err("no credential (run tessarin velmora telemetry on)"));
    // Which file and which key, never the value: the status file and telemetry status
    // show this text.
    if (c.error().Holds<DamagedCredentialError>()) {
      return lib::Fail(lib::Err("credential file unreadable: " + c.error().Message()));
    }
    return lib::Fail(lib::Err("credential file unreadable"));
  }
  auto got = GetAccessToken(*c, stop, ClientOrDefault(), Now());
  if (!got) return lib::Fail(got.error());
  // The save happens while the lock is held, and a token whose rotation could not be stored is not
  // handed out. A reused cached token skips the write.
  if (got->rotated && SaveRotated(cred_path, *got->rotated)) {
    return lib::Fail(lib::Err("could not save the rotated credential"));
  }
  return got->token;
}

// A failed arm fetch is ignored and does not cost the caller its token.
lib::Result<std::string> Helper::Run(std::stop_token stop) const {
  auto token = Token(stop);
  if (!token) return token;
  (void)FetchArm(stop, ClientOrDefault(), APIBase(), *token, arm_file, Now());
  return token;
}

// An empty path means nothing to drain and is no error. The queue's location is derived from the
// credential path, as it is for contributions.
Drained Helper::DrainLinksOf(std::stop_token stop, const std::string& token) const {
  if (cred_path.empty()) return {};
  auto c = LoadCredential(cred_path);
  if (!c) return {0, c.error()};
  return DrainLinks(stop, ClientOrDefault(), c->APIBase(), token, cred_path + ".links.d", Now());
}

Drained Helper::DrainContributionsOf(std::stop_token stop, const std::string& token) const {
  if (cred_path.empty()) return {};
  auto c = LoadCredential(cred_path);
  if (!c) return {0, c.error()};
  return DrainContributions(stop, ClientOrDefault(), c->APIBase(), token, cred_path + ".contributions.d", Now());
}

Drained Helper::DrainFactsOf(std::stop_token stop, const std::string& token) const {
  if (facts_outbox.empty()) return {};
  auto c = LoadCredential(cred_path);
  if (!c) return {0, c.error()};
  auto policy = FetchFactsPolicy(stop, ClientOrDefault(), c->APIBase(), token);
  if (!policy) return {0, policy.error()};
  // With v1 off the outbox is left untouched and no error is reported; v2 and quality merely shape
  // a drain that v1 allows.
  if (!policy->v1) return {};
  return DrainFacts(stop, ClientOrDefault(), c->APIBase(), token, facts_outbox, Now(), policy->v2, policy->quality);
}

// Never reports failure directly: without a token the map is empty and the reason goes to the
// status file, which is written in both cases.
std::map<std::string, std::string> Helper::Headers(std::stop_token stop) const {
  auto token = Run(stop);
  Status s;
  s.at = Now();
  s.ok = token.has_value();
  if (!token) {
    s.error = token.error().Message();
  } else {
    // One budget covers the three drains in turn, so time spent on links and contributions is lost
    // to facts. Getting the token lies outside it.
    lib::Deadline budget(stop, kDrainBudget);
    Drained links = DrainLinksOf(budget.Token(), *token);
    Drained contributions = DrainContributionsOf(budget.Token(), *token);
    s.links_sent = links.sent + contributions.sent;
    // Both queues share one count, 2 links and 3 contributions giving 5, and one error slot, where
    // a links error hides a contributions error.
    s.links_error = links.error ? links.error.Message() : contributions.error.Message();
    Drained facts = DrainFactsOf(budget.Token(), *token);
    s.facts_sent = facts.sent;
    s.facts_error = facts.error.Message();
  }
  (void)WritePrivate(cred_path + ".status", EncodeStatus(s));
  if (!token) return {};
  return {{"Authorization", "Bearer " + *token}};
}

// Calls the same address as FetchArm but discards the answer and writes no file; only the error
// matters.
lib::Error CheckAccess(std::stop_token stop, const Client& client, std::string_view base, const std::string& token) {
  auto b = CheckBase(base);
  if (!b) return b.error();
  lib::json::Value dropped;
  return DoWithin(stop, client, kCallLimit, {.url = *b + "/v1/token-efficiency/me/arm", .bearer = token, .result = &dropped});
}

lib::Error FetchArm(std::stop_token stop, const Client& client, std::string_view base, const std::string& token,
                    const std::string& arm_file, double now) {
  auto b = CheckBase(base);
  if (!b) return b.error();
  lib::json::Value answer;
  if (lib::Error e = DoWithin(stop, client, kCallLimit,
                              {.url = *b + "/v1/token-efficiency/me/arm", .bearer = token, .result = &answer})) {
    return e;
  }
  // An absent or null arm is stored as "none"; a value of another kind is copied through
  // unchanged. The file is written last, so a failed call leaves the previous one in place.
  lib::json::Value arm = "none";
  if (auto it = answer.find("arm"); it != answer.end() && !it->is_null()) arm = *it;
  std::string out = "{\"arm\":";
  if (lib::Error e = lib::json::Append(out, arm, lib::json::kCompact)) return e;
  out += ",\"fetched_at\":" + NumberJSON(now) + "}";
  return WritePrivate(arm_file, out);
}

}  // namespace velmoratelemetry
