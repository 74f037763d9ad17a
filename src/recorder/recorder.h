// Recording a mock stream to an NDJSON file and playing it back. A recording holds
// one payload per line, each followed by a line feed; the replayer keeps the
// recorded spacing of lines that carry time stamps, scaled by a speed factor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "generator/queue.h"
#include "lib/error.h"

namespace recorder {

class Recorder {
 public:
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Appends the payload and a line feed; the lines reach the file every hundred
  // lines, when the 4 KiB buffer fills, or at Close.
  lib::Error Record(std::string_view payload);

  // Records every payload taken from the queue, calling `on_line` after each, until
  // the queue is closed and drained or `stop` fires; then closes the recorder and
  // gives Close's result. A Record failure ends it at once, without closing.
  lib::Error RecordFromChannel(std::stop_token stop, generator::Queue<std::string>& queue,
                               const std::function<void()>& on_line = {});

  // Flushes and closes the file; later calls do nothing and give no error.
  lib::Error Close();

  const std::string& Path() const { return path_; }

 private:
  friend lib::Result<std::unique_ptr<Recorder>> NewRecorder(const std::string& path);
  Recorder(std::string path, int fd);

  lib::Error WriteLocked(std::string_view data);
  lib::Error FlushLocked();

  static constexpr std::size_t kBufferSize = 4096;
  static constexpr int kFlushEvery = 100;

  std::string path_;
  std::mutex mu_;  // guards everything below
  int fd_;
  std::string buf_;
  lib::Error write_error_;  // once a write to the file failed, every later one fails
  bool closed_ = false;
  int pending_ = 0;
};

// Creates the file, or empties an existing one (permission bits 0666 before the
// process's file-creation mask).
lib::Result<std::unique_ptr<Recorder>> NewRecorder(const std::string& path);

class Replayer {
 public:
  // `speed` 1 is real time, 2 twice as fast; 0 or below makes timed lines not wait.
  Replayer(std::string path, double speed, bool loop);

  // Plays the recording once, or pass after pass with looping on, putting a copy of
  // each line on `out` (waiting for room). Ends with Cancelled() when `stop` fires.
  lib::Error Replay(std::stop_token stop, generator::Queue<std::string>& out) const;

  // The number of lines of the recording; empty lines count.
  lib::Result<std::int64_t> CountEvents() const;

  // The waits of a pass, replaceable for tests: `wait` paces timed lines, `pause`
  // spaces lines without a time. Both end early (false) when the stop token fires, so
  // that a cancelled run stops at once instead of pacing through the rest of the file.
  std::function<bool(std::chrono::nanoseconds, std::stop_token)> wait;
  std::function<bool(std::chrono::nanoseconds, std::stop_token)> pause;

 private:
  // One pass; the number of lines sent goes to `sent`.
  lib::Error Pass(std::stop_token stop, generator::Queue<std::string>& out, std::int64_t& sent) const;

  std::string path_;
  double speed_;
  bool loop_;
};

inline Replayer NewReplayer(std::string path, double speed, bool loop) {
  return Replayer(std::move(path), speed, loop);
}

}  // namespace recorder
