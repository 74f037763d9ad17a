// Test helpers for the block, chrome, table and gauge tests: exact-text painters and a
// readable form of painted text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib/style_key.h"
#include "theme/style.h"
#include "theme/theme.h"
#include "ui/painter.h"

namespace ui::testutil {

// The styling profile is process-wide: every test sets the one it needs and puts the
// previous one back.
class BlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = theme::CurrentProfile();
    theme::SetProfile(theme::Profile::Ascii);
  }
  void TearDown() override { theme::SetProfile(saved_); }

  // No colour and a plain-text profile: the exact text, without any escape sequence.
  static Painter Plain() {
    theme::SetProfile(theme::Profile::Ascii);
    return Make(false);
  }

  // Colour on in true colour; read the result with Tagged().
  static Painter Colour() {
    theme::SetProfile(theme::Profile::TrueColor);
    return Make(true);
  }

 private:
  // The painter paints for the process-wide profile set above.
  static Painter Make(bool color) {
    Painter p;
    p.t = theme::New(theme::MustLookup("ember"), theme::Mode::Dark, true);
    p.color = color;
    return p;
  }

  theme::Profile saved_ = theme::Profile::Ascii;
};

// Painted text with each of the program's (keyed) style sequences written as a tag:
// "<muted>", "<strong+b>", "<b>" (bold alone), "<chip>" (bold on a background),
// "<rev+b>", and "</>" for the reset; a sequence without the key is "<bare ...>". The ember dark palette has a distinct colour for each token named here.
inline std::string Tagged(std::string_view s) {
  using theme::Token;
  const theme::Theme t = theme::New(theme::MustLookup("ember"), theme::Mode::Dark, true);
  const std::pair<Token, const char*> names[] = {
      {Token::Text, "text"},     {Token::Strong, "strong"}, {Token::Muted, "muted"},
      {Token::Faint, "faint"},   {Token::Border, "border"}, {Token::Accent, "accent"},
      {Token::Info, "info"},     {Token::OK, "ok"},         {Token::Warn, "warn"},
      {Token::Err, "err"},       {Token::Key, "key"},       {Token::Brand, "brand"},
  };
  auto name_of = [&](const std::string& params) -> std::string {
    if (params == "0") return "/";
    if (params == "1") return "b";
    if (params == "1;7") return "rev+b";
    for (const auto& [tok, name] : names) {
      const std::string fg = t.C(tok).FgParams(theme::Profile::TrueColor);
      if (params == fg) return name;
      if (params == "1;" + fg) return std::string(name) + "+b";
      if (params.rfind("1;" + fg + ";48;", 0) == 0) return "chip";
    }
    return "?" + params;
  };
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t end = s.find('m', i);
      if (end == std::string_view::npos) break;
      // The painters make the program's own, keyed sequences; a bare one would be
      // removed at the output boundary, and shows as such.
      std::string_view params = s.substr(i + 2, end - i - 2), rest;
      if (lib::SgrParamsKeyed(params, rest)) {
        out += "<" + name_of(std::string(rest)) + ">";
      } else {
        out += "<bare " + name_of(std::string(params)) + ">";
      }
      i = end + 1;
      continue;
    }
    out += s[i++];
  }
  return out;
}

inline std::vector<std::string> TaggedLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(Tagged(l));
  return out;
}

}  // namespace ui::testutil
