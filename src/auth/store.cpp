/*
 * Keeps the session's tokens in an encrypted file, with the desktop keyring as a second copy. Save
 * writes the file first and then the keyring; a load tries the file, then the keyring, checks the
 * record, and afterwards brings older or keyring-only records back to a freshly sealed file. A
 * keyring failure while saving turns the keyring off for that store object alone. Delete tries
 * both places even if one fails, and reports what may remain.
 */
#include "auth/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "auth/keyfile.h"
#include "auth/keyring.h"
#include "config/config.h"
#include "httpc/httpc.h"
#include "lib/log.h"
#include "secretfile/secretfile.h"

namespace auth {

namespace {

// A credentials file is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMaxFile = 1u << 20;

std::chrono::system_clock::time_point Now() { return std::chrono::system_clock::now(); }

lib::SysNanos NowNanos() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Now()); }

// A credentials file is read as the owner's secret: never through a link, never
// waiting on a FIFO or device in its place, and made owner-only if it is not.
lib::Result<std::string> ReadFile(const std::string& path) { return secretfile::ReadPrivate(path, kMaxFile); }

// Holds for a missing file alone; other system errors, such as a refused permission, are not taken
// for an absent session.
bool IsNotExist(const lib::Error& e) {
  const auto* s = e.As<secretfile::SysError>();
  return s && s->code() == ENOENT;
}

bool IsJSON(std::string_view text) { return lib::json::Parse(text).has_value(); }

// The tokens go into headers: one that could not be one header line is refused here,
// where its source is known, and nothing is sealed anew or copied from its record.
lib::Error CheckTokens(const StoredTokens& t, std::string_view source) {
  for (auto [name, value] : {std::pair{"access token", &t.AccessToken}, {"refresh token", &t.RefreshToken}}) {
    if (!httpc::HeaderSafe(*value)) {
      return lib::Err(fmt::format("failed to parse stored tokens: {}: the {} holds a control character", source, name));
    }
  }
  return {};
}

}  // namespace

// The margin keeps a token from running out on its way to the server: with 20 s left it counts as
// expired, with 40 s left it does not. NewStoredTokens has already taken 30 s off, so a token
// granted for 3600 s is renewed about a minute early.
bool StoredTokens::IsExpired() const {
  return lib::UtcTime(NowNanos()).Add(std::chrono::seconds(30)) > ExpiresAt;
}

// An expired session is still active if it can be refreshed. A CI session cannot, so once it has
// expired it is over even if the record holds a refresh token.
bool StoredTokens::SessionActive() const {
  if (AccessToken.empty()) return false;
  if (!IsExpired()) return true;
  return Scope != "ci" && !RefreshToken.empty();
}

lib::json::Value StoredTokens::ToJSON() const {
  lib::json::Value v = lib::json::Value::object();
  v["access_token"] = AccessToken;
  v["refresh_token"] = RefreshToken;
  v["token_type"] = TokenType;
  v["expires_at"] = lib::FormatRFC3339(ExpiresAt, lib::TimeDigits::kNanos);
  if (!Scope.empty()) v["scope"] = Scope;
  v["stored_at"] = lib::FormatRFC3339(StoredAt, lib::TimeDigits::kNanos);
  return v;
}

lib::Result<StoredTokens> StoredTokens::FromJSON(std::string_view text) {
  auto v = lib::json::Parse(text);
  if (!v) return lib::Fail(v.error());
  if (!v->is_object()) return lib::Fail(lib::Err("json: cannot unmarshal into tokens: not an object"));
  StoredTokens t;
  std::string expires, stored;
  for (auto [key, field] : {std::pair{"access_token", &t.AccessToken}, {"refresh_token", &t.RefreshToken},
                            {"token_type", &t.TokenType}, {"scope", &t.Scope}, {"expires_at", &expires},
                            {"stored_at", &stored}}) {
    if (lib::Error e = lib::json::Read(*v, key, *field)) return lib::Fail(e);
  }
  for (auto [text_value, out] : {std::pair{&expires, &t.ExpiresAt}, {&stored, &t.StoredAt}}) {
    // An absent time is left at its default; a time that is present but malformed fails the whole
    // record.
    if (text_value->empty()) continue;
    auto parsed = lib::ParseRFC3339(*text_value);
    if (!parsed) return lib::Fail(parsed.error());
    *out = *parsed;
  }
  return t;
}

StoredTokens NewStoredTokens(const TokenResponse& r) {
  StoredTokens t;
  t.AccessToken = r.AccessToken;
  t.RefreshToken = r.RefreshToken;
  t.TokenType = r.TokenType;
  t.Scope = r.Scope;
  // One reading of the clock serves both times. A grant of 3600 s is stored as expiring 3570 s
  // after StoredAt; a lifetime of 0 gives a token that has already expired.
  lib::Time now = lib::LocalTime(NowNanos());
  t.ExpiresAt = now.Add(std::chrono::seconds(r.ExpiresIn) - std::chrono::seconds(30));
  t.StoredAt = now;
  return t;
}

