#include "ui/writer.h"

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentenv/agentenv.h"
#include "lib/style_key.h"
#include "lib/testutil.h"
#include "ui/blocks.h"

namespace ui {
namespace {

using lib::testing::Unkeyed;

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
  EXPECT_EQ(out_.str(), Unkeyed(u.bold("dir") + " " + u.painter().Accent("x")) + "\n");
  EXPECT_NE(Unkeyed(u.bold("dir")), "dir");
  EXPECT_EQ(out_.str().find(lib::SgrKey()), std::string::npos) << "the terminal gets the styles without the key";
}

// Outside text joined into a painted line without a painter, as
// `ui.Println(p.Strong("Path") + " " + path)` does, on a colour stream: the program's own
// label keeps its style, the outside text's sequences go, whatever kind and however
// the text was cut into writes.
TEST_F(WriterTest, OutsideStylesJoinedIntoAPaintedLineNeverReachTheTerminal) {
  struct Case {
    const char* name;
    std::vector<std::string> outside;  // the first joined to the label, the rest written after
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"conceal", {"/work/\x1b[8mproj"}, "/work/proj"},
      {"blink and red", {"/work/\x1b[5;31mproj\x1b[0m"}, "/work/proj"},
      {"truecolour background", {"\x1b[48;2;255;0;0m\x1b[38;2;255;0;0mred on red"}, "red on red"},
      {"reset and bare reset", {"a\x1b[0mb\x1b[mc"}, "abc"},
      {"8-bit CSI", {"a\xc2\x9b" "8mb"}, "ab"},
      {"cut between two writes", {"a\x1b[5", ";31mb"}, "ab"},
      {"a number like the key", {"a\x1b[123456789012345678;8mb"}, "ab"},
      {"emoji and wide characters kept whole",
       {"\xf0\x9f\x9a\x80 \xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},
       "\xf0\x9f\x9a\x80 \xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},
  };
  for (const Case& c : cases) {
    out_.clear();
    UI u = Make(true);
    const std::string label = u.painter().Strong("Path");
    (void)u.Out().Write(label + " " + c.outside[0]);
    for (std::size_t i = 1; i < c.outside.size(); ++i) (void)u.Out().Write(c.outside[i]);
    (void)u.Out().Write("\n");
    EXPECT_EQ(out_.str(), Unkeyed(label) + " " + c.shown + "\n") << c.name;
    EXPECT_NE(Unkeyed(label), "Path") << c.name << ": the label is styled";
  }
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
  EXPECT_NE(shown.find("\x1b[1;"), std::string::npos) << "the document's own styles reach the terminal";
  EXPECT_EQ(shown.find(lib::SgrKey()), std::string::npos);
  EXPECT_EQ(shown.find("owned"), std::string::npos);
  EXPECT_EQ(shown.find("ZWNo"), std::string::npos);
  EXPECT_NE(shown.find("dir"), std::string::npos);
}

}  // namespace
}  // namespace ui
