// SHA-256 and HMAC-SHA-256 of text, for names, correlation ids and keyed digests, and
// random bytes for keys.
//
// The plain digest functions on purpose, not OpenSSL's EVP layer: that one initialises
// the library and reads its configuration file on first use, about a millisecond of a
// hook whose whole budget is a few.
#pragma once

#include <string>
#include <string_view>

namespace lib {

// The 32 bytes of the digest.
std::string Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

// The first `bytes` bytes of the digest, as lower-case hex digits.
std::string Sha256Hex(std::string_view data, std::size_t bytes = 32);
std::string HmacSha256Hex(std::string_view key, std::string_view data, std::size_t bytes = 32);

// n bytes from the kernel's random source (getrandom), for keys and nonces; false when
// it fails. OpenSSL's generator would initialise the library first, as above.
bool SystemRandom(void* out, std::size_t n);

}  // namespace lib
