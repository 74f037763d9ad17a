// The session approval store and its three steps: apply before a check's answer, note
// an asked call, approve it once the host reports that it ran.
#include "guard/approve.h"

#include <algorithm>

#include "guard/seen.h"
#include "lib/digest.h"
#include "lib/files.h"
#include "lib/text.h"
#include "lib/json.h"

namespace guard {

namespace {

constexpr std::size_t kStoreFileLimit = 4u << 20;  // far above 64 pending and 4096 approvals

// The key is passed with its length, so a zero byte inside it does not cut it short. The last
// argument keeps 16 bytes of the HMAC, which come out as 32 hex digits.
std::string Digest(const std::array<unsigned char, 32>& key, const std::string& data) {
  return lib::HmacSha256Hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), data, 16);
}

// Pending asks or approvals, oldest first, beyond the cap.
template <typename Map, typename TimeOf>
void DropOldest(Map& m, std::size_t cap, TimeOf time_of) {
  if (m.size() <= cap) return;
  // Holds copies of the keys, so the erasing below does not depend on references into the map.
  // Pairs sort by time and then by key, which settles ties the same way each run.
  std::vector<std::pair<std::int64_t, std::string>> order;
  order.reserve(m.size());
  for (const auto& [k, v] : m) order.emplace_back(time_of(v), k);
  std::sort(order.begin(), order.end());
  // Written as i + cap < size so that nothing is subtracted from an unsigned size. With 65 entries
  // and a cap of 64 only i = 0 passes, and one entry goes.
  for (std::size_t i = 0; i + cap < order.size(); ++i) m.erase(order[i].second);
}

// Takes integers only and writes out only when it returns true. A time stored as text, such as
// "soon", gives false, on which LoadApprovals rejects the whole store.
bool ReadInt(const lib::json::Value& v, std::int64_t& out) {
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

}  // namespace

// Returns a reference to one function-local object, so assigning through it replaces the source
// for the whole process until it is assigned again.
RandomFunc& RandomBytes() {
  static RandomFunc f = [](unsigned char* out, std::size_t n) {
    return lib::SystemRandom(out, n);
  };
  return f;
}

// For kind "file.write" with path "/a" and repo "o/r" the digested text is "file.write", NUL,
// "path=/a", NUL, "repo=o/r". A change to this layout makes stored digests match nothing.
std::string ApprovalStore::ActMac(const Action& a) const {
  std::string data = a.kind;
  for (const auto& [name, value] : a.fields) {  // std::map: ascending byte order
    data += '\0';
    data += name;
    data += '=';
    data += value;
  }
  return Digest(key, data);
}

// Two rules that match one action get different digests, so an approval under one rule does not
// answer for the other.
std::string ApprovalStore::Mac(const Match& m) const {
  std::string data = m.rule.id;
  data += '\0';
  data += ActMac(m.action);
  return Digest(key, data);
}

void ApprovalStore::Prune(const lib::Time& now) {
  std::int64_t cutoff = now.UnixSeconds() - kApprovalTTLSeconds;
  // The comparison is strict: an entry exactly 86400 seconds old stays, one a second older goes.
  // ApplyApprovals draws the same line with its >= test.
  std::erase_if(pending, [cutoff](const auto& e) { return e.second.ts < cutoff; });
  std::erase_if(approved, [cutoff](const auto& e) { return e.second < cutoff; });
  DropOldest(pending, kMaxPending, [](const PendingAsk& p) { return p.ts; });
  DropOldest(approved, kMaxApproved, [](std::int64_t t) { return t; });
}

// LoadApprovals reads these same member names back, so a renamed or retyped member has to change
// in both places.
lib::json::Value ApprovalStore::ToJSON() const {
  lib::json::Value o = lib::json::Value::object();
  o["key"] = key_hex;
  lib::json::Value p = lib::json::Value::object();
  for (const auto& [id, ask] : pending) {
    lib::json::Value entry = lib::json::Value::object();
    entry["ts"] = ask.ts;
    lib::json::Value keys = lib::json::Value::array();
    for (const PendingKey& k : ask.keys) {
      lib::json::Value pk = lib::json::Value::object();
      pk["k"] = k.rule;
      pk["a"] = k.action;
      keys.push_back(std::move(pk));
    }
    entry["keys"] = std::move(keys);
    p[id] = std::move(entry);
  }
  o["pending"] = std::move(p);
  lib::json::Value a = lib::json::Value::object();
  for (const auto& [digest, t] : approved) a[digest] = t;
  o["approved"] = std::move(a);
  return o;
}

