// The tmux pane that drives `tessarin ui` in the interface tests, and their fixture:
// a private tmux server (its own socket, killed at the end) with a clean environment.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace uie2e {


using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

class Pane {
 public:
  Pane() {
    static std::atomic<int> n{0};
    sock_ = "tessarin-ui-" + std::to_string(getpid()) + "-" + std::to_string(n++);
  }
  ~Pane() { (void)Shell(Base() + "kill-server 2>/dev/null"); }

  // Runs `tessarin <args>` (standard error into a file of its own); when it ends the
  // pane shows "[exit N]" and stays.
  void Start(const std::string& args, const std::string& env = "", int cols = 120, int rows = 40) {
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::string(" ASAN_OPTIONS=") + std::getenv("ASAN_OPTIONS") : "";
    std::string cmd = "env -i PATH=/usr/bin:/bin HOME=" + home_.path().string() + " TMPDIR=" + home_.path().string() +
                      " LANG=C.UTF-8 TERM=xterm-256color TESSARIN_NO_UPDATE_CHECK=1" + asan + " " + env + " " +
                      (binary_.empty() ? e2e::Binary() : binary_) + " " + args + " 2>" + Err() + "; echo \"[exit $?]\"; exec sleep 120";
    const std::string in = dir_.empty() ? "" : "-c " + Quoted(dir_) + " ";
    (void)Shell(Base() + "new-session -d -s t -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " " + in +
                Quoted(cmd) + " 2>&1");
  }
  // The working directory of the next Start (the test's own when not set).
  void WorkIn(const std::filesystem::path& dir) { dir_ = dir.string(); }
  // The program Start runs: the build's own unless a test names a copy.
  void UseBinary(std::string path) { binary_ = std::move(path); }
  Lines Screen(bool escapes = false) const {
    std::string text = Shell(Base() + "capture-pane -p " + (escapes ? "-e " : "") + "-t t 2>/dev/null");
    Lines lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(Trimmed(l));
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  std::string Modes() const {
    return Trimmed(Shell(Base() + "display-message -p -t t '#{alternate_on} #{mouse_button_flag}'"));
  }
  // The pane's title, which the title sequences set.
  std::string Title() const { return Trimmed(Shell(Base() + "display-message -p -t t '#{pane_title}'")); }
  void Keys(const std::string& keys) const { (void)Shell(Base() + "send-keys -t t " + keys); }
  // Lets the program set tmux's paste buffer through the clipboard sequence, and reads it.
  void AcceptClipboard() const { (void)Shell(Base() + "set -s set-clipboard on"); }
  std::string Buffer() const { return Shell(Base() + "show-buffer 2>/dev/null"); }
  void Resize(int cols, int rows) const {
    (void)Shell(Base() + "resize-window -t t -x " + std::to_string(cols) + " -y " + std::to_string(rows));
  }
  bool WaitFor(const std::function<bool(const Lines&)>& ok, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      last_ = Screen();
      if (ok(last_)) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  bool WaitText(const std::string& text, std::chrono::milliseconds limit = 15s) {
    return WaitFor([&](const Lines& s) { return Row(s, text) >= 0; }, limit);
  }
  // Sends a key and waits until the screen shows the text.
  bool Press(const std::string& key, const std::string& then) {
    Keys(key);
    return WaitText(then);
  }
  static int Row(const Lines& s, const std::string& text) {
    for (std::size_t i = 0; i < s.size(); ++i)
      if (s[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  std::string ErrText() const { return e2e::Read(Err()); }
  std::string Dump() const {
    std::string out = "\n--- screen ---\n";
    for (const auto& l : last_) out += l + "\n";
    return out + "--- stderr ---\n" + ErrText();
  }
  const Lines& Last() const { return last_; }
  const std::filesystem::path& Home() const { return home_.path(); }

 private:
  std::string Base() const {
    return "env -u TMUX TMUX_TMPDIR=" + home_.path().string() + " tmux -L " + sock_ + " -f /dev/null ";
  }
  std::string Err() const { return (home_.path() / "stderr.txt").string(); }
  e2e::TempDir home_;
  std::string sock_;
  std::string dir_;
  std::string binary_;
  Lines last_;
};

inline bool HaveTmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

inline std::string Version() {
  e2e::TempDir home;
  std::string out = Trimmed(e2e::Run(home.path(), {"version"}).out);
  return out.starts_with("tessarin ") ? out.substr(9) : out;
}

inline const std::string kHome = "Developer CLI · ";

class UI : public testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    version_ = Version();
    ASSERT_FALSE(version_.empty());
  }
  // Opens the interface and waits for home.
  void Open(Pane& p, const std::string& args = "--no-color ui", const std::string& env = "TESSARIN_REDUCED_MOTION=1",
            int cols = 120, int rows = 40) {
    p.Start(args, env, cols, rows);
    ASSERT_TRUE(p.WaitText("q  quit")) << p.Dump();
  }
  void QuitsCleanly(Pane& p, const std::string& key) {
    p.Keys(key);
    ASSERT_TRUE(p.WaitText("[exit 0]")) << p.Dump();
    EXPECT_EQ(p.Modes(), "0 0") << "the terminal is given back";
    EXPECT_EQ(p.ErrText(), "");
  }
  std::string version_;
};

}  // namespace uie2e
