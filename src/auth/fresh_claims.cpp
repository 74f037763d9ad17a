/*
 * Refreshes the access token when it is old enough for its claims to be out of date, without
 * holding the caller up for long. ensureFreshClaims supplies the default manager, the clock, an
 * age of five minutes and a limit of two seconds; ensureFreshClaimsWith checks the session and
 * issue time, starts the refresh on a detached thread and waits for its result in a shared slot.
 * Failures are logged for debugging and returned as false, so the caller goes on with the token it
 * has.
 */
#include <condition_variable>
#include <mutex>
#include <thread>

#include "auth/fresh_claims.h"

#include "auth/manager.h"
#include "ui/global.h"
#include "ui/redact.h"

namespace auth {

namespace {

// Each function holds a share of the manager, which keeps it alive for a refresh that outlasts the
// caller.
claimsRefresher refresherOf(std::shared_ptr<auth::TokenManager> m) {
  claimsRefresher r;
  r.has_session = [m] { return m->HasValidOrRefreshableSession(); };
  r.issued_at = [m] { return m->AccessTokenIssuedAt(); };
  r.refresh_if_issued_before = [m](std::stop_token stop, std::chrono::system_clock::time_point cutoff) {
    return m->RefreshIfIssuedBefore(stop, cutoff);
  };
  return r;
}

void debug(const std::string& line) {
  if (ui::UI* u = ui::Current()) u->Debug(line);
}

}  // namespace

std::function<claimsRefresher()>& newClaimsRefresher() {
  static std::function<claimsRefresher()> f = [] {
    return refresherOf(std::make_shared<auth::TokenManager>(auth::DefaultConfig(), std::chrono::seconds(30)));
  };
  return f;
}

std::function<std::chrono::system_clock::time_point()>& claimsNow() {
  static std::function<std::chrono::system_clock::time_point()> f = [] { return std::chrono::system_clock::now(); };
  return f;
}

bool ensureFreshClaimsWith(std::stop_token stop, const claimsRefresher& r,
                           const std::function<std::chrono::system_clock::time_point()>& now,
                           std::chrono::nanoseconds max_age, std::chrono::nanoseconds limit) {
  if (!r.has_session()) return false;
  auto cutoff = now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(max_age);
  // A token issued exactly at the cutoff still counts as fresh; an unknown issue time leads to a
  // refresh.
  if (auto issued = r.issued_at(); issued && *issued >= cutoff) return false;

  // The refresh runs on its own task: a refresh that is already sent is seen through
  // (and its rotated tokens saved) even when the wait here gives up after `limit`.
  struct Slot {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<lib::Result<bool>> result;
  };
  // Shared with the thread, which may store its result after this function has returned.
  auto slot = std::make_shared<Slot>();
  std::stop_source limited;
  std::thread([slot, refresh = r.refresh_if_issued_before, cutoff, token = limited.get_token()] {
    auto result = refresh(token, cutoff);
    std::lock_guard lock(slot->mu);
    slot->result = std::move(result);
    slot->cv.notify_one();
  }).detach();
  std::unique_lock lock(slot->mu);
  bool done = slot->cv.wait_for(lock, stop, limit, [&] { return slot->result.has_value(); });
  if (!done) {
    // Also reached when the caller's stop token fires, since the wait then ends without a result.
    limited.request_stop();
    debug("claims refresh failed, keeping cached token: refresh did not finish in time");
    return false;
  }
  const lib::Result<bool>& result = *slot->result;
  if (result) return *result;
  if (result.error().Matches(auth::ErrRefreshBusy())) {
    debug("claims refresh skipped: another process is refreshing");
  } else {
    debug("claims refresh failed, keeping cached token: " + ui::SafeErr(result.error()));
  }
  return false;
}

bool ensureFreshClaims(std::stop_token stop) {
  return ensureFreshClaimsWith(stop, newClaimsRefresher()(), claimsNow(), std::chrono::minutes(5),
                               std::chrono::seconds(2));
}

}  // namespace auth
