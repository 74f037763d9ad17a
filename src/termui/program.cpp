#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>

#include <fmt/format.h>

#include "lib/log.h"
#include "lib/text.h"
#include "proc/proc.h"
#include "termui/renderer.h"
#include "termui/termui.h"

extern char** environ;

namespace termui {

namespace detail {

struct CmdImpl {
  enum class Kind { Func, Batch, Timer, Quit, Exec };
  Kind kind = Kind::Func;
  std::function<Msg()> func;
  std::vector<Cmd> batch;
  std::chrono::nanoseconds after{};
  std::function<Msg(std::chrono::system_clock::time_point)> make;
  ExecSpec exec;
  std::function<Msg(lib::Error)> done;
};

}  // namespace detail

Cmd Cmd::FromFunc(std::function<Msg()> f) {
  if (!f) return Cmd();
  auto impl = std::make_shared<detail::CmdImpl>();
  impl->kind = detail::CmdImpl::Kind::Func;
  impl->func = std::move(f);
  return Cmd(std::move(impl));
}

Cmd Batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (auto& c : cmds) {
    if (c) kept.push_back(std::move(c));
  }
  if (kept.empty()) return Cmd();
  if (kept.size() == 1) return std::move(kept[0]);
  auto impl = std::make_shared<detail::CmdImpl>();
  impl->kind = detail::CmdImpl::Kind::Batch;
  impl->batch = std::move(kept);
  return Cmd(std::move(impl));
}

Cmd Tick(std::chrono::nanoseconds after, std::function<Msg(std::chrono::system_clock::time_point)> make) {
  if (!make) return Cmd();
  auto impl = std::make_shared<detail::CmdImpl>();
  impl->kind = detail::CmdImpl::Kind::Timer;
  impl->after = after;
  impl->make = std::move(make);
  return Cmd(std::move(impl));
}

Cmd Quit() {
  auto impl = std::make_shared<detail::CmdImpl>();
  impl->kind = detail::CmdImpl::Kind::Quit;
  return Cmd(std::move(impl));
}

Cmd Exec(ExecSpec spec, std::function<Msg(lib::Error)> done) {
  auto impl = std::make_shared<detail::CmdImpl>();
  impl->kind = detail::CmdImpl::Kind::Exec;
  impl->exec = std::move(spec);
  impl->done = std::move(done);
  return Cmd(std::move(impl));
}

namespace {

using Clock = std::chrono::steady_clock;

// The lone-ESC wait: an escape sequence arrives within it or not at all.
constexpr std::chrono::milliseconds kEscWait{50};
// A frame at most every 1/60 s while messages queue up.
constexpr std::chrono::microseconds kFrameGap{16667};
// How long a stream of messages may keep the loop from looking at the terminal.
constexpr std::chrono::milliseconds kInputCheckGap{5};
// What one paste may hold; the rest is dropped.
constexpr std::size_t kMaxPaste = 1 << 20;
// How long the answers of the background query are waited for where they must not be
// missed: by the way out and by a hand-over of the terminal (counted from when that
// starts), and by the start of an answer whose rest is late (counted from its first
// byte). Over the gaps of a slow line or a remote shell; a terminal that never answers
// costs it once.
constexpr std::chrono::milliseconds kAnswerWait{250};

constexpr std::string_view kMouseOn = "\x1b[?1002h\x1b[?1006h";
constexpr std::string_view kMouseOff = "\x1b[?1002l\x1b[?1006l";
constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";

// Internal messages of the loop.
struct ResizedMsg {};  // SIGWINCH
struct RepaintMsg {};  // the terminal came back

// ---- signals ----------------------------------------------------------------------------
// SIGWINCH, SIGTERM and SIGHUP write one byte each into a pipe that the input thread
// watches. A second SIGTERM or SIGHUP goes to the disposition that was there before
// (the raw mode's, which gives the terminal back and ends the process), so a program
// whose exit path hangs can still be stopped.

constexpr int kWatched[] = {SIGWINCH, SIGTERM, SIGHUP};
constexpr int kJobSignals[] = {SIGINT, SIGQUIT, SIGTSTP};

std::atomic<int> g_sig_fd{-1};
std::atomic<int> g_stops{0};
struct sigaction g_prev[3];
struct sigaction g_job_prev[3];

int WatchedIndex(int sig) {
  for (int i = 0; i < 3; ++i)
    if (kWatched[i] == sig) return i;
  return -1;
}

void OnSignal(int sig) {
  int saved = errno;
  int fd = g_sig_fd.load();
  if (sig == SIGWINCH) {
    if (fd >= 0) (void)::write(fd, "W", 1);
  } else if (g_stops.fetch_add(1) == 0 && fd >= 0) {
    (void)::write(fd, "T", 1);
  } else {
    (void)sigaction(sig, &g_prev[WatchedIndex(sig)], nullptr);
    (void)raise(sig);
  }
  errno = saved;
}

void InstallHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) (void)sigaction(kWatched[i], &sa, &g_prev[i]);
}

