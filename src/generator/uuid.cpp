/*
 * Makes version-4 UUIDs by two routes: NewUUIDv4 asks the secure source for 16 bytes each time,
 * while UUIDSource asks once for a key and nonce and then cuts ids from a ChaCha20 keystream. Both
 * draw on secure_random, so a replacement there reaches both, and both end in FormatUUIDv4.
 */
#include "generator/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace generator {

namespace {

lib::Error GetRandom(std::span<unsigned char> out) {
  std::size_t done = 0;
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from done until the span is full.
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lib::Err(std::string("secure random source failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::function<lib::Error(std::span<unsigned char>)> secure_random = GetRandom;

// The 16 random bytes as a version-4 UUID.
static std::string FormatUUIDv4(unsigned char* b) {
  // The version goes in the high half of byte 6 and the variant in the top two bits of byte 8:
  // 0xff becomes 0x4f and 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

lib::Result<std::string> NewUUIDv4() {
  unsigned char b[16];
  if (lib::Error err = secure_random(b)) return lib::Fail(err);
  return FormatUUIDv4(b);
}

namespace {

// n must be 1 to 31, as a shift by 32 is undefined. Rotl(0x80000001, 8) is 0x00000180.
constexpr std::uint32_t Rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void QuarterRound(std::uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = Rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = Rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = Rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = Rotl(x[b] ^ x[c], 7);
}

std::uint32_t LoadLE(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

void ChaCha20Block(const std::array<std::uint32_t, 8>& key, std::uint32_t counter,
                   const std::array<std::uint32_t, 3>& nonce, unsigned char out[64]) {
  std::uint32_t state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) state[4 + i] = key[i];
  state[12] = counter;
  for (int i = 0; i < 3; ++i) state[13 + i] = nonce[i];
  std::uint32_t x[16];
  std::memcpy(x, state, sizeof x);
  // Each pass mixes the four columns and then the four diagonals, so ten passes make the cipher's
  // 20 rounds.
  for (int i = 0; i < 10; ++i) {
    QuarterRound(x, 0, 4, 8, 12);
    QuarterRound(x, 1, 5, 9, 13);
    QuarterRound(x, 2, 6, 10, 14);
    QuarterRound(x, 3, 7, 11, 15);
    QuarterRound(x, 0, 5, 10, 15);
    QuarterRound(x, 1, 6, 11, 12);
    QuarterRound(x, 2, 7, 8, 13);
    QuarterRound(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) {
    // Adding the starting state back keeps the mixing from being run backwards to the key.
    const std::uint32_t v = x[i] + state[i];
    out[4 * i] = static_cast<unsigned char>(v);
    out[4 * i + 1] = static_cast<unsigned char>(v >> 8);
    out[4 * i + 2] = static_cast<unsigned char>(v >> 16);
    out[4 * i + 3] = static_cast<unsigned char>(v >> 24);
  }
}

lib::Result<UUIDSource> UUIDSource::New() {
  // 32 bytes of key, then 12 of nonce.
  unsigned char seed[44];
  if (lib::Error err = secure_random(seed)) return lib::Fail(err);
  UUIDSource s;
  for (int i = 0; i < 8; ++i) s.key_[i] = LoadLE(seed + 4 * i);
  for (int i = 0; i < 3; ++i) s.nonce_[i] = LoadLE(seed + 32 + 4 * i);
  return s;
}

std::string UUIDSource::Next() {
  // used_ starts at 64, so the first call makes a block; each block then serves four ids, at
  // offsets 0, 16, 32 and 48.
  if (used_ + 16 > block_.size()) {
    // 2^32 blocks of 64 bytes is 2^34 ids; past that a new nonce keeps the stream from
    // repeating.
    if (counter_ == UINT32_MAX) ++nonce_[0];
    ChaCha20Block(key_, counter_++, nonce_, block_.data());
    used_ = 0;
  }
  unsigned char b[16];
  std::memcpy(b, block_.data() + used_, 16);
  used_ += 16;
  return FormatUUIDv4(b);
}

}  // namespace generator
