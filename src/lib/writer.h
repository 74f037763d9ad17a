// Output streams of commands. A command writes to a Writer rather than to a FILE* so
// that the full-screen interface can capture a command's output in memory.
#pragma once

#include <string>
#include <string_view>

#include "lib/error.h"

namespace lib {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of s or fails.
  virtual Error Write(std::string_view s) = 0;
  // The operating-system file descriptor behind the writer, or -1 for a buffer.
  virtual int Fd() const { return -1; }
};

// A writer on a file descriptor (standard output, standard error, an open file).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view s) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// A writer that keeps everything in memory.
class StringWriter final : public Writer {
 public:
  Error Write(std::string_view s) override {
    buf_.append(s);
    return {};
  }
  const std::string& str() const { return buf_; }
  void clear() { buf_.clear(); }

 private:
  std::string buf_;
};

// The process's standard output and standard error.
Writer& Stdout();
Writer& Stderr();

}  // namespace lib
