// The schema file: its header, the backup copy and the safe replacement of the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "cli/errors.h"
#include "commands/zxm/zxm.h"
#include "config/paths.h"
#include "lib/files.h"
#include "lib/strutil.h"
#include "lockfile/lockfile.h"

namespace zxmcmd {
using namespace cli;
namespace {

// Every failed step of writeZXMFile is reported under this one code and hint; only the detail,
// passed in as failure, tells which step it was.
lib::Error zxmWriteError(const std::string& path, const std::string& failure) {
  return NewUserError("KQ-ZXM-009", "Could not write " + config::tildePath(path) + ".")
      .WithDetail(failure)
      .WithHint("Check that you can write to the directory, or pass --file.");
}

// Two 32-bit draws, each zero-padded to eight hex digits, so the part is 16 characters long.
std::string randomPart() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

}  // namespace

bool& interfaceOpen() {
  static bool open = false;
  return open;
}

// The version is shown only when it is above 0: ("app_1", 4) gives "App app_1, version 4.", while
// ("app_1", 0) says "not published yet". The last, empty element ends the header with a bare
// comment line.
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

// On success returns the backup's path, or an empty string when no backup was made.
lib::Result<std::string> writeZXMFile(const std::string& path, const std::string& doc,
                                      const std::vector<std::string>& header, bool backup) {
  // Encoding comes before any file operation, so a document that cannot be encoded leaves the disk
  // as it was.
  auto text = zxm::Encode(doc, header);
  if (!text) return lib::Fail(text.error());
  if (config::isSymlink(path)) {
    auto e = NewUserError("KQ-ZXM-008", config::tildePath(path) + " is a symlink; tessarin zxm won't write through it.")
                 .WithDetail("Writing there would change whatever the link points to.")
                 .WithHint("Replace the link with a regular file, or pass --file.");
    e.Class = ErrorClass::Usage;
    return lib::Fail(std::move(e));
  }
  std::string made;
  struct stat st{};
  // A failing lstat, as for a file that does not exist yet, skips the backup.
  if (backup && ::lstat(path.c_str(), &st) == 0) {
    auto b = config::writeBackup(path);
    if (!b) return lib::Fail(b.error());
    made = *b;
  }
  std::filesystem::path p(path);
  // A bare file name has an empty parent, so "." stands in. The temporary file goes in this
  // directory too, which keeps the rename within one directory.
  std::filesystem::path dir = p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return lib::Fail(zxmWriteError(path, "create " + dir.string() + ": " + lib::ErrnoText(ec.value())));
  std::string tmp;
  int fd = -1;
  // Only a name already taken is worth another draw; any other error ends the loop with errno
  // intact for the report.
  for (int i = 0; i < 100 && fd < 0; ++i) {
    tmp = (dir / (".zxm-schema.yaml.tmp-" + randomPart())).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return lib::Fail(zxmWriteError(path, "create a temporary file: " + lib::ErrnoText(errno)));
  // Arguments are built before the call, so the errno text is taken before close and unlink can
  // change it.
  auto fail = [&](const std::string& what) -> lib::Result<std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return lib::Fail(zxmWriteError(path, what));
  };
  if (lib::Error e = lib::WriteAll(fd, *text)) return fail("write: " + e.Message());
  // The mode given to open is cut by the umask; fchmod sets exactly 0644.
  if (::fchmod(fd, 0644) != 0) return fail("chmod: " + lib::ErrnoText(errno));
  // Syncing before the rename keeps a crash from leaving the final name on unwritten data.
  if (::fsync(fd) != 0) return fail("sync: " + lib::ErrnoText(errno));
  int closed = ::close(fd);
  // Cleared before the result is checked, so that fail does not close the descriptor twice.
  fd = -1;
  if (closed != 0) return fail("close: " + lib::ErrnoText(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename: " + lib::ErrnoText(errno));
  // The new name lasts only once the directory is on disk too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // By now the file is replaced, so a failure here is not reported.
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return made;
}

}  // namespace zxmcmd
