#include "lib/writer.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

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

Writer& Stdout() {
  static FdWriter w(STDOUT_FILENO);
  return w;
}

Writer& Stderr() {
  static FdWriter w(STDERR_FILENO);
  return w;
}

}  // namespace lib
