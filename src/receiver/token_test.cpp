/*
 * Checks the token's shape and that two calls in a row differ.
 */
#include "receiver/token.h"

#include <gtest/gtest.h>

#include <string>

namespace receiver {
namespace {

TEST(GenerateTokenTest, FormAndFreshness) {
  auto a = generateToken();
  auto b = generateToken();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  for (const std::string& t : {*a, *b}) {
    // 3 characters of prefix plus 2 digits for each of 16 bytes.
    ASSERT_EQ(t.size(), 35u) << t;
    EXPECT_EQ(t.substr(0, 3), "kq_");
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef", 3), std::string::npos) << t;
  }
}

}  // namespace
}  // namespace receiver
