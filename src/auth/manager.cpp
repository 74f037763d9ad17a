/*
 * Hands out access tokens, renews them when they expire, and logs sessions in and out. A token
 * request uses the CI key from the environment if there is one, and otherwise the token store,
 * going through RefreshShared when the stored access token has expired. Refreshes are serialised
 * by a lock file between processes and by mu_ within a manager, taken in that order, and
 * RefreshLocked reads the store again once it runs under both. A process-wide count lets
 * DrainRefreshes wait until refreshes already under way have been saved.
 */
#include "auth/manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>

#include "auth/keyfile.h"
#include "config/config.h"
#include "httpc/httpc.h"
#include "lib/queue.h"
#include "lib/text.h"
#include "secretfile/secretfile.h"

namespace auth {

namespace {

constexpr const char* kCIKeyVar = "TESSARIN_CI_KEY";

bool Expired30(const StoredTokens& t) { return t.IsExpired(); }

// A stop token that nobody stops: a refresh, once sent, is seen through even when the
// caller gives up, so that a rotated refresh token is never lost.
std::stop_token Detached() { return {}; }

}  // namespace

const lib::Error& ErrRefreshBusy() {
  static const lib::Error e = lib::Err("another process is refreshing the session");
  return e;
}

const lib::Error& ErrCIKeyRejected() {
  static const lib::Error e = lib::Err(std::string("the ") + kCIKeyVar + " was not accepted");
  return e;
}

// Compares the code exactly. An error with no AuthError in it is not permanent, so RefreshLocked
// keeps the stored session and a later call can try again.
bool IsPermanentRefreshError(const lib::Error& err) {
  const AuthError* ae = FindAuthError(err);
  if (!ae) return false;
  for (const char* code : {"invalid_grant", "token_expired", "token_revoked", "session_expired", "session_revoked",
                           "invalid_refresh_token"}) {
    if (ae->Code == code) return true;
  }
  return false;
}

bool SessionEnded(const lib::Error& err) { return IsPermanentRefreshError(err) || err.Matches(ErrNotLoggedIn()); }

std::string CIKeyFromEnv() {
  auto v = config::EnvLookup()(kCIKeyVar);
  return v ? std::string(lib::TrimSpace(*v)) : std::string();
}

// Needs exactly three dot-separated parts and decodes the middle one as JSON. A payload whose
// "sub" is "app:demo" gives "demo"; any other shape or prefix gives an empty string.
std::string AppFromCIToken(const std::string& token) {
  std::vector<std::string_view> parts;
  std::string_view rest = token;
  while (true) {
    auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() != 3) return {};
  auto payload = DecodeBase64URL(parts[1], false);
  if (!payload) return {};
  auto v = lib::json::Parse(*payload);
  if (!v || !v->is_object()) return {};
  auto it = v->find("sub");
  if (it == v->end() || !it->is_string()) return {};
  std::string sub = it->get<std::string>();
  return sub.starts_with("app:") ? sub.substr(4) : std::string();
}

std::string RefreshLockPath() { return ConfigDir() + "/refresh.lock"; }

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

namespace {
// path must contain a slash, since the part before the last one is created as the directory.
// O_CLOEXEC keeps the descriptor, and with it the lock, out of programs started by exec;
// O_NOFOLLOW makes the open fail if the file is a symbolic link.
int OpenLockFile(const std::string& path) {
  (void)secretfile::MkdirAllPrivate(path.substr(0, path.rfind('/')));
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}
}  // namespace

// Waits without limit for the current holder and retries when a signal interrupts the wait. If the
// file cannot be opened or locked the result is an empty FileLock, and RefreshShared goes on
// without exclusion between processes.
FileLock LockRefresh(const std::string& path) {
  int fd = OpenLockFile(path);
  if (fd < 0) return FileLock();
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return FileLock();
    }
  }
  return FileLock(fd);
}

lib::Result<FileLock> TryLockRefresh(const std::string& path) {
  int fd = OpenLockFile(path);
  if (fd < 0) return FileLock();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may change errno. Only a lock held elsewhere is reported as busy;
    // other failures give an empty lock, as in LockRefresh.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return lib::Fail(ErrRefreshBusy());
    return FileLock();
  }
  return FileLock(fd);
}

