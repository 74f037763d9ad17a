// The rollback a person asks for: the updater's lock around the swap, and the skipped
// version after it.
#include <chrono>

#include "update/apply.h"
#include "update/state.h"

namespace update {

lib::Result<RollbackResult> RollbackAndSkip(const std::string& exec_path, const std::string& current,
                                            const StagedCheck& check) {
  auto lock = AcquireLock(LockPath(), lib::UtcTime(std::chrono::system_clock::now()));
  if (!lock && lock.error().Matches(ErrUpdateRunning())) return lib::Fail(lock.error());
  // A lock that cannot be made for another reason (no cache directory) does not stop a
  // rollback: there is then no updater that could hold it either.
  struct Releaser {
    const lib::Result<Lock>& l;
    ~Releaser() {
      if (l) Release(*l);
    }
  } release{lock};
  auto r = check ? Rollback(exec_path, check) : Rollback(exec_path);
  if (!r) return r;
  std::string state_path = AutoStatePath();
  AutoState state = LoadAutoState(state_path);
  state.SkipVersion = current;
  state.SkipUntil = lib::UtcTime(std::chrono::system_clock::now()).Add(std::chrono::hours(24 * 365 * 100));
  (void)SaveAutoState(state_path, state);
  return r;
}

}  // namespace update
