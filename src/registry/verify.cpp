// Manifest signatures: ECDSA P-256 over SHA-256 with DER signatures, checked against the
// pinned keys only. Nothing here ever accepts a manifest it could not verify.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <shared_mutex>

#include "lib/json.h"
#include "lib/text.h"
#include "lib/timefmt.h"
#include "registry/builtin_key.h"
#include "registry/registry.h"

namespace registry {

namespace {

lib::Error Sentinel(const char* text) { return lib::Err(text); }

// ---- base64 ----

int B64Value(char c, bool url) {
  // The two alphabets differ in the symbols for 62 and 63 alone. "=" yields -1 in both, so padding
  // outside its place is an illegal byte.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (!url && c == '+') return 62;
  if (!url && c == '/') return 63;
  if (url && c == '-') return 62;
  if (url && c == '_') return 63;
  return -1;
}

// Strict decoder: no whitespace, no missing padding in the standard form, no padding at all in the
// URL form. Errors give the offset where the text goes wrong.
lib::Result<std::string> Decode(std::string_view s, bool url) {
  std::string out;
  std::size_t n = s.size();
  std::size_t pad = 0;
  if (!url) {
    if (n % 4 != 0) return lib::Fail(lib::Err(fmt::format("illegal base64 data at input byte {}", n - n % 4)));
    while (pad < 2 && n > 0 && s[n - 1] == '=') {
      --n;
      ++pad;
    }
  } else if (n % 4 == 1) {
    // One symbol past a full group carries six bits, too few for a byte, so 5 symbols are refused
    // with an error at byte 4.
    return lib::Fail(lib::Err(fmt::format("illegal base64 data at input byte {}", n - 1)));
  }
  out.reserve(n * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    int v = B64Value(s[i], url);
    if (v < 0) return lib::Fail(lib::Err(fmt::format("illegal base64 data at input byte {}", i)));
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // For "TQ==" the values 19 and 16 make 1232 in 12 bits; 1232 >> 4 is 77, "M", and the four
    // bits left are zero. "TR==" leaves a 1 there and is refused below. acc may wrap on long input
    // without harm, as the bits read here are its lowest ones.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The unused low bits of the last symbol must be zero: one text, one byte string.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return lib::Fail(lib::Err(fmt::format("illegal base64 data at input byte {}", n - 1)));
  if (!url && pad > 0 && (n % 4) + pad != 4)
    return lib::Fail(lib::Err(fmt::format("illegal base64 data at input byte {}", n)));
  return out;
}

std::string Encode(std::string_view in, bool url) {
  const char* alpha = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += alpha[(v >> k) & 63];
  }
  // One byte left over gives two symbols, two give three. "M" becomes 0x4D0000, the shifts yield
  // 19 and 16, "TQ", and the standard form adds "==".
  std::size_t rest = in.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    if (rest == 2) out += alpha[(v >> 6) & 63];
    if (!url) out += rest == 2 ? "=" : "==";
  }
  return out;
}

// ---- keys ----

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Turns PEM text into an owned EC key. Damage in the PEM layer, bad base64 included, is reported
// as "no PEM block found"; later failures name the key structure or the key type.
lib::Result<Key> ParseKey(std::string_view pem) {
  // The first PEM block, whatever its label.
  auto begin = pem.find("-----BEGIN ");
  if (begin == std::string_view::npos) return lib::Fail(lib::Err("no PEM block found"));
  auto label_end = pem.find("-----", begin + 11);
  if (label_end == std::string_view::npos) return lib::Fail(lib::Err("no PEM block found"));
  std::string label(pem.substr(begin + 11, label_end - begin - 11));
  std::string end_marker = "-----END " + label + "-----";
  auto end = pem.find(end_marker, label_end + 5);
  if (end == std::string_view::npos) return lib::Fail(lib::Err("no PEM block found"));
  std::string body;
  for (char c : pem.substr(label_end + 5, end - label_end - 5)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  }
  auto der = DecodeBase64Std(body);
  if (!der) return lib::Fail(lib::Err("no PEM block found"));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
  // d2i_PUBKEY moves p past what it read. p must land on the end of the data, otherwise bytes
  // follow the key and the whole is refused. k may be null here, which EVP_PKEY_free accepts.
  if (!k || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    EVP_PKEY_free(k);
    return lib::Fail(lib::Wrap("parse SPKI public key: asn1: structure error", lib::Err("asn1: structure error")));
  }
  // Ownership passes to key before the type check, so the error return frees it. An RSA key ends
  // there with "got rsaEncryption".
  Key key(k);
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_EC) {
    const char* name = OBJ_nid2sn(EVP_PKEY_get_base_id(k));
    return lib::Fail(lib::Err(fmt::format("pinned key is not an ECDSA public key (got {})", name ? name : "unknown")));
  }
  return key;
}

