/*
 * Picks the team notice, if one is due, and keeps the record that spaces the showings out.
 * TeamNotice takes the text from the team's state, looks the session up in the record, and hands
 * the text back only once the updated record is on disk.
 */
#include "guard/notice.h"

#include "lib/files.h"
#include "lib/json.h"
#include "secretfile/secretfile.h"

namespace guard {

namespace {

constexpr std::size_t kNoticeFileLimit = 1u << 20;

}  // namespace

std::string NoticePath(const std::string& home) { return GuardDir(home) + "/notice.json"; }

std::string RejectedNoticeText(const TeamConfig& t) {
  // Version 0 means no earlier policy to fall back on; with 4 in force and 5 rejected, the text
  // names both.
  if (t.PolicyVersion != 0) {
    return fmt::format(
        "Tessarin guard: team policy v{} does not load on this CLI, so v{} is still enforced. Update tessarin or ask "
        "your admin to fix the policy.",
        t.RejectedPolicyVersion, t.PolicyVersion);
  }
  return fmt::format(
      "Tessarin guard: team policy v{} does not load on this CLI, so no team policy is enforced yet. Update tessarin "
      "or ask your admin to fix the policy.",
      t.RejectedPolicyVersion);
}

std::string TeamNotice(const std::string& home, const std::string& session, lib::Time now) {
  auto team = LoadTeam(home);
  if (!team) return {};
  std::string text;
  // A lapsed sign-in wins when both problems hold.
  if (team->NeedsLogin()) {
    text = kNotSignedInNotice;
  } else if (team->RejectedPolicyVersion != 0) {
    text = RejectedNoticeText(*team);
  } else {
    return {};
  }

  // Entries that do not read as times are dropped; a file that is not an object counts
  // as empty.
  std::map<std::string, lib::Time> shown;
  // A failed read, a missing file included, leaves the map empty, so the notice counts as not yet
  // shown.
  lib::FileText read = lib::ReadRegularFile(NoticePath(home), kNoticeFileLimit, /*no_links=*/true);
  if (!read.error) {
    auto v = lib::json::Parse(read.text);
    const lib::json::Value* m = v && v->is_object() ? lib::json::FindCI(*v, "login_notice_shown") : nullptr;
    if (m && m->is_object()) {
      for (const auto& [k, val] : m->items()) {
        if (!val.is_string()) continue;
        if (auto t = lib::ParseRFC3339(val.get_ref<const std::string&>())) shown[k] = *t;
      }
    }
  }

  // Calls without a session share one entry. The key leaves out which text was shown, so either
  // notice silences both for the hour.
  std::string key = session.empty() ? "-" : session;
  if (auto it = shown.find(key); it != shown.end()) {
    // A time in the future means the clock was set back: show it again.
    if (it->second <= now && now.Sub(it->second) < std::chrono::hours(1)) return {};
  }
  shown[key] = now;
  // Keeps the file from growing with old sessions: an entry 25 hours old goes, while the one just
  // set has age zero and stays.
  for (auto it = shown.begin(); it != shown.end();) {
    it = now.Sub(it->second) > std::chrono::hours(24) ? shown.erase(it) : std::next(it);
  }

  lib::json::Map entries;
  for (const auto& [k, t] : shown) entries[k] = lib::FormatRFC3339(t, lib::TimeDigits::kNanos);
  lib::json::Value doc = lib::json::Value::object();
  doc["login_notice_shown"] = lib::json::FromMap(std::move(entries));
  // If the record cannot be saved, stay silent; otherwise each call would repeat the notice.
  if (auto made = secretfile::MkdirAllPrivate(GuardDir(home)); !made) return {};
  if (secretfile::WriteAtomicPrivate(NoticePath(home), lib::json::Dump(doc))) return {};
  return text;
}

}  // namespace guard
