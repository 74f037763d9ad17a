// Key-to-screen latency of the terminal runtime against an ncurses peer, side by side in
// one run: both run on pseudo-terminals of 132 x 40 (TERM=xterm-256color); the driver
// writes one key at a time and times it from the write until the program's key line
// (row 3, `key "<name>"`) shows it on a small screen model fed with the program's
// output. Keys go in turns of 100 to each program, 2,000 to each. Then both sit idle
// for 10 s and their CPU time is read from /proc.
//
//   key_latency <tui_demo> <ncurses_peer> [keys]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "termui/screen_testutil.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCols = 132, kRows = 40;

class Peer {
 public:
  Peer(std::string name, const std::string& path) : name_(std::move(name)), screen_(kCols, kRows) {
    struct winsize ws {};
    ws.ws_col = kCols;
    ws.ws_row = kRows;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      const char* env[] = {"TERM=xterm-256color", "PATH=/usr/bin:/bin", nullptr};
      execle(path.c_str(), path.c_str(), static_cast<char*>(nullptr), env);
      _exit(127);
    }
  }
  ~Peer() {
    if (pid_ > 0) {
      (void)!::write(master_, "q", 1);
      int st;
      for (int i = 0; i < 100 && waitpid(pid_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
    if (master_ >= 0) close(master_);
  }

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

  // Reads output until the key line is `want` or the limit passes.
  bool WaitKeyLine(const std::string& want, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (true) {
      auto rows = screen_.Rows();
      if (rows.size() > 2 && rows[2] == want) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      struct pollfd p {master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[8192];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      screen_.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }

  // Sends one key and returns how long its line took to show; negative when it never did.
  double Key(char c) {
    auto start = Clock::now();
    if (::write(master_, &c, 1) != 1) return -1;
    if (!WaitKeyLine(std::string("key \"") + c + "\"", std::chrono::seconds(2))) return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }

  // Drains whatever output is pending, without waiting.
  void Drain() {
    char buf[8192];
    struct pollfd p {master_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      screen_.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }

  std::vector<double> latencies;

 private:
  std::string name_;
  int master_ = -1;
  pid_t pid_ = -1;
  termui::testing::Screen screen_;
};

// User plus system CPU time of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string f;
  std::vector<std::string> v;
  while (fields >> f) v.push_back(f);
  // Fields 14 and 15 of the whole line (utime, stime); v starts at field 3.
  if (v.size() < 13) return -1;
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(v[11]) + std::stod(v[12])) / ticks;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: key_latency <tui_demo> <ncurses_peer> [keys]\n");
    return 2;
  }
  int keys = argc > 3 ? std::atoi(argv[3]) : 2000;
  std::vector<std::unique_ptr<Peer>> peers;
  peers.push_back(std::make_unique<Peer>("tui_demo", argv[1]));
  peers.push_back(std::make_unique<Peer>("ncurses peer", argv[2]));
  for (auto& p : peers) {
    if (!p->WaitKeyLine("key \"\"", std::chrono::seconds(5))) {
      std::fprintf(stderr, "%s did not start\n", p->name().c_str());
      return 1;
    }
  }
  // Keys the demo gives no meaning beyond showing them, each unlike the one before.
  const std::string alphabet = "0123456789adefghjklmnopuvyz";
  int failures = 0;
  for (int done = 0; done < keys; done += 100) {
    for (auto& p : peers) {
      for (int i = done; i < std::min(keys, done + 100); ++i) {
        double us = p->Key(alphabet[static_cast<std::size_t>(i) % alphabet.size()]);
        if (us < 0) {
          ++failures;
          continue;
        }
        p->latencies.push_back(us);
      }
    }
  }
  std::printf("key-to-screen, %d keys each, %dx%d pseudo-terminal (microseconds)\n", keys, kCols, kRows);
  std::printf("%-14s %9s %9s %9s %9s\n", "", "p50", "p90", "p99", "max");
  for (auto& p : peers) {
    std::printf("%-14s %9.0f %9.0f %9.0f %9.0f\n", p->name().c_str(), Percentile(p->latencies, 0.5),
                Percentile(p->latencies, 0.9), Percentile(p->latencies, 0.99), Percentile(p->latencies, 1.0));
  }
  if (failures) std::printf("keys that never showed: %d\n", failures);

  std::vector<double> before;
  for (auto& p : peers) {
    p->Drain();
    before.push_back(CpuSeconds(p->pid()));
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::printf("CPU time while idle for 10 s (seconds)\n");
  for (std::size_t i = 0; i < peers.size(); ++i) {
    std::printf("%-14s %9.3f\n", peers[i]->name().c_str(), CpuSeconds(peers[i]->pid()) - before[i]);
  }
  return failures ? 1 : 0;
}
