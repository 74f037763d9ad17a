// Digests, random names, times and small text helpers of the facts package.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// See internal.h: the plain digest functions keep OpenSSL's configuration unread.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "facts/internal.h"
#include "lib/files.h"
#include "lib/text.h"

namespace facts {

std::string CommandOf(const lib::json::Value& input) {
  if (!input.is_object()) return {};
  auto c = input.find("command");
  if (c == input.end() || !c->is_string()) return {};
  return c->get<std::string>();
}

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

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string Sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(md, &ctx);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  constexpr std::size_t kBlock = 64;
  std::string k = key.size() > kBlock ? Sha256(key) : std::string(key);
  k.resize(kBlock, '\0');
  std::string ipad(kBlock, '\0'), opad(kBlock, '\0');
  for (std::size_t i = 0; i < kBlock; ++i) {
    ipad[i] = static_cast<char>(k[i] ^ 0x36);
    opad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  unsigned char inner[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, ipad.data(), ipad.size());
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(inner, &ctx);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, opad.data(), opad.size());
  SHA256_Update(&ctx, inner, sizeof inner);
  SHA256_Final(md, &ctx);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}
#pragma GCC diagnostic pop

std::optional<std::string> RandomHex(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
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
    if (S_ISDIR(st.st_mode)) return {};
    return lib::Err("mkdir " + dir + ": not a directory");
  }
  std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (lib::Error e = EnsurePrivateDir(dir.substr(0, slash))) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};
    return lib::Err("mkdir " + dir + ": " + lib::ErrnoText(errno));
  }
  // mkdir honours the umask; the owner-only mode must not depend on it.
  ::chmod(dir.c_str(), 0700);
  return {};
}

std::optional<std::string> ReadNoFollow(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  ::close(fd);
  return out;
}

bool ValidSessionID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace facts
