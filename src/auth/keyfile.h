// The key of the owner-only credential files in ~/.tessarin: AES-256-GCM under a key
// derived (never stored) from a random seed beside the files, the user's identity and
// a fixed label. Two older derivations still open files that earlier versions sealed.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.h"

namespace auth {

using Key = std::array<unsigned char, 32>;

// ~/.tessarin ("." for the home directory when none is known).
std::string ConfigDir();
std::string KeySeedPath();

// The seed of .keyseed: 64 hexadecimal characters (white space around them allowed);
// nullopt for a missing or malformed file.
std::optional<std::array<unsigned char, 32>> ReadKeySeed();
// The seed, made (exclusively: concurrent first runs agree on one) when missing. A
// malformed seed file is replaced, with a warning, since files sealed under it can no
// longer be opened.
lib::Result<std::array<unsigned char, 32>> EnsureKeySeed();

// "unix:" + HOME, else "unix:" + USER, else "unknown".
std::string UserIdentifier();
// SHA-256 of the parts and the fixed label joined by NUL bytes.
Key DeriveKey(const std::vector<std::string>& parts);

struct KeyScheme {
  std::string name;
  std::function<lib::Result<Key>()> key;
};
// "seed", only when a valid seed file exists (opening never creates one).
std::optional<KeyScheme> CurrentKeyScheme();
// "machine-id" and "hostname", in that order.
std::vector<KeyScheme> LegacyKeySchemes();

// The machine identifier (/etc/machine-id, else /var/lib/dbus/machine-id); replaceable
// by tests, empty when unknown.
std::function<std::string()>& MachineID();

lib::Result<std::string> EncryptCredentials(std::string_view plaintext);
struct Opened {
  std::string plaintext;
  std::string scheme;
};
lib::Result<Opened> DecryptCredentials(std::string_view sealed);
lib::Result<std::string> EncryptWithKey(std::string_view plaintext, const Key& key);
lib::Result<std::string> DecryptWithKey(std::string_view sealed, const Key& key);

}  // namespace auth