// mu guards keys and loaded. loaded tells a table not parsed yet from one that holds no keys. Keys
// are shared so that a verification can go on with one after StoreKeys has replaced the map.
struct Pinned {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<EVP_PKEY>> keys;
  bool loaded = false;
};

Pinned& PinnedSet() {
  static Pinned p;
  return p;
}

// All or nothing: the keys are parsed into a local map without the lock, and a single bad one
// returns an error with the current set untouched. On success the new map replaces the old one; it
// does not add to it.
lib::Error StoreKeys(const std::map<std::string, std::string>& table) {
  std::map<std::string, std::shared_ptr<EVP_PKEY>> keys;
  for (const auto& [id, pem] : table) {
    auto k = ParseKey(pem);
    if (!k) {
      return lib::Err(fmt::format("registry: invalid pinned manifest key {}: {}", lib::Quote(id), k.error().Message()));
    }
    keys[id] = std::shared_ptr<EVP_PKEY>(k->release(), EVP_PKEY_free);
  }
  Pinned& p = PinnedSet();
  std::unique_lock lock(p.mu);
  p.keys = std::move(keys);
  p.loaded = true;
  return {};
}

// Returns null for an id that is not pinned. Once loaded is set the stored table decides alone, so
// the built-in keys do not come back for an id it lacks.
std::shared_ptr<EVP_PKEY> LookupKey(const std::string& id) {
  Pinned& p = PinnedSet();
  {
    std::shared_lock lock(p.mu);
    if (p.loaded) {
      auto it = p.keys.find(id);
      return it == p.keys.end() ? nullptr : it->second;
    }
  }
  // Without a keys file the start left the built-in table unparsed (every start would
  // pay for it otherwise): parse it on the first verification.
  static std::once_flag once;
  // The shared lock above must be released by now, since StoreKeys needs the exclusive one. If the
  // built-in table does not parse, the attempt is not repeated, and lookups return null until some
  // other StoreKeys call succeeds.
  std::call_once(once, [] {
    Pinned& q = PinnedSet();
    {
      std::shared_lock lock(q.mu);
      if (q.loaded) return;
    }
    (void)StoreKeys(BuiltinPinnedKeys());
  });
  std::shared_lock lock(p.mu);
  auto it = p.keys.find(id);
  return it == p.keys.end() ? nullptr : it->second;
}

bool VerifyDER(EVP_PKEY* key, std::string_view data, std::string_view sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and possibly a negative value for
  // other errors. Comparing with 1 is needed, because a plain truth test would accept the negative
  // ones.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

lib::Error NotPinned(const std::string& id) {
  return lib::Wrap(fmt::format("{} (key_id {}; upgrade the CLI to a version that trusts this key)",
                               ErrSigningKeyNotPinned().Message(), lib::Quote(id)),
                   ErrSigningKeyNotPinned());
}

lib::Result<lib::Time> ParseTime(std::string_view what, const std::string& text) {
  auto t = lib::ParseRFC3339(text);
  if (!t) return lib::Fail(lib::Wrap(fmt::format("parse manifest {} {}: {}", what, lib::Quote(text), t.error().Message()), t.error()));
  return *t;
}

}  // namespace

// ---- public ----

lib::Result<std::string> DecodeBase64Std(std::string_view s) { return Decode(s, false); }
lib::Result<std::string> DecodeBase64URL(std::string_view s) { return Decode(s, true); }
std::string EncodeBase64Std(std::string_view s) { return Encode(s, false); }
std::string EncodeBase64URL(std::string_view s) { return Encode(s, true); }

// Built on the first call and then shared. The sentinels below follow the same pattern, which does
// not depend on the order in which source files initialise their statics.
const lib::Error& ErrManifestNotSigned() {
  static const lib::Error e = Sentinel("manifest is not signed (missing key_id/signature); refusing to trust it");
  return e;
}
const lib::Error& ErrSigningKeyNotPinned() {
  static const lib::Error e = Sentinel("manifest signing key is not pinned in this CLI build");
  return e;
}
const lib::Error& ErrSignatureInvalid() {
  static const lib::Error e = Sentinel("manifest signature verification failed");
  return e;
}
const lib::Error& ErrManifestExpired() {
  static const lib::Error e = Sentinel("manifest expired");
  return e;
}
const lib::Error& ErrManifestNotYetValid() {
  static const lib::Error e = Sentinel("manifest issued_at is in the future");
  return e;
}

lib::Error parseECDSAPublicKeyPEM(std::string_view pem) {
  auto k = ParseKey(pem);
  return k ? lib::Error() : k.error();
}

