#include "lib/writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "lib/plaintext.h"
#include "lib/style_key.h"

namespace lib {

Error FdWriter::Write(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd_, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::string("write: ") + std::strerror(errno));
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// Styles reach only a terminal: a pipe or a file gets plain text.
bool StreamIsTerminal(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && ::isatty(fd) == 1;
}

std::atomic<bool>& StructuredStdout() {
  static std::atomic<bool> on{false};
  return on;
}

// Standard output: cleaned, unless the run writes a JSON document there.
class StdoutWriter final : public Writer {
 public:
  StdoutWriter() : fd_(STDOUT_FILENO), clean_(fd_, StreamIsTerminal(STDOUT_FILENO)) {}
  Error Write(std::string_view s) override {
    if (StructuredStdout().load(std::memory_order_relaxed)) {
      // A JSON text holds no ESC byte (the writer escapes it); a painted text that still
      // comes this way reaches the terminal with its styles bare, never keyed.
      if (s.find('\x1b') == std::string_view::npos) return fd_.Write(s);
      return fd_.Write(UnkeyStyles(s));
    }
    return clean_.Write(s);
  }
  int Fd() const override { return STDOUT_FILENO; }
  Writer& Exact() override { return fd_; }

 private:
  FdWriter fd_;
  CleanWriter clean_;
};

struct StderrWriter {
  FdWriter fd{STDERR_FILENO};
  CleanWriter clean{fd, StreamIsTerminal(STDERR_FILENO)};
};

}  // namespace

Writer& Stdout() {
  static StdoutWriter w;
  return w;
}

Writer& Stderr() {
  static StderrWriter w;
  return w.clean;
}

void SetStructuredStdout(bool on) { StructuredStdout().store(on, std::memory_order_relaxed); }

}  // namespace lib