// config is copied once and then moved from. Members are initialised in declaration order, so
// config_ has to be declared before flow_.
TokenManager::TokenManager(Config config, std::chrono::milliseconds request_timeout)
    : config_(config), flow_(std::move(config), request_timeout) {}

TokenManager NewTokenManagerWithDefaults() { return TokenManager(DefaultConfig(), std::chrono::seconds(30)); }

// ---- CI key -----------------------------------------------------------------------

namespace {
struct CIKeyToken {
  std::string token;
  std::chrono::system_clock::time_point expires;
};
std::mutex& CIKeyMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, CIKeyToken>& CIKeyCache() {
  static std::map<std::string, CIKeyToken> cache;
  return cache;
}

lib::Result<CIKeyToken> ExchangeCIKey(const std::string& base_url, std::stop_token stop, const std::string& key) {
  std::string var = kCIKeyVar;
  // The key goes into a header: one that could not be one header line is the
  // variable's fault, named as such, and nothing is sent.
  if (!httpc::HeaderSafe(key)) return lib::Fail(lib::Err("exchange " + var + ": the key holds a control character"));
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  httpc::Request req;
  req.method = "POST";
  req.url = base + "/token";
  req.headers = {{"X-App-Key-Secret", key}, {"Accept", "application/json"}};
  req.timeout = std::chrono::seconds(30);
  req.max_body = 65536;
  req.truncate_body = true;
  req.stop = stop;
  auto r = httpc::Do(req);
  if (!r) {
    // Only failures that did not send anything mention the address; none carry the key.
    return lib::Fail(lib::WrapWith("exchange " + var, r.error()));
  }
  if (r->status == 400 || r->status == 401) return lib::Fail(ErrCIKeyRejected());
  if (r->status != 200) return lib::Fail(lib::Err("exchange " + var + ": HTTP " + std::to_string(r->status)));
  auto v = lib::json::Parse(r->body);
  std::string access;
  std::int64_t expires_in = 0;
  if (!v || !v->is_object() || lib::json::Read(*v, "access_token", access) ||
      lib::json::Read(*v, "expires_in", expires_in) || access.empty() || !httpc::HeaderSafe(access)) {
    return lib::Fail(lib::Err("exchange " + var + ": unexpected response"));
  }
  if (expires_in <= 0) expires_in = 3600;
  return CIKeyToken{access, std::chrono::system_clock::now() + std::chrono::seconds(expires_in)};
}
}  // namespace

// The mutex is held during the exchange, so when threads ask for the same key at once, the first
// success serves the others from the cache. Failures are not cached.
lib::Result<std::string> TokenManager::CIKeyAccessToken(std::stop_token stop, const std::string& key) {
  std::lock_guard lock(CIKeyMu());
  auto& cache = CIKeyCache();
  // A token is reused only while more than 60 seconds remain: one issued for 3600 seconds serves
  // for just under 3540, and one issued for 60 or less is exchanged anew on each call.
  if (auto it = cache.find(key);
      it != cache.end() && it->second.expires - std::chrono::system_clock::now() > std::chrono::seconds(60)) {
    return it->second.token;
  }
  auto t = ExchangeCIKey(config_.BaseURL, stop, key);
  if (!t) return lib::Fail(t.error());
  cache[key] = *t;
  return t->token;
}

// ---- Tokens -----------------------------------------------------------------------

lib::Result<std::string> TokenManager::GetValidAccessToken(std::stop_token stop) {
  if (std::string key = CIKeyFromEnv(); !key.empty()) return CIKeyAccessToken(stop, key);
  std::string refresh;
  {
    std::lock_guard lock(mu_);
    auto t = store_.Load();
    if (!t) return lib::Fail(t.error());
    if (!t->AccessToken.empty() && !Expired30(*t)) return t->AccessToken;
    if (t->RefreshToken.empty()) return lib::Fail(ErrNotLoggedIn());
    refresh = t->RefreshToken;
  }
  auto fresh = RefreshShared(stop, refresh);
  if (!fresh) return lib::Fail(fresh.error());
  return fresh->AccessToken;
}