std::map<std::string, std::string> BuiltinPinnedKeys() {
  std::map<std::string, std::string> out;
  // The build names no key unless it is configured with one: such a build trusts only
  // the keys of the pinned-keys file.
  if (!kBuiltinRegistryKeyID.empty() && !kBuiltinRegistryKeyPEM.empty())
    out.emplace(std::string(kBuiltinRegistryKeyID), std::string(kBuiltinRegistryKeyPEM));
  return out;
}

// Starts from the built-in keys and adds those of the file. A file that cannot be read or has the
// wrong JSON shape is reported through warn, and the built-in keys are stored alone; a PEM that
// does not parse is returned as an error.
lib::Error InitPinnedKeys(const std::function<void(const std::string&)>& warn) {
  constexpr const char* kVar = "TESSARIN_REGISTRY_PINNED_KEYS_FILE";
  const char* path = std::getenv(kVar);
  // Nothing to read: the built-in table is parsed when a manifest is first verified.
  if (!path || !*path) return {};
  std::map<std::string, std::string> table = BuiltinPinnedKeys();
  {
    auto warn_read = [&](const std::string& reason) {
      warn(fmt::format("WARNING: {}={}: {} (ignoring extra pinned keys)", kVar, lib::Quote(path), reason));
    };
    // The file decides what the program trusts: it must be a regular file of this user
    // that nobody else can change, read without following a final symbolic link.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // O_NONBLOCK keeps the open from hanging on a FIFO. The checks use fstat on the open
    // descriptor, not the path, so they hold for the very file that is read.
    struct stat st {};
    std::string text;
    bool ok = false;
    if (fd < 0) {
      warn_read(fmt::format("open {}: {}", path, std::strerror(errno)));
    } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      warn_read(fmt::format("read {}: not a regular file", path));
    } else if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      warn_read(fmt::format("open {}: the file must belong to you and not be writable by group or others", path));
    } else if (st.st_size > (1 << 20)) {
      warn_read(fmt::format("read {}: file too large", path));
    } else {
      char buf[8192];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
      if (n < 0) {
        warn_read(fmt::format("read {}: {}", path, std::strerror(errno)));
      } else {
        ok = true;
      }
    }
    if (fd >= 0) ::close(fd);
    if (ok) {
      auto v = lib::json::Parse(text, {.max_depth = 4});
      std::string bad;
      if (!v) {
        bad = v.error().Message();
      } else if (!v->is_object()) {
        bad = "json: cannot unmarshal " + lib::json::KindOf(*v) + " into a map of strings";
      } else {
        // The types of the values are checked before one is copied, so a single bad entry drops
        // the whole file and table takes no part of it.
        for (auto it = v->begin(); it != v->end() && bad.empty(); ++it) {
          if (!it.value().is_string()) bad = "json: cannot unmarshal " + lib::json::KindOf(it.value()) + " into a string";
        }
      }
      if (!bad.empty()) {
        warn(fmt::format("WARNING: {}={} invalid JSON: {} (ignoring extra pinned keys)", kVar, lib::Quote(path), bad));
      } else {
        // An id that is also built in takes the file's PEM: a built-in A and a file with A and B
        // give two keys, both from the file.
        for (auto it = v->begin(); it != v->end(); ++it) table[it.key()] = it.value().get<std::string>();
      }
    }
  }
  return StoreKeys(table);
}

// Replaces the whole set, built-in keys included. A PEM that does not parse leaves the earlier set
// in place and is not reported.
void SetPinnedKeysForTest(std::map<std::string, std::string> id_to_pem) { (void)StoreKeys(id_to_pem); }

// Rebuilds the bytes the signature was made over. The signature itself is left out, and Channel
// appears only when set. A member added, renamed or moved here changes the bytes, and manifests
// signed in the present form would stop verifying; a field absent here is not covered by the
// signature.
lib::Result<std::string> canonicalManifestBytes(const ClientManifest& m) {
  using lib::json::Value;
  Value v = Value::object();
  v["schema"] = m.Schema;
  Value pkg = Value::object();
  pkg["name"] = m.PackageName;
  pkg["version"] = m.PackageVersion;
  v["package"] = std::move(pkg);
  if (!m.Channel.empty()) v["channel"] = m.Channel;
  Value arts = Value::array();
  for (const Artifact& a : m.Artifacts) {
    Value o = Value::object();
    o["id"] = a.ID;
    o["platform"] = a.Platform;
    o["kind"] = a.Kind;
    o["path"] = a.Path;
    o["sha256"] = a.SHA256;
    o["size_bytes"] = a.SizeBytes;
    Value d = Value::object();
    d["url"] = a.Download.URL;
    d["expires_at"] = a.Download.ExpiresAt;
    o["download"] = std::move(d);
    arts.push_back(std::move(o));
  }
  v["artifacts"] = std::move(arts);
  v["issued_at"] = m.IssuedAt;
  v["expires_at"] = m.ExpiresAt;
  v["key_id"] = m.KeyID;
  return lib::json::Write(v, lib::json::kCompact);
}

