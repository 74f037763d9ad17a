// The link hook's entry under hooks.PostToolUse: only that event is searched or changed,
// so our command under another event stays as the person put it.
#include "lib/text.h"
#include "telemetrysettings/claude.h"

namespace telemetrysettings {

namespace {

constexpr const char* kEvent = "PostToolUse";

// Goes by the command alone: an entry whose type or timeout was changed by hand still counts as
// ours. One that is no object or has no command does not.
bool EntryIsOurs(const lib::json::Value& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("command");
  return it != entry.end() && IsOurLinkHook(AsString(*it));
}

// hooks.PostToolUse when hooks is an object and it an array, else nullptr.
const lib::json::Value* PostToolUse(const lib::json::Value& document) {
  auto hooks = document.find("hooks");
  if (hooks == document.end() || !hooks->is_object()) return nullptr;
  auto list = hooks->find(kEvent);
  if (list == hooks->end() || !list->is_array()) return nullptr;
  return &*list;
}

// Takes the nullptr that PostToolUse gives for a missing or differently shaped list and answers
// no, so the two can be chained without a check between them.
bool AnyGroupOurs(const lib::json::Value* list) {
  if (!list) return false;
  for (const auto& g : *list) {
    if (GroupHasOurHook(g)) return true;
  }
  return false;
}

}  // namespace

// The suffix begins with a space, so its first word must stand alone with something before it.
// What comes before is not compared, so an entry written with another prefix is still found.
bool IsOurLinkHook(std::string_view command) { return lib::TrimSpace(command).ends_with(" velmora telemetry link"); }

// One entry of ours is enough, even among entries of others; UnmergeLinkHook therefore has to sort
// the entries of such a group one by one.
bool GroupHasOurHook(const lib::json::Value& group) {
  if (!group.is_object()) return false;
  auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array()) return false;
  for (const auto& e : *hooks) {
    if (EntryIsOurs(e)) return true;
  }
  return false;
}

lib::Result<HookResult> MergeLinkHook(std::string_view settings, std::string_view command) {
  auto doc = ParseSettings(settings);
  if (!doc) return lib::Fail(doc.error());
  // Starts empty for settings without hooks, else becomes a copy that carries the other events
  // along. The copy goes back into the document only after our group is in it.
  lib::json::Value hooks = lib::json::Value::object();
  if (auto it = doc->find("hooks"); it != doc->end()) {
    if (!it->is_object()) return lib::Fail(lib::Err("\"hooks\" in settings is not an object"));
    hooks = *it;
  }
  // An entry of ours that is already there wins, even if its command differs from the one given.
  // The text goes back byte for byte, not encoded again, with false for no change.
  if (AnyGroupOurs(PostToolUse(*doc))) return HookResult{std::string(settings), false};

  lib::json::Value entry = lib::json::Value::object();
  entry["type"] = "command";
  entry["command"] = std::string(command);
  entry["timeout"] = 10;
  lib::json::Value group = lib::json::Value::object();
  group["matcher"] = "Bash";
  group["hooks"] = lib::json::Value::array({std::move(entry)});
  // Our group comes first and the groups already there follow in their order: [A, B] becomes
  // [ours, A, B].
  lib::json::Value list = lib::json::Value::array({std::move(group)});
  if (auto old = hooks.find(kEvent); old != hooks.end() && old->is_array()) {
    for (const auto& g : *old) list.push_back(g);
  }
  hooks[kEvent] = std::move(list);
  (*doc)["hooks"] = std::move(hooks);
  auto text = EncodeSettings(*doc);
  if (!text) return lib::Fail(text.error());
  return HookResult{std::move(*text), true};
}

lib::Result<HookResult> UnmergeLinkHook(std::string_view settings) {
  auto doc = ParseSettings(settings);
  if (!doc) return lib::Fail(doc.error());
  HookResult unchanged{std::string(settings), false};
  auto hooks = doc->find("hooks");
  if (hooks == doc->end() || !hooks->is_object()) return unchanged;
  auto list = hooks->find(kEvent);
  // A list that was empty before is left as it stands; only a list emptied by the removal below is
  // erased.
  if (list == hooks->end() || !list->is_array() || list->empty()) return unchanged;

  bool dropped = false;
  lib::json::Value kept = lib::json::Value::array();
  for (const auto& g : *list) {
    if (!GroupHasOurHook(g)) {
      kept.push_back(g);
      continue;
    }
    lib::json::Value entries = lib::json::Value::array();
    // GroupHasOurHook has just shown that the group is an object with a hooks array, so at() finds
    // it.
    for (const auto& e : g.at("hooks")) {
      if (EntryIsOurs(e)) {
        dropped = true;
      } else {
        entries.push_back(e);
      }
    }
    // A group that held nothing but our entries goes as a whole. Otherwise a copy keeps its
    // matcher and other keys: [ours, X] leaves the group with [X].
    if (entries.empty()) continue;
    lib::json::Value group = g;
    group["hooks"] = std::move(entries);
    kept.push_back(std::move(group));
  }
  if (!dropped) return unchanged;
  if (kept.empty()) {
    hooks->erase(kEvent);
  } else {
    *list = std::move(kept);
  }
  // Clears upwards, so that settings which held only our hook end up without an empty hooks
  // object.
  if (hooks->empty()) doc->erase("hooks");
  auto text = EncodeSettings(*doc);
  if (!text) return lib::Fail(text.error());
  return HookResult{std::move(*text), true};
}

// Settings that cannot be parsed give false, the same answer as settings without the hook.
bool LinkHookConfigured(std::string_view settings) {
  auto doc = ParseSettings(settings);
  return doc && AnyGroupOurs(PostToolUse(*doc));
}

}  // namespace telemetrysettings