bool TokenManager::HasValidOrRefreshableSession() {
  auto t = store_.Load();
  return t && t->SessionActive();
}

bool TokenManager::IsLoggedIn() {
  auto t = store_.Load();
  return t && !t->AccessToken.empty();
}

bool TokenManager::HasValidTokens() {
  auto t = store_.Load();
  return t && t->IsValid();
}

// The cross-process lock is always taken before the manager's own lock (here and in
// RefreshIfIssuedBefore), so that two threads of one process that share a manager never
// wait for each other in opposite order. The manager's lock is therefore not held from
// the caller's read of the store to here; RefreshLocked reads the store again under both
// locks and adopts a session that someone rotated meanwhile.
lib::Result<StoredTokens> TokenManager::RefreshShared(std::stop_token stop, const std::string& refresh_token) {
  FileLock file = LockRefresh(RefreshLockPath());
  std::lock_guard lock(mu_);
  return RefreshLocked(stop, refresh_token);
}

// Both locks held.
lib::Result<StoredTokens> TokenManager::RefreshLocked(std::stop_token stop, std::string token) {
  // If the caller read refresh token A and the store now holds B, someone else has refreshed
  // meanwhile. A valid session is returned without a request; otherwise B is sent, since A may no
  // longer be accepted.
  if (auto now = store_.Load(); now && !now->RefreshToken.empty() && now->RefreshToken != token) {
    if (now->IsValid()) return *now;
    token = now->RefreshToken;
  }
  auto fresh = RefreshTokens(stop, token);
  if (fresh) return fresh;
  if (IsPermanentRefreshError(fresh.error())) {
    // The server has refused the token for good. The store is cleared unless it now holds a
    // different refresh token, which is a newer session: that one is returned if valid, and
    // otherwise left in place while the error is returned.
    auto after = store_.Load();
    if (after && !after->RefreshToken.empty() && after->RefreshToken != token) {
      if (after->IsValid()) return *after;
    } else {
      (void)store_.Delete();
    }
  }
  return fresh;
}

namespace {

// The refreshes of this process between their sending and the saving of their answer.
struct InFlight {
  std::mutex mu;
  std::condition_variable cv;
  int sending = 0;
  bool draining = false;
};
InFlight& Refreshes() {
  static InFlight f;
  return f;
}

// Counts one refresh in flight for its lifetime; refused once the drain has begun.
class RefreshInFlight {
 public:
  // The draining check and the count change under one lock, so a refresh is either refused or seen
  // by DrainRefreshes.
  RefreshInFlight() {
    std::lock_guard lock(Refreshes().mu);
    admitted_ = !Refreshes().draining;
    if (admitted_) ++Refreshes().sending;
  }
  ~RefreshInFlight() {
    if (!admitted_) return;
    std::lock_guard lock(Refreshes().mu);
    if (--Refreshes().sending == 0) Refreshes().cv.notify_all();
  }
  RefreshInFlight(const RefreshInFlight&) = delete;
  RefreshInFlight& operator=(const RefreshInFlight&) = delete;
  bool admitted() const { return admitted_; }

 private:
  bool admitted_ = false;
};

}  // namespace

const lib::Error& ErrRefreshesDrained() {
  static const lib::Error e = lib::Err("the program is ending; the session was not refreshed");
  return e;
}

// Refuses new refreshes from here on and returns true if those in flight end within limit, at once
// when there are none. On false some are still running, and new ones stay refused until
// ResumeRefreshes.
bool DrainRefreshes(std::chrono::milliseconds limit) {
  InFlight& f = Refreshes();
  std::unique_lock lock(f.mu);
  f.draining = true;
  return f.cv.wait_for(lock, limit, [&] { return f.sending == 0; });
}

void ResumeRefreshes() {
  std::lock_guard lock(Refreshes().mu);
  Refreshes().draining = false;
}

