// The signed-in tokens between runs: always sealed in ~/.tessarin/credentials.enc, with
// a copy in the OS keyring while the keyring works. Older stores (a plain-text
// credentials.json, a plain or older-key credentials.enc) are read and sealed anew.
#pragma once

#include <chrono>
#include <string>

#include "auth/deviceflow.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/timefmt.h"

namespace auth {

inline constexpr const char* kKeyringService = "tessarin-cli";
inline constexpr const char* kKeyringAccount = "default";

struct StoredTokens {
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  lib::Time ExpiresAt;
  std::string Scope;
  lib::Time StoredAt;  // zero when unset

  // Now plus 30 s is after the expiry.
  bool IsExpired() const;
  bool IsValid() const { return !AccessToken.empty() && !IsExpired(); }
  // Unexpired, or expired but refreshable (not a CI token, a refresh token present).
  bool SessionActive() const;

  lib::json::Value ToJSON() const;
  static lib::Result<StoredTokens> FromJSON(std::string_view text);
};

// The record of a token answer: expiry 30 s before the announced one, stored now.
StoredTokens NewStoredTokens(const TokenResponse& t);

struct LoadStatus {
  bool FileExists = false;
  std::string FileError;
  bool KeyringTried = false;
  std::string KeyringError;
  std::string Source;     // "file", "keyring" or empty
  std::string KeyScheme;  // "seed", "machine-id", "hostname", "legacy-plaintext" or empty
  lib::Error LastError;
};

std::string CredentialsPath();

// TESSARIN_DISABLE_KEYRING is exactly "1" or "true".
bool KeyringDisabledByEnv();

class TokenStore {
 public:
  TokenStore();

  lib::Error Save(const StoredTokens& tokens);
  lib::Result<StoredTokens> Load();
  lib::Result<StoredTokens> LoadWithStatus(LoadStatus& status);
  lib::Error Delete();
  bool Exists();

  bool UseKeyring() const { return use_keyring_; }
  std::string StorageMethod() const;
  std::string StorageKind() const { return use_keyring_ ? "keyring" : "file"; }
  const std::string& ConfigPath() const { return config_path_; }

 private:
  lib::Error SaveToFile(std::string_view plaintext);
  struct FileLoad {
    std::string plaintext;
    std::string scheme;
    std::string path;    // the file it came from
    bool reseal = false;  // an older form: sealed anew once its tokens read cleanly
    bool legacy = false;  // credentials.json: removed once sealed anew
  };
  lib::Result<FileLoad> LoadFromFile();
  lib::Error DeleteFile();

  bool use_keyring_ = true;
  std::string config_path_;
};

}  // namespace auth
