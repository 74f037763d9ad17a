/*
 * Pins how the platform's JSON list answers become display rows, from the raw body through typed
 * records to a rendered table. Literal bodies go in, and the cells, subtitles and labelled fields
 * that come out are compared as exact text. Tests that build rows run in a fixture with its own
 * temporary home directory; the text helpers and the bare decoder need none.
 */
#include "platform/platform_lists.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/platform_orgnames.h"
#include "platform/platform_scope.h"

namespace platform {
namespace {

// Only values below zero mean no limit; zero is a real limit. One drops "up to" and the plural, an
// empty unit leaves the number alone, and 2500000 is shortened where 1000 is merely grouped.
TEST(LimitText, Cases) {
  EXPECT_EQ(limitText(-1, "member"), "unlimited");
  EXPECT_EQ(limitText(0, ""), "up to 0");
  EXPECT_EQ(limitText(0, "member"), "up to 0 members");
  EXPECT_EQ(limitText(1, "member"), "1 member");
  EXPECT_EQ(limitText(25, "member"), "up to 25 members");
  EXPECT_EQ(limitText(1000, ""), "up to 1,000");
  EXPECT_EQ(limitText(2500000, ""), "up to 2.5 M");
}

TEST(SmallTexts, RolePlanAndDate) {
  EXPECT_EQ(prettyRole("ORG_ADMIN"), "admin");
  EXPECT_EQ(prettyRole("org_admin"), "org_admin");
  EXPECT_EQ(planText(" PRO_PLUS "), "pro plus");
  EXPECT_EQ(datePart("2026-03-01T10:00:00Z"), "2026-03-01");
  EXPECT_EQ(datePart(" 2026-03-01 "), "2026-03-01");
  // The text is not cut at just any "T": without a two-digit month and day it is returned whole.
  EXPECT_EQ(datePart("2026-3-1T10:00"), "2026-3-1T10:00");
}

class Lists : public ::testing::Test {
 protected:
  // The org-name cache writes under HOME: give it an empty one.
  std::string dir = [] {
    // mkdtemp writes the final name over the X's, so it needs a writable array, not a pointer to a
    // literal.
    char t[] = "/tmp/lists-XXXXXX";
    return std::string(::mkdtemp(t));
  }();
  config::ScopedHome home{dir};
  // The name cache is a static of the process: without a reset, names and the loaded flag of an
  // earlier test would carry over.
  void SetUp() override { resetOrgNamesForTest(); }
  void TearDown() override {
    resetOrgNamesForTest();
    std::filesystem::remove_all(dir);
  }
};

TEST_F(Lists, OrganisationsAreRememberedAndDetailed) {
  auto d = orgsList(R"({"success":true,"data":[{"org_id":"org_x_1","plan_tier":"PRO_PLUS","role":"ORG_ADMIN",)"
                         R"("max_team_members":-1,"max_projects":2500000,"created_at":"2026-01-02T00:00:00Z"}]})");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Rows.size(), 1u);
  const ListRow& r = d->Rows[0];
  EXPECT_EQ(r.Cells, (std::vector<std::string>{"org_x_1", "pro plus", "admin"}));
  EXPECT_EQ(r.Sub, "org_x_1 \u00b7 created 2026-01-02");
  std::map<std::string, std::string> f;
  for (const auto& row : r.Fields) f[row.label] = row.value;
  EXPECT_EQ(f["Billing"], "");  // kept though empty
  EXPECT_EQ(f["Team"], "unlimited");
  EXPECT_EQ(f["Projects"], "up to 2.5 M");
  EXPECT_FALSE(f.contains("About"));
  // Listed under its id, and remembered so.
  EXPECT_EQ(displayOrgName("", "org_x_1"), "org_x_1");
}

TEST_F(Lists, ProjectsCountTheirKeys) {
  // p1 has three keys, one flagged revoked, which gives 2 in the table cell and both numbers in
  // the details.
  auto counts = keyStats(R"({"data":[{"project_id":"p1"},{"project_id":"p1"},{"project_id":"p1","revoked":true},)"
                              R"({"project_id":"p2","status":"REVOKED"}]})");
  ASSERT_TRUE(counts);
  EXPECT_EQ((*counts)["p2"].active, 1);
  std::string body = R"({"data":[{"project_id":"p1","name":"A","tenant_env":"prod","tenant_name":"Main"},)"
                     R"({"project_id":"p3","name":"C"}]})";
  auto d = projectsList(body, counts);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Rows[0].Cells, (std::vector<std::string>{"A", "prod", "2"}));
  // Counts that lack p3 mean no keys, so 0; absent counts, as at the end of this test, mean
  // unknown and show a dash.
  EXPECT_EQ(d->Rows[1].Cells[2], "0");
  std::map<std::string, std::string> f0, f1;
  for (const auto& row : d->Rows[0].Fields) f0[row.label] = row.value;
  for (const auto& row : d->Rows[1].Fields) f1[row.label] = row.value;
  EXPECT_EQ(f0["API keys"], "2 active \u00b7 1 revoked");
  EXPECT_EQ(f0["Environment"], "prod \u00b7 Main");
  EXPECT_FALSE(f0.contains("Region"));
  EXPECT_EQ(f1["API keys"], "none yet");
  auto without = projectsList(body, std::nullopt);
  EXPECT_EQ(without->Rows[0].Cells[2], "\u2014");
}

