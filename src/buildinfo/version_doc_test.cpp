/*
 * Checks the version document as blocks and as rendered text, first without a build date and then
 * with one.
 */
#include "buildinfo/version_doc.h"

#include <gtest/gtest.h>

namespace buildinfo {
namespace {

// The expected text holds no escape sequences, so the profile is set here instead of left at the
// painter's default.
ui::Painter Plain() {
  ui::Painter p;
  p.profile = theme::Profile::Ascii;
  return p;
}

TEST(VersionDoc, TitleAndBuildRows) {
  buildinfo::Info b{"1.2.3", "abc123", "beta", "", "gcc_version", "12.2.0", "linux", "amd64"};
  ui::Doc d = versionDoc(b);
  ASSERT_EQ(d.blocks.size(), 2u);
  auto title = d.blocks[0].As<ui::Title>();
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text, "tessarin");
  EXPECT_EQ(title->detail, "1.2.3");
  EXPECT_EQ(d.Render(Plain(), 0),
            "tessarin  1.2.3\n"
            "\n"
            "  Commit      abc123\n"
            "  Channel     beta\n"
            "  Toolchain   gcc 12.2.0\n"
            "  Platform    linux/amd64");

  b.build_date = "2026-01-02";
  ui::Doc dated = versionDoc(b);
  auto section = dated.blocks[1].As<ui::Section>();
  ASSERT_NE(section, nullptr);
  EXPECT_TRUE(section->title.empty());
  // The date adds a fifth row, at index 2 between Channel and Toolchain.
  ASSERT_EQ(section->rows.size(), 5u);
  EXPECT_EQ(section->rows[2].label, "Built");
  EXPECT_EQ(section->rows[2].value, "2026-01-02");
}

}  // namespace
}  // namespace buildinfo