void RemoveHandlers() {
  for (int i = 0; i < 3; ++i) (void)sigaction(kWatched[i], &g_prev[i], nullptr);
}

void IgnoreJobSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < 3; ++i) (void)sigaction(kJobSignals[i], &sa, &g_job_prev[i]);
}

void RestoreJobSignals() {
  for (int i = 0; i < 3; ++i) (void)sigaction(kJobSignals[i], &g_job_prev[i], nullptr);
}

// ---- output -----------------------------------------------------------------------------

lib::Error WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      struct pollfd p {fd, POLLOUT, 0};
      (void)::poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return lib::Err(fmt::format("write to the terminal: {}", std::strerror(errno)));
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// s without a character cut off at its end.
void DropPartialRune(std::string& s) {
  std::size_t back = 0;
  while (back < 4 && back < s.size() && (static_cast<unsigned char>(s[s.size() - 1 - back]) & 0xC0) == 0x80) ++back;
  if (back < s.size()) {
    auto lead = static_cast<unsigned char>(s[s.size() - 1 - back]);
    std::size_t need = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    if (need > back + 1) s.resize(s.size() - 1 - back);
  }
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fmt::format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

// The child with this process's standard streams, waited for.
lib::Error SpawnAndWait(const ExecSpec& spec) {
  if (spec.argv.empty()) return lib::Err("run a program: no program given");
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  proc::ResetChildSignals(attr);
  // The job-control signals this process ignores meanwhile must not be ignored by the
  // child (an ignored disposition survives exec).
  sigset_t def;
  posix_spawnattr_getsigdefault(&attr, &def);
  for (int s : {SIGQUIT, SIGTSTP, SIGHUP, SIGWINCH, SIGTTIN, SIGTTOU, SIGINT}) sigaddset(&def, s);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), spec.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return lib::Err(fmt::format("start {}: {}", spec.argv[0], std::strerror(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return lib::Err(fmt::format("wait for {}: {}", spec.argv[0], std::strerror(errno)));
  }
  std::string text = ExitText(status);
  if (text.empty()) return {};
  return lib::Err(text);
}

}  // namespace

ChildRunner& ExecChildRunner() {
  static ChildRunner runner = SpawnAndWait;
  return runner;
}

ScopedChildRunner::ScopedChildRunner(ChildRunner replacement) : saved_(std::move(ExecChildRunner())) {
  ExecChildRunner() = std::move(replacement);
}

ScopedChildRunner::~ScopedChildRunner() { ExecChildRunner() = std::move(saved_); }

namespace detail {

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::unique_ptr<Model> m, Options o) : opts_(o), model_(std::move(m)) {}
  ~Core() {
    for (int fd : {wake_[0], wake_[1], sig_[0], sig_[1]})
      if (fd >= 0) ::close(fd);
  }

  RunResult Run();

  void Send(Msg msg) {
    if (std::this_thread::get_id() == loop_id_.load()) {
      // The loop waiting for itself would wait for ever.
      Post(std::move(msg));
      return;
    }
    std::unique_lock lock(mu_);
    if (ended_) return;
    std::uint64_t seq = ++pushed_;
    queue_.emplace_back(seq, std::move(msg));
    WakeLocked();
    cv_taken_.wait(lock, [&] { return taken_ >= seq || ended_; });
  }

  void Post(Msg msg) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    queue_.emplace_back(++pushed_, std::move(msg));
    WakeLocked();
  }

  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      queue_.clear();
    }
    cv_taken_.notify_all();
    stop_.request_stop();
  }

  lib::Error Release();
  lib::Error Restore();

  lib::Error WriteRaw(std::string_view bytes) {
    std::lock_guard lock(out_mu_);
    if (!drawing_) return lib::Err("write to the terminal: the program does not hold it");
    return WriteAll(opts_.out_fd, bytes);
  }

  std::stop_token Context() const { return stop_.get_token(); }

 private:
  struct TimerEntry {
    Clock::time_point at;
    std::uint64_t seq;
    std::function<Msg(std::chrono::system_clock::time_point)> make;
    bool operator>(const TimerEntry& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  std::string EnterSequence() const {
    std::string s;
    if (opts_.alt_screen) s += lib::term::kAltScreenOn;
    s += lib::term::kHideCursor;
    if (opts_.mouse) s += kMouseOn;
    if (opts_.bracketed_paste) s += kPasteOn;
    return s;
  }
  std::string LeaveSequence() const {
    std::string s;
    if (opts_.mouse) s += kMouseOff;
    if (opts_.bracketed_paste) s += kPasteOff;
    s += lib::term::kShowCursor;
    if (opts_.alt_screen) s += lib::term::kAltScreenOff;
    return s;
  }

  // The loop sleeps in poll (on the terminal, the signal pipe and the wake pipe); a new
  // message while it sleeps writes one byte into the wake pipe.
  void WakeLocked() {
    if (!sleeping_ || wake_[1] < 0) return;
    sleeping_ = false;
    (void)::write(wake_[1], "m", 1);
  }

  // The next message; meanwhile the terminal's input is read and decoded on this
  // thread, so a key reaches Update without a hand-over between threads.
  Msg Next() {
    // While messages keep coming the terminal is still looked at now and then, so that
    // a flood of messages never holds up the keys.
    if (Clock::now() - last_input_check_ >= kInputCheckGap) WaitInput(false);
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (!queue_.empty()) {
          auto [seq, msg] = std::move(queue_.front());
          queue_.pop_front();
          taken_ = seq;
          cv_taken_.notify_all();
          return msg;
        }
        sleeping_ = true;
      }
      WaitInput(true);
      std::lock_guard lock(mu_);
      sleeping_ = false;
    }
  }
  bool QueueEmpty() {
    std::lock_guard lock(mu_);
    return queue_.empty();
  }

  void Dispatch(const Cmd& cmd);
  void AddTimer(std::chrono::nanoseconds after, std::function<Msg(std::chrono::system_clock::time_point)> make);
  void TimerLoop();
  // Waits for input, a signal or a wake-up (or, without `block`, only looks) and
  // handles what came.
  void WaitInput(bool block);
  // Decodes what `buf` holds (all of it with `flush`) into messages; without `keys`,
  // only the terminal's answers are delivered.
  void HandleInput(std::string& buf, bool flush, bool keys = true);
  // How long held bytes wait for the rest of their sequence: the escape wait, or, while
  // the query's answers are due and what is held can only become one of them, the
  // answer wait.
  Clock::duration HoldFor() const {
    if (answers_due_ && lib::term::IsReportStart(buf_)) return kAnswerWait;
    return kEscWait;
  }
  void PostKey(std::string_view raw, std::string name);
  void RunExec(const ExecSpec& spec, const std::function<Msg(lib::Error)>& done);
  void Draw();
  // Reads the size into the renderer and gives it to the model; returns its command.
  Cmd TakeSize(bool repaint);
  void PauseInput();
  void ResumeInput();
  // Reads what the terminal still owes for the background query, until its device
  // attributes came or kAnswerWait passed, so that a late answer lands neither in the
  // shell the person goes back to nor in a child given the terminal. Keys decoded
  // meanwhile are dropped. Called by the loop once it has ended, or by a hand-over
  // with the input paused.
  void DrainAnswers();

  Options opts_;
  std::unique_ptr<Model> model_;
  std::atomic<std::thread::id> loop_id_{};

  // The message queue: Send waits for its own entry to be taken.
  std::mutex mu_;
  std::condition_variable cv_taken_;
  std::deque<std::pair<std::uint64_t, Msg>> queue_;
  std::uint64_t pushed_ = 0, taken_ = 0;
  bool ended_ = false;
  bool started_ = false;
  std::stop_source stop_;

  // The terminal: term_mu_ orders taking, releasing and giving back; out_mu_ guards
  // the renderer and every write.
  std::mutex term_mu_;
  bool running_ = false;
  int release_depth_ = 0;
  std::optional<lib::term::RawMode> raw_;
  std::mutex out_mu_;
  Renderer renderer_;
  bool drawing_ = false;

  // Input, read by the loop: paused while the terminal is handed over. in_read_ is set
  // while the loop reads the terminal and decodes what it holds, so that a hand-over
  // waits for that alone, and then owns the input state below (buf_ to paste_) until
  // the input resumes.
  int wake_[2] = {-1, -1};
  int sig_[2] = {-1, -1};
  bool sleeping_ = false;  // under mu_
  std::mutex in_mu_;
  std::condition_variable in_cv_;
  bool in_pause_ = false, in_read_ = false;
  bool closed_ = false;   // the terminal's input is gone; signals still count
  std::string buf_;       // input not yet decoded
  bool pending_ = false;  // buf_ ends inside a sequence
  bool in_paste_ = false;
  bool answers_due_ = false;  // the query went out; its device attributes have not come
  std::string paste_;
  Clock::time_point partial_since_{};
  Clock::time_point last_input_check_{};

  // The one timer thread.
  std::thread timer_;
  std::mutex tm_mu_;
  std::condition_variable tm_cv_;
  bool tm_stop_ = false;
  std::uint64_t tm_seq_ = 0;
  std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers_;
};

