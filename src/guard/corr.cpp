// Correlation digests of Cursor and Factory Droid tool calls.
#include "guard/corr.h"

#include <algorithm>
#include <cstdlib>

#include "lib/digest.h"

namespace guard {

namespace {

// The digest runs on every Cursor and Droid hook, before the answer.
std::string ShortDigest(std::string_view prefix, std::string_view data) {
  return std::string(prefix) + lib::Sha256Hex(data, 8);
}

double AsDouble(const lib::json::Value& v) {
  if (lib::json::IsRawNumber(v)) return std::strtod(lib::json::NumberText(v).c_str(), nullptr);
  return v.get<double>();
}

// The agent decodes the input into a map of plain values, so an integer comes back
// as a double and 12345678901234567890 as 12345678901234567000: the digest must see
// the number as that encoder prints it, or the ids of one call would differ.
void Encode(std::string& out, const lib::json::Value& v) {
  if (lib::json::IsNumber(v)) {
    if (lib::json::AppendNumber(out, AsDouble(v))) out += "null";
    return;
  }
  switch (v.type()) {
    case lib::json::Value::value_t::object: {
      std::vector<lib::json::Value::const_iterator> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.push_back(it);
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
      out += '{';
      bool first = true;
      for (const auto& it : members) {
        if (!first) out += ',';
        first = false;
        lib::json::AppendString(out, it.key(), true);
        out += ':';
        Encode(out, it.value());
      }
      out += '}';
      return;
    }
    case lib::json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        Encode(out, e);
      }
      out += ']';
      return;
    }
    case lib::json::Value::value_t::string:
      lib::json::AppendString(out, v.get_ref<const std::string&>(), true);
      return;
    case lib::json::Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    default:
      out += "null";
      return;
  }
}

}  // namespace

void AppendCanonicalJSON(std::string& out, const lib::json::Value& input) { Encode(out, input); }

std::string CursorCorr(std::string_view conversation, std::string_view generation,
                       const std::vector<std::string>& parts) {
  if (conversation.empty() && generation.empty()) return {};
  std::string data;
  data.append(conversation);
  data += '\0';
  data.append(generation);
  data += '\0';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) data += '\0';
    data += parts[i];
  }
  return ShortDigest("cursor:", data);
}

std::string DroidCorr(std::string_view session, std::string_view tool, const lib::json::Value& input) {
  if (session.empty()) return {};
  std::string data;
  // One buffer for the whole text: an ApplyPatch input is a patch of many kilobytes,
  // which the encoding seldom makes more than a little longer.
  const lib::json::Value* patch = nullptr;
  if (input.is_object()) {
    if (auto it = input.find("patch"); it != input.end() && it->is_string()) patch = &*it;
  }
  data.reserve(session.size() + tool.size() + 64 + (patch ? patch->get_ref<const std::string&>().size() * 9 / 8 : 0));
  data.append(session);
  data += '\0';
  data.append(tool);
  data += '\0';
  Encode(data, input);
  return ShortDigest("droid:", data);
}

}  // namespace guard