lib::Result<StoredTokens> TokenManager::RefreshTokens(std::stop_token stop, const std::string& token) {
  (void)stop;
  // Lives until the function returns, so the count covers the save as well as the request.
  RefreshInFlight in_flight;
  if (!in_flight.admitted()) return lib::Fail(ErrRefreshesDrained());
  auto r = flow_.RefreshToken(Detached(), token);
  if (!r) return lib::Fail(lib::WrapWith("failed to refresh token", r.error()));
  StoredTokens t = NewStoredTokens(*r);
  // A server may leave the refresh token out of its answer when the old one stays in use; without
  // this line the saved session could not be renewed.
  if (t.RefreshToken.empty()) t.RefreshToken = token;
  if (lib::Error e = store_.Save(t)) return lib::Fail(lib::WrapWith("failed to save refreshed tokens", e));
  return t;
}

// mu_ is held for the whole flow, polling included, so the callbacks run under it and other
// threads that need it wait. OnSuccess is called only once the tokens are saved.
lib::Error TokenManager::Login(std::stop_token stop, const LoginCallbacks& cb) {
  std::lock_guard lock(mu_);
  auto code = flow_.RequestDeviceCode(stop);
  if (!code) return lib::WrapWith("failed to request device code", code.error());
  if (cb.OnDeviceCode) cb.OnDeviceCode(*code);
  auto token = flow_.PollForToken(stop, *code, cb.OnPoll);
  if (!token) return lib::WrapWith("authorization failed", token.error());
  StoredTokens t = NewStoredTokens(*token);
  if (lib::Error e = store_.Save(t)) return lib::WrapWith("failed to save tokens", e);
  if (cb.OnSuccess) cb.OnSuccess(t);
  return {};
}

lib::Error TokenManager::LoginWithCIToken(const std::string& raw) {
  std::lock_guard lock(mu_);
  std::string token(lib::TrimSpace(raw));
  if (token.empty()) return lib::Err("ci token must not be empty");
  // It is stored and sent as a header from then on: refused before either.
  if (!httpc::HeaderSafe(token)) return lib::Err("ci token holds a control character");
  // No refresh token is set, so GetValidAccessToken could not renew this session; the distant
  // expiry keeps it from having to.
  StoredTokens t;
  t.AccessToken = token;
  t.TokenType = "Bearer";
  t.Scope = "ci";
  // From 10 March 2025 the two day counts below differ by 18262 days, about 1.58e18 nanoseconds,
  // which fits the signed 64-bit limit of about 9.22e18.
  lib::Time now = lib::LocalTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  lib::CivilTime c = now.Civil();
  // Fifty calendar years on: the same date and time of day (29 February lands on 1 March).
  t.ExpiresAt = now.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::sys_days(std::chrono::year(static_cast<int>(c.year + 50)) / c.month / c.day) -
      std::chrono::sys_days(std::chrono::year(static_cast<int>(c.year)) / c.month / c.day)));
  if (lib::Error e = store_.Save(t)) return lib::WrapWith("failed to save tokens", e);
  return {};
}

// Revocation is best effort: its results are ignored, and the local session is deleted in either
// case, even when it could not be loaded.
lib::Error TokenManager::Logout(std::stop_token stop, bool revoke) {
  std::lock_guard lock(mu_);
  auto t = store_.Load();
  if (revoke && t) {
    if (!t->RefreshToken.empty()) (void)flow_.RevokeToken(stop, t->RefreshToken, "refresh_token");
    if (!t->AccessToken.empty()) (void)flow_.RevokeToken(stop, t->AccessToken, "access_token");
  }
  return store_.Delete();
}

lib::Result<UserInfo> TokenManager::GetUserInfo(std::stop_token stop) {
  auto token = GetValidAccessToken(stop);
  if (!token) return lib::Fail(token.error());
  return flow_.GetUserInfo(*token);
}

lib::Error TokenManager::RefreshIfNeeded(std::stop_token stop) {
  std::string refresh;
  {
    std::lock_guard lock(mu_);
    auto t = store_.Load();
    if (!t) return ErrNotLoggedIn();
    if (t->IsValid()) return {};
    if (t->RefreshToken.empty()) return ErrTokenExpired();
    refresh = t->RefreshToken;
  }
  auto r = RefreshShared(stop, refresh);
  return r ? lib::Error() : r.error();
}