void Core::Dispatch(const Cmd& cmd) {
  if (!cmd) return;
  const CmdImpl& c = *cmd.impl_;
  switch (c.kind) {
    case CmdImpl::Kind::Func:
      std::thread([self = shared_from_this(), f = c.func] {
        Msg m;
        try {
          m = f();
        } catch (...) {
          // A failing command delivers nothing; the loop goes on.
        }
        if (m) self->Send(std::move(m));
      }).detach();
      return;
    case CmdImpl::Kind::Batch:
      for (const Cmd& member : c.batch) Dispatch(member);
      return;
    case CmdImpl::Kind::Timer:
      AddTimer(c.after, c.make);
      return;
    case CmdImpl::Kind::Quit:
      Post(QuitMsg{});
      return;
    case CmdImpl::Kind::Exec:
      std::thread([self = shared_from_this(), spec = c.exec, done = c.done] { self->RunExec(spec, done); }).detach();
      return;
  }
}

void Core::AddTimer(std::chrono::nanoseconds after, std::function<Msg(std::chrono::system_clock::time_point)> make) {
  {
    std::lock_guard lock(tm_mu_);
    if (tm_stop_) return;
    timers_.push(TimerEntry{Clock::now() + std::chrono::duration_cast<Clock::duration>(after), ++tm_seq_, std::move(make)});
  }
  tm_cv_.notify_one();
}

