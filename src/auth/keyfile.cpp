#include "auth/keyfile.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "config/config.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/text.h"
#include "secretfile/secretfile.h"

namespace auth {

namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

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
  if (text.size() != 64) return std::nullopt;
  std::array<unsigned char, 32> seed{};
  if (!lib::DecodeHex(text, seed)) return std::nullopt;
  return seed;
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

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
  if (!text) return std::nullopt;
  return ParseSeed(*text);
}

lib::Result<std::array<unsigned char, 32>> EnsureKeySeed() {
  if (auto seed = ReadKeySeed()) return *seed;
  std::array<unsigned char, 32> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return lib::Fail(lib::Err("generate key seed: random source failed"));
  }
  if (auto made = secretfile::MkdirAllPrivate(ConfigDir()); !made) {
    return lib::Fail(lib::WrapWith("create config directory", made.error()));
  }
  std::string path = KeySeedPath();
  std::string hex = lib::HexLower(seed.data(), seed.size());
  auto created = secretfile::CreateExclusivePrivate(path, hex);
  if (!created) return lib::Fail(lib::WrapWith("write key seed", created.error()));
  if (!*created) {
    // Another process made the seed first: use its seed, so that both seal alike.
    if (auto theirs = ReadKeySeed()) return *theirs;
    struct stat st;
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

std::string UserIdentifier() {
  if (std::string home = Env("HOME"); !home.empty()) return "unix:" + home;
  if (std::string user = Env("USER"); !user.empty()) return "unix:" + user;
  return "unknown";
}

Key DeriveKey(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& p : parts) {
    joined += p;
    joined += '\0';
  }
  joined += config::kCredentialKeyLabel;
  Key key{};
  unsigned int n = 0;
  EVP_Digest(joined.data(), joined.size(), key.data(), &n, EVP_sha256(), nullptr);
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
         char host[256] = {};
         if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
         std::string first = std::string(host) + std::string(1, '\0') + Home();
         return DeriveKey({first, Home(), UserIdentifier()});
       }},
  };
}

lib::Result<std::string> EncryptWithKey(std::string_view plaintext, const Key& key) {
  std::string out(kNonce + plaintext.size() + kTag, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(nonce, kNonce) != 1) return lib::Fail(lib::Err("random source failed"));
  CipherCtx ctx;
  int len = 0;
  auto* body = nonce + kNonce;
  if (!ctx.p || EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.p, body, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.p, body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTag, body + plaintext.size()) != 1) {
    return lib::Fail(lib::Err("cipher: sealing failed"));
  }
  return out;
}

lib::Result<std::string> DecryptWithKey(std::string_view sealed, const Key& key) {
  if (sealed.size() < kNonce) return lib::Fail(lib::Err("ciphertext too short"));
  if (sealed.size() < kNonce + kTag) return lib::Fail(lib::Err("cipher: message authentication failed"));
  auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t n = sealed.size() - kNonce - kTag;
  std::string out(n, '\0');
  CipherCtx ctx;
  int len = 0;
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  std::string tag(sealed.substr(kNonce + n));
  bool ok = ctx.p && EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.p, plain, &len, nonce + kNonce, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.p, plain + len, &len) == 1;
  if (!ok) return lib::Fail(lib::Err("cipher: message authentication failed"));
  return out;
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
