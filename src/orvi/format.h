// What a person reads of an Orvi reply: plain prose as received, or the text of a
// structured answer (a JSON object, often inside a Markdown code fence) with its
// adaptations and the number of suggested actions.
#pragma once

#include <string>
#include <string_view>

namespace orvi {

struct FormattedReply {
  std::string text;
  std::string tone;
  std::string pace;
  int actions = 0;
  bool structured = false;
};

FormattedReply FormatReply(std::string_view raw);
// The text with one enclosing code fence removed (and trimmed).
std::string stripMarkdownFence(std::string_view text);

}  // namespace orvi