void Core::TimerLoop() {
  std::unique_lock lock(tm_mu_);
  while (!tm_stop_) {
    if (timers_.empty()) {
      tm_cv_.wait(lock);
      continue;
    }
    const Clock::time_point next = timers_.top().at;  // the heap may move while we wait
    if (Clock::now() < next) {
      tm_cv_.wait_until(lock, next);
      continue;
    }
    TimerEntry e = timers_.top();
    timers_.pop();
    lock.unlock();
    Msg m;
    try {
      m = e.make(std::chrono::system_clock::now());
    } catch (...) {
    }
    if (m) Post(std::move(m));
    lock.lock();
  }
}

void Core::PostKey(std::string_view raw, std::string name) {
  KeyMsg k;
  auto b0 = static_cast<unsigned char>(raw[0]);
  if (b0 >= 0x20 && b0 != 0x7f && b0 != 0x1b) {
    k.type = KeyType::Runes;
    k.text = std::string(raw);
  } else if (b0 == 0x1b && raw.size() >= 2 && name.size() > 4 && std::string_view(name).substr(4) == raw.substr(1) &&
             static_cast<unsigned char>(raw[1]) >= 0x20 && raw[1] != 0x7f) {
    k.type = KeyType::Runes;
    k.alt = true;
    k.text = std::string(raw.substr(1));
  }
  k.name = std::move(name);
  Post(std::move(k));
}