std::string ApprovalPath(const std::string& home, const std::string& session) {
  std::string seen = SeenPath(home, session);
  // The suffix test also keeps the size() - 5 below from wrapping round on a short path.
  if (seen.empty() || !seen.ends_with(".json")) return {};
  return seen.substr(0, seen.size() - 5) + ".approvals.json";
}

// A missing or null section reads as empty, but a member of the wrong type rejects the whole store
// rather than that entry alone.
std::optional<ApprovalStore> LoadApprovals(const std::string& path) {
  std::optional<KeyedFile> file = ReadKeyedFile(path, kStoreFileLimit);
  if (!file) return std::nullopt;
  const lib::json::Value& v = file->doc;
  ApprovalStore s;
  // Only the key text is moved out of file. v still refers to file->doc, so that has to stay in
  // place until the return.
  s.key_hex = std::move(file->key_hex);
  s.key = file->key;
  if (auto p = v.find("pending"); p != v.end() && !p->is_null()) {
    if (!p->is_object()) return std::nullopt;
    for (auto it = p->begin(); it != p->end(); ++it) {
      const lib::json::Value& e = it.value();
      if (!e.is_object()) return std::nullopt;
      PendingAsk ask;
      // Without a "ts" the time stays 0, which is far older than the cutoff, so the next Prune
      // drops the entry.
      if (auto ts = e.find("ts"); ts != e.end() && !ts->is_null() && !ReadInt(*ts, ask.ts)) return std::nullopt;
      if (auto keys = e.find("keys"); keys != e.end() && !keys->is_null()) {
        if (!keys->is_array()) return std::nullopt;
        for (const auto& k : *keys) {
          if (!k.is_object()) return std::nullopt;
          PendingKey pk;
          auto kk = k.find("k"), ka = k.find("a");
          if (kk != k.end() && kk->is_string()) pk.rule = kk->get<std::string>();
          if (ka != k.end() && ka->is_string()) pk.action = ka->get<std::string>();
          if ((kk != k.end() && !kk->is_string() && !kk->is_null()) ||
              (ka != k.end() && !ka->is_string() && !ka->is_null())) {
            return std::nullopt;
          }
          ask.keys.push_back(std::move(pk));
        }
      }
      s.pending[it.key()] = std::move(ask);
    }
  }
  if (auto a = v.find("approved"); a != v.end() && !a->is_null()) {
    if (!a->is_object()) return std::nullopt;
    for (auto it = a->begin(); it != a->end(); ++it) {
      std::int64_t t = 0;
      if (!ReadInt(it.value(), t)) return std::nullopt;
      s.approved[it.key()] = t;
    }
  }
  return s;
}

// Digests made under an earlier key cannot match under the new one, so a new store starts with no
// approvals in effect.
std::optional<ApprovalStore> NewApprovals() {
  ApprovalStore s;
  if (!RandomBytes()(s.key.data(), s.key.size())) return std::nullopt;
  s.key_hex = lib::HexLower(s.key.data(), s.key.size());
  return s;
}

bool Identifies(const Action& a) {
  if (a.kind != "mcp.call" && a.Get("path").empty()) return false;
  if (a.fields.contains("unresolved")) return false;
  for (const auto& [k, v] : a.fields) {
    // Looks at each field, not just the path: a "via" of "cat `x`" disqualifies an action whose
    // path is plain.
    if (v.find_first_of("$`*?") != std::string::npos) return false;
  }
  return true;
}

bool Rememberable(const Match& m) {
  return !m.excepted && !m.remembered && m.rule.verdict == "ask" && Remembers(m);
}

