/*
 * Checks LineReader against in-memory input and a reader that fails: where lines end, how the
 * buffer grows, the exact limit, and what follows an error. ReadAll drains a reader into copied
 * lines plus an error text, and the tests compare both. Small buffers and chunks make lines
 * straddle reads and buffer moves.
 */
#include "mcp/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/testutil.h"

namespace mcp {
namespace {

// Every line of the input, or the error text that ended the reading after them.
struct Read {
  std::vector<std::string> lines;
  std::string error;
};

// Each line is copied into a string, since its view is valid only until the next call.
Read ReadAll(LineReader& r) {
  Read out;
  for (;;) {
    auto line = r.Next();
    if (!line) {
      out.error = line.error().Message();
      return out;
    }
    if (!*line) return out;
    out.lines.emplace_back(**line);
  }
}

TEST(LineReader, LineEnds) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"line feeds", "a\nbc\n", {"a", "bc"}},
      {"carriage return before a line feed is dropped", "a\r\nb\r\n", {"a", "b"}},
      {"a carriage return elsewhere stays", "a\rb\n\r\r\n", {"a\rb", "\r"}},
      {"the last line needs no line end", "a\nlast", {"a", "last"}},
      {"nor its carriage return", "last\r", {"last"}},
      {"empty lines are lines", "\n\nx\n", {"", "", "x"}},
      {"no input", "", {}},
  };
  for (const Case& c : cases) {
    // With chunks of 1, a carriage return and its line feed arrive in separate reads.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      // Starting at 4 bytes makes even these short inputs fill the buffer; 64 is more than any of
      // them needs.
      LineReader r(testing::StringReader(c.input, chunk), 4, 64);
      Read got = ReadAll(r);
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.lines, c.lines);
    }
  }
}

TEST(LineReader, GrowsAsTheLongestLineNeedsUpToTheLimit) {
  std::string longer(100'000, 'x');
  LineReader r(testing::StringReader("short\n" + longer + "\nafter\n", 4096));
  Read got = ReadAll(r);
  EXPECT_EQ(got.error, "");
  ASSERT_EQ(got.lines.size(), 3u);
  EXPECT_EQ(got.lines[1], longer);
  EXPECT_EQ(got.lines[2], "after");
  // 100,000 bytes and a line feed exceed 65,536 but fit in 131,072, so one doubling is enough.
  EXPECT_EQ(r.BufferSize(), 2 * kLineBufferStart);
}

TEST(LineReader, ALineAndItsEndMustFitInTheLimit) {
  // Limit 16: fifteen bytes and the line feed fit; sixteen do not, with a line end or
  // without, and nothing after the long line is read.
  struct Case {
    std::string input;
    std::vector<std::string> lines;
    bool too_long;
  };
  // Fifteen bytes plus the line feed are exactly 16. Sixteen bytes fill the buffer first, so the
  // reader fails before it can learn that the input has ended.
  const std::string fits(15, 'a'), over(16, 'b');
  const Case cases[] = {
      {fits + "\n" + fits + "\n", {fits, fits}, false},
      {fits, {fits}, false},
      {"x\n" + over + "\nlater\n", {"x"}, true},
      {"x\n" + over, {"x"}, true},
      {fits + "\r\n", {}, true},  // the carriage return counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    LineReader r(testing::StringReader(c.input, 5), 4, 16);
    Read got = ReadAll(r);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(!got.error.empty(), c.too_long) << got.error;
    if (c.too_long) {
      EXPECT_EQ(got.error, "a line of input is longer than the limit of 16 bytes");
      // The error must stick: a second call fails with the same type and does not go on to
      // "later".
      auto again = r.Next();
      ASSERT_FALSE(again);
      EXPECT_TRUE(again.error().Holds<LineTooLongError>());
    }
  }
}

TEST(LineReader, AReadErrorEndsTheInput) {
  int calls = 0;
  LineReader r([&calls](char* buf, std::size_t) -> lib::Result<std::size_t> {
    if (calls++ == 0) {
      // The "tw" left over is not returned as a last line; only a clean end of input makes it one.
      std::memcpy(buf, "one\ntw", 6);
      return std::size_t{6};
    }
    return lib::Fail(lib::Err("read: input/output error"));
  });
  Read got = ReadAll(r);
  EXPECT_EQ(got.lines, std::vector<std::string>{"one"});
  EXPECT_EQ(got.error, "read: input/output error");
}

}  // namespace
}  // namespace mcp