std::string CredentialsPath() { return ConfigDir() + "/credentials.enc"; }

// Takes exactly "1" or "true"; other spellings, such as "TRUE" or "yes", leave the keyring in use.
bool KeyringDisabledByEnv() {
  auto v = config::EnvLookup()("TESSARIN_DISABLE_KEYRING");
  return v && (*v == "1" || *v == "true");
}

TokenStore::TokenStore() : config_path_(CredentialsPath()) {
  // Without a session bus there is no keyring to copy to: the store is file-only from
  // the start rather than reporting a keyring failure on every load.
  const KeyringBackend& k = Keyring();
  // The order matters: with the variable set, the backend is not probed. A backend without an
  // available function counts as available.
  use_keyring_ = !KeyringDisabledByEnv() && !KeyringBroken() && (!k.available || k.available());
}

std::string TokenStore::StorageMethod() const {
  return use_keyring_ ? "Secret Service keyring" : "Encrypted File (~/.tessarin/credentials.enc)";
}

lib::Error TokenStore::SaveToFile(std::string_view plaintext) {
  // Sealing comes before anything on disk is touched, so a failure here leaves the previous file
  // as it was. Failing to tighten the directory or the file is merely logged, since the tokens are
  // usable either way.
  auto sealed = EncryptCredentials(plaintext);
  if (!sealed) return lib::WrapWith("failed to encrypt credentials", sealed.error());
  std::string dir = config_path_.substr(0, config_path_.rfind('/'));
  if (auto made = secretfile::MkdirAllPrivate(dir); !made) {
    return lib::WrapWith("failed to create config directory", made.error());
  }
  if (lib::Error e = secretfile::TightenDir(dir)) lib::Logf("warning: {}", e.Message());
  if (lib::Error e = secretfile::WriteAtomicPrivate(config_path_, *sealed)) {
    return lib::WrapWith("failed to write credentials file", e);
  }
  if (lib::Error e = secretfile::Restrict(config_path_)) {
    lib::Logf("warning: could not restrict permissions on {}: {}", config_path_, e.Message());
  }
  return {};
}

lib::Result<TokenStore::FileLoad> TokenStore::LoadFromFile() {
  auto data = ReadFile(config_path_);
  if (!data) {
    // The older plaintext file is tried only when the sealed one does not exist. If the sealed
    // file is there but cannot be read, falling back could bring up an outdated session.
    if (!IsNotExist(data.error())) return lib::Fail(lib::WrapWith("failed to read credentials file", data.error()));
    std::string legacy = config_path_.substr(0, config_path_.rfind('/')) + "/credentials.json";
    auto plain = ReadFile(legacy);
    if (!plain || !IsJSON(*plain)) return lib::Fail(ErrNotLoggedIn());
    return FileLoad{*plain, "legacy-plaintext", legacy, true, true};
  }
  auto opened = DecryptCredentials(*data);
  if (opened) {
    // A file opened under a scheme other than "seed" still loads, and is marked to be sealed again
    // by the caller.
    bool reseal = opened->scheme != "seed";
    return FileLoad{std::move(opened->plaintext), opened->scheme, config_path_, reseal, false};
  }
  // Plain JSON under the sealed file's own name. The legacy flag stays false: resealing overwrites
  // this same path, and removing it afterwards would delete the new file.
  if (IsJSON(*data)) return FileLoad{*data, "legacy-plaintext", config_path_, true, false};
  return lib::Fail(lib::WrapWith("failed to decrypt credentials", opened.error()));
}

lib::Error TokenStore::Save(const StoredTokens& tokens) {
  std::string text = lib::json::Dump(tokens.ToJSON());
  if (lib::Error e = SaveToFile(text)) return e;
  if (use_keyring_) {
    auto set = Keyring().set;
    // The file is already written, so a keyring failure does not fail the save. The lambda owns
    // copies of what it uses and does not depend on this frame, which matters as a keyring call
    // can end in a timeout.
    lib::Error e = WithKeyring([set, text] { return set ? set(kKeyringService, kKeyringAccount, text) : lib::Err("no keyring"); });
    if (e) use_keyring_ = false;
  }
  return {};
}

