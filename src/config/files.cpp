#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace config::files {
namespace {

constexpr size_t kMaxSettingsBytes = 4 << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

lib::Error WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// mkdir -p, new directories 0700.
lib::Error MakeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return lib::Err(fmt::format("mkdir {}: not a directory", dir.string()));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (lib::Error e = MakeDirs(dir.parent_path())) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return lib::WrapWith("mkdir " + dir.string(), Errno(errno));
  }
  return {};
}

}  // namespace

lib::Error Errno(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return lib::Err(s);
}

ReadOutcome ReadFile(const std::string& path) {
  ReadOutcome out;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) {
      out.missing = true;
    } else {
      out.error = Errno(errno);
    }
    return out;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = Errno(errno);
      return out;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
    if (out.text.size() > kMaxSettingsBytes) {
      out.error = lib::Err(fmt::format("file is larger than {} bytes", kMaxSettingsBytes));
      out.text.clear();
      return out;
    }
  }
  return out;
}

lib::Error WriteFileAtomic(const std::string& path, const std::string& text) {
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  if (lib::Error e = MakeDirs(dir)) return e;

  std::string tmpl = (dir / (target.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  Fd f{::mkostemp(name.data(), O_CLOEXEC)};
  if (f.fd < 0) return lib::WrapWith("create temporary file", Errno(errno));
  std::string tmp(name.data());
  auto fail = [&](const std::string& what, lib::Error e) {
    ::close(f.release());
    ::unlink(tmp.c_str());
    return lib::WrapWith(what, e);
  };
  // mkstemp already gives 0600; stay explicit in case that ever changes.
  if (::fchmod(f.fd, 0600) != 0) return fail("chmod " + tmp, Errno(errno));
  if (lib::Error e = WriteAll(f.fd, text)) return fail("write " + tmp, e);
  if (::fsync(f.fd) != 0) return fail("sync " + tmp, Errno(errno));
  if (::close(f.release()) != 0) {
    lib::Error e = Errno(errno);
    ::unlink(tmp.c_str());
    return lib::WrapWith("close " + tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    lib::Error e = Errno(errno);
    ::unlink(tmp.c_str());
    return lib::WrapWith("rename " + tmp, e);
  }
  return {};
}

}  // namespace config::files
