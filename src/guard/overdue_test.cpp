#include "guard/overdue.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "guard/check_hook.h"
#include "lib/json.h"
#include "lib/testutil.h"
#include "lib/timefmt.h"

namespace guard {
namespace {

// What a child process wrote on a pipe and how it ended.
struct Child {
  std::string out;
  int status = -1;
};

// Runs body in a child process with the write end of a pipe (the watchdog's timer and
// _exit belong to a whole process); the child ends with 7 when body returns.
template <class Body>
Child RunChild(Body body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(7);
  }
  ::close(fds[1]);
  Child c;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    c.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  EXPECT_EQ(::waitpid(pid, &c.status, 0), pid);
  return c;
}

void Write(int fd, std::string_view s) { ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

// Sleeps the whole span even when a signal wakes the sleep early.
void SleepFor(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(until - std::chrono::steady_clock::now());
}

Event TimeoutEvent(const std::string& host) {
  Event e;
  e.ev = "error";
  e.host = host;
  e.err = "timeout";
  return e;
}

TEST(Watchdog, PastTheBudgetTheAnswerAndLogLineAreWrittenOnceAndTheProcessEnds) {
  lib::testing::TempDir home;
  auto before = std::chrono::system_clock::now();
  Child c = RunChild([&](int fd) {
    OverdueReply r{"the answer\n", fd, PrepareLine(home.str(), TimeoutEvent("cursor"))};
    Watchdog w(std::chrono::milliseconds(20), std::move(r));
    // The work is slow and CPU-bound, as a check of a huge command is: the handler ends
    // the process wherever it is.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
    if (w.Claim()) Write(fd, "the work's answer\n");
  });
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(WIFEXITED(c.status)) << c.status;
  EXPECT_EQ(WEXITSTATUS(c.status), 0);
  EXPECT_EQ(c.out, "the answer\n");
  EXPECT_LT(after - before, std::chrono::seconds(15));
  // The log line is what LogError writes, at the moment the time ran out.
  std::string log = lib::testing::ReadText(EventsPath(home.str()));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
  auto v = lib::json::Parse(log);
  ASSERT_TRUE(v.has_value()) << log;
  EXPECT_EQ((*v)["ev"], "error");
  EXPECT_EQ((*v)["host"], "cursor");
  EXPECT_EQ((*v)["err"], "timeout");
  auto ts = lib::ParseRFC3339((*v)["ts"].get<std::string>());
  ASSERT_TRUE(ts.has_value()) << log;
  EXPECT_GE(ts->Sys(), before + std::chrono::milliseconds(20));
  EXPECT_LE(ts->Sys(), after);
  Event same = TimeoutEvent("cursor");
  same.ts = *ts;
  EXPECT_EQ(log, EventJSON(same) + "\n");
  EXPECT_EQ(std::filesystem::status(home.path() / ".tessarin/guard").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(Watchdog, WorkThatClaimsInTimeAnswersAloneAndNothingFiresAfterIt) {
  lib::testing::TempDir home;
  Child c = RunChild([&](int fd) {
    {
      Watchdog w(std::chrono::milliseconds(100), OverdueReply{"late\n", fd, PrepareLine(home.str(), TimeoutEvent(""))});
      if (w.Claim()) Write(fd, "work\n");
      // Claimed is claimed, however long the rest takes.
      SleepFor(std::chrono::milliseconds(200));
      if (w.Claim()) Write(fd, "still work\n");
    }
    // Past the watchdog, a later budget's end neither answers nor ends the process, and
    // a new watchdog can be armed.
    SleepFor(std::chrono::milliseconds(200));
    Watchdog again(std::chrono::seconds(30), OverdueReply{"late again\n", fd, std::nullopt});
    if (again.Claim()) Write(fd, "work again\n");
  });
  ASSERT_TRUE(WIFEXITED(c.status)) << c.status;
  EXPECT_EQ(WEXITSTATUS(c.status), 7);
  EXPECT_EQ(c.out, "work\nstill work\nwork again\n");
  EXPECT_FALSE(std::filesystem::exists(EventsPath(home.str())));
}

TEST(Watchdog, OneAtATimeAndAnOverdueCallWithoutAnAnswerWritesNothing) {
  Child c = RunChild([&](int fd) {
    Watchdog first(std::chrono::milliseconds(500), OverdueReply{"", fd, std::nullopt});
    {
      // The second is inert: its work answers even past the first one's budget...
      Watchdog second(std::chrono::milliseconds(1), OverdueReply{"second\n", fd, std::nullopt});
      SleepFor(std::chrono::milliseconds(10));
      if (second.Claim()) Write(fd, "second's work\n");
    }
    // ...and the first still ends the process, with its empty answer.
    SleepFor(std::chrono::seconds(20));
    Write(fd, "never\n");
  });
  ASSERT_TRUE(WIFEXITED(c.status)) << c.status;
  EXPECT_EQ(WEXITSTATUS(c.status), 0);
  EXPECT_EQ(c.out, "second's work\n");
}

lib::json::Value Decoded(const std::string& answer) {
  auto v = lib::json::Parse(answer);
  EXPECT_TRUE(v.has_value()) << answer;
  return v ? *v : lib::json::Value();
}

TEST(OverdueAnswer, ToolChecksAreAskedAboutAndOtherEventsGetNothing) {
  struct Case {
    std::string input;
    bool asks;
  } cases[] = {
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})", true},
      // Nothing names the event: it may be a tool check.
      {R"({"tool_name":"Bash"})", true},
      {"", true},
      {R"({"hook_event_name":"PostToolUse","tool_name":"Bash"})", false},
      {R"({"hook_event_name":"UserPromptSubmit","prompt":"hi"})", false},
      {R"({"hook_event_name":"SessionEnd"})", false},
  };
  for (const auto& c : cases) {
    std::string a = OverdueAnswer(c.input);
    if (!c.asks) {
      EXPECT_EQ(a, "") << c.input;
      continue;
    }
    ASSERT_FALSE(a.empty()) << c.input;
    EXPECT_EQ(a.back(), '\n');
    auto v = Decoded(a);
    EXPECT_EQ(v["hookSpecificOutput"]["permissionDecision"], "ask") << a;
    EXPECT_EQ(v["hookSpecificOutput"]["permissionDecisionReason"], kTooSlow) << a;
  }
}

TEST(OverdueAnswer, APayloadPastTheReadLimitStillNamesItsEvent) {
  std::string big = R"({"hook_event_name":"PostToolUse","tool_response":")" + std::string(kHookInputLimit, 'x');
  EXPECT_EQ(OverdueAnswer(big), "");
  big = R"({"hook_event_name":"PreToolUse","tool_input":{"content":")" + std::string(kHookInputLimit, 'x');
  EXPECT_NE(OverdueAnswer(big), "");
}

TEST(CursorOverdueAnswer, AsksWhereCursorCanAskAndStopsWhereItCannot) {
  struct Case {
    const char* event;
    const char* permission;  // "" for no reply
    const char* message;
  } cases[] = {
      {"beforeShellExecution", "ask", kTooSlow},
      {"beforeMCPExecution", "ask", kTooSlow},
      {"beforeReadFile", "deny", kCursorTooSlow},
      {"preToolUse", "deny", kCursorTooSlow},
      {"afterShellExecution", "", ""},
      {"stop", "", ""},
  };
  for (const auto& c : cases) {
    std::string in = std::string(R"({"hook_event_name":")") + c.event + R"(","command":"ls"})";
    std::string a = CursorOverdueAnswer(in);
    if (*c.permission == 0) {
      EXPECT_EQ(a, "") << c.event;
      continue;
    }
    auto v = Decoded(a);
    EXPECT_EQ(v["permission"], c.permission) << c.event;
    EXPECT_EQ(v["user_message"], c.message) << c.event;
    EXPECT_EQ(v["agent_message"], c.message) << c.event;
  }
}

}  // namespace
}  // namespace guard
