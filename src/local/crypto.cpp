/*
 * Turns bytes into URL-safe text, compares byte strings in constant time and draws random bytes,
 * using OpenSSL and libsodium. NewUUIDv4 takes its 16 bytes from RandomBytes and passes a failure
 * on.
 */
#include "local/crypto.h"

#include "lib/text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium/utils.h>

#include <fmt/format.h>

namespace local {

std::string Base64URL(std::string_view bytes) {
  // Base64 writes 4 characters for each 3 bytes begun, and EVP_EncodeBlock adds a NUL: 4 input
  // bytes need 4 * 2 + 1 = 9, of which 8 are kept.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

lib::Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return lib::Fail(lib::Err("secure random source failed"));
  }
  return out;
}

lib::Result<std::string> NewUUIDv4() {
  auto r = RandomBytes(16);
  if (!r) return lib::Fail(r.error());
  auto* b = reinterpret_cast<unsigned char*>(r->data());
  // The high half of byte 6 becomes the version and the top two bits of byte 8 the variant: 0xff
  // turns into 0x4f and 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex = lib::HexLower(*r);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

}  // namespace local
