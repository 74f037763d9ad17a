// The one way to a usable access token: sign-in (device flow or CI token), sign-out,
// refresh shared with the program's other processes through the store and a lock
// file, one retry after a refusal, and the identity read from the token's claims. A CI
// key in the environment comes before anything stored.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "auth/deviceflow.h"
#include "auth/store.h"

namespace auth {

struct LoginCallbacks {
  std::function<void(const DeviceCodeResponse&)> OnDeviceCode;
  std::function<void()> OnPoll;
  std::function<void(const StoredTokens&)> OnSuccess;
};

// "another process is refreshing the session".
const lib::Error& ErrRefreshBusy();
// "the TESSARIN_CI_KEY was not accepted".
const lib::Error& ErrCIKeyRejected();

// A refusal after which a refresh token is never tried again.
bool IsPermanentRefreshError(const lib::Error& err);
// The session is over: a permanent refusal, or ErrNotLoggedIn itself.
bool SessionEnded(const lib::Error& err);

// TESSARIN_CI_KEY trimmed; empty when unset or blank.
std::string CIKeyFromEnv();
// The app id of an exchanged CI token's subject ("app:<id>"), or empty.
std::string AppFromCIToken(const std::string& token);

// ~/.tessarin/refresh.lock.
std::string RefreshLockPath();
// A held lock; releasing it is destroying the object.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock();

 private:
  int fd_ = -1;
};
// Waits until the lock is held. A lock file that cannot be opened gives an empty lock
// (the re-reads of the store still keep refreshes consistent).
FileLock LockRefresh(const std::string& path);
// Fails at once with ErrRefreshBusy while another process holds it.
lib::Result<FileLock> TryLockRefresh(const std::string& path);

class TokenManager {
 public:
  TokenManager(Config config, std::chrono::milliseconds request_timeout);

  lib::Result<std::string> GetValidAccessToken(std::stop_token stop);
  bool HasValidOrRefreshableSession();
  bool IsLoggedIn();
  bool HasValidTokens();
  lib::Error Login(std::stop_token stop, const LoginCallbacks& callbacks);
  lib::Error LoginWithCIToken(const std::string& token);
  lib::Error Logout(std::stop_token stop, bool revoke);
  lib::Result<UserInfo> GetUserInfo(std::stop_token stop);
  lib::Result<StoredTokens> GetStoredTokens() { return store_.Load(); }
  lib::Result<StoredTokens> LoadWithStatus(LoadStatus& status) { return store_.LoadWithStatus(status); }
  std::string GetStorageMethod() const { return store_.StorageMethod(); }
  std::string GetStorageKind() const { return store_.StorageKind(); }
  lib::Error RefreshIfNeeded(std::stop_token stop);
  lib::Error ForceRefresh(std::stop_token stop);
  lib::Error AuthenticatedRequest(std::stop_token stop, const std::function<lib::Error(const std::string&)>& fn);

  struct Identity {
    std::optional<UserInfo> user;
    bool active = false;
    LoadStatus status;
    lib::Error error;
  };
  Identity LocalIdentity();
  // The access token's issue time ("iat", else when it was stored), or nullopt.
  std::optional<std::chrono::system_clock::time_point> AccessTokenIssuedAt();
  lib::Result<bool> RefreshIfIssuedBefore(std::stop_token stop, std::chrono::system_clock::time_point cutoff);

  DeviceFlow& deviceFlow() { return flow_; }
  TokenStore& store() { return store_; }

 private:
  lib::Result<StoredTokens> RefreshShared(std::stop_token stop, const std::string& refresh_token);
  lib::Result<StoredTokens> RefreshLocked(std::stop_token stop, std::string refresh_token);
  lib::Result<StoredTokens> RefreshTokens(std::stop_token stop, const std::string& refresh_token);
  lib::Result<std::string> CIKeyAccessToken(std::stop_token stop, const std::string& key);

  Config config_;
  DeviceFlow flow_;
  TokenStore store_;
  std::mutex mu_;
};

// Refreshes already sent must be seen through: the server has rotated the refresh token
// the moment it answered, and a process that ends before saving the answer leaves a
// token that the next run sends in vain (and that ends the session). The program's exit
// therefore drains them: new refreshes are no longer sent, and those in flight are
// waited for, each within its own request limit (at most `limit` in all). Returns
// whether none was left unfinished.
bool DrainRefreshes(std::chrono::milliseconds limit = std::chrono::seconds(35));
// Lets refreshes be sent again after a drain (tests; the program ends after draining).
void ResumeRefreshes();
// "the program is ending; the session was not refreshed": a refresh asked for after the
// drain began.
const lib::Error& ErrRefreshesDrained();

// DefaultConfig() with a 30 s limit per request.
TokenManager NewTokenManagerWithDefaults();

// The issue time of a record's access token.
std::optional<std::chrono::system_clock::time_point> TokenIssuedAt(const StoredTokens& tokens);

}  // namespace auth
