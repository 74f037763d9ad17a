// What the stubs' tests share: a process of its own for each case (a first call cannot
// be undone) and first calls made from many threads at once.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace deps::testing {

// Runs body in a child process; its exit status is the number of the first check that
// failed, 0 when none did, 100 + n when signal n killed it.
inline int InChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Starts `threads` threads that wait for one another and then make `call(i)` at once:
// one of them fills the slots while the others wait for it. The number of calls that
// came back false.
inline int WrongFromThreadsAtOnce(int threads, const std::function<bool(int)>& call) {
  std::atomic<int> ready{0}, wrong{0};
  std::vector<std::thread> started;
  for (int i = 0; i < threads; ++i) {
    started.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < threads) {
      }
      if (!call(i)) wrong.fetch_add(1);
    });
  }
  for (auto& t : started) t.join();
  return wrong.load();
}

}  // namespace deps::testing
