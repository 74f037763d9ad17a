/*
 * Turns a signed release announcement into a Manifest, or into an error that says which check
 * refused it. FetchVerifiedWith downloads the envelope that sits beside the ordinary manifest and
 * hands it to VerifyEnvelopeAt, which checks its form, looks for a signature by one of the given
 * keys and only then compares channel, environment and package. The verified payload bytes go back
 * to the fetch, which projects them onto a Manifest. The payload is not parsed as JSON until a
 * signature over it has verified.
 */
#include "update/signed.h"

#include <openssl/evp.h>

#include <map>
#include <memory>

#include <fmt/format.h>

#include "lib/json.h"
#include "lib/text.h"
#include "registry/registry.h"

namespace update {
namespace {

constexpr std::size_t kMaxSignedBody = 256 * 1024;

// ^[a-z0-9][a-z0-9-]*$
bool IsLabel(std::string_view s) {
  // A newline is refused below like any other character outside the set, which keeps a label on
  // its own line in SignedMessage.
  if (s.empty() || s.front() == '-') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

struct Signature {
  std::string key_id;
  std::string sig;
};

struct Envelope {
  std::string schema, channel, environment, published_at, payload;
  std::vector<Signature> signatures;
};

// The envelope as the JSON reader of records sees it: keys matched without letter
// case, unknown keys ignored, a member of the wrong type an error.
lib::Result<Envelope> ParseEnvelope(std::string_view bytes) {
  auto doc = lib::json::Parse(bytes);
  if (!doc) return lib::Fail(doc.error());
  if (!doc->is_object()) return lib::Fail(lib::json::TypeError("", lib::json::KindOf(*doc), "signedEnvelope"));
  Envelope e;
  for (auto [key, field] : {std::pair{"schema", &e.schema}, {"channel", &e.channel}, {"environment", &e.environment},
                            {"published_at", &e.published_at}, {"payload", &e.payload}}) {
    if (auto err = lib::json::Read(*doc, key, *field)) return lib::Fail(err);
  }
  const lib::json::Value* sigs = lib::json::FindCI(*doc, "signatures");
  // A missing or null list leaves the envelope with no signatures, and VerifyEnvelopeAt then ends
  // at its last error.
  if (sigs && !sigs->is_null()) {
    if (!sigs->is_array()) return lib::Fail(lib::json::TypeError("signatures", lib::json::KindOf(*sigs), "[]signature"));
    for (const auto& s : *sigs) {
      Signature one;
      // A null entry still becomes an empty Signature, so it counts toward kMaxSignatures like the
      // others.
      if (!s.is_null()) {
        if (!s.is_object()) return lib::Fail(lib::json::TypeError("signatures", lib::json::KindOf(s), "signature"));
        if (auto err = lib::json::Read(s, "key_id", one.key_id)) return lib::Fail(err);
        if (auto err = lib::json::Read(s, "sig", one.sig)) return lib::Fail(err);
      }
      e.signatures.push_back(std::move(one));
    }
  }
  return e;
}

// "YYYY-MM-DDThh:mm:ssZ" exactly: the text must be what printing its own time gives.
std::optional<lib::Time> ParsePublished(const std::string& text) {
  // "2026-12-01T10:00:00Z" has 20 characters, so fractions and numeric offsets already fall out
  // here. A lower-case "t" and "z" keep the length and are caught by printing the parsed time
  // back.
  if (text.size() != 20) return std::nullopt;
  auto t = lib::ParseRFC3339(text);
  if (!t || t->Offset().count() != 0) return std::nullopt;
  if (lib::FormatRFC3339(*t, lib::TimeDigits::kSeconds) != text) return std::nullopt;
  return *t;
}

// Rebuilds the exact bytes that were signed: the payload's schema name (not the envelope's), one
// line each for channel, environment and published_at, then the decoded payload. For example
// "tessarin.dist.manifest.v1\nchannel:latest\nenvironment:production\npublished_at:2026-12-01T10:00:00Z\n"
// and the JSON after it. The signer must produce the same bytes, so a change of order or spacing
// here invalidates every existing signature. The fields must have passed their form checks first,
// so that none can hold a newline and pass for another line.
std::string SignedMessage(const Envelope& e, std::string_view payload) {
  std::string m;
  m.reserve(payload.size() + 128);
  m += kDistManifestSchema;
  m += "\nchannel:" + e.channel + "\n";
  m += "environment:" + e.environment + "\n";
  m += "published_at:" + e.published_at + "\n";
  m += payload;
  return m;
}

// Plain Ed25519 (no context, no pre-hash): the digest of the key type is NULL.
bool VerifyEd25519(const std::string& raw_key, std::string_view message, std::string_view sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_key.data()),
                                  raw_key.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 needs the whole message at once, hence the one-shot EVP_DigestVerify below. It can
  // return 0 or a negative value on failure, so only 1 counts as verified.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

std::vector<std::string> PinnedKeys(const std::vector<std::string>& entries) {
  std::vector<std::string> keys;
  for (const auto& entry : entries) {
    auto raw = registry::DecodeBase64Std(lib::TrimSpace(entry));
    if (raw && raw->size() == 32) keys.push_back(std::move(*raw));
  }
  return keys;
}

std::string KeyID(std::string_view raw_key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Eight digest bytes give 16 hex digits; a failed digest gives an empty id instead of an error.
  if (EVP_Digest(raw_key.data(), raw_key.size(), md, &n, EVP_sha256(), nullptr) != 1 || n < 8) return "";
  std::string id;
  for (int i = 0; i < 8; ++i) id += fmt::format("{:02x}", md[i]);
  return id;
}

bool HasPinnedKey() {
  // The starter asks after every command: decode the list once.
  static const bool has = !PinnedKeys(BuiltInReleaseKeys()).empty();
  return has;
}

const lib::Error& ErrNoPinnedKey() {
  static const lib::Error e = lib::Err("this build pins no release signing key");
  return e;
}

std::string SignedManifestURL(std::string_view manifest_url) {
  constexpr std::string_view kPlain = "manifest.json";
  if (manifest_url.ends_with(kPlain)) {
    // Drops the 13 characters of "manifest.json" and keeps everything before them, the slash
    // included.
    return std::string(manifest_url.substr(0, manifest_url.size() - kPlain.size())) + "manifest.signed.json";
  }
  return std::string(manifest_url) + "manifest.signed.json";
}

lib::Result<VerifiedPayload> VerifyEnvelopeAt(std::string_view bytes, const std::vector<std::string>& keys,
                                              std::string_view package, std::string_view channel,
                                              std::string_view environment) {
  if (keys.empty()) return lib::Fail(ErrNoPinnedKey());
  auto env = ParseEnvelope(bytes);
  if (!env) return lib::Fail(lib::WrapWith("signed manifest is not JSON", env.error()));
  if (env->schema != kSignedEnvelopeSchema) return lib::Fail(lib::Err("signed manifest schema " + lib::Quote(env->schema)));
  // Refusing a long list here, before any signature is looked at, bounds the work below to
  // kMaxSignatures verifications.
  if (env->signatures.size() > kMaxSignatures) {
    return lib::Fail(lib::Err(fmt::format("signed manifest has {} signatures, at most {}", env->signatures.size(), kMaxSignatures)));
  }
  if (!IsLabel(env->channel) || !IsLabel(env->environment)) {
    return lib::Fail(lib::Err("signed manifest has a malformed channel or environment"));
  }
  auto published = ParsePublished(env->published_at);
  if (!published) return lib::Fail(lib::Err("signed manifest has a malformed published_at " + lib::Quote(env->published_at)));
  auto payload = registry::DecodeBase64Std(env->payload);
  if (!payload) return lib::Fail(lib::WrapWith("signed manifest payload", payload.error()));

  const std::string message = SignedMessage(*env, *payload);
  // The map points into keys, which outlives it. If two keys share an id, emplace keeps the first.
  std::map<std::string, const std::string*> by_id;
  for (const auto& k : keys) by_id.emplace(KeyID(k), &k);

  for (const auto& s : env->signatures) {
    auto key = by_id.find(s.key_id);
    // An unknown id, an undecodable signature or one that is not 64 bytes long only skips that
    // entry, so an envelope may also carry signatures by keys this build does not know.
    if (key == by_id.end()) continue;
    auto sig = registry::DecodeBase64Std(s.sig);
    if (!sig || sig->size() != 64) continue;
    if (!VerifyEd25519(*key->second, message, *sig)) continue;

    // From here on the signature has verified, so a mismatch ends the search with a specific error
    // instead of trying the next entry: all signatures cover the same message, and another could
    // not change the answer.
    if (env->channel != channel || env->environment != environment) {
      return lib::Fail(lib::Err(fmt::format("signed for channel {} ({}), want {} ({})", env->channel, env->environment,
                                            channel, environment)));
    }
    auto doc = lib::json::Parse(*payload);
    std::string schema, name;
    lib::Error shape;
    if (!doc) {
      shape = doc.error();
    } else if (!doc->is_object()) {
      shape = lib::json::TypeError("", lib::json::KindOf(*doc), "payloadHead");
    } else if (!(shape = lib::json::Read(*doc, "schema", schema))) {
      // Reached only when "schema" was read without error. A missing or null package leaves name
      // empty, which the comparison below then reports as a mismatch.
      if (const lib::json::Value* pkg = lib::json::FindCI(*doc, "package"); pkg && !pkg->is_null()) {
        if (!pkg->is_object()) shape = lib::json::TypeError("package", lib::json::KindOf(*pkg), "package");
        else shape = lib::json::Read(*pkg, "name", name);
      }
    }
    if (shape) return lib::Fail(lib::WrapWith("signed payload is not a manifest", shape));
    if (schema != kDistManifestSchema || name != package) {
      return lib::Fail(lib::Err(fmt::format("signed payload is {} {}, want {} {}", lib::Quote(schema), lib::Quote(name),
                                            lib::Quote(kDistManifestSchema), lib::Quote(package))));
    }
    return VerifiedPayload{std::move(*payload), *published};
  }
  return lib::Fail(lib::Err("no valid signature by a pinned release key"));
}

lib::Result<Manifest> FetchVerifiedWith(std::stop_token stop, const std::string& manifest_url,
                                        const std::vector<std::string>& keys, std::string_view package,
                                        std::string_view channel, std::string_view environment) {
  // Checked before the URL is even built, so a build without keys causes no network traffic.
  if (keys.empty()) return lib::Fail(ErrNoPinnedKey());
  std::string url = SignedManifestURL(manifest_url);
  if (auto err = RequireSecureManifestURL(url)) return lib::Fail(err);
  // One byte over the limit tells a body of exactly the limit from a longer one.
  auto resp = GetManifest(stop, {url, "tessarin-cli/auto-update", std::chrono::seconds(10), kMaxSignedBody + 1});
  if (!resp) return lib::Fail(resp.error());
  if (resp->status != 200) return lib::Fail(lib::Err(fmt::format("signed manifest {} returned status {}", url, resp->status)));
  if (resp->body.size() > kMaxSignedBody) return lib::Fail(lib::Err("signed manifest is too large"));
  auto verified = VerifyEnvelopeAt(resp->body, keys, package, channel, environment);
  if (!verified) return lib::Fail(verified.error());
  // VerifyEnvelopeAt returns the bytes, not its parsed document, so they are parsed once more for
  // the projection.
  auto doc = lib::json::Parse(verified->payload);
  if (!doc) return lib::Fail(lib::WrapWith("parse signed payload", doc.error()));
  auto m = ProjectDistManifest(*doc, manifest_url);
  if (!m) return lib::Fail(m.error());
  // The publication time comes from the signed envelope, replacing whatever the projection set.
  // Channel and release notes are emptied below, so callers cannot rely on either.
  m->PublishedAt = verified->published_at.UTC();
  m->Verified = true;
  m->Channel.clear();
  m->ReleaseNotesURL.clear();
  return m;
}

lib::Result<Manifest> FetchVerified(std::stop_token stop, const std::string& manifest_url, const std::string& channel) {
  return FetchVerifiedWith(stop, manifest_url, PinnedKeys(BuiltInReleaseKeys()), kReleasePackage, channel,
                           kReleaseEnvironment);
}

}  // namespace update
