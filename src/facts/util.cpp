// Digests, random names, times and small text helpers of the facts package.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "facts/internal.h"
#include "lib/digest.h"
#include "lib/files.h"
#include "lib/text.h"

namespace facts {

// Gives an empty string when the input is no object or its command is missing or not a string, so
// callers cannot tell these from an empty command.
std::string CommandOf(const lib::json::Value& input) {
  if (!input.is_object()) return {};
  auto c = input.find("command");
  if (c == input.end() || !c->is_string()) return {};
  return c->get<std::string>();
}

// The pieces are views into text, which must outlive them. There is one more piece than there are
// newlines: "a\n" gives "a" and "", and an empty text gives one empty piece.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}


// n counts the random bytes drawn, not the characters returned.
std::optional<std::string> RandomHex(std::size_t n) {
  std::string bytes(n, '\0');
  if (!lib::SystemRandom(bytes.data(), n)) return std::nullopt;
  return lib::HexLower(bytes);
}

void AppendTime(std::string& out, const lib::Time& t) {
  out += '"';
  lib::AppendRFC3339(out, t, lib::TimeDigits::kNanos);
  out += '"';
}

lib::Error EnsurePrivateDir(const std::string& dir) {
  if (dir.empty()) return lib::Err("mkdir: empty path");
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    // A directory that already exists keeps its mode; only those made here become owner-only.
    if (S_ISDIR(st.st_mode)) return {};
    return lib::Err("mkdir " + dir + ": not a directory");
  }
  std::size_t slash = dir.find_last_of('/');
  // Parents are made first. A slash at position 0 is the root, where the recursion ends.
  if (slash != std::string::npos && slash > 0) {
    if (lib::Error e = EnsurePrivateDir(dir.substr(0, slash))) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Something else may have created the path since the stat above, so this is no error.
    if (errno == EEXIST) return {};
    return lib::Err("mkdir " + dir + ": " + lib::ErrnoText(errno));
  }
  // mkdir honours the umask; the owner-only mode must not depend on it.
  ::chmod(dir.c_str(), 0700);
  return {};
}

std::optional<std::string> ReadNoFollow(const std::string& path, std::size_t limit) {
  // O_NOFOLLOW refuses a symbolic link only as the last part of the path. O_NONBLOCK avoids
  // waiting on a FIFO before its type is checked.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  // A file larger than limit is cut to its first limit bytes, not refused.
  out.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    // The file became shorter after fstat; the resize below drops the unfilled rest.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  ::close(fd);
  return out;
}

// With neither '/' nor '.' allowed, an accepted id is always a single path component and never
// "..".
bool ValidSessionID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace facts
