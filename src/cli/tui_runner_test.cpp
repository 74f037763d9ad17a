/*
 * Runs small lambdas through the real runner and looks at the card that comes back, then tests the
 * error cards directly. The lambdas print through the process-wide UI, which the runner swaps for
 * its capture, so captured text, forwarded lines, restored settings and locking are seen as
 * command code would meet them. Options, UI and log sink are shared by the whole process, so a
 * test that changes them has to put them back.
 */
#include "cli/tui_runner.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "cli/errors.h"
#include "cli/options.h"
#include "lib/log.h"
#include "ui/global.h"

namespace cli {
namespace {

// Writes through the process-wide UI, as command code does.
lib::Error Print(std::string_view s) { return ui::Current()->Out().Write(s); }

// Makes a fresh command for each run, prints the text once and returns err as the command's own
// result, so a default err gives a success card.
tui::ActionResult RunPrinting(const std::string& title, std::string_view text, lib::Error err = {},
                              const tui::LineFn& on_line = nullptr) {
  lib::cmd::Command cmd("x");
  return tuiRunCommandActionOn(cmd, title, {}, on_line, [&](lib::cmd::Command&) {
    (void)Print(text);
    return err;
  });
}

// Empty output falls back to the title, and other output is cleaned before it is trimmed: the
// colour codes go, the carriage return becomes a line feed, and "ok" is left.
TEST(Runner, CapturedTextBecomesTheCard) {
  EXPECT_EQ(RunPrinting("Sync", "").Body, "Sync complete.");
  tui::ActionResult r = RunPrinting("Sync", "\x1b[32mok\x1b[0m\r\n");
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Body, "ok");
  EXPECT_EQ(RunPrinting("X", "half \x1b[31").Body, "half") << "an unfinished sequence goes to the end";
  EXPECT_EQ(RunPrinting("X", "a\x1b]0;owned\x07" "b\xe2\x80\xae" "c").Body, "abc") << "a title and a bidi override go";
}

// Carriage returns count as line ends, so one write yields three calls. "done" has no line end and
// stays in the forwarder, yet the capture holds it, so the card's body still shows it.
TEST(Runner, LinesReachTheCallbackAsTheyEnd) {
  std::vector<std::string> lines;
  tui::ActionResult r = RunPrinting("X", "50%\r75%\r100%\n\x1b[1mdone\x1b[0m", {},
                                    [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"50%", "75%", "100%"})) << "a last line without its end stays back";
  EXPECT_NE(r.Body.find("done"), std::string::npos);
}

// Covers two ways out of a run: kind 0 returns an error and kind 1 throws. Quiet and format start
// at values the runner does not use itself, so a missed restore would show.
TEST(Runner, EveryValueIsPutBack) {
  Opts().quiet = false;
  Opts().format = "json";
  lib::StringWriter out, err;
  (void)ui::SetCurrent(std::make_unique<ui::UI>(out, err, true, false, false));
  ui::UI* before = ui::Current();
  std::string logged;
  auto saved_log = lib::SetLogSink([&](std::string_view s) { logged += s; });
  for (int kind = 0; kind < 2; ++kind) {
    lib::cmd::Command cmd("x");
    tui::ActionResult r = tuiRunCommandActionOn(cmd, "Install", {}, nullptr, [&](lib::cmd::Command&) -> lib::Error {
      EXPECT_TRUE(Opts().quiet);
      EXPECT_EQ(Opts().format, "text");
      EXPECT_NE(ui::Current(), before);
      lib::LogWrite("from a library\n");
      (void)Print("partial output\n");
      // The runner catches this as a std::exception and appends what() to its own message. The
      // result is an uncoded error, so its text reaches the card through ui::SafeErr.
      if (kind == 1) throw std::runtime_error("boom with token=sk_live_abcdefghijklmnop");
      return lib::Err("disk full");
    });
    EXPECT_FALSE(r.OK);
    // The log is trimmed as a success body is, so the final line feed is gone.
    EXPECT_EQ(r.Log, "partial output");
    if (kind == 1) {
      EXPECT_NE(r.ErrText.find("boom"), std::string::npos);
      EXPECT_EQ(r.ErrText.find("sk_live_abcdefghijklmnop"), std::string::npos) << "the text is scrubbed";
    }
    EXPECT_FALSE(Opts().quiet);
    EXPECT_EQ(Opts().format, "json");
    EXPECT_EQ(ui::Current(), before);
  }
  lib::LogWrite("after\n");
  EXPECT_EQ(logged, "after\n") << "the logger was silent during the runs and is back";
  (void)lib::SetLogSink(std::move(saved_log));
  (void)ui::SetCurrent(nullptr);
  // Clears the process-wide options, so the "json" format set above does not leak into later
  // tests.
  Opts() = {};
}

// The runner's UI pointer shares ownership of the bundle that also holds the capture. Keeping it
// past the run therefore keeps the UI's writer alive, and a late write succeeds without reaching
// any card.
TEST(Runner, AUITakenDuringARunOutlivesIt) {
  std::shared_ptr<ui::UI> held;
  lib::cmd::Command cmd("x");
  tui::ActionResult r = tuiRunCommandActionOn(cmd, "X", {}, nullptr, [&](lib::cmd::Command&) {
    held = ui::Hold();  // another thread's reader, in effect
    return lib::Error{};
  });
  ASSERT_TRUE(held);
  EXPECT_NE(held.get(), ui::Current());
  EXPECT_FALSE(held->Out().Write("late line\n")) << "the capture it writes to is still there";
}

