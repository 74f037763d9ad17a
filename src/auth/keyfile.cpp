/*
 * Seals and opens credential text under a key computed from a seed file and the user's identity.
 * Sealing reads the seed or creates it, derives the key and encrypts under a new random nonce.
 * Opening tries the seed's key first and then two older derivations, and returns the text with the
 * name of the scheme that worked. The derivations hash exact bytes in a fixed order, so a change
 * to the parts, their order or the label leaves existing files unreadable.
 */
#include "auth/keyfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "auth/aead.h"
#include "config/config.h"
#include "lib/digest.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/text.h"
#include "secretfile/secretfile.h"

namespace auth {

namespace {

std::string Home() {
  auto h = config::HomeLookup()();
  return h && !h->empty() ? *h : std::string();
}

std::string Env(std::string_view name) {
  auto v = config::EnvLookup()(name);
  return v ? *v : std::string();
}

std::optional<std::array<unsigned char, 32>> ParseSeed(std::string_view text) {
  text = lib::TrimSpace(text);
  // Two digits make one byte, so 64 characters fill the 32 bytes exactly.
  if (text.size() != 64) return std::nullopt;
  std::array<unsigned char, 32> seed{};
  if (!lib::DecodeHex(text, seed)) return std::nullopt;
  return seed;
}

}  // namespace

std::string ConfigDir() {
  std::string home = Home();
  return (home.empty() ? std::string(".") : home) + "/.tessarin";
}

std::string KeySeedPath() { return ConfigDir() + "/.keyseed"; }

std::optional<std::array<unsigned char, 32>> ReadKeySeed() {
  // The seed is as secret as the files it opens: read like them (no link, no FIFO,
  // owner-only), from a directory that only the user may list or change.
  if (lib::Error e = secretfile::TightenDir(ConfigDir())) lib::Logf("warning: {}", e.Message());
  auto text = secretfile::ReadPrivate(KeySeedPath(), 4096);
  // A file that cannot be read and one with malformed text both give nullopt; EnsureKeySeed tells
  // them apart later.
  if (!text) return std::nullopt;
  return ParseSeed(*text);
}

lib::Result<std::array<unsigned char, 32>> EnsureKeySeed() {
  if (auto seed = ReadKeySeed()) return *seed;
  std::array<unsigned char, 32> seed{};
  if (!lib::SystemRandom(seed.data(), seed.size())) {
    return lib::Fail(lib::Err("generate key seed: random source failed"));
  }
  if (auto made = secretfile::MkdirAllPrivate(ConfigDir()); !made) {
    return lib::Fail(lib::WrapWith("create config directory", made.error()));
  }
  std::string path = KeySeedPath();
  std::string hex = lib::HexLower(seed.data(), seed.size());
  // Exclusive creation settles a race: one process writes its seed, and the others find *created
  // false and read the winner's.
  auto created = secretfile::CreateExclusivePrivate(path, hex);
  if (!created) return lib::Fail(lib::WrapWith("write key seed", created.error()));
  if (!*created) {
    // Another process made the seed first: use its seed, so that both seal alike.
    if (auto theirs = ReadKeySeed()) return *theirs;
    struct stat st;
    // The file exists but holds no valid seed. lstat looks at the entry itself, so even a dangling
    // link is reported before it is replaced.
    if (::lstat(path.c_str(), &st) == 0) {
      lib::Logf("warning: the key seed {} is damaged; replacing it (credentials sealed under it can no longer be "
                "opened and need a new sign-in)",
                path);
    }
    if (lib::Error e = secretfile::WriteAtomicPrivate(path, hex)) return lib::Fail(lib::WrapWith("write key seed", e));
  }
  (void)secretfile::Restrict(path);
  return seed;
}

// Part of each derived key, so after a change of HOME the seed alone no longer opens files sealed
// before.
std::string UserIdentifier() {
  if (std::string home = Env("HOME"); !home.empty()) return "unix:" + home;
  if (std::string user = Env("USER"); !user.empty()) return "unix:" + user;
  return "unknown";
}

// The NUL after each part keeps the boundaries in the hash: {"ab", "c"} and {"a", "bc"} would
// otherwise give the same key.
Key DeriveKey(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& p : parts) {
    joined += p;
    joined += '\0';
  }
  joined += config::kCredentialKeyLabel;
  // The plain SHA-256 (lib/digest): the same digest without OpenSSL's initialisation.
  std::string md = lib::Sha256(joined);
  Key key{};
  std::copy(md.begin(), md.end(), key.begin());
  return key;
}

