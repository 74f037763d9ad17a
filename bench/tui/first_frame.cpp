// Time to the first full frame of `tessarin ui` against full-screen peers, side by side
// in one run: each program starts on a pseudo-terminal of 120 x 40 (TERM=xterm-256color,
// COLORTERM=truecolor, LANG=C.UTF-8) and is timed from just before its fork until the
// bytes it wrote show its whole first screen on a small screen model: its bottom row
// holds the mark that comes last in its first frame (the interface's key bar, the file
// name in vim's message line and in less's prompt).
//
// Every program runs twice a round: once on a terminal that answers the background
// colour query (OSC 11) and the device-attributes queries at once, as a terminal
// emulator does, and once on one that answers nothing (a serial line, an old multiplexer,
// some remote shells). Rounds alternate the programs, so that the machine's load falls on
// all of them alike. The ratio of the interface's mean to vim's is the figure with a
// target (2x); the medians' ratio and the ratio to less are shown beside it.
//
//   first_frame <tessarin> [rounds]      (HOME and the file to show are made here)
// Exits 1 when a ratio is over its target or a program never showed its frame.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "termui/screen_testutil.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCols = 120, kRows = 40;

struct Peer {
  std::string name;
  std::vector<std::string> argv;
  std::string mark;  // what the bottom row shows once the first frame is whole
  std::vector<double> ms[2];  // per terminal kind: answering, silent
};

// Answers what a terminal emulator answers: the background colour, and the primary and
// secondary device attributes. Queries may be split across reads, so the output is
// searched from a little before the part already looked at.
void Answer(int master, const std::string& out, std::size_t& seen) {
  struct Query {
    std::string_view ask, reply;
  };
  static constexpr Query kQueries[] = {
      {"\x1b]11;?", "\x1b]11;rgb:1e1e/1e1e/2e2e\x1b\\"},
      {"\x1b[c", "\x1b[?62;22c"},
      {"\x1b[0c", "\x1b[?62;22c"},
      {"\x1b[>c", "\x1b[>41;380;0c"},
      {"\x1b[>0c", "\x1b[>41;380;0c"},
  };
  std::size_t from = seen > 8 ? seen - 8 : 0;
  std::string_view fresh = std::string_view(out).substr(from);
  for (const Query& q : kQueries) {
    for (std::size_t at = fresh.find(q.ask); at != std::string_view::npos; at = fresh.find(q.ask, at + 1)) {
      if (from + at + q.ask.size() <= seen) continue;  // answered already
      (void)!::write(master, q.reply.data(), q.reply.size());
    }
  }
  seen = out.size();
}

// One start of the program; the milliseconds until its first frame, or a negative number
// when it showed none within the limit.
double FirstFrame(const Peer& p, bool answers, const std::vector<std::string>& env) {
  struct winsize ws {};
  ws.ws_col = kCols;
  ws.ws_row = kRows;
  std::vector<char*> argv, envp;
  for (const auto& a : p.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int master = -1;
  const auto start = Clock::now();
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return -1;
  if (pid == 0) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  std::string out;
  std::size_t seen = 0;
  double took = -1;
  const auto limit = start + std::chrono::seconds(5);
  while (Clock::now() < limit) {
    struct pollfd pfd {master, POLLIN, 0};
    int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count());
    if (poll(&pfd, 1, std::max(wait, 1)) <= 0) continue;
    char buf[65536];
    ssize_t n = read(master, buf, sizeof buf);
    const auto at = Clock::now();
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (answers) Answer(master, out, seen);
    // The whole output again on a fresh screen: a sequence may have been cut between reads.
    termui::testing::Screen screen(kCols, kRows);
    screen.Feed(out);
    auto rows = screen.Rows();
    if (rows.back().find(p.mark) != std::string::npos) {
      took = std::chrono::duration<double, std::milli>(at - start).count();
      break;
    }
  }
  kill(pid, SIGKILL);
  int st;
  waitpid(pid, &st, 0);
  close(master);
  return took;
}

double Mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: first_frame <tessarin> [rounds]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
  char dir_template[] = "/tmp/first-frame.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string home = std::string(dir) + "/home";
  const std::string file = std::string(dir) + "/notes.txt";
  (void)mkdir(home.c_str(), 0700);
  {
    std::ofstream f(file);
    for (int i = 1; i <= 200; ++i) f << "line " << i << " of the file that the pagers show\n";
  }
  const std::vector<std::string> env = {"TERM=xterm-256color", "COLORTERM=truecolor", "LANG=C.UTF-8",
                                        "PATH=/usr/bin:/bin",  "HOME=" + home,       "TESSARIN_NO_UPDATE_CHECK=1"};
  std::vector<Peer> peers = {
      {"tessarin ui", {argv[1], "ui"}, "q  quit", {}},
      {"vim -u NONE", {"/usr/bin/vim", "-u", "NONE", file}, "notes.txt", {}},
      {"less", {"/usr/bin/less", file}, "notes.txt", {}},
  };
  const std::string load_before = LoadAverage();
  int failures = 0;
  // A first start of each, not counted, so that every program's pages are in the cache.
  for (auto& p : peers) (void)FirstFrame(p, true, env);
  for (int r = 0; r < rounds; ++r) {
    for (int kind = 0; kind < 2; ++kind) {
      for (auto& p : peers) {
        double ms = FirstFrame(p, kind == 0, env);
        if (ms < 0) {
          ++failures;
          std::fprintf(stderr, "%s showed no first frame (%s terminal)\n", p.name.c_str(),
                       kind == 0 ? "answering" : "silent");
          continue;
        }
        p.ms[kind].push_back(ms);
      }
    }
  }
  std::string cleanup = std::string("rm -rf '") + dir + "'";
  (void)!std::system(cleanup.c_str());

  std::printf("first full frame, %d starts each, %dx%d pseudo-terminal; load %s (before), %s (after)\n", rounds,
              kCols, kRows, load_before.c_str(), LoadAverage().c_str());
  const char* kinds[] = {"answering terminal", "silent terminal"};
  bool over = false;
  constexpr double kTarget = 2.0;
  for (int kind = 0; kind < 2; ++kind) {
    std::printf("\n%s\n%-14s %9s %9s %9s %9s  %s\n", kinds[kind], "", "mean", "median", "p90", "min",
                "ratio to vim (median), to less");
    const Peer& vim = peers[1];
    const Peer& less = peers[2];
    for (const Peer& p : peers) {
      const auto& v = p.ms[kind];
      std::printf("%-14s %6.2f ms %6.2f ms %6.2f ms %6.2f ms", p.name.c_str(), Mean(v), Percentile(v, 0.5),
                  Percentile(v, 0.9), Percentile(v, 0.0));
      if (&p == &peers[0] && !vim.ms[kind].empty() && !less.ms[kind].empty() && !v.empty()) {
        double ratio = Mean(v) / Mean(vim.ms[kind]);
        double median_ratio = Percentile(v, 0.5) / Percentile(vim.ms[kind], 0.5);
        double less_ratio = Mean(v) / Mean(less.ms[kind]);
        bool ok = ratio <= kTarget;
        over |= !ok;
        std::printf("  %4.2fx (%4.2fx), %4.2fx  <= %.0fx %s", ratio, median_ratio, less_ratio, kTarget,
                    ok ? "ok" : "OVER");
      }
      std::printf("\n");
    }
  }
  if (failures) std::printf("\nstarts without a first frame: %d\n", failures);
  return over || failures ? 1 : 0;
}
