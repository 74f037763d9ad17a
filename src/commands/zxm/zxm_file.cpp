// The schema file: its header, the backup copy and the safe replacement of the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "cli/errors.h"
#include "cli/install.h"
#include "cli/zxm.h"
#include "lib/files.h"

namespace cli {
namespace {

lib::Error zxmWriteError(const std::string& path, const std::string& failure) {
  return NewUserError("KQ-ZXM-009", "Could not write " + tildePath(path) + ".")
      .WithDetail(failure)
      .WithHint("Check that you can write to the directory, or pass --file.");
}

lib::Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // Through the replaceable write call, so tests can make a write fail part way.
    ssize_t n = lib::FileWriteCall()(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return lib::Err(lib::ErrnoText(n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string randomPart() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

}  // namespace

bool& interfaceOpen() {
  static bool open = false;
  return open;
}

std::vector<std::string> zxmHeader(const std::string& app_id, std::int64_t version) {
  std::string second;
  if (app_id.empty()) {
    second = "Publish it with: tessarin zxm publish --app app_\u2026";
  } else if (version > 0) {
    second = fmt::format("App {}, version {}. Publish changes with: tessarin zxm publish", app_id, version);
  } else {
    second = fmt::format("App {}, not published yet. Publish it with: tessarin zxm publish", app_id);
  }
  return {"ZXM Schema: the inputs and outputs this app's Zentrix Model is built from.", second,
          "Outputs and their availability: tessarin zxm catalog", ""};
}

bool isSymlink(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

lib::Result<std::string> writeBackup(const std::string& path) {
  auto cfgError = [](const std::string& failure) {
    return NewUserError("KQ-CFG-005", "Could not write the project config.")
        .WithDetail(failure)
        .WithHint("Check that you can write to the directory, or pass --project-dir.");
  };
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return lib::Fail(cfgError(lib::ErrnoText(errno)));
  struct stat st{};
  mode_t mode = 0644;
  if (::fstat(in, &st) == 0) mode = st.st_mode & 07777;
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return lib::Fail(cfgError("not a regular file"));
  }
  std::string name;
  int out = -1;
  for (int i = 0; out < 0; ++i) {
    name = i == 0 ? path + ".bak" : fmt::format("{}.bak.{}", path, i);
    if (isSymlink(name)) {
      ::close(in);
      auto e = NewUserError("KQ-CFG-007", tildePath(name) + " is a symlink; tessarin init won't write through it.")
                   .WithDetail("Writing there would change whatever the link points to, not this app's config.")
                   .WithHint("Replace the link with a regular file or directory, or run init in another directory.");
      e.Class = ErrorClass::Usage;
      return lib::Fail(std::move(e));
    }
    // Created exclusively: a name that appears meanwhile is never overwritten.
    out = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (out < 0 && errno != EEXIST) {
      int err = errno;
      ::close(in);
      return lib::Fail(cfgError(lib::ErrnoText(err)));
    }
    if (i > 10000) {
      ::close(in);
      return lib::Fail(cfgError("no free backup name"));
    }
  }
  lib::Error failed;
  // The creation mode passed the umask; the backup keeps exactly the old file's bits.
  if (::fchmod(out, mode) != 0) failed = lib::Err(lib::ErrnoText(errno));
  char buf[65536];
  for (; !failed;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = lib::Err(lib::ErrnoText(errno));
      break;
    }
    if (n == 0) break;
    if (lib::Error e = writeAll(out, std::string_view(buf, static_cast<std::size_t>(n)))) {
      failed = e;
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && !failed) failed = lib::Err(lib::ErrnoText(errno));
  if (failed) {
    ::unlink(name.c_str());
    return lib::Fail(cfgError(failed.Message()));
  }
  return name;
}

lib::Result<std::string> writeZXMFile(const std::string& path, const std::string& doc,
                                      const std::vector<std::string>& header, bool backup) {
  auto text = zxm::Encode(doc, header);
  if (!text) return lib::Fail(text.error());
  if (isSymlink(path)) {
    auto e = NewUserError("KQ-ZXM-008", tildePath(path) + " is a symlink; tessarin zxm won't write through it.")
                 .WithDetail("Writing there would change whatever the link points to.")
                 .WithHint("Replace the link with a regular file, or pass --file.");
    e.Class = ErrorClass::Usage;
    return lib::Fail(std::move(e));
  }
  std::string made;
  struct stat st{};
  if (backup && ::lstat(path.c_str(), &st) == 0) {
    auto b = writeBackup(path);
    if (!b) return lib::Fail(b.error());
    made = *b;
  }
  std::filesystem::path p(path);
  std::filesystem::path dir = p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return lib::Fail(zxmWriteError(path, "create " + dir.string() + ": " + lib::ErrnoText(ec.value())));
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    tmp = (dir / (".zxm-schema.yaml.tmp-" + randomPart())).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return lib::Fail(zxmWriteError(path, "create a temporary file: " + lib::ErrnoText(errno)));
  auto fail = [&](const std::string& what) -> lib::Result<std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return lib::Fail(zxmWriteError(path, what));
  };
  if (lib::Error e = writeAll(fd, *text)) return fail("write: " + e.Message());
  if (::fchmod(fd, 0644) != 0) return fail("chmod: " + lib::ErrnoText(errno));
  if (::fsync(fd) != 0) return fail("sync: " + lib::ErrnoText(errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close: " + lib::ErrnoText(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename: " + lib::ErrnoText(errno));
  // The new name lasts only once the directory is on disk too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return made;
}

}  // namespace cli
