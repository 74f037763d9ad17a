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
  // The writer that takes bytes exactly as given: this one, or the one a cleaning writer
  // (lib/plaintext.h) passes to. Only for bytes that must not change: JSON and NDJSON
  // documents, a protocol's messages, the program's own terminal controls.
  virtual Writer& Exact() { return *this; }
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

// The process's standard output and standard error. Everything written to them is
// cleaned (lib::CleanWriter): the program's own styles pass only to a terminal, and
// bytes that must stay exact go through Exact().
Writer& Stdout();
Writer& Stderr();
// Standard output carries a JSON or NDJSON document for the whole run (--format json or
// ndjson): its text passes as it is, the JSON writer having escaped every control.
void SetStructuredStdout(bool on);

}  // namespace lib