std::function<std::string()>& MachineID() {
  static std::function<std::string()> f = [] {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      if (lib::FileText text = lib::ReadRegularFile(path, 1024); !text.error) {
        std::string id(lib::TrimSpace(text.text));
        if (!id.empty()) return id;
      }
    }
    return std::string();
  };
  return f;
}

std::optional<KeyScheme> CurrentKeyScheme() {
  auto seed = ReadKeySeed();
  if (!seed) return std::nullopt;
  std::string hex = lib::HexLower(seed->data(), seed->size());
  // The seed text is captured by value because the scheme outlives this call.
  return KeyScheme{"seed", [hex]() -> lib::Result<Key> { return DeriveKey({hex, UserIdentifier()}); }};
}

std::vector<KeyScheme> LegacyKeySchemes() {
  return {
      {"machine-id",
       []() -> lib::Result<Key> {
         std::string id = MachineID()();
         if (id.empty()) return lib::Fail(lib::Err("machine id unavailable"));
         return DeriveKey({id, Home(), UserIdentifier()});
       }},
      {"hostname",
       []() -> lib::Result<Key> {
         // The last byte is never offered to gethostname, so even a cut-off name ends in NUL. If
         // the call fails, the key is derived from an empty name.
         char host[256] = {};
         if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
         // The home directory goes in twice, here behind a NUL and again as the next part. It
         // looks redundant, but files sealed this way open only with the same bytes.
         std::string first = std::string(host) + std::string(1, '\0') + Home();
         return DeriveKey({first, Home(), UserIdentifier()});
       }},
  };
}

lib::Result<std::string> EncryptWithKey(std::string_view plaintext, const Key& key) {
  // The key is the same for each seal, and GCM must not see a nonce twice under one key, so each
  // call draws a new one.
  aead::Nonce nonce;
  if (!lib::SystemRandom(nonce.data(), nonce.size())) return lib::Fail(lib::Err("random source failed"));
  return aead::Seal(aead::Preferred(), plaintext, key, nonce);
}

lib::Result<std::string> DecryptWithKey(std::string_view sealed, const Key& key) {
  return aead::Open(aead::Preferred(), sealed, key);
}

lib::Result<std::string> EncryptCredentials(std::string_view plaintext) {
  auto seed = EnsureKeySeed();
  if (!seed) return lib::Fail(seed.error());
  Key key = DeriveKey({lib::HexLower(seed->data(), seed->size()), UserIdentifier()});
  return EncryptWithKey(plaintext, key);
}

lib::Result<Opened> DecryptCredentials(std::string_view sealed) {
  std::vector<KeyScheme> schemes;
  if (auto cur = CurrentKeyScheme()) schemes.push_back(std::move(*cur));
  for (KeyScheme& s : LegacyKeySchemes()) schemes.push_back(std::move(s));
  lib::Error last;
  // Trying keys in turn works because GCM authenticates: a wrong key gives an error, not garbled
  // text. A scheme without a key is passed over in the same way, and if none opens the text the
  // caller gets the last error.
  for (const KeyScheme& s : schemes) {
    auto key = s.key();
    if (!key) {
      last = key.error();
      continue;
    }
    auto plain = DecryptWithKey(sealed, *key);
    if (!plain) {
      last = plain.error();
      continue;
    }
    return Opened{std::move(*plain), s.name};
  }
  return lib::Fail(last ? last : lib::Err("no usable decryption key"));
}

}  // namespace auth
