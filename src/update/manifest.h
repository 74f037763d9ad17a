// Release manifests of the program itself, the update-check cache that lets every
// command show an update notice without a network call, and the one version order that
// every update decision uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "httpc/httpc.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/timefmt.h"

namespace update {

// One release as the self-update code uses it; also the content of the cache.
struct Manifest {
  lib::Time PublishedAt;  // zero when the manifest names none
  std::string Version;
  std::string Channel;
  std::string SHA256;
  std::string URL;
  std::string ReleaseNotesURL;
  // Set only by the signed fetch: the record was read from a manifest whose signature
  // verified under a pinned release key. Never stored in the cache.
  bool Verified = false;
};

// ---- Versions ------------------------------------------------------------------------

struct VersionParts {
  std::int64_t major = 0, minor = 0, patch = 0;
  friend bool operator==(const VersionParts&, const VersionParts&) = default;
};
// The three numbers of a version text ("v1.2.3-rc1" -> 1, 2, 3; "1.x.5" -> 1, 0, 0).
VersionParts NormalizeVersion(std::string_view version);
// True when a is older than b. Equal numbers: a suffixed version ("-rc1", "+build") is
// older than the plain one; two suffixes are never compared with each other.
bool CompareVersions(std::string_view a, std::string_view b);

// ---- URLs ----------------------------------------------------------------------------

// Manifests are fetched over https, or plain http to a loopback host; every redirect
// target is held to the same rule.
lib::Error RequireSecureManifestURL(std::string_view url);

// The artifact of this build's platform (linux on x86-64).
bool MatchesPlatform(std::string_view platform, std::string_view arch);
bool MatchesArtifactFilename(std::string_view path);
// The version directory beside the channel directory of the manifest URL:
// ".../tessarin-cli/latest/manifest.json" + "1.4.0" -> ".../tessarin-cli/v1.4.0/".
std::string VersionBaseURL(std::string_view manifest_url, std::string_view version);
std::string ResolveArtifactURL(std::string_view manifest_url, std::string_view version, std::string_view path);

// A multi-platform manifest projected onto this build's archive: the first artifact of
// this platform (or named for it) in a .tar.gz, .tgz or .zip archive; none leaves the
// URL and SHA-256 empty.
lib::Result<Manifest> ProjectDistManifest(const lib::json::Value& doc, std::string_view manifest_url);

// The simple form, or the multi-platform form projected onto this build's archive.
lib::Result<Manifest> ParseManifest(std::string_view body, std::string_view manifest_url);

// One GET of a manifest under a time limit (less when stop ends it earlier): at most
// nine redirects, each target held to the URL rule, and at most max_body bytes of the
// final answer kept. A failed exchange reads "request: ...". The final answer's status
// is the caller's to judge (a redirect without a Location comes back as it is).
struct ManifestGet {
  std::string url;
  std::string user_agent;
  std::chrono::milliseconds limit;
  std::size_t max_body;
};
lib::Result<httpc::Response> GetManifest(std::stop_token stop, const ManifestGet& get);

// GET of the manifest under a 5-second limit (less when stop ends it earlier), at most
// nine redirects, each re-checked, and at most 256 KiB of body.
lib::Result<Manifest> Fetch(std::stop_token stop, const std::string& manifest_url);

// ---- Update-check cache --------------------------------------------------------------

// $XDG_CACHE_HOME/tessarin/update-check.json, else ~/.cache/tessarin/...; with no cache
// directory ~/.tessarin/update-check.json; empty when there is no home either.
std::string CachePath();

struct CacheRead {
  std::optional<Manifest> manifest;  // none: no entry, or one for another manifest URL
  lib::Time checked_at;
};
// A missing or unreadable file is no entry and no error; content that does not parse
// is an error ("parse cache: ...").
lib::Result<CacheRead> ReadCache(const std::string& path, const std::string& manifest_url);
lib::Error WriteCache(const std::string& path, const std::string& manifest_url, const Manifest& manifest);
lib::Error ClearCache(const std::string& path);

}  // namespace update
