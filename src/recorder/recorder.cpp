#include "recorder/recorder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include "lib/json.h"
#include "lib/timefmt.h"

namespace recorder {

namespace {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

lib::Error SysError(std::string_view op, const std::string& path, int err) {
  return lib::Err(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// Longest line, with its line ending, that a recording may hold.
constexpr std::size_t kMaxLine = 64 * 1024;

// Reads a file line by line: a line ends at a line feed, a carriage return before
// it is dropped, a last line without a line feed counts and empty lines count.
class LineReader {
 public:
  LineReader(std::FILE* f, const std::string& path) : f_(f), path_(path) { buf_.reserve(kMaxLine); }

  // The next line, nullopt at the end of the file, or an error.
  lib::Result<std::optional<std::string>> Next() {
    for (;;) {
      std::size_t nl = buf_.find('\n', start_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(start_, nl - start_);
        start_ = nl + 1;
        return DropCR(std::move(line));
      }
      if (eof_) {
        if (start_ >= buf_.size()) return std::optional<std::string>();
        std::string line = buf_.substr(start_);
        start_ = buf_.size();
        return DropCR(std::move(line));
      }
      buf_.erase(0, start_);
      start_ = 0;
      if (buf_.size() >= kMaxLine) {
        return lib::Fail(lib::Err(fmt::format("read {}: line longer than 64 KiB", path_)));
      }
      char chunk[8192];
      std::size_t want = std::min(sizeof chunk, kMaxLine - buf_.size());
      std::size_t n = std::fread(chunk, 1, want, f_);
      if (n == 0) {
        if (std::ferror(f_)) return lib::Fail(SysError("read", path_, errno != 0 ? errno : EIO));
        eof_ = true;
      }
      buf_.append(chunk, n);
    }
  }

 private:
  static std::optional<std::string> DropCR(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  std::FILE* f_;
  const std::string& path_;
  std::string buf_;
  std::size_t start_ = 0;
  bool eof_ = false;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

lib::Result<File> OpenForReading(const std::string& path) {
  errno = 0;
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return lib::Fail(lib::WrapWith("failed to open recording file", SysError("open", path, errno)));
  return f;
}

const lib::json::Value* Text(const lib::json::Value& object, std::string_view key) {
  const lib::json::Value* v = lib::json::FindCI(object, key);
  return v != nullptr && v->is_string() ? v : nullptr;
}

// A line's time: its "ts", else its "provenance"."observed_at_utc", when that is an
// RFC 3339 text; none for lines that are not JSON objects.
std::optional<lib::Time> ExtractTimestamp(const std::string& line) {
  auto doc = lib::json::Parse(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  if (const auto* ts = Text(*doc, "ts")) {
    if (auto t = lib::ParseRFC3339(ts->get_ref<const std::string&>())) return *t;
  }
  if (const auto* prov = lib::json::FindCI(*doc, "provenance"); prov != nullptr && prov->is_object()) {
    if (const auto* at = Text(*prov, "observed_at_utc")) {
      if (auto t = lib::ParseRFC3339(at->get_ref<const std::string&>())) return *t;
    }
  }
  return std::nullopt;
}

// The wait between two timed lines: the difference scaled by the speed, cut to whole
// nanoseconds; no wait at a speed of 0 or below.
std::chrono::nanoseconds Scaled(std::chrono::nanoseconds diff, double speed) {
  if (speed == 1) return diff;
  if (!(speed > 0)) return std::chrono::nanoseconds(0);
  double scaled = static_cast<double>(diff.count()) / speed;
  if (scaled >= 9.2e18) return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max());
  if (scaled <= -9.2e18) return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(scaled));
}

}  // namespace

lib::Result<std::unique_ptr<Recorder>> NewRecorder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return lib::Fail(lib::WrapWith("failed to create recording file", SysError("open", path, errno)));
  return std::unique_ptr<Recorder>(new Recorder(path, fd));
}

Recorder::Recorder(std::string path, int fd) : path_(std::move(path)), fd_(fd) { buf_.reserve(kBufferSize); }

Recorder::~Recorder() { (void)Close(); }

lib::Error Recorder::FlushLocked() {
  if (write_error_) return write_error_;
  std::size_t done = 0;
  while (done < buf_.size()) {
    ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      write_error_ = SysError("write", path_, errno);
      buf_.erase(0, done);
      return write_error_;
    }
    done += static_cast<std::size_t>(n);
  }
  buf_.clear();
  return {};
}

lib::Error Recorder::WriteLocked(std::string_view data) {
  if (write_error_) return write_error_;
  // The buffer passes data to the file whenever it fills; a piece larger than the
  // whole buffer goes straight through.
  while (!data.empty()) {
    std::size_t room = kBufferSize - buf_.size();
    if (buf_.empty() && data.size() >= kBufferSize) {
      buf_.assign(data);
      data = {};
      if (lib::Error err = FlushLocked()) return err;
      break;
    }
    std::size_t n = std::min(room, data.size());
    buf_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (buf_.size() == kBufferSize) {
      if (lib::Error err = FlushLocked()) return err;
    }
  }
  return {};
}

lib::Error Recorder::Record(std::string_view payload) {
  std::lock_guard lock(mu_);
  if (closed_) return lib::Err("failed to write event: the recording is closed");
  if (lib::Error err = WriteLocked(payload)) return lib::WrapWith("failed to write event", err);
  if (lib::Error err = WriteLocked("\n")) return lib::WrapWith("failed to write newline", err);
  if (++pending_ >= kFlushEvery) {
    if (lib::Error err = FlushLocked()) return lib::WrapWith("failed to flush buffer", err);
    pending_ = 0;
  }
  return {};
}

lib::Error Recorder::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  lib::Error flush = FlushLocked();
  int rc = ::close(fd_);
  int close_errno = errno;
  fd_ = -1;
  if (flush) return lib::WrapWith("failed to flush buffer", flush);
  if (rc != 0) return lib::WrapWith("failed to close file", SysError("close", path_, close_errno));
  return {};
}

lib::Error Recorder::RecordFromChannel(std::stop_token stop, generator::Queue<std::string>& queue,
                                       const std::function<void()>& on_line) {
  // Lines reach the file only every hundred lines or so anyway, so nothing is gained
  // by waking for every payload: after taking what has gathered the task rests a few
  // milliseconds, which turns a thread wake-up per payload into a few hundred a second
  // at most. A payload that comes to an empty queue still wakes it at once.
  constexpr auto kRest = std::chrono::milliseconds(5);
  while (auto payload = queue.Pop(stop)) {
    for (;;) {
      if (lib::Error err = Record(*payload)) return err;
      if (on_line) on_line();
      payload = queue.TryPop();
      if (!payload) break;
    }
    (void)generator::SleepFor(kRest, stop);
  }
  return Close();
}

Replayer::Replayer(std::string path, double speed, bool loop)
    : wait(generator::SleepFor),
      pause(generator::SleepFor),
      path_(std::move(path)),
      speed_(speed),
      loop_(loop) {}

lib::Error Replayer::Pass(std::stop_token stop, generator::Queue<std::string>& out, std::int64_t& sent) const {
  auto file = OpenForReading(path_);
  if (!file) return file.error();
  LineReader reader(file->get(), path_);
  std::optional<lib::Time> previous;
  for (std::int64_t number = 1;; ++number) {
    // A queue with room takes a line even after the stop: ask before every line.
    if (stop.stop_requested()) return generator::Cancelled();
    auto line = reader.Next();
    if (!line) return lib::WrapWith("error reading file", line.error());
    if (!*line) return {};
    if (std::optional<lib::Time> ts = ExtractTimestamp(**line)) {
      if (previous) {
        std::chrono::nanoseconds d = Scaled(ts->Sub(*previous), speed_);
        if (d > std::chrono::nanoseconds(0) && !wait(d, stop)) return generator::Cancelled();
      }
      previous = ts;
    } else if (number > 1 && !pause(std::chrono::milliseconds(100), stop)) {
      return generator::Cancelled();
    }
    if (!out.Push(std::move(**line), stop)) return generator::Cancelled();
    ++sent;
  }
}

lib::Error Replayer::Replay(std::stop_token stop, generator::Queue<std::string>& out) const {
  for (;;) {
    std::int64_t sent = 0;
    if (lib::Error err = Pass(stop, out, sent)) return err;
    if (!loop_) return {};
    if (stop.stop_requested()) return generator::Cancelled();
    // Looping over a recording without lines would only spin.
    if (sent == 0) return {};
  }
}

lib::Result<std::int64_t> Replayer::CountEvents() const {
  auto file = OpenForReading(path_);
  if (!file) return lib::Fail(file.error());
  LineReader reader(file->get(), path_);
  std::int64_t count = 0;
  for (;;) {
    auto line = reader.Next();
    if (!line) return lib::Fail(lib::WrapWith("error reading file", line.error()));
    if (!*line) return count;
    ++count;
  }
}

}  // namespace recorder
