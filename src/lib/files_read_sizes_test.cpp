// A regular file is read whole and exactly, whatever its size against the read limit,
// including files whose size the system does not report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/files.h"
#include "lib/testutil.h"

namespace {

// Repeatable lower-case text of n bytes. The i / 251 term shifts the letters every 251 bytes, so
// the text does not just repeat every 26 and a misplaced block is likely to show.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(ReadRegularFileSizes, WholeTextOrTooLarge) {
  lib::testing::TempDir tmp;
  struct Case {
    std::size_t size, limit;
    bool fits;
  };
  // A size equal to the limit fits and one byte more does not. The sizes around 16384 bracket the
  // smallest step by which the reader enlarges a full buffer.
  const std::vector<Case> cases = {
      {0, 10, true},           {1, 1, true},           {2, 1, false},         {16383, 1 << 20, true},
      {16384, 1 << 20, true},  {16385, 1 << 20, true}, {200000, 1 << 20, true}, {200000, 200000, true},
      {200001, 200000, false}, {100000, 50000, false},
  };
  for (const Case& c : cases) {
    const std::string path = (tmp.path() / ("f" + std::to_string(c.size))).string();
    const std::string text = Pattern(c.size);
    // The temporary stream is flushed and closed at the end of this statement, before the read
    // below.
    std::ofstream(path, std::ios::binary) << text;
    lib::FileText got = lib::ReadRegularFile(path, c.limit, false);
    const std::string label = std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit);
    if (c.fits) {
      EXPECT_TRUE(got.error.ok()) << label << ": " << got.error.Message();
      EXPECT_EQ(got.text.size(), text.size()) << label;
      EXPECT_TRUE(got.text == text) << label;
    } else {
      EXPECT_FALSE(got.error.ok()) << label;
      EXPECT_TRUE(got.text.empty()) << label;
    }
  }
}

// Files under /proc report a size of 0 and still hold text.
TEST(ReadRegularFileSizes, AFileThatReportsNoSizeIsReadToItsEnd) {
  // The reported size of 0 gives a first buffer of one byte, so the text arrives only because the
  // reader keeps growing it until read returns 0.
  lib::FileText got = lib::ReadRegularFile("/proc/self/status", 1 << 20, false);
  ASSERT_TRUE(got.error.ok()) << got.error.Message();
  EXPECT_TRUE(got.text.starts_with("Name:")) << got.text.substr(0, 40);
  EXPECT_NE(got.text.find("\nPid:"), std::string::npos);
  EXPECT_EQ(got.text.back(), '\n');
  // The size check passes with 0 here; the refusal comes from the count of bytes kept while
  // reading.
  lib::FileText small = lib::ReadRegularFile("/proc/self/status", 16, false);
  EXPECT_FALSE(small.error.ok()) << "a limit below the text refuses it even without a reported size";
}

}  // namespace
