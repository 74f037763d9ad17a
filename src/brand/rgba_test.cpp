#include "brand/rgba.h"

#include <gtest/gtest.h>

namespace brand {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"", ""},
      {"TQ==", "M"},
      {"TWE=", "Ma"},
      {"TWFu", "Man"},
      {"+/8=", "\xfb\xff"},
      {"TWE", nullptr},      // not a multiple of 4
      {"T===", nullptr},     // padding in the second place
      {"TQ==TWFu", nullptr}, // padding before the end
      {"TW=u", nullptr},     // data after padding
      {"TW-_", nullptr},     // the URL alphabet
      {"TW u", nullptr},
  };
  for (const Case& c : cases) {
    auto got = DecodeBase64Std(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
}

TEST(PNGRGBA, RefusesWhatIsNoPNG) {
  auto bad = DecodePNGRGBA("definitely not a png");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("png: ", 0), 0u) << bad.error().Message();
}

}  // namespace
}  // namespace brand
