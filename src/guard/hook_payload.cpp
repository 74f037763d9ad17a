// The event name of a payload too large to decode.
#include "guard/hook_payload.h"

#include "lib/json.h"
#include "lib/json_raw.h"

namespace guard {

std::string EventNameOfPrefix(std::string_view text) {
  std::string name;
  lib::json::EachRawMember(text, [&](const std::string& key, std::string_view raw) {
    if (key != "hook_event_name") return true;
    auto v = lib::json::Parse(raw);
    if (v && v->is_string()) name = v->get<std::string>();
    return false;
  });
  return name;
}

}  // namespace guard