// Both threads go through the runner's lock, so the counter must never pass 1. The sleep keeps
// each run inside long enough for an overlap to show if the lock were missing.
TEST(Runner, TwoRunsAtOnceStayApart) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto run = [&](const std::string& word) {
    lib::cmd::Command cmd("x");
    return tuiRunCommandActionOn(cmd, word, {}, nullptr, [&](lib::cmd::Command&) {
      if (++inside > 1) overlap = true;
      for (int i = 0; i < 50; ++i) (void)Print(word + "\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --inside;
      return lib::Error{};
    });
  };
  tui::ActionResult a, b;
  std::thread t1([&] { a = run("alpha"); });
  std::thread t2([&] { b = run("beta"); });
  // Each result is written by one thread and read after its join, so the two cards need no lock of
  // their own.
  t1.join();
  t2.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(a.Body.find("beta"), std::string::npos);
  EXPECT_EQ(b.Body.find("alpha"), std::string::npos);
}

// Each long line is 1024 bytes, so 8192 of them fill the 8 MiB head exactly and the next one
// starts the tail. Of all that follows only the last 200 lines stay, which are "tail 100" to "tail
// 299".
TEST(Runner, CaptureKeepsItsHeadAndTail) {
  lib::cmd::Command cmd("x");
  std::size_t lines_seen = 0;
  tui::ActionResult r = tuiRunCommandActionOn(
      cmd, "Big", {}, [&](const std::string&) { ++lines_seen; },
      [&](lib::cmd::Command&) {
        std::string line(1023, 'x');
        line += '\n';
        for (int i = 0; i < 9000; ++i) (void)Print(line);
        for (int i = 0; i < 300; ++i) (void)Print("tail " + std::to_string(i) + "\n");
        return lib::Error{};
      });
  // 9000 long lines and 300 short ones: the capture hands each write to the forwarder before it
  // applies its limit.
  EXPECT_EQ(lines_seen, 9300u) << "the callback still sees every line";
  EXPECT_LT(r.Body.size(), kCaptureLimit + 200 * 1024 + 100);
  EXPECT_NE(r.Body.find("\n[output cut]\n"), std::string::npos);
  EXPECT_NE(r.Body.find("tail 299"), std::string::npos);
  EXPECT_NE(r.Body.find("tail 100"), std::string::npos);
  EXPECT_EQ(r.Body.find("tail 99\n"), std::string::npos) << "only the last 200 lines";
}

TEST(ErrorCard, CodedErrorsAndTheirJumps) {
  tui::ActionResult r = tuiErrorResult(
      "Install", NewUserError("KQ-INST-004", "No lock file").WithDetail("d").WithHint("tessarin install --channel stable"),
      "out");
  EXPECT_EQ(r.Code, "KQ-INST-004");
  EXPECT_EQ(r.ErrText, "No lock file");
  EXPECT_EQ(r.Body, "d");
  EXPECT_EQ(r.Hint, "tessarin install --channel stable");
  EXPECT_EQ(r.Goto, "install");
  EXPECT_EQ(r.Log, "out");
  r = tuiErrorResult("X", NewUserError("KQ-AUTH-001", "Signed out").WithHint("tessarin login"), "");
  EXPECT_EQ(r.Hint, "Sign in, then try again.");
  EXPECT_EQ(r.Goto, "login");
  // An error outside the known coded types fills only the text and leaves the code empty.
  r = tuiErrorResult("X", lib::Err("plain failure"), "");
  EXPECT_EQ(r.ErrText, "plain failure");
  EXPECT_TRUE(r.Code.empty());
}

TEST(ErrorCard, RegistryRefusals) {
  auto req = [](int status, std::string code, std::string trace = "") {
    registry::RequestError e;
    e.HTTPStatus = status;
    e.Code = std::move(code);
    e.TraceID = std::move(trace);
    return e;
  };
  // The code is trimmed and upper-cased, then compared before the status is looked at, so
  // "forbidden " wins over the 503.
  EXPECT_EQ(registryFailure(req(503, "forbidden ")).first, "KQ-INST-FORBIDDEN");
  EXPECT_EQ(registryFailure(req(404, "NOT_FOUND")).first, "KQ-REG-404");
  EXPECT_EQ(registryFailure(req(429, "RATE_LIMITED")).first, "KQ-REG-429");
  EXPECT_EQ(registryFailure(req(401, "UNAUTHORIZED")), (std::pair<std::string, std::string>{"KQ-AUTH-001", "tessarin login"}));
  // With no code the status decides, as 502 is at least 500; in the next case the code alone
  // decides, as 400 is below it.
  EXPECT_EQ(registryFailure(req(502, "")).first, "KQ-REG-500");
  EXPECT_EQ(registryFailure(req(400, "internal_error")).first, "KQ-REG-500");
  EXPECT_EQ(registryFailure(req(400, "BAD")).first, "KQ-REG-000");
  EXPECT_EQ(registryFailureDetail(req(502, "", "t-1")), "HTTP 502 · UNKNOWN\nTrace ID: t-1");
  // A trace ID of "unknown" in any letter case is dropped. In the next case status 0 drops the
  // whole HTTP line, code included, which leaves nothing.
  EXPECT_EQ(registryFailureDetail(req(502, "X", "UNKNOWN")), "HTTP 502 · X");
  EXPECT_EQ(registryFailureDetail(req(0, "X")), "");
  // The login hint made by registryFailure passes through tuiHint, which turns it into the jump.
  tui::ActionResult r = tuiErrorResult("Install", req(401, "UNAUTHORIZED"), "");
  EXPECT_EQ(r.Code, "KQ-AUTH-001");
  EXPECT_EQ(r.Goto, "login");
}

}  // namespace
}  // namespace cli
