// Small helpers shared by the tests of every package (test code only). The test files of
// a package may be compiled together in one unit (the optimised build's unity batches),
// so a helper that two of them need lives here or in the package's own test header,
// never twice.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/style_key.h"

namespace lib::testing {

// A directory of its own under the system's temporary directory, removed with everything
// in it at the end; its path is canonical (no symbolic link on the way).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tessarin-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = std::filesystem::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// The whole file, or "" when it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// s without its SGR escapes ("\x1b[...m").
inline std::string WithoutEscapes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t m = s.find('m', i);
      if (m == std::string_view::npos) break;
      i = m;
      continue;
    }
    out += s[i];
  }
  return out;
}

// s with the program's keyed style sequences ("\x1b[<key>;1m", lib/style_key.h) written
// bare ("\x1b[1m"), so that a test can compare painted text with the sequences a
// terminal reads. Done here by plain replacement, not by the code under test.
inline std::string Unkeyed(std::string_view s) {
  const std::string keyed = "\x1b[" + std::string(lib::SgrKey());
  std::string out;
  std::size_t i = 0;
  while (true) {
    std::size_t at = s.find(keyed, i);
    if (at == std::string_view::npos) break;
    out.append(s.substr(i, at - i));
    out += "\x1b[";
    i = at + keyed.size();
    if (i < s.size() && s[i] == ';') ++i;
  }
  out.append(s.substr(i));
  return out;
}

// The other way: each bare "\x1b[...m" of s made one of the program's keyed sequences
// (lib::Sgr), for a test that hands styled text to code that only takes the program's own.
// A sequence with no 'm' before the next ESC or the end stays as it is.
inline std::string Keyed(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    std::size_t at = s.find("\x1b[", i);
    if (at == std::string_view::npos) break;
    out.append(s.substr(i, at - i));
    std::size_t m = s.find('m', at + 2);
    std::size_t next = s.find('\x1b', at + 2);
    if (m == std::string_view::npos || (next != std::string_view::npos && next < m)) {
      out.append(s.substr(at, 2));
      i = at + 2;
      continue;
    }
    out += lib::Sgr(s.substr(at + 2, m - at - 2));
    i = m + 1;
  }
  out.append(s.substr(i));
  return out;
}

// An environment of exactly these variables.
inline std::function<std::optional<std::string>(std::string_view)> Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Whether fn returns within the limit, run in a child process so that a call that
// waits for ever can be stopped (and reported) instead of hanging the test.
inline bool ReturnsWithin(const std::function<void()>& fn, std::chrono::milliseconds limit) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    ::usleep(2000);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace lib::testing
