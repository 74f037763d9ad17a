// AES-256-GCM of the credential files: nonce (12 bytes), ciphertext, tag (16 bytes), no
// associated data.
//
// libsodium's implementation where the processor has AES and carry-less multiply
// instructions (constant time, and nothing to initialise but a CPU feature probe);
// OpenSSL's EVP cipher otherwise. The EVP layer initialises the library, reads its
// configuration file and builds its provider's method store on first use, some 6-9
// million instructions: most of what a signed-in command spent before its own work. Both
// produce and accept the same bytes, so a file sealed by either opens with the other.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace auth::aead {

inline constexpr std::size_t kNonce = 12;
inline constexpr std::size_t kTag = 16;
using Key = std::array<unsigned char, 32>;
using Nonce = std::array<unsigned char, kNonce>;

enum class Engine { kSodium, kOpenSSL };

// kSodium when libsodium initialised and this processor has hardware AES, else kOpenSSL.
Engine Preferred();

// nonce || ciphertext || tag. The engine must be available (kSodium only when Preferred()
// says so; kOpenSSL always).
lib::Result<std::string> Seal(Engine engine, std::string_view plaintext, const Key& key, const Nonce& nonce);
// The plaintext of nonce || ciphertext || tag; "ciphertext too short" below a nonce,
// "cipher: message authentication failed" for anything else that does not open.
lib::Result<std::string> Open(Engine engine, std::string_view sealed, const Key& key);

}  // namespace auth::aead
