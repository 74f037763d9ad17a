/*
 * Turns one seed into four words of state and derives floats, normal deviates and bounded integers
 * from the word stream of Uint64. Draws advance the shared state, so a seed repeats a run only
 * when the calls come in the same order.
 */
#include "models/rand.h"

#include <cmath>

namespace models {

namespace {

std::uint64_t SplitMix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

Rand::Rand(std::int64_t seed) {
  std::uint64_t x = static_cast<std::uint64_t>(seed);
  for (auto& s : s_) s = SplitMix64(x);
}

std::uint64_t Rand::Uint64() {
  const std::uint64_t result = Rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 45);
  return result;
}

double Rand::Float64() { return static_cast<double>(Uint64() >> 11) * 0x1.0p-53; }

double Rand::NormFloat64() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  double u, v, s;
  // Draws again outside the unit circle, and at 0, where the logarithm and the division have no
  // finite result.
  do {
    u = 2 * Float64() - 1;
    v = 2 * Float64() - 1;
    s = u * u + v * v;
  } while (s >= 1 || s == 0);
  const double mul = std::sqrt(-2 * std::log(s) / s);
  spare_ = v * mul;
  has_spare_ = true;
  return u * mul;
}

std::int64_t Rand::Int63() { return static_cast<std::int64_t>(Uint64() >> 1); }

std::int64_t Rand::Intn(std::int64_t n) {
  if (n <= 0) return 0;
  // With n = 10 the threshold is 2^64 mod 10 = 6: draws 0 to 5 are dropped and the rest divide
  // evenly among the ten results.
  const std::uint64_t bound = static_cast<std::uint64_t>(n);
  // Values below `threshold` would make some results more likely; draw again.
  const std::uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    std::uint64_t r = Uint64();
    if (r >= threshold) return static_cast<std::int64_t>(r % bound);
  }
}

}  // namespace models