void Core::HandleInput(std::string& buf, bool flush, bool keys) {
  static constexpr std::string_view kPasteEnd = "\x1b[201~";
  while (!buf.empty()) {
    if (in_paste_) {
      std::size_t end = buf.find(kPasteEnd);
      std::size_t take = end == std::string::npos ? buf.size() - std::min(buf.size(), kPasteEnd.size() - 1) : end;
      if (paste_.size() < kMaxPaste) paste_.append(buf, 0, std::min(take, kMaxPaste - paste_.size()));
      if (end == std::string::npos) {
        buf.erase(0, take);
        return;
      }
      buf.erase(0, end + kPasteEnd.size());
      in_paste_ = false;
      DropPartialRune(paste_);
      KeyMsg k;
      k.type = KeyType::Runes;
      k.paste = true;
      k.text = lib::ToValidUTF8(paste_);
      k.name = "[" + k.text + "]";
      paste_.clear();
      if (keys) Post(std::move(k));
      continue;
    }
    auto e = lib::term::DecodeInput(buf, !flush);
    if (!e) return;
    switch (e->kind) {
      case lib::term::InputEvent::Kind::Key:
        if (keys) PostKey(std::string_view(buf).substr(0, e->used), std::move(e->key.name));
        break;
      case lib::term::InputEvent::Kind::Mouse:
        if (keys) Post(MouseMsg{e->mouse});
        break;
      case lib::term::InputEvent::Kind::PasteStart:
        in_paste_ = true;
        paste_.clear();
        break;
      case lib::term::InputEvent::Kind::PasteEnd:
        break;
      case lib::term::InputEvent::Kind::Report:
        if (auto color = lib::term::BackgroundOfReport(e->report)) Post(BackgroundColorMsg{std::move(*color)});
        // The device attributes come last of the query's answers.
        if (e->report.starts_with("\x1b[") && e->report.ends_with('c')) answers_due_ = false;
        break;
    }
    buf.erase(0, e->used);
  }
}

