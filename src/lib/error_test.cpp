/*
 * Checks the chain of causes, sentinel matching and Result with a small coded error type.
 */
#include "lib/error.h"

#include <gtest/gtest.h>

namespace {

// Public fields and no constructor: a test fills it in, then converts it to an Error by value.
struct Coded : lib::ErrorImpl {
  std::string code;
  lib::Error cause;
  std::string Message() const override { return code; }
  lib::Error Cause() const override { return cause; }
};

TEST(Error, EmptyMeansSuccess) {
  lib::Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Message(), "");
  EXPECT_EQ(e.As<Coded>(), nullptr);
}

TEST(Error, WrapKeepsCauseAndChainFindsType) {
  Coded c;
  c.code = "KQ-X-1";
  // The conversion copies c into shared storage, so later changes to c would not reach inner.
  lib::Error inner = c;
  lib::Error outer = lib::WrapWith("read config.yaml", inner);
  EXPECT_EQ(outer.Message(), "read config.yaml: KQ-X-1");
  ASSERT_NE(outer.As<Coded>(), nullptr);
  EXPECT_EQ(outer.As<Coded>()->code, "KQ-X-1");
  // Wrapping shares the cause rather than cloning it, so both pointers are equal.
  EXPECT_EQ(outer.Cause().get(), inner.get());
}

TEST(Error, SentinelMatchesThroughWraps) {
  static const lib::Error sentinel = lib::Err("__sentinel__");
  lib::Error other = lib::Err("__sentinel__");
  EXPECT_TRUE(lib::WrapWith("ctx", lib::WrapWith("more", sentinel)).Matches(sentinel));
  EXPECT_FALSE(other.Matches(sentinel)) << "same text is not the same sentinel";
  EXPECT_FALSE(lib::Error().Matches(sentinel));
}

TEST(Error, ResultCarriesValueOrError) {
  // 4 gives 2; 3 leaves a remainder of 1 and takes the Fail branch.
  auto half = [](int v) -> lib::Result<int> {
    if (v % 2) return lib::Fail(lib::Err("odd"));
    return v / 2;
  };
  ASSERT_TRUE(half(4));
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().Message(), "odd");
}

}  // namespace
