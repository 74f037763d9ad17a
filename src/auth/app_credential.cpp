/*
 * Stores, reads and removes one API key with its signing secret, as a small JSON object held by
 * the OS keyring or by a sealed file. Save and Load both turn to the keyring first and to the file
 * when that gives nothing; Delete goes through both. Text from either place passes the same
 * decoding and header check in Load. The object itself holds just the file path, while the keyring
 * hooks and the mark for a broken keyring are shared by the whole process.
 */
#include "auth/app_credential.h"

#include <errno.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include "auth/keyfile.h"
#include "auth/keyring.h"
#include "auth/store.h"
#include "httpc/httpc.h"
#include "lib/files.h"
#include "lib/json.h"
#include "lib/log.h"
#include "lib/text.h"
#include "secretfile/secretfile.h"

namespace auth {
namespace {

// A sealed pair is well under a kilobyte; anything much larger is not ours.
constexpr std::size_t kMaxCredentialFile = 64u << 10;

// The pair as read from JSON; nullopt when the text is not an object of two strings.
std::optional<AppCredential> decodePair(const std::string& text) {
  auto v = lib::json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  AppCredential c;
  // Read returns an error, so a true value means failure. Empty strings pass here and are turned
  // away in Load.
  if (lib::json::Read(*v, "api_key", c.APIKey) || lib::json::Read(*v, "signing_secret", c.SigningSecret)) {
    return std::nullopt;
  }
  return c;
}

}  // namespace

const lib::Error& ErrNoOrviAppCredential() {
  static const lib::Error e = lib::Err("no Orvi app credential stored");
  return e;
}

AppCredentialStore::AppCredentialStore() {
  std::string creds = CredentialsPath();
  auto slash = creds.rfind('/');
  // With CredentialsPath() "/a/b/x" this gives "/a/b/orvi-app.enc"; a path without a slash gives
  // "./orvi-app.enc".
  path_ = (slash == std::string::npos ? std::string(".") : creds.substr(0, slash)) + "/orvi-app.enc";
}

bool AppCredentialStore::keyringUsable() const {
  if (KeyringDisabledByEnv() || KeyringBroken().load()) return false;
  const auto& available = Keyring().available;
  // A keyring without an availability hook counts as usable; its get or set call then decides.
  return !available || available();
}

lib::Error AppCredentialStore::saveFile(const std::string& json) {
  auto sealed = EncryptCredentials(json);
  if (!sealed) return lib::WrapWith("encrypt Orvi credential", sealed.error());
  auto slash = path_.rfind('/');
  // A slash at position 0 means the file sits in the root directory, so there is no parent to
  // create.
  if (slash != std::string::npos && slash > 0) {
    if (auto made = secretfile::MkdirAllPrivate(path_.substr(0, slash)); !made) return made.error();
  }
  // A new file renamed into place: a crash mid-write leaves the old credential whole.
  if (lib::Error e = secretfile::WriteAtomicPrivate(path_, *sealed)) return lib::WrapWith("write Orvi credential", e);
  // Only a warning: the sealed file is already in place, and an error here would report a stored
  // credential as not saved.
  if (lib::Error e = secretfile::Restrict(path_)) {
    lib::Logf("warning: could not restrict permissions on {}: {}", path_, e.Message());
  }
  return {};
}

lib::Result<std::string> AppCredentialStore::Save(const std::string& api_key, const std::string& signing_secret) {
  // Trimming comes before the checks, so a value of blanks counts as missing.
  std::string key(lib::TrimSpace(api_key)), secret(lib::TrimSpace(signing_secret));
  if (key.empty() || secret.empty()) return lib::Fail(lib::Err("both the API key and the signing secret are required"));
  // The key is sent as a header on every chat: refused before it is stored.
  if (!httpc::HeaderSafe(key)) return lib::Fail(lib::Err("the API key holds a control character"));
  lib::json::Value v = lib::json::Value::object();
  v["api_key"] = key;
  v["signing_secret"] = secret;
  auto text = lib::json::Write(v, {.indent = 0, .escape_html = false});
  if (!text) return lib::Fail(text.error());
  if (keyringUsable()) {
    auto set = Keyring().set;
    std::string json = *text;
    // The hook and its data are captured by value because WithKeyring can time out and return
    // while the call is still running; references to locals of Save would then dangle.
    lib::Error e = WithKeyring([set, json] {
      return set ? set(kKeyringService, kAppCredentialAccount, json) : lib::Err("no keyring");
    });
    // Once the keyring holds the pair the file goes, so an older pair cannot come back when the
    // keyring is switched off later. On an error control falls through to the file.
    if (!e) {
      ::unlink(path_.c_str());
      return std::string("keyring");
    }
  }
  if (lib::Error e = saveFile(*text)) return lib::Fail(e);
  return std::string("file");
}

lib::Result<AppCredential> AppCredentialStore::Load() {
  std::string json;
  std::string source = path_;
  if (keyringUsable()) {
    auto get = Keyring().get;
    // Shared ownership keeps the target string alive for a get call that finishes after the time
    // limit.
    auto value = std::make_shared<std::string>();
    lib::Error e = WithKeyring([get, value]() -> lib::Error {
      if (!get) return lib::Err("no keyring");
      auto r = get(kKeyringService, kAppCredentialAccount);
      if (!r) return r.error();
      *value = std::move(*r);
      return {};
    });
    // value is read only on success, since after a time-out the late call may still write to it.
    if (!e) json = *value;
    // Any text from the keyring settles the source: if it turns out to be unusable, the file is
    // not tried.
    if (!json.empty()) source = std::string("the keyring entry ") + kKeyringService + "/" + kAppCredentialAccount;
  }
  if (json.empty()) {
    auto file = secretfile::ReadPrivate(path_, kMaxCredentialFile);
    if (!file) {
      // Only an absent file means that nothing is stored. Other read errors keep their cause, so
      // the user can tell a permission problem from a missing credential.
      const auto* sys = file.error().As<secretfile::SysError>();
      if (sys && sys->code() == ENOENT) return lib::Fail(ErrNoOrviAppCredential());
      return lib::Fail(lib::WrapWith("read stored Orvi credential", file.error()));
    }
    auto opened = DecryptCredentials(*file);
    if (!opened) return lib::Fail(lib::WrapWith("decrypt stored Orvi credential", opened.error()));
    json = std::move(opened->plaintext);
  }
  auto pair = decodePair(json);
  if (!pair || pair->APIKey.empty() || pair->SigningSecret.empty()) return lib::Fail(ErrNoOrviAppCredential());
  // The key goes into a header: one that could not be one header line is named with
  // where it was read, never quoted, and never sent.
  if (!httpc::HeaderSafe(pair->APIKey)) {
    return lib::Fail(lib::Err("read stored Orvi credential: " + source + ": the API key holds a control character"));
  }
  return *pair;
}

lib::Error AppCredentialStore::Delete() {
  std::vector<std::string> failures;
  // The broken mark is not consulted, because the keyring may hold an entry from before it was
  // set.
  if (!KeyringDisabledByEnv()) {
    auto del = Keyring().del;
    lib::Error e = WithKeyring([del] { return del ? del(kKeyringService, kAppCredentialAccount) : lib::Err("no keyring"); });
    // Other keyring errors are passed over, so an entry that was never there does not make the
    // delete fail.
    if (e && e.Matches(ErrKeyringTimeout())) failures.push_back(e.Message());
  }
  // Runs whatever the keyring answered, and a file already gone counts as removed.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    failures.push_back("remove " + path_ + ": " + lib::ErrnoText(errno));
  }
  if (failures.empty()) return {};
  std::string list;
  for (const auto& f : failures) list += (list.empty() ? "" : " ") + f;
  return lib::Err("forget Orvi credential: [" + list + "]");
}

}  // namespace auth
