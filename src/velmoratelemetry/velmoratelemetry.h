// The Velmora telemetry client's files: the telemetry credential, the experiment arm
// file, where both lie, the owner-only atomic write that every telemetry file goes
// through, and the lock that serialises the credential's read, rotate and save cycle.
//
// The credential holds a long-lived refresh token in clear JSON; what protects it is
// its mode, 0600 set on the open file whatever the umask, inside a directory created
// 0700, written through a new O_EXCL temporary file that is renamed over the name (a
// link at the name is replaced, never written through).
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/json.h"

namespace velmoratelemetry {

// The credential's file, and the most of it that is ever read.
inline constexpr std::size_t kCredentialLimit = 1u << 20;

// The telemetry credential: a JSON object kept as a map of its members, so that keys
// this program does not know, and the exact text of every number, survive a read and
// a write.
class Credential {
 public:
  Credential() = default;
  explicit Credential(lib::json::Map members) : members_(std::move(members)) {}

  // The string members; "" when absent or not a string.
  std::string RefreshToken() const;
  std::string APIBase() const;
  std::string OrgID() const;
  std::string CredentialID() const;
  // The string elements of "agents" and "claude_settings_keys" in order; other
  // elements are skipped, and a member that is not an array gives none.
  std::vector<std::string> Agents() const;
  std::vector<std::string> SettingsKeys() const;

  lib::json::Map& Members() { return members_; }
  const lib::json::Map& Members() const { return members_; }

 private:
  std::string Text(const char* key) const;
  std::vector<std::string> Texts(const char* key) const;
  lib::json::Map members_;
};

// "~" is home, "~/rest" is home joined with rest; any other path is kept as written
// ("~user/x", relative and absolute paths alike).
std::string ExpandHome(std::string_view path, const std::string& home);

// $VELMORA_TELEMETRY_CREDENTIALS (through ExpandHome) when set and not empty, else
// <home>/.config/velmora/telemetry.json.
std::string CredentialPath(const std::string& home);
// $VELMORA_ARM_FILE (through ExpandHome) when set and not empty, else
// <home>/.claude/velmora-arm.json.
std::string ArmPath(const std::string& home);

// Reads the credential at path. A failure to read is returned as the system gave it
// (a missing file matches ENOENT through secretfile::SysError); text that is not a
// JSON object fails with "<path> is not valid JSON: <reason>", or "<path> is not a
// JSON object" for null. The file is never repaired.
lib::Result<Credential> LoadCredential(const std::string& path);
// The credential's file text: one compact object, keys in byte order, no final newline.
lib::Result<std::string> EncodeCredential(const Credential& c);
// EncodeCredential, then WritePrivate.
lib::Error SaveCredential(const std::string& path, const Credential& c);

// Replaces the file at path with data, owner-only and atomically: the directory and its
// missing parents are created 0700, the data goes to a new ".velmora-*.tmp" file in it
// that is made 0600, written, synced, closed and renamed over path. On any failure the
// temporary file is removed and path is left as it was.
lib::Error WritePrivate(const std::string& path, std::string_view data);

// Takes the credential lock, an exclusive flock on <path>.lock, after creating the
// credential's directory (0700). The wait ends when stop fires, with lib::Cancelled().
// The returned function releases the lock; a second call does nothing, and the lock is
// also released when the last copy of the function is destroyed.
lib::Result<std::function<void()>> LockCredential(std::stop_token stop, const std::string& path);

}  // namespace velmoratelemetry
