// The program on a pseudo-terminal: the test plays the terminal on the master side.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "termui/screen_testutil.h"
#include "termui/termui.h"

namespace termui {
namespace {

using namespace std::chrono_literals;

struct Pty {
  int master = -1, slave = -1;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::string out;  // everything the program wrote
  std::thread drain;
  Pty() {
    struct winsize ws {};
    ws.ws_col = 80;
    ws.ws_row = 24;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) ADD_FAILURE() << "openpty";
    drain = std::thread([this] {
      while (!stop) {
        struct pollfd p {master, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu);
        out.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~Pty() {
    stop = true;
    drain.join();
    close(master);
    close(slave);
  }
  void Type(std::string_view s) const { ASSERT_EQ(write(master, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  std::string Output() {
    std::lock_guard lock(mu);
    return out;
  }
  bool Raw() const {
    struct termios t {};
    tcgetattr(slave, &t);
    return (t.c_lflag & (ICANON | ECHO)) == 0;
  }
};

// A model whose update the test writes; every message is recorded.
class Probe : public Model {
 public:
  using Handler = std::function<Cmd(const Msg&)>;
  explicit Probe(Handler h = nullptr, std::function<Cmd()> init = nullptr)
      : handler_(std::move(h)), init_(std::move(init)) {}

  struct Log {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Msg> msgs;
    template <class P>
    bool WaitFor(P pred, std::chrono::milliseconds limit = 3s) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, limit, [&] { return pred(msgs); });
    }
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::string view = "probe";

  Cmd Init() override { return init_ ? init_() : Cmd(); }
  Cmd Update(const Msg& m) override {
    {
      std::lock_guard lock(log->mu);
      log->msgs.push_back(m);
    }
    log->cv.notify_all();
    return handler_ ? handler_(m) : Cmd();
  }
  std::string View() override { return view; }

 private:
  Handler handler_;
  std::function<Cmd()> init_;
};

template <class T>
int Count(const std::vector<Msg>& msgs) {
  int n = 0;
  for (const auto& m : msgs) n += m.Is<T>();
  return n;
}

std::vector<std::string> KeyNames(const std::vector<Msg>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs)
    if (const auto* k = m.As<KeyMsg>()) out.push_back(k->name);
  return out;
}

// Runs a program on its own thread.
struct Running {
  std::unique_ptr<Program> program;
  std::shared_ptr<Probe::Log> log;
  RunResult result;
  std::thread th;
  Running(Pty& pty, std::unique_ptr<Probe> model, Options o = {}) {
    o.in_fd = pty.slave;
    o.out_fd = pty.slave;
    log = model->log;
    program = std::make_unique<Program>(std::move(model), o);
    th = std::thread([this] { result = program->Run(); });
  }
  void Join() {
    if (th.joinable()) th.join();
  }
  ~Running() {
    if (th.joinable()) {
      program->Quit();
      th.join();
    }
  }
};

Cmd QuitOn(const Msg& m, const std::string& key) {
  if (const auto* k = m.As<KeyMsg>(); k && k->name == key) return Quit();
  return {};
}

TEST(Program, KeysMouseAndPasteArriveAfterTheSizeAndTheTerminalComesBack) {
  Pty pty;
  auto model = std::make_unique<Probe>([](const Msg& m) { return QuitOn(m, "q"); });
  Options o;
  o.mouse = true;
  Running run(pty, std::move(model), o);
  ASSERT_TRUE(run.log->WaitFor([](auto& m) { return !m.empty(); }));
  {
    std::lock_guard lock(run.log->mu);
    const auto* size = run.log->msgs[0].As<WindowSizeMsg>();
    ASSERT_NE(size, nullptr) << "the first message is the size";
    EXPECT_EQ(size->width, 80);
    EXPECT_EQ(size->height, 24);
  }
  EXPECT_TRUE(pty.Raw());
  pty.Type("a\x1b[Z\x03 é");
  pty.Type("\x1b[<65;10;5M");
  pty.Type("\x1b[200~abc\r\ndef\x1b[201~");
  ASSERT_TRUE(run.log->WaitFor([](auto& m) { return Count<KeyMsg>(m) >= 6 && Count<MouseMsg>(m) >= 1; }));
  // A lone ESC is the escape key once no sequence follows it.
  pty.Type("\x1b");
  ASSERT_TRUE(run.log->WaitFor([](auto& m) { return Count<KeyMsg>(m) >= 7; }));
  pty.Type("q");
  run.Join();
  EXPECT_FALSE(run.result.error) << run.result.error.Message();
  ASSERT_NE(run.result.model, nullptr);
  EXPECT_EQ(dynamic_cast<Probe*>(run.result.model.get())->view, "probe");

  std::vector<Msg> msgs = run.log->msgs;
  EXPECT_EQ(KeyNames(msgs), (std::vector<std::string>{"a", "shift+tab", "ctrl+c", " ", "é", "[abc\r\ndef]", "esc", "q"}));
  const KeyMsg* paste = nullptr;
  for (const auto& m : msgs)
    if (const auto* k = m.As<KeyMsg>(); k && k->paste) paste = k;
  ASSERT_NE(paste, nullptr);
  EXPECT_EQ(paste->text, "abc\r\ndef");
  EXPECT_EQ(paste->type, KeyType::Runes);
  for (const auto& m : msgs) {
    if (const auto* k = m.As<KeyMsg>(); k && k->name == "a") {
      EXPECT_EQ(k->type, KeyType::Runes);
    }
    if (const auto* k = m.As<KeyMsg>(); k && k->name == "ctrl+c") {
      EXPECT_EQ(k->type, KeyType::Special);
    }
    if (const auto* mm = m.As<MouseMsg>()) {
      EXPECT_TRUE(mm->Wheel());
      EXPECT_EQ(mm->mouse.button, lib::term::MouseButton::WheelDown);
    }
  }
  EXPECT_FALSE(pty.Raw()) << "the terminal is given back";
  std::this_thread::sleep_for(50ms);
  std::string out = pty.Output();
  EXPECT_NE(out.find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(out.find("\x1b[?1002h\x1b[?1006h"), std::string::npos);
  EXPECT_NE(out.find("probe"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\x1b[?1002l\x1b[?1006l\x1b[?2004l\x1b[?25h\x1b[?1049l")) << ::testing::PrintToString(out);
}

TEST(Program, InputIsBounded) {
  Pty pty;
  Running run(pty, std::make_unique<Probe>());
  ASSERT_TRUE(run.log->WaitFor([](auto& m) { return !m.empty(); }));
  // A sequence that never ends is one unknown key after the escape wait.
  pty.Type("\x1b[1;5");
  ASSERT_TRUE(run.log->WaitFor([](auto& m) { return Count<KeyMsg>(m) == 1; }));
  EXPECT_EQ(KeyNames(run.log->msgs), std::vector<std::string>{"unknown"});
  // A paste beyond 1 MiB keeps its first MiB, cut at a whole character.
  std::string big = "\x1b[200~" + std::string((1 << 20) - 1, 'p') + "é" + std::string(4096, 'q') + "\x1b[201~x";
  std::thread writer([&] { pty.Type(big); });
  ASSERT_TRUE(run.log->WaitFor([](auto& m) { return Count<KeyMsg>(m) == 3; }, 10s));
  writer.join();
  std::lock_guard lock(run.log->mu);
  const auto* paste = run.log->msgs[run.log->msgs.size() - 2].As<KeyMsg>();
  ASSERT_NE(paste, nullptr);
  EXPECT_TRUE(paste->paste);
  EXPECT_EQ(paste->text, std::string((1 << 20) - 1, 'p'));
  EXPECT_EQ(run.log->msgs.back().As<KeyMsg>()->name, "x") << "typing goes on after the paste";
}

std::vector<std::string> Backgrounds(const std::vector<Msg>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs)
    if (const auto* b = m.As<BackgroundColorMsg>()) out.push_back(b->color);
  return out;
}

bool OutputShows(Pty& pty, std::string_view text, std::chrono::milliseconds limit = 3s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pty.Output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

Options Querying(bool background) {
  Options o;
  o.query_background = background;
  return o;
}

// The background query goes out with the modes and nothing waits for its answer: a
// terminal that never answers gets its first frame at once, and an answer that comes
// late or split arrives as one message, never as keys. While the answers are due, the
// start of one waits for its rest longer than the escape wait (50 ms) does; once they
// came, or when nothing was asked, a split sequence counts as it is after the escape wait.
TEST(Program, AsksForTheBackgroundWithoutWaitingForTheAnswer) {
  struct Case {
    const char* name;
    bool query;
    std::chrono::milliseconds gap;    // the pause after each chunk
    std::vector<std::string> chunks;
    std::vector<std::string> keys;
    std::vector<std::string> backgrounds;
  };
  const std::string colour = "\x1b]11;rgb:1e1e/1e1e/2e2e\x1b\\";
  const std::string attributes = "\x1b[?62;22c";
  const Case cases[] = {
      {"never answered", true, 5ms, {"a"}, {"a"}, {}},
      {"answered at once", true, 5ms, {colour + attributes, "a"}, {"a"}, {"#1e1e2e"}},
      {"answered late, between keys", true, 5ms, {"a", colour + attributes, "b"}, {"a", "b"}, {"#1e1e2e"}},
      {"answered in chunks", true, 5ms, {"\x1b]11;rgb:1e1e/", "1e1e/2e2e\x07\x1b[?6", "2;22c", "a"}, {"a"}, {"#1e1e2e"}},
      {"split 120 ms after its ESC ]", true, 120ms, {"\x1b]", "11;rgb:1e1e/1e1e/2e2e\x07" + attributes, "a"}, {"a"},
       {"#1e1e2e"}},
      {"split 120 ms inside the colour", true, 120ms, {"\x1b]11;rgb:1e1e/", "1e1e/2e2e\x07" + attributes, "a"}, {"a"},
       {"#1e1e2e"}},
      {"split 120 ms inside the attributes", true, 120ms, {colour + "\x1b[?6", "2;22c", "a"}, {"a"}, {"#1e1e2e"}},
      // Past the longer wait the start counts as it is (a report cut off, typing nothing),
      // and the next key is a key again.
      {"answer cut off for good", true, 500ms, {"\x1b]11;rgb:1e", "a"}, {"a"}, {}},
      // Beyond the escape wait, within the longer one.
      {"split 150 ms after the answers came", true, 150ms, {colour + attributes, "\x1b]11;rgb:1e1e/1e1e/2e", "2e\x07", "a"},
       {"2", "e", "ctrl+g", "a"}, {"#1e1e2e"}},
      {"split 150 ms, not asked", false, 150ms, {"\x1b]11;rgb:1e1e/1e1e/2e", "2e\x07", "a"}, {"2", "e", "ctrl+g", "a"}, {}},
      {"not asked, answers still no keys", false, 5ms, {colour + "\x1b[?62c", "a"}, {"a"}, {"#1e1e2e"}},
  };
  for (const auto& c : cases) {
    Pty pty;
    Running run(pty, std::make_unique<Probe>(), Querying(c.query));
    // The frame is there although nothing answered.
    ASSERT_TRUE(OutputShows(pty, "probe", 1s)) << c.name;
    const std::string out = pty.Output();
    EXPECT_EQ(out.find(lib::term::kBackgroundQuery) != std::string::npos, c.query) << c.name;
    for (const auto& chunk : c.chunks) {
      pty.Type(chunk);
      std::this_thread::sleep_for(c.gap);
    }
    const std::size_t want = c.keys.size();
    ASSERT_TRUE(run.log->WaitFor([&](auto& m) { return Count<KeyMsg>(m) >= static_cast<int>(want); })) << c.name;
    run.program->Quit();
    run.Join();
    EXPECT_EQ(KeyNames(run.log->msgs), c.keys) << c.name;
    EXPECT_EQ(Backgrounds(run.log->msgs), c.backgrounds) << c.name;
    ASSERT_FALSE(run.log->msgs.empty());
    EXPECT_TRUE(run.log->msgs[0].Is<WindowSizeMsg>()) << c.name << ": the size still comes first";
  }
}

// What the terminal still owes when the run ends is read before the terminal is given
// back, so that it never reaches the shell; a terminal that never answers holds the
// way out up for the answer wait alone.
TEST(Program, AnswersStillOwedAtTheEndAreNotLeftForTheShell) {
  struct Case {
    const char* name;
    std::string answer;  // typed once the quit is on its way; empty: none
  };
  const Case cases[] = {
      {"answered while the run ends", "\x1b]11;rgb:1e1e/1e1e/2e2e\x07\x1b[?62;22c"},
      {"never answered", ""},
  };
  for (const auto& c : cases) {
    Pty pty;
    Running run(pty, std::make_unique<Probe>(), Querying(true));
    ASSERT_TRUE(OutputShows(pty, "probe", 1s)) << c.name;
    const auto start = std::chrono::steady_clock::now();
    run.program->Quit();
    if (!c.answer.empty()) pty.Type(c.answer);
    run.Join();
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.answer.empty()) {
      EXPECT_GE(took, 90ms) << c.name;
    }
    EXPECT_LT(took, 2s) << c.name;
    // Whatever is still in the terminal's input would be the shell's.
    struct termios t {};
    tcgetattr(pty.slave, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(pty.slave, TCSANOW, &t);
    char buf[64];
    EXPECT_LE(read(pty.slave, buf, sizeof buf), 0) << c.name;
    EXPECT_EQ(Backgrounds(run.log->msgs), std::vector<std::string>{}) << c.name << ": nothing after the end";
  }
}

// The escape key keeps the escape wait (50 ms) whatever the query's state: a lone ESC
// is never held for the answers' longer wait (250 ms).
TEST(Program, TheEscapeKeyIsNotHeldForTheAnswers) {
  struct Case {
    const char* name;
    bool query;
    std::string answer;  // typed first; the background it gives is waited for
  };
  const Case cases[] = {
      {"not asked", false, ""},
      {"answered", true, "\x1b]11;rgb:1e1e/1e1e/2e2e\x07\x1b[?62;22c"},
      {"answers due", true, ""},
  };
  for (const auto& c : cases) {
    Pty pty;
    Running run(pty, std::make_unique<Probe>(), Querying(c.query));
    ASSERT_TRUE(OutputShows(pty, "probe", 1s)) << c.name;
    if (!c.answer.empty()) {
      pty.Type(c.answer);
      ASSERT_TRUE(run.log->WaitFor([](auto& m) { return Count<BackgroundColorMsg>(m) == 1; })) << c.name;
    }
    const auto start = std::chrono::steady_clock::now();
    pty.Type("\x1b");
    ASSERT_TRUE(run.log->WaitFor([](auto& m) { return Count<KeyMsg>(m) == 1; })) << c.name;
    // Well under the answers' wait, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms) << c.name;
    run.program->Quit();
    run.Join();
    EXPECT_EQ(KeyNames(run.log->msgs), std::vector<std::string>{"esc"}) << c.name;
  }
}

// What is waiting in a terminal's input for whoever reads it next, as a child in raw
// mode would read it, for up to `wait`; the terminal's settings are left as they were.
std::string WaitingInput(int fd, std::chrono::milliseconds wait) {
  struct termios saved {};
  tcgetattr(fd, &saved);
  struct termios raw = saved;
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &raw);
  std::string got;
  const auto end = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    struct pollfd p {fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  tcsetattr(fd, TCSANOW, &saved);
  return got;
}

// A hand-over of the terminal (to a child through Exec, or ReleaseTerminal) while the
// query's answers are owed reads them first: the child starts only once they came and
// finds none of their bytes. With nothing due it waits for nothing. Either way the
// interface reads keys again once it has the terminal back.
TEST(Program, AHandOverReadsTheAnswersStillOwedFirst) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    bool exec;     // through Exec and a child; else ReleaseTerminal
    bool query;
    bool answer_first;  // the terminal answers before the hand-over
  };
  const Case cases[] = {
      {"owed, to a child", true, true, false},
      {"owed, released", false, true, false},
      {"answered, to a child", true, true, true},
      {"answered, released", false, true, true},
      {"not asked, to a child", true, false, false},
  };
  const std::string answer = "\x1b]11;rgb:1e1e/1e1e/2e2e\x07\x1b[?62;22c";
  struct Start {};
  struct Ended {};
  for (const auto& c : cases) {
    Pty pty;
    // The child: what it finds in the terminal's input, and when it started.
    std::mutex mu;
    std::string child_saw;
    Clock::time_point child_at{};
    ScopedChildRunner fake([&](const ExecSpec&) -> lib::Error {
      const auto at = Clock::now();
      std::string saw = WaitingInput(pty.slave, 100ms);
      std::lock_guard lock(mu);
      child_at = at;
      child_saw = std::move(saw);
      return {};
    });
    auto model = std::make_unique<Probe>([](const Msg& m) -> Cmd {
      if (m.Is<Start>()) return Exec({{"child"}, std::nullopt, ""}, [](lib::Error) { return Ended{}; });
      return {};
    });
    Running run(pty, std::move(model), Querying(c.query));
    ASSERT_TRUE(OutputShows(pty, "probe", 1s)) << c.name;
    if (c.answer_first) {
      pty.Type(answer);
      ASSERT_TRUE(run.log->WaitFor([](auto& m) { return Count<BackgroundColorMsg>(m) == 1; })) << c.name;
    }
    const bool owed = c.query && !c.answer_first;
    // The terminal answers a little after the hand-over has begun.
    Clock::time_point typed_at{};
    std::thread terminal([&] {
      if (!owed) return;
      std::this_thread::sleep_for(60ms);
      typed_at = Clock::now();
      pty.Type(answer);
    });
    struct Joined {
      std::thread& t;
      ~Joined() {
        if (t.joinable()) t.join();
      }
    } joined{terminal};
    const auto start = Clock::now();
    Clock::time_point handed_at{};
    std::string left_over;
    if (c.exec) {
      run.program->Send(Start{});
      ASSERT_TRUE(run.log->WaitFor([](auto& m) { return Count<Ended>(m) == 1; }, 5s)) << c.name;
      std::lock_guard lock(mu);
      handed_at = child_at;
      left_over = child_saw;
    } else {
      ASSERT_FALSE(run.program->ReleaseTerminal()) << c.name;
      handed_at = Clock::now();
      left_over = WaitingInput(pty.slave, 100ms);
      ASSERT_FALSE(run.program->RestoreTerminal()) << c.name;
    }
    terminal.join();
    EXPECT_EQ(left_over, "") << c.name << ": the new owner of the terminal got the answer";
    if (owed) {
      EXPECT_GE(handed_at, typed_at) << c.name << ": handed over before the answers came";
    } else {
      // The answers' wait is 250 ms; a hand-over that waits for nothing is far quicker.
      EXPECT_LT(handed_at - start, 200ms) << c.name;
    }
    ASSERT_TRUE(run.log->WaitFor([](auto& m) { return Count<WindowSizeMsg>(m) == 2; })) << c.name << ": taken back";
    pty.Type("a");
    ASSERT_TRUE(run.log->WaitFor([](auto& m) { return Count<KeyMsg>(m) == 1; })) << c.name;
    run.program->Quit();
    run.Join();
    EXPECT_EQ(KeyNames(run.log->msgs), std::vector<std::string>{"a"}) << c.name << ": the answer typed nothing";
    EXPECT_EQ(Backgrounds(run.log->msgs), c.query ? std::vector<std::string>{"#1e1e2e"} : std::vector<std::string>{})
        << c.name;
  }
}

TEST(Program, SendWaitsUntilTheLoopTookTheMessageAndNotAfterTheEnd) {
  Pty pty;
  struct Slow {};
  auto model = std::make_unique<Probe>([](const Msg& m) -> Cmd {
    if (m.Is<Slow>()) std::this_thread::sleep_for(200ms);
    return {};
  });
  Running run(pty, std::move(model));
  ASSERT_TRUE(run.log->WaitFor([](auto& m) { return !m.empty(); }));
  run.program->Send(Slow{});  // taken at once; the loop then sleeps
  auto start = std::chrono::steady_clock::now();
  run.program->Send(std::string("second"));  // waits for the loop to finish the first
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 150ms);
  EXPECT_FALSE(run.program->Context().stop_requested());
  run.program->Quit();
  run.Join();
  EXPECT_TRUE(run.program->Context().stop_requested()) << "the run context ends with the run";
  start = std::chrono::steady_clock::now();
  run.program->Send(std::string("late"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(Count<std::string>(run.log->msgs), 1);
}

TEST(Program, CommandsBatchesAndTimers) {
  Pty pty;
  struct Fired {
    std::chrono::system_clock::time_point at;
  };
  struct Done {
    int n;
  };
  auto start = std::chrono::system_clock::now();
  auto model = std::make_unique<Probe>(nullptr, [] {
    return Batch(Cmd(), [] { return Done{1}; }, Batch([] { return Done{2}; }, [] { return Msg(); }),
                 Tick(100ms, [](auto t) { return Fired{t}; }), Tick(1h, [](auto) { return Done{99}; }));
  });
  Running run(pty, std::move(model));
  ASSERT_TRUE(run.log->WaitFor([](auto& m) { return Count<Done>(m) == 2 && Count<Fired>(m) == 1; }));
  for (const auto& m : run.log->msgs) {
    if (const auto* f = m.As<Fired>()) {
      EXPECT_GE(f->at - start, 90ms) << "the timer's message carries when it fired";
    }
  }
  run.program->Quit();
  run.Join();
  EXPECT_FALSE(run.result.error);
  EXPECT_EQ(Count<Done>(run.log->msgs), 2) << "the empty command and message were dropped; the hour timer never fired";
}

// A model that counts its messages and its draws, and shows the count.
class Counting : public Probe {
 public:
  using Probe::Probe;
  std::atomic<int> views{0};
  int seen = 0;  // the loop's own
  Cmd Update(const Msg& m) override {
    ++seen;
    return Probe::Update(m);
  }
  std::string View() override {
    ++views;
    return "frame " + std::to_string(seen) + " ";
  }
};

TEST(Program, DrawsAtOnceWhenIdleAndCoalescesFramesUnderLoad) {
  Pty pty;
  struct Work {};
  struct Gate {};
  // The gate holds the loop inside an update until the test opens it, so that messages
  // pile up behind it however the machine schedules their senders.
  auto open = std::make_shared<std::atomic<bool>>(false);
  auto model = std::make_unique<Counting>([open](const Msg& m) -> Cmd {
    if (m.Is<Work>()) std::this_thread::sleep_for(1ms);
    if (m.Is<Gate>()) {
      for (int i = 0; i < 30'000 && !*open; ++i) std::this_thread::sleep_for(1ms);
    }
    return {};
  });
  Counting* counting = model.get();
  Running run(pty, std::move(model));
  ASSERT_TRUE(run.log->WaitFor([](auto& m) { return !m.empty(); }));
  int views_before = counting->views;
  // One message when idle: one frame for it, at once.
  run.program->Send(Work{});
  // Waits are generous: "at once" is about the loop not holding the frame back, which a
  // loaded machine can delay but not turn into a second frame.
  for (int i = 0; i < 10'000 && counting->views == views_before; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(counting->views, views_before + 1);

  // 300 messages queued from as many threads while the loop is busy: far fewer frames
  // than messages once it is free, and the last state drawn.
  run.program->Send(Gate{});
  ASSERT_TRUE(run.log->WaitFor([](auto& m) { return Count<Gate>(m) == 1; }));
  views_before = counting->views;
  // A Send returns once the loop took its message, so the gate opens while the senders
  // still wait: once all of them have started and had time to queue.
  std::atomic<int> started{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 300; ++i) {
    senders.emplace_back([&] {
      ++started;
      run.program->Send(Work{});
    });
  }
  for (int i = 0; i < 10'000 && started < 300; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(300ms);
  *open = true;
  for (auto& t : senders) t.join();
  ASSERT_TRUE(run.log->WaitFor([](auto& m) { return Count<Work>(m) == 301; }));
  std::string top;
  for (int i = 0; i < 1'000 && top != "frame 303"; ++i) {
    std::this_thread::sleep_for(10ms);
    testing::Screen screen(80, 24);
    screen.Feed(pty.Output());
    top = screen.Rows()[0];
  }
  EXPECT_EQ(top, "frame 303") << "the last state is drawn";
  int frames = counting->views - views_before;
  EXPECT_GE(frames, 1);
  EXPECT_LT(frames, 100) << "frames are not drawn for every queued message";
  run.program->Quit();
  run.Join();
}

TEST(Program, KeysAreReadWhileMessagesFlood) {
  Pty pty;
  struct Flood {};
  struct Seed {};
  // Every flood message arms a timer that is due at once: the queue never runs dry
  // until a key has come.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto flood = [] { return Tick(std::chrono::nanoseconds(0), [](auto) { return Flood{}; }); };
  auto model = std::make_unique<Probe>([stop, flood](const Msg& m) -> Cmd {
    if (m.Is<KeyMsg>()) *stop = true;
    if (m.Is<Seed>()) {
      std::vector<Cmd> seeds;
      for (int i = 0; i < 64; ++i) seeds.push_back(flood());
      return Batch(std::move(seeds));
    }
    if (m.Is<Flood>() && !*stop) {
      std::this_thread::sleep_for(200us);  // slower than the timers come
      return flood();
    }
    return {};
  });
  Running run(pty, std::move(model));
  ASSERT_TRUE(run.log->WaitFor([](auto& m) { return !m.empty(); }));
  run.program->Send(Seed{});
  ASSERT_TRUE(run.log->WaitFor([](auto& m) { return Count<Flood>(m) > 500; }));
  pty.Type("k");
  EXPECT_TRUE(run.log->WaitFor([](auto& m) { return Count<KeyMsg>(m) == 1; }, 2s)) << "the key waited for the flood to end";
  *stop = true;
  run.program->Quit();
  run.Join();
}

TEST(Program, AnExceptionFromUpdateEndsTheRunWithAnErrorAndTheTerminalBack) {
  Pty pty;
  auto model = std::make_unique<Probe>([](const Msg& m) -> Cmd {
    if (const auto* k = m.As<KeyMsg>(); k && k->name == "!") throw std::runtime_error("boom");
    return {};
  });
  Running run(pty, std::move(model));
  ASSERT_TRUE(run.log->WaitFor([](auto& m) { return !m.empty(); }));
  pty.Type("!");
  run.Join();
  ASSERT_TRUE(run.result.error);
  EXPECT_EQ(run.result.error.Message(), "the program failed: boom");
  EXPECT_NE(run.result.model, nullptr);
  EXPECT_FALSE(pty.Raw());
}

TEST(Program, ReleaseAndRestoreHandTheTerminalOverAndRepaint) {
  Pty pty;
  auto model = std::make_unique<Probe>();
  Running run(pty, std::move(model));
  ASSERT_TRUE(run.log->WaitFor([](auto& m) { return Count<WindowSizeMsg>(m) == 1; }));
  ASSERT_FALSE(run.program->ReleaseTerminal());
  EXPECT_FALSE(pty.Raw());
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(pty.Output().ends_with("\x1b[?1049l"));
  // Input meanwhile is not the program's: it stays for whoever reads the terminal.
  pty.Type("x\n");
  char buf[8] = {};
  struct pollfd p {pty.slave, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_EQ(read(pty.slave, buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "x\n");
  EXPECT_TRUE(run.program->WriteRaw("nope")) << "nothing is written while the terminal is handed over";
  std::size_t before = pty.Output().size();
  ASSERT_FALSE(run.program->RestoreTerminal());
  EXPECT_TRUE(pty.Raw());
  ASSERT_TRUE(run.log->WaitFor([](auto& m) { return Count<WindowSizeMsg>(m) == 2; })) << "the size is read again";
  std::this_thread::sleep_for(50ms);
  std::string after = pty.Output().substr(before);
  EXPECT_NE(after.find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(after.find("probe"), std::string::npos) << "a full repaint of an unchanged view";
  EXPECT_EQ(KeyNames(run.log->msgs), std::vector<std::string>{}) << "the key typed meanwhile never reached the loop";
  EXPECT_FALSE(run.program->WriteRaw("\x1b]52;c;YWJj\a"));
  run.program->Quit();
  run.Join();
  EXPECT_TRUE(run.program->ReleaseTerminal()) << "no terminal to hand over once the run ended";
}

TEST(Program, ExecRunsAChildWithTheTerminalAndReportsHowItEnded) {
  Pty pty;
  struct Ended {
    std::string err;
  };
  struct Start {
    ExecSpec spec;
  };
  auto model = std::make_unique<Probe>([](const Msg& m) -> Cmd {
    if (const auto* s = m.As<Start>()) {
      return Exec(s->spec, [](lib::Error e) { return Ended{e ? e.Message() : "ok"}; });
    }
    return {};
  });
  Running run(pty, std::move(model));
  ASSERT_TRUE(run.log->WaitFor([](auto& m) { return !m.empty(); }));
  const std::pair<ExecSpec, std::string> cases[] = {
      {{{"sh", "-c", "exit 3"}, std::nullopt, ""}, "exit status 3"},
      {{{"sh", "-c", "test \"$PWD\" = / && test \"$X\" = 1"}, std::vector<std::string>{"X=1", "PATH=/usr/bin:/bin"}, "/"},
       "ok"},
      {{{"sh", "-c", "kill -9 $$"}, std::nullopt, ""}, "signal: Killed"},
      {{{"/no/such/program"}, std::nullopt, ""}, "start /no/such/program: No such file or directory"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    run.program->Send(Start{cases[i].first});
    ASSERT_TRUE(run.log->WaitFor([&](auto& m) { return Count<Ended>(m) == static_cast<int>(i) + 1; }, 5s));
    std::lock_guard lock(run.log->mu);
    EXPECT_EQ(run.log->msgs.back().As<Ended>()->err, cases[i].second);
  }
  // Each hand-over ends with the terminal taken back and the size read again.
  ASSERT_TRUE(run.log->WaitFor([&](auto& m) { return Count<WindowSizeMsg>(m) >= 1 + static_cast<int>(std::size(cases)); }));
  EXPECT_TRUE(pty.Raw());
  run.program->Quit();
  run.Join();
  EXPECT_FALSE(run.result.error);
}

}  // namespace
}  // namespace termui
