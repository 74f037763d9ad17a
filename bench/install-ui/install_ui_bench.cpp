// The interface install benchmark's driver: serves one 200 MiB artifact from the fake
// registry on loopback and times, on a cold cache each time, the install of the core
// runtime from the command line and through `tessarin ui` in a private tmux server.
// The interface's time runs from the key that submits the install form to the first
// screen that shows the installed card; the command line's from start to exit. Prints
// both, side by side, and the interface's time over the command line's.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "registry/testing/fake_registry.h"

namespace fs = std::filesystem;
using registry::testing::FakeArtifact;
using registry::testing::FakeManifest;
using registry::testing::FakeRegistry;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSize = 200u << 20;

// Returns what the command wrote to standard output. The exit status is dropped and a failed popen
// gives an empty string, so callers can tell failure only by the text.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Makes one shell word of any text: a quote inside closes the string, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Owns one tmux server, apart from any the user runs: the socket lies under dir, no configuration
// is read, and TMUX is unset so that the benchmark also works inside a tmux session. Every call
// starts a separate tmux client.
class Tmux {
 public:
  explicit Tmux(const fs::path& dir) : base_("env -u TMUX TMUX_TMPDIR=" + dir.string() + " tmux -L install-ui-bench -f /dev/null ") {}
  ~Tmux() { (void)Output(base_ + "kill-server 2>/dev/null"); }
  void Start(const std::string& cmd) const {
    (void)Output(base_ + "new-session -d -s b -x 120 -y 40 " + Quote(cmd) + " 2>&1");
  }
  // The keys reach the shell unquoted, so pass only plain words that tmux knows, such as Enter or
  // C-c.
  void Keys(const std::string& keys) const { (void)Output(base_ + "send-keys -t b " + keys); }
  // Gives the pane's visible text, or an empty string when there is no server to ask, which Wait
  // takes as text not there yet.
  std::string Screen() const { return Output(base_ + "capture-pane -p -t b 2>/dev/null"); }
  // Polls until the screen holds text; false after the limit.
  bool Wait(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(120)) const {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Screen().find(text) != std::string::npos) return true;
      // The pause and the time of one capture set how late a new screen can be noticed.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  std::string base_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: install_ui_bench <tessarin> [runs]\n");
    return 2;
  }
  const std::string bin = argv[1];
  // One run is the default, and the floor of 1 keeps both medians from an empty vector.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const fs::path dir = fs::temp_directory_path() / ("install-ui-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  std::string data(kSize, '\0');
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  FakeRegistry fake;
  fake.AddFile("big", data);
  const std::string keys = (dir / "keys.json").string();
  fake.WriteKeysFile(keys);
  FakeManifest m;
  m.name = "tessarin-core-runtime";
  m.version = "1.0.0";
  m.artifacts.push_back(FakeArtifact{.id = "big", .platform = "android", .path = "jniLibs/arm64-v8a/libbig.so"});
  const std::string reply = fake.PlainReply(m);
  const std::string query = "/registry/v1/releases/latest?channel=latest&package=tessarin-core-runtime";

  std::vector<double> cli, tui;
  for (int i = 0; i < runs; ++i) {
    // The two sides take turns within each round, so a slow drift in the machine's load falls on
    // both.
    for (const char* side : {"cli", "ui"}) {
      fake.ScriptManifest(query, 200, reply);
      const fs::path home = dir / (std::string(side) + std::to_string(i));
      const fs::path app = home / "app";
      fs::create_directories(app);
      // With env -i nothing of the caller's environment gets through, so the terminal type and
      // locale that the interface runs with are set here.
      const std::string env = "env -i PATH=/usr/bin:/bin HOME=" + home.string() + " TMPDIR=" + home.string() +
                              " LANG=C.UTF-8 TERM=xterm-256color TESSARIN_NO_UPDATE_CHECK=1 TESSARIN_REDUCED_MOTION=1"
                              " TESSARIN_API_URL=" + fake.URL() + " TESSARIN_CI_KEY=bench TESSARIN_REGISTRY_PINNED_KEYS_FILE=" +
                              keys + " TESSARIN_DISABLE_KEYRING=1 ";
      // Compares the text; == on the bare pointers would compare addresses.
      if (std::string(side) == "cli") {
        auto start = Clock::now();
        int rc = std::system((env + bin + " install runtime core --project-dir " + app.string() + " > /dev/null").c_str());
        cli.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (rc != 0) {
          std::fprintf(stderr, "the command-line install failed (%d)\n", rc);
          return 1;
        }
      } else {
        Tmux t(home);
        // The interface gets its project from the working directory, where the command line is
        // given --project-dir. exec leaves no shell between tmux and the program.
        t.Start("cd " + Quote(app.string()) + " && exec " + env + bin + " --no-color ui");
        // Each key waits for the screen it belongs to; sent sooner, it could land on the one
        // before.
        if (!t.Wait("q  quit")) return std::fprintf(stderr, "the interface did not open\n"), 1;
        t.Keys("i");
        if (!t.Wait("Add packages")) return std::fprintf(stderr, "no install hub\n"), 1;
        t.Keys("a");
        if (!t.Wait("Core runtime")) return std::fprintf(stderr, "no picker\n"), 1;
        t.Keys("2");
        if (!t.Wait("What to install: runtime core")) return std::fprintf(stderr, "no install form\n"), 1;
        // The clock starts once the form is up, so opening the interface and reaching the form are
        // not timed. The start of the send-keys client and the last poll are, which adds a little
        // to this side only.
        auto start = Clock::now();
        t.Keys("Enter");
        if (!t.Wait("Installed 1 package")) {
          std::fprintf(stderr, "the interface's install did not finish:\n%s\n", t.Screen().c_str());
          return 1;
        }
        tui.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        t.Keys("C-c");
      }
      // The Tmux object went out of scope with the block above, so its server was told to stop
      // before the directory with its socket is removed.
      fs::remove_all(home);
    }
  }
  const double a = Median(cli), b = Median(tui);
  const double mib = static_cast<double>(kSize) / (1 << 20);
  std::printf("command line : %7.3f s  %8.1f MiB/s (median of %d)\n", a, mib / a, runs);
  std::printf("interface    : %7.3f s  %8.1f MiB/s\n", b, mib / b);
  // This ratio is of times, not throughputs, so lower is better: 2.10 s against 2.00 s gives
  // 1.050x.
  std::printf("ratio        : %7.3fx the command line's time (target <= 1.05x)\n", b / a);
  fs::remove_all(dir);
  return 0;
}
