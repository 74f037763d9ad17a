#include "lib/digest.h"

#include <sodium/crypto_auth_hmacsha256.h>
#include <sodium/crypto_hash_sha256.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "lib/text.h"

namespace lib {

// libsodium's portable SHA-256 needs no initialisation and has no tables the loader must
// relocate; OpenSSL, which the program opens only when a command needs it, stays out of
// every hook's path.
std::string Sha256(std::string_view data) {
  unsigned char md[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(md, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  // The init form takes a key of any length (a longer one than the block is hashed
  // first, as HMAC says); the one-shot crypto_auth_hmacsha256 takes 32-byte keys only.
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  unsigned char md[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&st, md);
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
