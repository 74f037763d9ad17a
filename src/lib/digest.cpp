#include "lib/digest.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "lib/text.h"

namespace lib {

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
