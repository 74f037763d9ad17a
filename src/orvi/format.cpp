/*
 * Decides whether a reply is structured or prose. FormatReply strips a code fence, parses the rest
 * as JSON and takes the text, tone, pace and action count from the object. A failed parse, a text
 * member of the wrong type or the lack of any text returns the raw reply as prose.
 */
#include "orvi/format.h"

#include "lib/json.h"
#include "lib/strutil.h"
#include "lib/text.h"

namespace orvi {

std::string stripMarkdownFence(std::string_view text) {
  std::string_view s = lib::TrimSpace(text);
  if (s.size() < 3 || s.substr(0, 3) != "```") return std::string(s);
  auto nl = s.find('\n');
  if (nl == std::string_view::npos) {
    while (!s.empty() && s.front() == '`') s.remove_prefix(1);
    while (!s.empty() && s.back() == '`') s.remove_suffix(1);
    return std::string(s);
  }
  // Drops the first line with its language tag, then cuts at the last fence, so fences inside the
  // text survive and words after it go.
  std::string_view rest = lib::TrimSpace(s.substr(nl + 1));
  auto close = rest.rfind("```");
  if (close == std::string_view::npos) return std::string(rest);
  return std::string(lib::TrimSpace(rest.substr(0, close)));
}

FormattedReply FormatReply(std::string_view raw) {
  FormattedReply out;
  std::string_view trimmed = lib::TrimSpace(raw);
  if (trimmed.empty()) return out;
  FormattedReply prose;
  prose.text = std::string(raw);

  auto v = lib::json::Parse(stripMarkdownFence(trimmed));
  if (!v || !v->is_object()) return prose;
  // A member of the wrong type makes the whole answer unreadable as structured.
  std::string response, reply, message;
  lib::json::Value adaptations, actions;
  if (lib::json::Read(*v, "response", response) || lib::json::Read(*v, "reply", reply) ||
      lib::json::Read(*v, "message", message) || lib::json::Read(*v, "adaptations", adaptations) ||
      lib::json::Read(*v, "actions", actions)) {
    return prose;
  }
  std::string tone, pace;
  if (!adaptations.is_null()) {
    if (!adaptations.is_object() || lib::json::Read(adaptations, "tone", tone) || lib::json::Read(adaptations, "pace", pace)) {
      return prose;
    }
  }
  // Blank members are passed over: a response of "  " with reply "R" gives "R".
  out.text = lib::firstNonEmpty({response, reply, message});
  if (out.text.empty()) return prose;
  out.structured = true;
  out.tone = std::string(lib::TrimSpace(tone));
  out.pace = std::string(lib::TrimSpace(pace));
  // Anything but an array counts as no actions and does not spoil the answer.
  if (actions.is_array()) out.actions = static_cast<int>(actions.size());
  return out;
}

}  // namespace orvi
