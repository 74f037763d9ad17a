#include "lib/digest.h"

#include <nettle/hmac.h>
#include <nettle/sha2.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "lib/text.h"

namespace lib {

// Nettle, linked into the program: the processor's SHA instructions where it has them
// (several times the speed of portable code, and the hooks hash whole payloads), no
// initialisation and no tables for the loader to relocate. OpenSSL, which the program
// opens only when a command needs it, stays out of every hook's path.
std::string Sha256(std::string_view data) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()));
  std::uint8_t md[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof md, md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  // Any key length: a key longer than the block is hashed first, as HMAC says.
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
  hmac_sha256_update(&ctx, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()));
  std::uint8_t md[SHA256_DIGEST_SIZE];
  hmac_sha256_digest(&ctx, sizeof md, md);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string Sha256Hex(std::string_view data, std::size_t bytes) {
  std::string md = Sha256(data);
  return HexLower(md.data(), std::min(bytes, md.size()));
}

std::string HmacSha256Hex(std::string_view key, std::string_view data, std::size_t bytes) {
  std::string mac = HmacSha256(key, data);
  return HexLower(mac.data(), std::min(bytes, mac.size()));
}

bool SystemRandom(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace lib