lib::Result<StoredTokens> TokenStore::LoadWithStatus(LoadStatus& st) {
  st = LoadStatus{};
  struct stat sb;
  // Asked separately from the read, so the status can tell a missing file from one that is there
  // but cannot be opened.
  st.FileExists = ::stat(config_path_.c_str(), &sb) == 0;
  std::string plaintext;
  std::string source;
  // What the load writes once the record has read cleanly: an older file sealed anew,
  // or the keyring's copy written back to the file.
  bool reseal = false, remove_legacy = false, copy_keyring = false;
  auto file = LoadFromFile();
  if (file) {
    st.KeyScheme = file->scheme;
    plaintext = std::move(file->plaintext);
    source = file->path;
    reseal = file->reseal;
    remove_legacy = file->legacy;
  } else {
    st.FileError = file.error().Message();
    st.LastError = file.error();
  }
  if (!plaintext.empty()) {
    st.Source = "file";
  } else if (use_keyring_) {
    st.KeyringTried = true;
    auto get = Keyring().get;
    // Shared with the lambda so that the result's storage lives as long as either side holds it.
    auto value = std::make_shared<std::string>();
    lib::Error e = WithKeyring([get, value]() -> lib::Error {
      if (!get) return lib::Err("no keyring");
      auto r = get(kKeyringService, kKeyringAccount);
      if (!r) return r.error();
      *value = *r;
      return {};
    });
    // An entry that was not found is no failure, just an empty keyring. The file's error came
    // first and stays in LastError; the keyring's own is still kept in KeyringError.
    if (e && !e.Matches(ErrKeyringNotFound())) {
      st.KeyringError = e.Message();
      if (!st.LastError) st.LastError = e;
    } else if (!e && !value->empty()) {
      plaintext = *value;
      st.Source = "keyring";
      source = fmt::format("the keyring entry {}/{}", kKeyringService, kKeyringAccount);
      copy_keyring = true;
    }
  }
  if (!plaintext.empty()) {
    auto t = StoredTokens::FromJSON(plaintext);
    if (!t) return lib::Fail(lib::WrapWith("failed to parse stored tokens", t.error()));
    if (lib::Error e = CheckTokens(*t, source)) {
      // Nothing was loaded: the status says which side held the refused record, so that
      // auth status names it instead of reporting no credentials at all.
      st.Source.clear();
      (copy_keyring ? st.KeyringError : st.FileError) = e.Message();
      // A refused file record takes over LastError, while a refused keyring record does not
      // displace an earlier error from the file.
      if (!copy_keyring || !st.LastError) st.LastError = e;
      return lib::Fail(e);
    }
    if (reseal || copy_keyring) {
      // Written after the record has parsed and passed the token check. A failed write does not
      // fail the load, and the plaintext file is removed only once its sealed successor is in
      // place, or the sole copy would be lost.
      lib::Error saved = SaveToFile(plaintext);
      if (!saved && remove_legacy) ::unlink(source.c_str());
    }
    return t;
  }
  std::string cause = st.LastError ? st.LastError.Message() : "<nil>";
  // Wrapped so that callers can match ErrNotLoggedIn whatever the cause, for example a file that
  // did not decrypt.
  return lib::Fail(lib::Wrap(ErrNotLoggedIn().Message() + " (cause: " + cause + ")", ErrNotLoggedIn()));
}

lib::Result<StoredTokens> TokenStore::Load() {
  LoadStatus st;
  return LoadWithStatus(st);
}

// Runs a full load, which may also rewrite the file. An expired session still counts as existing.
bool TokenStore::Exists() { return Load().has_value(); }

lib::Error TokenStore::DeleteFile() {
  // A file that is already gone counts as deleted, so deleting twice succeeds.
  if (::unlink(config_path_.c_str()) != 0 && errno != ENOENT) {
    return lib::WrapWith("remove " + config_path_, secretfile::Errno(errno));
  }
  std::string legacy = config_path_.substr(0, config_path_.rfind('/')) + "/credentials.json";
  ::unlink(legacy.c_str());
  return {};
}

lib::Error TokenStore::Delete() {
  std::vector<std::string> failures;
  // Checks the environment and not use_keyring_: a store that gave up on the keyring may still
  // have left a copy there.
  if (!KeyringDisabledByEnv()) {
    auto del = Keyring().del;
    lib::Error e = WithKeyring([del] { return del ? del(kKeyringService, kKeyringAccount) : lib::Err("no keyring"); });
    if (e && !e.Matches(ErrKeyringNotFound())) {
      // A timeout is reported at once; reading back could wait just as long. After other errors
      // the entry is read again, and the failure counts only if a non-empty record is still found.
      if (e.Matches(ErrKeyringTimeout())) {
        failures.push_back("keyring delete failed: " + e.Message());
      } else {
        auto get = Keyring().get;
        auto still = std::make_shared<bool>(false);
        lib::Error ge = WithKeyring([get, still]() -> lib::Error {
          if (!get) return lib::Err("no keyring");
          auto r = get(kKeyringService, kKeyringAccount);
          if (!r) return r.error();
          *still = !r->empty();
          return {};
        });
        if (!ge && *still) failures.push_back("keyring delete failed: " + e.Message());
      }
    }
  }
  // Runs whatever became of the keyring, so a failure there does not leave the file behind.
  if (lib::Error e = DeleteFile()) failures.push_back("file delete failed: " + e.Message());
  if (failures.empty()) return {};
  std::string list = "[";
  for (size_t i = 0; i < failures.size(); ++i) list += (i ? " " : "") + failures[i];
  list += "]";
  return lib::Err("failed to fully delete tokens (credentials may remain): " + list);
}

}  // namespace auth
