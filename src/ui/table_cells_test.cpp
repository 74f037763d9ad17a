// Outside text in a table's cell: a line break or a tab in it never starts a new row
// nor joins two words, in either table and in the widths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/blocks_testutil.h"
#include "ui/table.h"

namespace ui {
namespace {

using ::testing::ElementsAre;

class TableCells : public testutil::BlocksTest {};

TEST_F(TableCells, ALineBreakInACellIsABlank) {
  struct Case {
    std::string in;
    bool keep_line_feeds;
    std::string want;
  } cases[] = {
      {"plain", false, "plain"},
      {"one\rtwo", false, "one two"},
      {"one\r\ntwo", false, "one two"},
      {"one\ntwo\tthree", false, "one two three"},
      {"one\r\ntwo\rthree\nfour", true, "one\ntwo three\nfour"},
      {"\r", false, " "},
  };
  for (const Case& c : cases) EXPECT_EQ(CellText(c.in, c.keep_line_feeds), c.want) << c.in;

  Table t{.columns = {{"Name"}, {"Unit"}}, .rows = {{"heart\rrate", "b\r\npm"}, {"x", "y"}}};
  EXPECT_THAT(t.Lines(Plain(), 0), ElementsAre("  NAME        UNIT", "  heart rate  b pm", "  x           y"));
  WrapTable w{.columns = {{"Name"}, {"Description"}}, .rows = {{"calm\rday", "slow\rand\r\nsteady"}}};
  EXPECT_THAT(w.Lines(Plain(), 0), ElementsAre("  NAME      DESCRIPTION", "  calm day  slow and", "            steady"));
}

}  // namespace
}  // namespace ui
