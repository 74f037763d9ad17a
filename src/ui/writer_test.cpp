#include "ui/writer.h"

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentenv/agentenv.h"
#include "ui/blocks.h"

namespace ui {
namespace {

// A folder name as a cloned repository or a hostile archive can make it: it sets the
// title, writes the clipboard, leaves the alternate screen, styles itself and reverses
// what follows it.
const std::string kHostile =
    "dir\x1b]0;owned\x07\x1b]52;c;ZWNobyBoaQ==\x1b\\\x1b[?1049l\x1b[1m\xe2\x80\xae\x08\xc2\x9b" "2J";

// The UI over two buffers, with the theme in colour and both streams taken for
// terminals when color is asked for.
class WriterTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_seams_ = TestSeams();
    saved_theme_ = theme::Current();
    saved_profile_ = theme::CurrentProfile();
    theme::SetProfile(theme::Profile::TrueColor);
    theme::SetCurrent(theme::New(theme::MustLookup("tide"), theme::Mode::Dark, true));
  }
  void TearDown() override {
    theme::SetProfile(saved_profile_);
    theme::SetCurrent(saved_theme_);
    TestSeams() = saved_seams_;
  }
  UI Make(bool color) {
    TestSeams().is_tty = [color](int) { return color; };
    return UI(out_, err_, !color, false, true);
  }

  lib::StringWriter out_, err_;
  agentenv::ScopedLookup env_{[](std::string_view) { return std::optional<std::string>(); }};

 private:
  Env saved_seams_;
  theme::Theme saved_theme_;
  theme::Profile saved_profile_ = theme::Profile::Ascii;
};

TEST_F(WriterTest, OutsideTextReachesEveryStreamAsPlainText) {
  struct Case {
    const char* name;
    std::function<void(UI&)> write;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"Println", [](UI& u) { u.Println(kHostile); }, "dir\n", ""},
      {"Printf", [](UI& u) { u.Printf("cwd {}\n", kHostile); }, "cwd dir\n", ""},
      {"KV", [](UI& u) { u.KV("Folder", kHostile); }, "Folder:        dir\n", ""},
      {"Header", [](UI& u) { u.Header(kHostile); }, "dir\n", ""},
      {"Success", [](UI& u) { u.Success(kHostile); }, "ok: dir\n", ""},
      {"Warn", [](UI& u) { u.Warn(kHostile); }, "", "warn: dir\n"},
      {"Error", [](UI& u) { u.Error(kHostile); }, "", "error: dir\n"},
      {"Debug", [](UI& u) { u.Debug(kHostile); }, "", "debug: dir\n"},
      {"Notify", [](UI& u) { u.Notify(kHostile); }, "", "dir\n"},
      {"Render", [](UI& u) { u.Render(kHostile); }, "dir\n", ""},
      {"Out writer", [](UI& u) { (void)u.Out().Write(kHostile + "\n"); }, "dir\n", ""},
      {"Err writer", [](UI& u) { (void)u.Err().Write(kHostile + "\n"); }, "", "dir\n"},
      // A carriage return would let the text overwrite the line before it.
      {"carriage return", [](UI& u) { u.Println("50%\r" + kHostile + "\r\n"); }, "50%\ndir\n\n", ""},
  };
  for (const Case& c : cases) {
    out_.clear();
    err_.clear();
    UI u = Make(false);
    c.write(u);
    EXPECT_EQ(out_.str(), c.out) << c.name;
    EXPECT_EQ(err_.str(), c.err) << c.name;
  }
}

TEST_F(WriterTest, ProgramStylesSurviveAroundCleanedText) {
  UI u = Make(true);
  ASSERT_TRUE(u.ColorEnabled());
  // The style the program lays around an outside text stays; the text's own goes.
  u.Println(u.bold(kHostile) + " " + u.painter().Accent("x\x1b[31m"));
  EXPECT_EQ(out_.str(), u.bold("dir") + " " + u.painter().Accent("x") + "\n");
  EXPECT_NE(u.bold("dir"), "dir");
  EXPECT_EQ(lib::StyledText(out_.str()), out_.str());
}

TEST_F(WriterTest, JSONKeepsOutsideTextExactly) {
  UI u = Make(false);
  lib::json::Map m{{"name", "a\xe2\x80\xae" "b\x1b]0;t\x07"}};
  ASSERT_FALSE(u.PrintJSON(lib::json::FromMap(m)));
  EXPECT_EQ(out_.str(), "{\n  \"name\": \"a\xe2\x80\xae" "b\\u001b]0;t\\u0007\"\n}\n");
  out_.clear();
  ASSERT_FALSE(u.PrintJSONText("{\"r\":\"\xe2\x80\xae\"}"));
  EXPECT_EQ(out_.str(), "{\"r\":\"\xe2\x80\xae\"}\n");
}

TEST_F(WriterTest, DocumentsShowOutsideTextPlain) {
  UI u = Make(true);
  Doc d{Outcome{Level::OK, "Installed " + kHostile, kHostile}};
  u.Render(d.Render(u.painter(), 80));
  const std::string shown = out_.str();
  EXPECT_EQ(lib::StyledText(shown), shown);
  EXPECT_EQ(shown.find("owned"), std::string::npos);
  EXPECT_EQ(shown.find("ZWNo"), std::string::npos);
  EXPECT_NE(shown.find("dir"), std::string::npos);
}

}  // namespace
}  // namespace ui
