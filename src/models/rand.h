// The seeded pseudo-random source of a mock run. The algorithms are our own
// (xoshiro256** seeded through splitmix64, 53-bit uniform doubles, the polar
// method for normal deviates, rejection for bounded integers), so one seed gives
// the same values on every machine and with every standard library.
#pragma once

#include <cstdint>

namespace models {

class Rand {
 public:
  explicit Rand(std::int64_t seed);

  std::uint64_t Uint64();
  // Uniform in [0, 1), from the top 53 bits.
  double Float64();
  // Standard normal deviate (mean 0, deviation 1).
  double NormFloat64();
  // Uniform non-negative 63-bit integer.
  std::int64_t Int63();
  // Uniform in [0, n); n must be positive (0 is returned otherwise).
  std::int64_t Intn(std::int64_t n);

 private:
  std::uint64_t s_[4];
  bool has_spare_ = false;
  double spare_ = 0;
};

}  // namespace models