TEST_F(Lists, KeysShowTheirStatusAndAnswersThatAreNoList) {
  auto d = apiKeysList(R"([{"key_id":"k1","name":"CI","status":"REVOKED","scopes":["read","write"]},{"key_id":"k2"}])");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Rows[0].Cells, (std::vector<std::string>{"CI", "\u2014", "revoked"}));
  // k2 has only an id: missing members keep their defaults, so name and project show a dash and
  // the status falls back to active.
  EXPECT_EQ(d->Rows[1].Cells, (std::vector<std::string>{"\u2014", "\u2014", "active"}));
  EXPECT_EQ(d->Rows[0].Fields.back().value, "read \u00b7 write");
  EXPECT_FALSE(apiKeysList("<html>"));
  // A string where a boolean belongs refuses the whole list, not just its row.
  EXPECT_FALSE(apiKeysList(R"({"data":[{"revoked":"yes"}]})"));
  auto empty = orgsList(R"({"success":true,"data":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Rows.empty());
  EXPECT_EQ(empty->Empty, "No organizations");
}

TEST(DecodePlatformList, EnvelopesAndBareLists) {
  EXPECT_EQ(decodePlatformList(R"({"data":{"org_id":"a"}})")->size(), 1u);
  EXPECT_EQ(decodePlatformList(R"({"success":true,"data":null})")->size(), 0u);
  EXPECT_EQ(decodePlatformList(R"([{"a":1},{"b":2}])")->size(), 2u);
  EXPECT_FALSE(decodePlatformList("  "));
  // A success member that is no boolean means this is not an envelope, and a plain object is no
  // bare list either.
  EXPECT_FALSE(decodePlatformList(R"({"success":"yes","data":[]})"));
  EXPECT_FALSE(decodePlatformList(R"("text")"));
  // A page of a paginated answer lists its items, not itself as one record.
  auto page = decodePlatformList(R"({"success":true,"data":{"items":[{"org_id":"a"},{"org_id":"b"}],"next_cursor":"c"}})");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[1]["org_id"], "b");
  EXPECT_EQ(decodePlatformList(R"({"data":{"items":[],"total":0}})")->size(), 0u);
  EXPECT_FALSE(decodePlatformList(R"({"data":{"items":[1,2]}})"));
}

TEST_F(Lists, RowsShowNoControlCharactersButKeepTheIDAsSent) {
  // Names and descriptions that would clear the screen and set the clipboard.
  auto d = orgsList(
      "{\"data\":[{\"org_id\":\"org_\\u001b1\",\"name\":\"Evil\\u001b[2J\\u001b]52;c;aGk=\\u0007 Co\","
      "\"plan_tier\":\"PRO\\u009b\",\"description\":\"a\\nb\"}]}");
  ASSERT_TRUE(d);
  const ListRow& r = d->Rows[0];
  EXPECT_EQ(r.Cells[0], "Evil Co");
  EXPECT_EQ(r.Cells[1], "pro");
  EXPECT_EQ(r.Title, "Evil Co");
  EXPECT_EQ(r.Sub.find('\x1b'), std::string::npos);
  // The literal is split because \x1b1 would be read as one longer hex escape.
  EXPECT_EQ(r.ID, "org_\x1b" "1") << "an action on the row names the resource as the platform does";
  for (const auto& f : r.Fields) EXPECT_EQ(f.value.find_first_of("\x1b\n"), std::string::npos) << f.label;
  auto doc = platformTableDoc("tessarin org list", "[{\"org_id\":\"o\",\"name\":\"\\u001b[31mRed\"}]");
  ASSERT_TRUE(doc);
  ui::Painter plain;
  // With this profile the painter adds no escapes of its own, so an ESC in the text could only
  // come from the data.
  plain.profile = theme::Profile::Ascii;
  std::string text = doc->Render(plain, 0);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_NE(text.find("Red"), std::string::npos) << text;
  EXPECT_EQ(text.find("[31m"), std::string::npos) << "the whole sequence goes, not its ESC alone" << text;
}

}  // namespace

}  // namespace platform
