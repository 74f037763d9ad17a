// The provenance seen store: MCP servers hand agents opaque ids that look random, and
// agents pass them back to the same server later. Without help the high-entropy finder
// would stop every such call as a possible secret, so each session remembers, for 24
// hours, keyed digests of the high-entropy tokens that each MCP server returned and
// that each MCP tool was sent; a later call that sends such a token back to the same
// server (or the same tool) loses that token's high_entropy finding before the rules
// see it. The pattern detectors' findings always stand.
//
// One file per session, <home>/.tessarin/guard/seen/<session>.json: {"key": 64 hex
// digits, "seen": {digest: unix seconds}}. A digest is the first 16 bytes, in hex, of
// HMAC-SHA256 with the store's own random key over the scope, a zero byte and the
// token, so the file never holds a token. Nothing here reports an error or stops a
// hook: a damaged store counts as none and is replaced at the next write, one that
// cannot be written leaves the old one. Concurrent hooks of one session each replace
// the whole file by rename; of two overlapping updates the later one remains.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "guard/guard.h"
#include "lib/json.h"
#include "lib/timefmt.h"

namespace guard {

inline constexpr std::int64_t kSeenTTLSeconds = 24 * 60 * 60;
inline constexpr std::size_t kMaxSeenEntries = 20000;
// String data searched for tokens per recorded call.
inline constexpr std::size_t kSeenSearchBudget = 4u << 20;

// A session id from which a per-session store's path may be built: 1 to 128 bytes of
// A-Z, a-z, 0-9, "-" and "_".
bool SafeSessionID(std::string_view session);

// <home>/.tessarin/guard/seen
std::string SeenDir(const std::string& home);
// <seen dir>/<session>.json, or "" when the session id is empty, longer than 128 bytes
// or holds a byte other than A-Z, a-z, 0-9, "-" and "_": such a session has no store,
// and no path is ever built from its id.
std::string SeenPath(const std::string& home, const std::string& session);

// "mcp__server__tool" -> (server, tool); "mcp__server" -> (server, ""); any other
// name -> ("", "").
std::pair<std::string, std::string> SplitMCP(const std::string& tool);

// Writes value as compact JSON to path atomically and owner-only: the directory and its
// parents are made 0700, the bytes go to a ".seen-" temporary file there, which is made
// 0600, synced and renamed over path. On any failure the old file stays and the
// temporary one is removed. Shared with the approval store and the Velmora record.
// Whether the file now holds value.
bool WriteStore(const std::string& path, const lib::json::Value& value);

// An exclusive lock on the session stores for one read-change-write: concurrent hooks
// of one session (an agent running tools in parallel) would otherwise each write back
// what they read and lose each other's entries. The lock is an flock of the stores'
// directory (held for a few milliseconds by each update); it is waited for at most two
// seconds, after which the update goes on unlocked (a lost entry only means a question
// asked again).
class StoreLock {
 public:
  StoreLock(const std::string& home, const std::string& session);
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int fd_ = -1;
};

// Deletes the entries of the seen directory last changed more than 24 hours before now:
// stores and approvals of sessions that never ended cleanly, and stray temporary files.
void PruneSeenFiles(const std::string& home, const lib::Time& now);
// Deletes the entries of dir (not following links) last changed before cutoff.
void PruneOlderThan(const std::string& dir, const lib::Time& cutoff);

// Records one finished MCP call: the high-entropy tokens of the response (the raw
// bytes the host reported; a JSON string holding JSON counts as that JSON) under the
// server's scope, and those of the arguments under the server-and-tool scope. A call
// without such tokens creates and touches nothing.
void RememberCall(const std::string& home, const std::string& session, const std::string& server,
                  const std::string& tool, const lib::json::Value& arguments, const std::string& response,
                  const lib::Time& now);

// The actions of a new call without the MCP high_entropy findings whose tokens the
// session saw come from the same server, or go to the same tool, within 24 hours.
// Actions without such a finding come back unchanged and the store is not read.
std::vector<Action> DropSeen(const std::string& home, const std::string& session, std::vector<Action> actions,
                             const lib::Time& now);

// Deletes the session's seen store and approval store.
void ForgetSession(const std::string& home, const std::string& session);

// A keyed store's file (the seen and the approval stores): its JSON object and its
// 32-byte key; nullopt when missing, unreadable, damaged, a link, or the key is not 64
// hex digits.
struct KeyedFile {
  lib::json::Value doc;
  std::string key_hex;
  std::array<unsigned char, 32> key{};
};
std::optional<KeyedFile> ReadKeyedFile(const std::string& path, std::size_t limit);

// The decoded store file.
struct SeenStore {
  std::string key_hex;
  std::array<unsigned char, 32> key{};
  std::map<std::string, std::int64_t> seen;  // digest -> unix seconds last seen

  // A usable store at path, or nullopt (missing, unreadable, damaged, wrong key size).
  static std::optional<SeenStore> Load(const std::string& path);
  // A new empty store with a fresh random key; nullopt when no random key can be drawn.
  static std::optional<SeenStore> New();

  std::string Mac(const std::string& scope, const std::string& token) const;
  bool Has(const std::string& scope, const std::string& token, const lib::Time& now) const;
  lib::json::Value ToJSON() const;
};

// The scope of tokens sent to a tool: server, "\0tool\0", tool.
std::string ToolScope(const std::string& server, const std::string& tool);

}  // namespace guard
