/*
 * Turns the guard's event log into daily totals and per-rule decision records. ReadCountEvents
 * splits the log files into lines and keeps those that ParseCountEvent accepts; DayActions,
 * DayTotals and DecisionUploads then work on that list alone and share no state. Only "pre" events
 * produce rows or records. A "post" event serves to mark an ask as approved, matched by tool-use
 * id, so the totals need both kinds in the one list they are given.
 */
#include "guard/counts.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "guard/team.h"
#include "lib/files.h"

namespace guard {

namespace {

// The log rotates at 16 MiB; a file far beyond that is not read whole into memory.
constexpr std::size_t kLogFileLimit = 64u << 20;

// Fixed for ever: the same decision must get the same id on every machine and release.
constexpr unsigned char kDecisionNamespace[16] = {0x44, 0x82, 0xe8, 0x5f, 0x22, 0xba, 0x40, 0xd8,
                                                  0x83, 0x68, 0x61, 0x0b, 0xe2, 0xbb, 0xdf, 0x45};

// An empty host does two jobs: it folds the events of all hosts into one map key, and it makes
// ToJSON leave the key out. With hosts, an event that names none is counted as claude-code.
std::string RowHost(const CountEvent& e, bool with_hosts) {
  if (!with_hosts) return {};
  return e.host.empty() ? "claude-code" : e.host;
}

// Gathered over the whole list before any counting, so a post approves its ask wherever the two
// stand in the log.
std::set<std::string> ApprovedIDs(const std::vector<CountEvent>& events) {
  std::set<std::string> ids;
  for (const CountEvent& e : events) {
    if (e.ev == "post" && !e.tool_use_id.empty()) ids.insert(e.tool_use_id);
  }
  return ids;
}

// An ask without an id cannot be tied to any post, so it stays unapproved.
bool Approved(const CountEvent& e, const std::set<std::string>& posted) {
  return !e.tool_use_id.empty() && posted.contains(e.tool_use_id);
}

// An absent or null key is fine and leaves out as it was. On a wrong type out may already hold the
// elements before the bad one, so the caller must drop the event on false.
bool StringList(const lib::json::Value& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

bool StringField(const lib::json::Value& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// The first key of a wrong type ends the chain and rejects the whole line, so no half-read event
// gets into the counts. Unknown keys are not looked at.
std::optional<CountEvent> ParseCountEvent(std::string_view line) {
  auto v = lib::json::Parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  CountEvent e;
  std::string ts;
  bool ok = StringField(*v, "ts", ts) && StringField(*v, "ev", e.ev) && StringField(*v, "host", e.host) &&
            StringField(*v, "tool_use_id", e.tool_use_id) && StringField(*v, "session", e.session) &&
            StringField(*v, "tool", e.tool) && StringList(*v, "kinds", e.kinds) && StringField(*v, "repo", e.repo) &&
            StringField(*v, "branch", e.branch) && StringField(*v, "verdict", e.verdict) &&
            StringList(*v, "rules", e.rules) && StringList(*v, "excepted", e.excepted) &&
            StringList(*v, "remembered", e.remembered) && StringList(*v, "shadow", e.shadow) &&
            StringField(*v, "mode", e.mode) && StringField(*v, "err", e.err);
  if (!ok) return std::nullopt;
  if (auto ms = v->find("ms"); ms != v->end() && !ms->is_null()) {
    if (!ms->is_number_integer()) return std::nullopt;
    e.ms = ms->get<std::int64_t>();
  }
  if (auto f = v->find("findings"); f != v->end() && !f->is_null()) {
    if (!f->is_object()) return std::nullopt;
    for (const auto& [k, n] : f->items()) {
      if (!n.is_number_integer()) return std::nullopt;
      e.findings[k] = n.get<std::int64_t>();
    }
  }
  // The one key that has to be present: the other fields may keep their defaults, but an event
  // without a time belongs to no day.
  auto t = lib::ParseRFC3339(ts);
  if (!t) return std::nullopt;
  e.ts = *t;
  return e;
}

lib::Result<std::vector<CountEvent>> ReadCountEvents(const std::string& home, const lib::Time& since) {
  std::vector<CountEvent> out;
  for (const std::string& path : {RotatedEventsPath(home), EventsPath(home)}) {
    lib::FileText read = lib::ReadRegularFile(path, kLogFileLimit, /*no_links=*/true);
    if (read.missing()) continue;
    // An unreadable file fails the whole read, including events already taken from the rotated
    // file, so that totals are not reported from half a log.
    if (read.error) return lib::Fail(lib::WrapWith("read " + path, read.error));
    std::string_view text = read.text;
    while (!text.empty()) {
      std::size_t nl = text.find('\n');
      // Without a newline nl is npos and substr takes all that is left, so an unterminated last
      // line is read too: "a\nb" gives "a", then "b".
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      auto e = ParseCountEvent(line);
      // An event exactly at since is kept here, while DecisionUploads leaves it out.
      if (!e || e->ts < since) continue;
      out.push_back(std::move(*e));
    }
  }
  return out;
}

// Zero-padded, so that the text order of days is their calendar order; the maps below rely on it
// to list days in sequence.
std::string UTCDay(const lib::Time& t) {
  lib::CivilTime c = t.UTC().Civil();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::vector<std::string> RememberedOnly(const CountEvent& e) {
  std::set<std::string> skip(e.rules.begin(), e.rules.end());
  std::vector<std::string> out;
  for (const std::string& id : e.remembered) {
    // The insert both tests and records the id: with rules {r1} and remembered {r1, r2, r2}, only
    // the first r2 is new.
    if (skip.insert(id).second) out.push_back(id);
  }
  return out;
}

// Counts calls, not rules: an ask that fired two rules adds one to "asked". Remembered ids count
// only when no rule fired, and a verdict without rules adds nothing.
std::vector<ActionCount> DayActions(const std::vector<CountEvent>& events, bool with_hosts) {
  std::set<std::string> posted = ApprovedIDs(events);
  std::map<std::tuple<std::string, std::string, std::string>, std::int64_t> n;
  for (const CountEvent& e : events) {
    if (e.ev != "pre") continue;
    std::string day = UTCDay(e.ts), host = RowHost(e, with_hosts);
    if (!e.rules.empty()) {
      if (e.verdict == "ask") {
        ++n[{day, "asked", host}];
        // Counted on top of "asked", not instead of it, and on the day of the ask even if the post
        // came after midnight.
        if (Approved(e, posted)) ++n[{day, "approved", host}];
      } else if (e.verdict == "deny") {
        ++n[{day, "stopped", host}];
      }
    } else if (!e.remembered.empty()) {
      ++n[{day, "remembered", host}];
    }
  }
  std::vector<ActionCount> out;
  // The map yields rows sorted by day, outcome and host, whatever the order of the events.
  for (const auto& [k, count] : n) out.push_back({std::get<0>(k), std::get<1>(k), count, std::get<2>(k)});
  return out;
}

std::vector<DayCount> DayTotals(const std::vector<CountEvent>& events, bool with_hosts) {
  std::set<std::string> posted = ApprovedIDs(events);
  std::map<std::tuple<std::string, std::string, std::string, std::string>, std::int64_t> n;
  for (const CountEvent& e : events) {
    if (e.ev != "pre") continue;
    std::string day = UTCDay(e.ts), host = RowHost(e, with_hosts);
    // One count per entry, so a rule listed twice in an event counts twice; only the remembered
    // ids are deduplicated.
    for (const std::string& id : e.rules) {
      if (e.verdict == "ask") {
        ++n[{day, id, "asked", host}];
        if (Approved(e, posted)) ++n[{day, id, "approved", host}];
      } else if (e.verdict == "deny") {
        ++n[{day, id, "stopped", host}];
      }
    }
    // Excepted, remembered and shadow ids count whatever the verdict, unlike the rules above.
    for (const std::string& id : e.excepted) ++n[{day, id, "excepted", host}];
    for (const std::string& id : RememberedOnly(e)) ++n[{day, id, "remembered", host}];
    for (const std::string& id : e.shadow) ++n[{day, id, "shadow", host}];
  }
  std::vector<DayCount> out;
  for (const auto& [k, count] : n) {
    out.push_back({std::get<0>(k), std::get<1>(k), std::get<2>(k), count, std::get<3>(k)});
  }
  return out;
}

std::string DecisionUUID(std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  // The namespace goes in before the name, as version 5 requires. SHA-1 gives 20 bytes, of which
  // the first 16 are used.
  EVP_DigestUpdate(ctx, kDecisionNamespace, sizeof kDecisionNamespace);
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  // The high four bits become the version, the next line sets the top two bits of byte 8 to the
  // variant 10: 0xab turns into 0x5b here, 0xff into 0xbf there.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

std::pair<std::vector<DecisionUpload>, lib::Time> DecisionUploads(const std::vector<CountEvent>& events,
                                                                  const lib::Time& since, bool with_remembered) {
  lib::Time high = since;
  std::vector<DecisionUpload> out;
  for (const CountEvent& e : events) {
    if (e.ev != "pre" || !(e.ts > since)) continue;
    std::string at = lib::FormatRFC3339(e.ts.UTC(), lib::TimeDigits::kSeconds);
    // The id uses the full precision, since two calls within one second would share "at". Both are
    // in UTC, so the offset a time was written with does not change the id.
    std::string stamp = lib::FormatRFC3339(e.ts.UTC(), lib::TimeDigits::kNanos);
    auto add = [&](const std::string& rule, const char* verdict) {
      DecisionUpload d;
      // Changing the parts, their order or the separator would give events already recorded new
      // ids.
      d.decision_id = DecisionUUID(stamp + "|" + e.tool_use_id + "|" + e.session + "|" + rule + "|" + verdict);
      d.rule = rule;
      d.verdict = verdict;
      d.host = e.host.empty() ? "claude-code" : e.host;
      d.session_id = e.session;
      d.at = at;
      out.push_back(std::move(d));
    };
    for (const std::string& id : e.rules) {
      if (e.verdict == "ask") add(id, "ask");
      else if (e.verdict == "deny") add(id, "deny");
    }
    for (const std::string& id : e.excepted) add(id, "exception");
    for (const std::string& id : e.shadow) add(id, "shadow");
    if (with_remembered) {
      for (const std::string& id : RememberedOnly(e)) add(id, "remembered");
    }
    // Outside the record building, so an event that yields no record still moves the mark and is
    // not looked at again when the mark is the next since.
    if (e.ts > high) high = e.ts;
  }
  // All times are UTC with whole seconds, so text order is time order. Stability keeps records of
  // the same second in list order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  return {std::move(out), high};
}

lib::json::Value ToJSON(const ActionCount& c) {
  lib::json::Value o = lib::json::Value::object();
  o["day"] = c.day;
  o["outcome"] = c.outcome;
  o["n"] = c.n;
  if (!c.host.empty()) o["host"] = c.host;
  return o;
}

lib::json::Value ToJSON(const DayCount& c) {
  lib::json::Value o = lib::json::Value::object();
  o["day"] = c.day;
  o["rule"] = c.rule;
  o["outcome"] = c.outcome;
  o["n"] = c.n;
  if (!c.host.empty()) o["host"] = c.host;
  return o;
}

lib::json::Value ToJSON(const DecisionUpload& d) {
  lib::json::Value o = lib::json::Value::object();
  o["decision_id"] = d.decision_id;
  o["rule"] = d.rule;
  o["verdict"] = d.verdict;
  o["host"] = d.host;
  // The task object is written even when it stays empty.
  lib::json::Value task = lib::json::Value::object();
  if (!d.session_id.empty()) task["session_id"] = d.session_id;
  o["task"] = std::move(task);
  o["at"] = d.at;
  return o;
}

}  // namespace guard
