/*
 * Runs the clipboard and address functions against small shell scripts in a temporary directory,
 * so no real clipboard or browser is needed. A test writes its scripts, passes a lookup whose PATH
 * leads to them, and then reads the files the scripts left beside themselves. The escape sequence
 * is compared directly as text. Error values are true on failure, so EXPECT_FALSE on a call means
 * that it worked.
 */
#include "termui/clipboard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace termui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A directory of stand-in helpers, each a small shell script.
class FakeHelpers {
 public:
  FakeHelpers() {
    // An array and not a literal, since mkdtemp writes the chosen name over the X's.
    char tmpl[] = "/tmp/termui-clip-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~FakeHelpers() { fs::remove_all(dir_); }
  void Add(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary and closes at the end of this statement, so the script is complete
    // on disk before anything runs it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }
  // A file that does not exist reads as empty, which lets a test show that a helper did not run.
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  EnvLookup Env(std::map<std::string, std::string> vars) const {
    // The directory comes first, so a script here wins over an installed program of the same name.
    // A PATH among the given variables is overwritten.
    vars["PATH"] = dir_ + ":/usr/bin:/bin";
    // The map is captured by copy, so the lookup stays usable after this call has returned.
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Three, two and one bytes cover no padding, one '=' and two.
TEST(Osc52, EncodesTheTextAndWrapsItForTmux) {
  EXPECT_EQ(Osc52("abc", false), "\x1b]52;c;YWJj\a");
  EXPECT_EQ(Osc52("ab", false), "\x1b]52;c;YWI=\a");
  EXPECT_EQ(Osc52("a", false), "\x1b]52;c;YQ==\a");
  EXPECT_EQ(Osc52("abc", true), "\x1bPtmux;\x1b\x1b]52;c;YWJj\a\x1b\\");
}

TEST(CopyToSystemClipboard, UsesTheHelperOfTheDisplayThatIsSet) {
  FakeHelpers h;
  h.Add("wl-copy", "cat > \"$(dirname \"$0\")/wl.out\"");
  h.Add("xclip", "echo \"$@\" > \"$(dirname \"$0\")/xclip.args\"; cat > \"$(dirname \"$0\")/xclip.out\"");
  h.Add("xsel", "cat > \"$(dirname \"$0\")/xsel.out\"");

  EXPECT_FALSE(CopyToSystemClipboard("wayland", h.Env({{"WAYLAND_DISPLAY", "wayland-0"}})));
  EXPECT_EQ(h.Read("wl.out"), "wayland");
  EXPECT_FALSE(CopyToSystemClipboard("x11", h.Env({{"DISPLAY", ":0"}})));
  EXPECT_EQ(h.Read("xclip.out"), "x11");
  EXPECT_EQ(h.Read("xclip.args"), "-selection clipboard\n");
  EXPECT_EQ(h.Read("xsel.out"), "") << "the first helper that worked is the only one run";

  // No display at all, or an empty one: no system clipboard, whatever is installed.
  lib::Error none = CopyToSystemClipboard("x", h.Env({{"DISPLAY", ""}}));
  ASSERT_TRUE(none);
  EXPECT_NE(none.Message().find("no system clipboard"), std::string::npos);
}

TEST(CopyToSystemClipboard, FallsBackToTheNextHelperAndGivesUpOnOneThatHangs) {
  FakeHelpers h;
  // Closes its input and fails, so the copy has to survive the broken pipe and go on to xsel.
  h.Add("xclip", "exec 0<&-; exit 1");
  h.Add("xsel", "cat > \"$(dirname \"$0\")/xsel.out\"");
  // A large text, so that the first helper's closed input is written to.
  const std::string big(256 * 1024, 'b');
  EXPECT_FALSE(CopyToSystemClipboard(big, h.Env({{"DISPLAY", ":0"}})));
  EXPECT_EQ(h.Read("xsel.out"), big);
  // A short text can fit into the pipe unread, so here it is the exit status that has to bring the
  // fallback.
  EXPECT_FALSE(CopyToSystemClipboard("second", h.Env({{"DISPLAY", ":0"}})));
  EXPECT_EQ(h.Read("xsel.out"), "second");

  FakeHelpers slow;
  // Never reads its input. The 1 MiB below is more than a pipe holds by default on Linux, so the
  // time runs out while writing and not in the wait for the exit.
  slow.Add("xclip", "sleep 10");
  auto start = std::chrono::steady_clock::now();
  lib::Error err = CopyToSystemClipboard(std::string(1 << 20, 'x'), slow.Env({{"DISPLAY", ":0"}}), 300ms);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("did not finish in time"), std::string::npos) << err.Message();
  // Far below the script's 10 seconds: the helper was killed, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  FakeHelpers empty;
  lib::Error missing = CopyToSystemClipboard("x", [&](std::string_view n) -> std::optional<std::string> {
    if (n == "DISPLAY") return ":0";
    // Only the empty directory, without the system ones that Env adds, so an xclip installed on
    // the machine is not found.
    if (n == "PATH") return empty.dir();
    return std::nullopt;
  });
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.Message().find("no clipboard helper"), std::string::npos);
}

TEST(OpenURL, StartsTheSystemHandlerDetached) {
  FakeHelpers h;
  // Written under another name and then moved, so the loop below cannot read a half-written file.
  h.Add("xdg-open", "echo \"$1\" > \"$(dirname \"$0\")/opened.tmp\"; mv \"$(dirname \"$0\")/opened.tmp\" \"$(dirname \"$0\")/opened\"");
  ASSERT_FALSE(OpenURL("https://example.test/x?y=1", h.Env({})));
  std::string got;
  // OpenURL returns before the handler is done, so its file is polled for: up to 300 rounds of 10
  // ms, about 3 seconds.
  for (int i = 0; i < 300 && got.empty(); ++i) {
    got = h.Read("opened");
    if (got.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(got, "https://example.test/x?y=1\n");
  FakeHelpers none;
  EXPECT_TRUE(OpenURL("https://example.test", [&](std::string_view n) -> std::optional<std::string> {
    if (n == "PATH") return none.dir();
    return std::nullopt;
  }));
}

}  // namespace
}  // namespace termui
