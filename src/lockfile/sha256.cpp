// SHA-256 digests of the files a lock pins.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/text.h"
#include "lockfile/lockfile.h"

namespace lockfile {

namespace {

lib::Error ErrnoErr(const std::string& what, int e) { return lib::Err(what + ": " + std::strerror(e)); }

}  // namespace

// Reads from the descriptor's current position to its end in pieces, so memory use does not grow
// with the file. The descriptor stays open and belongs to the caller.
lib::Result<std::string> fdSHA256(int fd, const std::string& what) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    // EVP_MD_CTX_free accepts null, so this covers both failures.
    EVP_MD_CTX_free(ctx);
    return lib::Fail(lib::Err("sha256: cannot start a digest"));
  }
  std::vector<char> buf(256 * 1024);
  lib::Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = ErrnoErr(what, errno);
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A read error skips this step and is the one returned; a digest of part of a file never gets
  // out.
  if (!err && EVP_DigestFinal_ex(ctx, md, &len) != 1) err = lib::Err("sha256: cannot finish a digest");
  EVP_MD_CTX_free(ctx);
  if (err) return lib::Fail(err);
  return lib::HexLower(md, len);
}

lib::Result<std::string> fileSHA256(const std::string& path) {
  // Opening without blocking keeps a FIFO from hanging the call before the type check refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return lib::Fail(ErrnoErr("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return lib::Fail(lib::Err("read " + path + ": not a regular file"));
  }
  // A failure travels inside hex, so the descriptor is closed either way.
  auto hex = fdSHA256(fd, "read " + path);
  ::close(fd);
  return hex;
}

}  // namespace lockfile
