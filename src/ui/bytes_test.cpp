#include "ui/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ui {
namespace {

TEST(HumanBytes, Table) {
  struct Case {
    std::int64_t n;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {-5, "0 B"},
      {std::numeric_limits<std::int64_t>::min(), "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      // The whole quotient decides the unit, so the printed value may round up to 1024.0.
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {5LL * 1024 * 1024 * 1024 + 512LL * 1024 * 1024, "5.5 GB"},
      {1LL << 40, "1.0 TB"},
      {1LL << 50, "1.0 PB"},
      {1LL << 60, "1.0 EB"},
      {std::numeric_limits<std::int64_t>::max(), "8.0 EB"},
  };
  for (const Case& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace ui
