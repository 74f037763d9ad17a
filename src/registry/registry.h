// The artifact registry's client side: signed release manifests (verified against the
// pinned keys before anything leaves this package), the registry's error bodies, and
// the verified, cached, resumable download of a manifest's artifacts.
//
// OpenSSL and libcurl stay behind this header.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace registry {

// ---- Manifests ------------------------------------------------------------------

struct DownloadInfo {
  std::string URL;
  std::string ExpiresAt;
};

struct Artifact {
  std::string ID;
  std::string Platform;
  std::string Kind;
  std::string Path;
  std::string SHA256;
  std::int64_t SizeBytes = 0;
  DownloadInfo Download;

  // The download address expires within margin (false without a parsable expiry).
  bool URLExpiring(std::chrono::seconds margin) const;
};

struct ManifestCompat {
  std::string ABIVersion;
};

struct ClientManifest {
  std::string Schema;
  std::string PackageName;
  std::string PackageVersion;
  std::string Channel;
  std::vector<Artifact> Artifacts;
  std::string IssuedAt;
  std::string ExpiresAt;
  std::string KeyID;
  std::string Signature;
  std::optional<ManifestCompat> Compat;
};

struct SignedManifestEnvelope {
  std::string Alg;
  std::string KeyID;
  std::string Payload;
  std::string Signature;
};

// Outside JSON into a manifest: texts with NUL and members of the wrong type are refused.
lib::Result<ClientManifest> ParseManifestJSON(std::string_view json);
lib::Result<ClientManifest> parseManifestPayload(std::string_view payload);

// ---- Signatures -----------------------------------------------------------------

const lib::Error& ErrManifestNotSigned();
const lib::Error& ErrSigningKeyNotPinned();
const lib::Error& ErrSignatureInvalid();
const lib::Error& ErrManifestExpired();
const lib::Error& ErrManifestNotYetValid();

using TimePoint = std::chrono::system_clock::time_point;

lib::Error VerifyManifest(const ClientManifest* m, TimePoint now);
lib::Result<ClientManifest> VerifyEnvelope(const SignedManifestEnvelope* e, TimePoint now);
lib::Result<std::string> canonicalManifestBytes(const ClientManifest& m);
lib::Error checkValidityWindow(const ClientManifest& m, TimePoint now);

// Strict decoders: standard base64 with "=" fill required, and base64url without fill.
lib::Result<std::string> DecodeBase64Std(std::string_view s);
lib::Result<std::string> DecodeBase64URL(std::string_view s);
std::string EncodeBase64Std(std::string_view s);
std::string EncodeBase64URL(std::string_view s);

// The pinned keys: the build's own entry (empty by default) plus the entries of the file
// that TESSARIN_REGISTRY_PINNED_KEYS_FILE names. Without that variable nothing is read or
// parsed here (the built-in entry is parsed on first use). Warnings about the file go to
// warn; an entry that is not an ECDSA public key is an error naming it.
lib::Error InitPinnedKeys(const std::function<void(const std::string&)>& warn);
// Validates one PEM text (used at start and by InitPinnedKeys).
lib::Error parseECDSAPublicKeyPEM(std::string_view pem);
// The built-in table: identifier -> PEM, empty when the build sets no key.
std::map<std::string, std::string> BuiltinPinnedKeys();
// Tests: replaces the loaded set.
void SetPinnedKeysForTest(std::map<std::string, std::string> id_to_pem);

// ---- Client ---------------------------------------------------------------------

// The registry's refusal of a request.
class RequestError final : public lib::ErrorImpl {
 public:
  int HTTPStatus = 0;
  std::string Code = "UNKNOWN";
  std::string Message_;
  std::string TraceID;
  std::string Message() const override;
};

std::string userFacingRequestError(const RequestError& e);
RequestError parseRegistryErrorResponse(int status, std::string_view body);

// TESSARIN_API_URL (as set) or the platform host, + "/registry/v1".
std::string DefaultConfig();

using TokenFunc = std::function<lib::Result<std::string>(std::stop_token)>;

// The limit on a manifest reply.
inline constexpr std::size_t kMaxManifestBody = 8u << 20;

class Client {
 public:
  Client(std::string base_url, TokenFunc token);
  lib::Result<ClientManifest> GetLatest(std::stop_token stop, const std::string& package, const std::string& channel,
                                        const std::string& platform) const;
  lib::Result<ClientManifest> GetVersion(std::stop_token stop, const std::string& package, const std::string& version,
                                         const std::string& platform) const;
  lib::Error Healthz(std::stop_token stop) const;
  const std::string& BaseURL() const { return base_; }

 private:
  lib::Result<ClientManifest> doGetManifest(std::stop_token stop, const std::string& url) const;
  std::string base_;
  TokenFunc token_;
};

// ---- Downloads ------------------------------------------------------------------

const lib::Error& ErrChecksumMismatch();
const lib::Error& errResumeFailed();
const lib::Error& errDownloadStalled();

class DownloadStatusError final : public lib::ErrorImpl {
 public:
  DownloadStatusError(int code, std::string msg) : Code(code), Msg(std::move(msg)) {}
  int Code;
  std::string Msg;
  std::string Message() const override { return Msg; }
};

struct DownloadResult {
  std::string Path;
  std::string SHA256;
  std::int64_t SizeBytes = 0;
};

using ProgressFunc = std::function<void(std::int64_t done, std::int64_t total)>;

// Replaceable waits of the downloader (tests shorten them).
struct DownloadSeams {
  std::function<std::chrono::milliseconds(int attempt)> retry_wait;  // before attempt+1
  std::chrono::milliseconds stall{60'000};
};
DownloadSeams& downloadSeams();

class Downloader {
 public:
  explicit Downloader(std::string cache_dir = {});
  lib::Result<DownloadResult> Download(std::stop_token stop, const std::string& dest_dir, const Artifact& a,
                                       const ProgressFunc& progress = {});
  std::string CachedPath(const std::string& artifact_path, const std::string& sha256) const;
  const std::string& CacheDir() const { return cache_dir_; }

 private:
  std::shared_ptr<std::mutex> lockCacheKey(const std::string& key);
  std::string cache_dir_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// The sanitised "/"-separated artifact path, or empty when refused.
std::string DestRelPath(std::string_view p);
// The download URL rule: https, or http to a loopback host.
lib::Error requireSecureURL(std::string_view url);
std::string summarizeDownloadErrorBody(std::string_view body);
// The exclusive lock on a file (flock), retried every 50 ms until stop.
lib::Result<std::function<void()>> lockFile(std::stop_token stop, const std::string& path);

// Case-insensitive comparison of hex digests.
bool SameDigest(std::string_view a, std::string_view b);

}  // namespace registry