// A mode that is not listed gives false, so NotePending records nothing for it and a later report
// that the call ran has nothing to approve.
bool HostPrompts(const std::string& host, const std::string& mode) {
  if (host == "claude-code") {
    return mode.empty() || mode == "default" || mode == "acceptEdits" || mode == "plan" || mode == "auto";
  }
  if (host == "cursor") return mode.empty();
  if (host == "droid") return mode.empty() || mode == "off" || mode == "spec";
  return false;
}

Decision ApplyApprovals(const std::string& home, const std::string& session, const lib::Time& now, Decision d) {
  // A deny leaves here untouched, so no stored approval can weaken it.
  if (d.verdict != "ask") return d;
  // Saves reading the file when no match could be remembered anyway.
  if (std::none_of(d.matches.begin(), d.matches.end(), Rememberable)) return d;
  auto store = LoadApprovals(ApprovalPath(home, session));
  if (!store) return d;
  std::int64_t cutoff = now.UnixSeconds() - kApprovalTTLSeconds;
  for (Match& m : d.matches) {
    if (!Rememberable(m)) continue;
    auto it = store->approved.find(store->Mac(m));
    if (it != store->approved.end() && it->second >= cutoff) m.remembered = true;
  }
  // Starts again from the empty verdict. If every match is excepted or remembered it stays empty;
  // one unapproved asking rule is enough to bring "ask" back.
  d.verdict.clear();
  for (const Match& m : d.matches) {
    if (m.excepted || m.remembered) continue;
    if (VerdictStrength(m.rule.verdict) > VerdictStrength(d.verdict)) d.verdict = m.rule.verdict;
  }
  return d;
}

void NotePending(const std::string& home, const std::string& session, const std::string& call_id,
                 const std::string& host, const std::string& mode, const Decision& d, const lib::Time& now) {
  if (call_id.empty() || !HostPrompts(host, mode)) return;
  std::vector<const Match*> asked;
  for (const Match& m : d.matches) {
    if (Rememberable(m)) asked.push_back(&m);
  }
  if (asked.empty()) return;
  std::string path = ApprovalPath(home, session);
  if (path.empty()) return;
  // Taken before the load and held until the function returns, so it spans the reading, the change
  // and the writing.
  StoreLock lock(home, session);
  auto store = LoadApprovals(path);
  if (!store) {
    store = NewApprovals();
    if (!store) return;
    PruneSeenFiles(home, now);
  }
  PendingAsk ask;
  ask.ts = now.UnixSeconds();
  // The digests need the key of the store that will be written, so they are made only after it is
  // loaded or created.
  for (const Match* m : asked) ask.keys.push_back({store->Mac(*m), store->ActMac(m->action)});
  store->pending[call_id] = std::move(ask);
  store->Prune(now);
  WriteStore(path, store->ToJSON());
}

void ApprovePending(const std::string& home, const std::string& session, const std::string& call_id,
                    const std::function<std::vector<Action>()>& actions, const lib::Time& now) {
  if (call_id.empty()) return;
  std::string path = ApprovalPath(home, session);
  if (path.empty()) return;
  StoreLock lock(home, session);
  auto store = LoadApprovals(path);
  if (!store) return;
  auto it = store->pending.find(call_id);
  if (it == store->pending.end()) return;
  // Moved out before the erase, which would destroy it. The entry goes whether or not it leads to
  // an approval, so a second report for the same call finds nothing.
  PendingAsk ask = std::move(it->second);
  store->pending.erase(it);
  // Exactly 86400 seconds is already too late here. actions is called only for a known ask that is
  // still in time.
  if (now.UnixSeconds() - ask.ts < kApprovalTTLSeconds && actions) {
    std::vector<std::string> ran;
    for (const Action& a : actions()) ran.push_back(store->ActMac(a));
    for (const PendingKey& k : ask.keys) {
      if (std::find(ran.begin(), ran.end(), k.action) != ran.end()) store->approved[k.rule] = now.UnixSeconds();
    }
  }
  store->Prune(now);
  WriteStore(path, store->ToJSON());
}

}  // namespace guard