lib::Error checkValidityWindow(const ClientManifest& m, TimePoint now) {
  lib::Time t_now = lib::Time::FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
  if (!m.ExpiresAt.empty()) {
    auto exp = ParseTime("expires_at", m.ExpiresAt);
    if (!exp) return exp.error();
    // A manifest still passes at the exact moment of expiry; unlike issued_at below, this side has
    // no allowance for clock drift.
    if (t_now > *exp)
      return lib::Wrap(fmt::format("{} (expired at {})", ErrManifestExpired().Message(), m.ExpiresAt), ErrManifestExpired());
  }
  if (!m.IssuedAt.empty()) {
    auto iss = ParseTime("issued_at", m.IssuedAt);
    if (!iss) return iss.error();
    // Allows the local clock to run up to five minutes behind: at 12:00:00 an issued_at of
    // 12:05:00 passes and 12:05:01 is refused.
    lib::Time later = lib::Time::FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(now + std::chrono::minutes(5)));
    if (later < *iss)
      return lib::Wrap(fmt::format("{} (issued_at {})", ErrManifestNotYetValid().Message(), m.IssuedAt),
                       ErrManifestNotYetValid());
  }
  return {};
}

// The manifest names its key, but LookupKey searches the pinned ones, so the sender can choose
// among them and not bring another. The validity window comes last, when the signature has vouched
// for the times it reads.
lib::Error VerifyManifest(const ClientManifest* m, TimePoint now) {
  if (!m) return lib::Err("nil manifest");
  if (m->Signature.empty() || m->KeyID.empty()) return ErrManifestNotSigned();
  auto key = LookupKey(m->KeyID);
  if (!key) return NotPinned(m->KeyID);
  auto sig = DecodeBase64Std(m->Signature);
  if (!sig) return lib::Wrap("decode manifest signature: " + sig.error().Message(), sig.error());
  ClientManifest unsigned_copy = *m;
  unsigned_copy.Signature.clear();
  auto bytes = canonicalManifestBytes(unsigned_copy);
  if (!bytes) return lib::Wrap("canonicalize manifest for verification: " + bytes.error().Message(), bytes.error());
  if (!VerifyDER(key.get(), *bytes, *sig)) return ErrSignatureInvalid();
  return checkValidityWindow(*m, now);
}

// Verifies the payload bytes exactly as decoded, with no canonical form, so key order, spacing and
// extra members are covered too. Parsing comes after the signature check, so unverified bytes do
// not reach the parser.
lib::Result<ClientManifest> VerifyEnvelope(const SignedManifestEnvelope* e, TimePoint now) {
  if (!e) return lib::Fail(lib::Err("nil signed manifest envelope"));
  auto payload = DecodeBase64URL(e->Payload);
  if (!payload) return lib::Fail(lib::Wrap("decode signed manifest payload: " + payload.error().Message(), payload.error()));
  // An empty payload decodes without error, so it is caught here and reported as unsigned.
  if (e->Payload.empty() || e->Signature.empty() || e->KeyID.empty()) return lib::Fail(ErrManifestNotSigned());
  if (!e->Alg.empty() && e->Alg != "ECDSA_SHA_256") {
    return lib::Fail(lib::Wrap(
        fmt::format("{}: unsupported manifest signature alg {}", ErrSignatureInvalid().Message(), lib::Quote(e->Alg)),
        ErrSignatureInvalid()));
  }
  auto key = LookupKey(e->KeyID);
  if (!key) return lib::Fail(NotPinned(e->KeyID));
  auto sig = DecodeBase64Std(e->Signature);
  if (!sig) return lib::Fail(lib::Wrap("decode manifest signature: " + sig.error().Message(), sig.error()));
  if (!VerifyDER(key.get(), *payload, *sig)) return lib::Fail(ErrSignatureInvalid());
  auto m = parseManifestPayload(*payload);
  if (!m) return lib::Fail(m.error());
  // The envelope's key_id lies outside the signed bytes, the payload's inside. They must agree
  // when the payload has one; an empty one is let through.
  if (!m->KeyID.empty() && m->KeyID != e->KeyID) {
    return lib::Fail(lib::Wrap(fmt::format("{} (payload key_id {} != envelope key_id {})", ErrSignatureInvalid().Message(),
                                           lib::Quote(m->KeyID), lib::Quote(e->KeyID)),
                               ErrSignatureInvalid()));
  }
  if (auto err = checkValidityWindow(*m, now)) return lib::Fail(err);
  return m;
}

}  // namespace registry
