// The Orvi app credential: one API key and its signing secret per user, so that chat can
// run as the app without both being passed on every call. It lives in the OS keyring
// when that works, else sealed in ~/.tessarin/orvi-app.enc beside the token store's file
// (same key, same owner-only rules). Nothing is cached: every call reads or writes.
#pragma once

#include <string>

#include "lib/error.h"

namespace auth {

inline constexpr const char* kAppCredentialAccount = "orvi-app-credential";

struct AppCredential {
  std::string APIKey;         // "api_key"
  std::string SigningSecret;  // "signing_secret"
};

// "no Orvi app credential stored": nothing usable in either home.
const lib::Error& ErrNoOrviAppCredential();

class AppCredentialStore {
 public:
  // The fallback file is "orvi-app.enc" beside CredentialsPath().
  AppCredentialStore();
  explicit AppCredentialStore(std::string path) : path_(std::move(path)) {}

  // Stores the trimmed pair; returns "keyring" or "file".
  lib::Result<std::string> Save(const std::string& api_key, const std::string& signing_secret);
  // The stored pair, or ErrNoOrviAppCredential() when none is usable.
  lib::Result<AppCredential> Load();
  // Removes the pair from both homes.
  lib::Error Delete();

  const std::string& Path() const { return path_; }

 private:
  bool keyringUsable() const;
  lib::Error saveFile(const std::string& json);

  std::string path_;
};

}  // namespace auth
