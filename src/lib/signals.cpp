#include "lib/signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace lib {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void HoldStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ReleaseStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

InterruptWatcher::InterruptWatcher() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  thread_ = std::jthread([this, set](std::stop_token own) {
    // Wake a few times a second to notice that the watcher itself is being destroyed.
    timespec wait{0, 100'000'000};
    while (!own.stop_requested()) {
      int sig = sigtimedwait(&set, nullptr, &wait);
      if (sig == SIGINT || sig == SIGTERM) {
        int expected = 0;
        // A second signal while the first one's stop is still pending: the person
        // (or `timeout`) insists, and the command may be stuck in a call that never
        // looks at the stop. End the process now, as the signal itself would have.
        if (!signal_.compare_exchange_strong(expected, sig)) _exit(128 + sig);
        stop_.request_stop();
      }
    }
  });
}

InterruptWatcher::~InterruptWatcher() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace lib
