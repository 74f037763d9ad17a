// Random version-4 UUIDs from the operating system's secure source. They never
// depend on a run's seed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "lib/error.h"

namespace generator {

// Fills the bytes from the secure random source; replaceable for tests.
extern std::function<lib::Error(std::span<unsigned char>)> secure_random;

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower-case hex, y one of 8, 9, a, b.
lib::Result<std::string> NewUUIDv4();

// Version-4 UUIDs for many ids in a row (one per sample): a ChaCha20 keystream keyed
// once from the secure source, so that ids stay as unguessable as the source's own
// without a system call each. Not safe for concurrent use.
class UUIDSource {
 public:
  // Keyed from secure_random.
  static lib::Result<UUIDSource> New();
  std::string Next();

 private:
  UUIDSource() = default;
  std::array<std::uint32_t, 8> key_{};
  std::array<std::uint32_t, 3> nonce_{};
  std::uint32_t counter_ = 0;
  std::array<unsigned char, 64> block_{};
  std::size_t used_ = sizeof block_;
};

// The ChaCha20 block function: 64 bytes of keystream for the key, block counter and
// nonce (the words as the cipher's standard reads them, little-endian).
void ChaCha20Block(const std::array<std::uint32_t, 8>& key, std::uint32_t counter,
                   const std::array<std::uint32_t, 3>& nonce, unsigned char out[64]);

}  // namespace generator