// Skips the validity check, yet may send nothing: if another refresh gets the locks first,
// RefreshLocked returns its still valid session.
lib::Error TokenManager::ForceRefresh(std::stop_token stop) {
  std::string refresh;
  {
    std::lock_guard lock(mu_);
    auto t = store_.Load();
    if (!t) return ErrNotLoggedIn();
    if (t->RefreshToken.empty()) return ErrTokenExpired();
    refresh = t->RefreshToken;
  }
  auto r = RefreshShared(stop, refresh);
  return r ? lib::Error() : r.error();
}

// fn can run twice, so it must tolerate being repeated. Only token_expired and invalid_token lead
// to a refresh and a second try, whose result is returned as it is.
lib::Error TokenManager::AuthenticatedRequest(std::stop_token stop,
                                              const std::function<lib::Error(const std::string&)>& fn) {
  auto token = GetValidAccessToken(stop);
  if (!token) return token.error();
  lib::Error first = fn(*token);
  if (!first) return {};
  const AuthError* ae = FindAuthError(first);
  if (!ae || (ae->Code != "token_expired" && ae->Code != "invalid_token")) return first;
  std::string refresh;
  {
    std::lock_guard lock(mu_);
    auto t = store_.Load();
    if (!t || t->RefreshToken.empty()) return ErrNotLoggedIn();
    refresh = t->RefreshToken;
  }
  auto r = RefreshShared(stop, refresh);
  if (!r) return r.error();
  return fn(r->AccessToken);
}

// A failed user lookup is not reported: id.user is left as it was and active is still filled in.
// id.error is set only when the store cannot be loaded.
TokenManager::Identity TokenManager::LocalIdentity() {
  Identity id;
  auto t = store_.LoadWithStatus(id.status);
  if (!t) {
    id.error = t.error();
    return id;
  }
  if (auto u = flow_.GetUserInfo(t->AccessToken)) id.user = *u;
  id.active = t->SessionActive();
  return id;
}

std::optional<std::chrono::system_clock::time_point> TokenIssuedAt(const StoredTokens& t) {
  if (auto claims = DecodeJWTClaims(t.AccessToken)) {
    auto it = claims->find("iat");
    if (it != claims->end() && it->is_number()) {
      double iat = it->get<double>();
      // Keeps the value to plausible seconds: 1700000000 passes, while the same moment in
      // milliseconds, 1700000000000, is rejected and StoredAt is used if set.
      if (iat > 0 && iat < 1e11) {
        return std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(iat)));
      }
    }
  }
  if (!t.StoredAt.IsZero()) return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.StoredAt.Sys());
  return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> TokenManager::AccessTokenIssuedAt() {
  auto t = store_.Load();
  if (!t || t->AccessToken.empty()) return std::nullopt;
  return TokenIssuedAt(*t);
}

// Returns true after a refresh, false if the token was issued at or after cutoff, and
// ErrRefreshBusy at once if the lock is held elsewhere. A token with no known issue time is
// refreshed.
lib::Result<bool> TokenManager::RefreshIfIssuedBefore(std::stop_token stop,
                                                      std::chrono::system_clock::time_point cutoff) {
  auto file = TryLockRefresh(RefreshLockPath());
  if (!file) return lib::Fail(file.error());
  std::lock_guard lock(mu_);
  auto t = store_.Load();
  if (!t) return lib::Fail(ErrNotLoggedIn());
  if (t->RefreshToken.empty()) return lib::Fail(ErrTokenExpired());
  if (auto issued = TokenIssuedAt(*t); issued && *issued >= cutoff) return false;
  // RefreshShared cannot be used here: it would open the lock file again, and flock treats that
  // second descriptor as another holder, so the call would wait for itself.
  auto r = RefreshLocked(stop, t->RefreshToken);
  if (!r) return lib::Fail(r.error());
  return true;
}

}  // namespace auth
