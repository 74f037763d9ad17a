// Signed release manifests: the only announcements that automatic updates act on.
//
// "manifest.signed.json" beside the ordinary manifest wraps a multi-platform manifest
// (base64 "payload") with its channel, environment and publication time, and up to 8
// Ed25519 signatures over all four. A signature counts only when it verifies under one
// of the release keys pinned in this build, found by key id. The publication time is
// checked for form only: what keeps an old signed manifest from taking the program
// back is the policy, which installs only newer releases.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/timefmt.h"
#include "update/manifest.h"

namespace update {

inline constexpr std::string_view kSignedEnvelopeSchema = "tessarin.dist.signed-manifest.v1";
inline constexpr std::string_view kDistManifestSchema = "tessarin.dist.manifest.v1";
inline constexpr std::string_view kReleasePackage = "tessarin-cli";
inline constexpr std::string_view kReleaseEnvironment = "production";
// The channel every update reads ("latest").
inline constexpr std::string_view kReleaseChannel = "latest";
inline constexpr std::size_t kMaxSignatures = 8;

// The build's pinned key list (base64 texts), from the build setting
// TESSARIN_RELEASE_KEYS; defined in a generated file.
const std::vector<std::string>& BuiltInReleaseKeys();

// The usable keys of a list: each entry trimmed and decoded to exactly 32 raw bytes;
// anything else is skipped without a word.
std::vector<std::string> PinnedKeys(const std::vector<std::string>& entries);
// A raw key's id: lower-case hex of the first 8 bytes of its SHA-256.
std::string KeyID(std::string_view raw_key);
// Whether the build can verify releases at all.
bool HasPinnedKey();

// "this build pins no release signing key".
const lib::Error& ErrNoPinnedKey();

// The manifest URL's signed sibling: ".../manifest.json" -> ".../manifest.signed.json";
// any other URL gets "manifest.signed.json" appended as it is.
std::string SignedManifestURL(std::string_view manifest_url);

struct VerifiedPayload {
  std::string payload;  // the decoded payload bytes
  lib::Time published_at;
};

// Checks an envelope's form, then its signatures in order; the first that verifies
// under a pinned key decides (channel, environment and payload must then be the wanted
// ones). keys are raw 32-byte keys.
lib::Result<VerifiedPayload> VerifyEnvelopeAt(std::string_view envelope, const std::vector<std::string>& keys,
                                              std::string_view package, std::string_view channel,
                                              std::string_view environment);

// Fetches and verifies the signed manifest for manifest_url (10 seconds, 256 KiB, at
// most nine redirects, each held to the manifest URL rule) and projects its payload
// onto this build's archive, resolved against manifest_url.
lib::Result<Manifest> FetchVerifiedWith(std::stop_token stop, const std::string& manifest_url,
                                        const std::vector<std::string>& keys, std::string_view package,
                                        std::string_view channel, std::string_view environment);
// The same with the built-in keys, the package "tessarin-cli" and "production".
lib::Result<Manifest> FetchVerified(std::stop_token stop, const std::string& manifest_url, const std::string& channel);

}  // namespace update