void Core::WaitInput(bool block) {
  last_input_check_ = Clock::now();
  bool reading;
  int timeout = block ? -1 : 0;
  {
    // Not paused: the input state is the loop's.
    std::lock_guard lock(in_mu_);
    reading = !in_pause_ && !closed_;
    if (block && reading && pending_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(partial_since_ + HoldFor() - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
  }
  struct pollfd p[3] = {{wake_[0], POLLIN, 0}, {sig_[0], POLLIN, 0}, {opts_.in_fd, POLLIN, 0}};
  int n = ::poll(p, reading ? 3 : 2, timeout);
  if (n < 0) return;  // EINTR: a signal, whose byte the next wait reads
  if (p[0].revents & POLLIN) {
    char drain[64];
    (void)::read(wake_[0], drain, sizeof drain);
  }
  if (p[1].revents & POLLIN) {
    char sigs[16];
    ssize_t got = ::read(sig_[0], sigs, sizeof sigs);
    bool resized = false, stop = false;
    for (ssize_t i = 0; i < got; ++i) {
      resized |= sigs[i] == 'W';
      stop |= sigs[i] == 'T';
    }
    if (resized) Post(ResizedMsg{});
    if (stop) Post(QuitMsg{});
  }
  if (!reading) return;
  {
    std::lock_guard lock(in_mu_);
    if (in_pause_) return;  // handed over meanwhile: the bytes and the input state are the hand-over's
    in_read_ = true;
  }
  if ((p[2].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
    // The rest of a sequence did not come in time: what there is counts as it is.
    if (pending_ && Clock::now() >= partial_since_ + HoldFor()) {
      HandleInput(buf_, true);
      pending_ = false;
    }
  } else {
    char chunk[4096];
    ssize_t got = ::read(opts_.in_fd, chunk, sizeof chunk);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
      std::lock_guard lock(in_mu_);
      closed_ = true;  // a hang-up follows
    }
    if (got > 0) {
      buf_.append(chunk, static_cast<std::size_t>(got));
      HandleInput(buf_, false);
      bool now_pending = !buf_.empty() && !in_paste_;
      if (now_pending && !pending_) partial_since_ = Clock::now();
      pending_ = now_pending;
    }
  }
  {
    std::lock_guard lock(in_mu_);
    in_read_ = false;
  }
  in_cv_.notify_all();
}

void Core::DrainAnswers() {
  const auto until = Clock::now() + kAnswerWait;
  while (answers_due_ && !closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    struct pollfd p {opts_.in_fd, POLLIN, 0};
    int n = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) answers_due_ = false;  // a terminal that has not answered by now never does
    if (n <= 0) return;
    char chunk[512];
    ssize_t got = ::read(opts_.in_fd, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
    buf_.append(chunk, static_cast<std::size_t>(got));
    HandleInput(buf_, false, false);
  }
}

void Core::PauseInput() {
  std::unique_lock lock(in_mu_);
  in_pause_ = true;
  in_cv_.wait(lock, [&] { return !in_read_; });
}

void Core::ResumeInput() {
  {
    std::lock_guard lock(in_mu_);
    in_pause_ = false;
  }
  std::lock_guard lock(mu_);
  // A loop asleep without the terminal in its poll must look at it again.
  if (sleeping_) (void)::write(wake_[1], "r", 1);
}

lib::Error Core::Release() {
  std::lock_guard lock(term_mu_);
  if (!running_) return lib::Err("the program does not hold the terminal");
  if (release_depth_++ > 0) return {};
  PauseInput();
  // Still in raw mode, so that an answer neither echoes nor waits for a line end.
  DrainAnswers();
  // What is held now was typed for the interface; the bytes from here on are the new
  // owner's, and must not end a sequence begun before.
  answers_due_ = false;
  buf_.clear();
  pending_ = false;
  in_paste_ = false;
  paste_.clear();
  RemoveHandlers();
  {
    std::lock_guard out(out_mu_);
    drawing_ = false;
    raw_->Restore();  // cooked mode, and the leave sequence written
  }
  InstallHandlers();
  IgnoreJobSignals();
  return {};
}

lib::Error Core::Restore() {
  std::lock_guard lock(term_mu_);
  if (release_depth_ == 0) return lib::Err("the terminal was not handed over");
  if (--release_depth_ > 0 || !running_) return {};
  RestoreJobSignals();
  RemoveHandlers();
  auto raw = lib::term::RawMode::Enable(opts_.in_fd);
  InstallHandlers();
  if (!raw) {
    ResumeInput();
    return lib::WrapWith("take the terminal back", raw.error());
  }
  raw_.emplace(std::move(*raw));
  raw_->SetRestoreSequence(LeaveSequence());
  {
    std::lock_guard out(out_mu_);
    (void)WriteAll(opts_.out_fd, EnterSequence());
    renderer_.Invalidate();
    drawing_ = true;
  }
  ResumeInput();
  Post(RepaintMsg{});
  return {};
}

void Core::RunExec(const ExecSpec& spec, const std::function<Msg(lib::Error)>& done) {
  lib::Error err = Release();
  if (!err) {
    ChildRunner run = ExecChildRunner();
    err = run ? run(spec) : SpawnAndWait(spec);
    (void)Restore();
  }
  Msg m;
  try {
    if (done) m = done(err);
  } catch (...) {
  }
  if (m) Send(std::move(m));
}

void Core::Draw() {
  std::string view = model_->View();
  std::lock_guard lock(out_mu_);
  if (!drawing_) return;
  std::string bytes = renderer_.Render(view);
  if (!bytes.empty()) (void)WriteAll(opts_.out_fd, bytes);
}

Cmd Core::TakeSize(bool repaint) {
  auto size = lib::term::GetSize(opts_.out_fd);
  WindowSizeMsg ws;
  {
    std::lock_guard lock(out_mu_);
    if (size) renderer_.Resize(size->cols, size->rows);
    if (repaint) renderer_.Invalidate();
    ws.width = renderer_.cols();
    ws.height = renderer_.rows();
  }
  return model_->Update(ws);
}

RunResult Core::Run() {
  RunResult result;
  {
    std::lock_guard lock(mu_);
    if (started_) {
      result.error = lib::Err("the program has run already");
      return result;
    }
    started_ = true;
  }
  auto size = lib::term::GetSize(opts_.out_fd);
  if (!size || !lib::term::IsTerminal(opts_.in_fd)) {
    End();
    result.model = std::move(model_);
    result.error = lib::Err("the terminal: not a terminal");
    return result;
  }
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(sig_, O_CLOEXEC | O_NONBLOCK) != 0) {
    End();
    result.model = std::move(model_);
    result.error = lib::Err(fmt::format("the terminal: {}", std::strerror(errno)));
    return result;
  }
  {
    std::lock_guard lock(term_mu_);
    auto raw = lib::term::RawMode::Enable(opts_.in_fd);
    if (!raw) {
      End();
      result.model = std::move(model_);
      result.error = raw.error();
      return result;
    }
    raw_.emplace(std::move(*raw));
    raw_->SetRestoreSequence(LeaveSequence());
    g_stops.store(0);
    g_sig_fd.store(sig_[1]);
    InstallHandlers();
    std::lock_guard out(out_mu_);
    // The query goes out with the modes, after raw mode is on (so that its answer is
    // neither echoed nor flushed away), and nothing waits for the answer.
    std::string enter = EnterSequence();
    if (opts_.query_background) enter += lib::term::kBackgroundQuery;
    answers_due_ = opts_.query_background;
    (void)WriteAll(opts_.out_fd, enter);
    renderer_.Resize(size->cols, size->rows);
    renderer_.Invalidate();
    drawing_ = true;
    running_ = true;
  }
  lib::LogSink old_log;
  if (opts_.silence_log) old_log = lib::SetLogSink([](std::string_view) {});
  loop_id_.store(std::this_thread::get_id());
  // The signals the pipe carries are taken on this thread, whatever the others block.
  sigset_t watched, old_mask;
  sigemptyset(&watched);
  for (int sig : kWatched) sigaddset(&watched, sig);
  pthread_sigmask(SIG_UNBLOCK, &watched, &old_mask);
  timer_ = std::thread([this] { TimerLoop(); });

  try {
    Cmd init = model_->Init();
    Cmd sized = TakeSize(false);
    Draw();
    // The commands start once the first frame is out: no thread of theirs competes with
    // it, and what they probe fills in after it.
    Dispatch(init);
    Dispatch(sized);
    auto last_frame = Clock::now();
    while (true) {
      Msg msg = Next();
      if (msg.Is<QuitMsg>()) break;
      if (msg.Is<ResizedMsg>()) {
        Dispatch(TakeSize(false));
      } else if (msg.Is<RepaintMsg>()) {
        Dispatch(TakeSize(true));
      } else {
        Dispatch(model_->Update(msg));
      }
      // At once when nothing waits; while messages queue up, a frame at most every
      // 1/60 s, the last state always drawn once the queue is empty.
      auto now = Clock::now();
      if (QueueEmpty() || now - last_frame >= kFrameGap) {
        Draw();
        last_frame = now;
      }
    }
  } catch (const std::exception& e) {
    result.error = lib::Err(fmt::format("the program failed: {}", e.what()));
  } catch (...) {
    result.error = lib::Err("the program failed");
  }
  loop_id_.store(std::thread::id());

  End();
  {
    std::lock_guard lock(tm_mu_);
    tm_stop_ = true;
  }
  tm_cv_.notify_all();
  timer_.join();
  {
    std::lock_guard lock(term_mu_);
    running_ = false;
    RemoveHandlers();
    g_sig_fd.store(-1);
    if (release_depth_ > 0) {
      RestoreJobSignals();
    } else {
      std::lock_guard out(out_mu_);
      drawing_ = false;
      DrainAnswers();
      raw_->Restore();
    }
    drawing_ = false;
    raw_.reset();
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (opts_.silence_log) lib::SetLogSink(std::move(old_log));
  result.model = std::move(model_);
  return result;
}

}  // namespace detail

Program::Program(std::unique_ptr<Model> model, Options options)
    : core_(std::make_shared<detail::Core>(std::move(model), options)) {}

Program::~Program() { core_->End(); }

RunResult Program::Run() { return core_->Run(); }
void Program::Send(Msg msg) const { core_->Send(std::move(msg)); }
lib::Error Program::ReleaseTerminal() const { return core_->Release(); }
lib::Error Program::RestoreTerminal() const { return core_->Restore(); }
lib::Error Program::WriteRaw(std::string_view bytes) const { return core_->WriteRaw(bytes); }
std::stop_token Program::Context() const { return core_->Context(); }

}  // namespace termui
