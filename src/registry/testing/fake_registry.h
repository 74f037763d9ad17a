// A fake artifact registry for tests: a small HTTP/1.1 server on 127.0.0.1 with its own
// throwaway P-256 signing key. It answers the CI-key exchange ("POST /auth/v1/token"),
// scripted manifest replies under "/registry/v1/", and downloads under "/dl/" that honour
// Range and can be scripted to fail: a status, a connection cut after some bytes, a
// delay. Every request is recorded with the time it arrived. Not part of the program.
//
// The manifest signing here is written apart from the program's own code, so that a
// fault in the program's canonical form shows as a failed verification.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace registry::testing {

struct FakeArtifact {
  std::string id{};
  std::string platform{};
  std::string kind = "file";
  std::string path{};
  std::string sha256{};  // empty: the digest of the served bytes
  std::int64_t size_bytes = -1;  // -1: the size of the served bytes
  std::string url{};  // empty: the fake's own /dl/<id> address
  std::string url_expires_at{};
};

struct FakeManifest {
  std::string schema = "tessarin.registry.manifest/v1";
  std::string name{};
  std::string version{};
  std::string channel{};
  std::vector<FakeArtifact> artifacts{};
  std::string issued_at{};
  std::string expires_at{};
  std::string key_id{};  // empty: the fake's key
  std::string abi_version{};  // "compat" when not empty
};

// One scripted answer of a download: the file, or a fault.
struct DownloadStep {
  int status = 0;              // 0: serve the file (206 for a Range request)
  std::int64_t cut_after = -1;  // close the connection after this many body bytes
  std::chrono::milliseconds delay{0};
  std::string body{};           // body of a status answer
  std::string location{};       // Location of a redirect status
  bool ignore_range = false;    // answer 200 with the whole file even to Range
  // The status line's reason phrase of a status answer: nullopt for the usual one, ""
  // for none at all.
  std::optional<std::string> reason{};
};

struct Seen {
  std::string method;
  std::string path{};  // without the query
  std::string query;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::chrono::steady_clock::time_point at;
};

class FakeRegistry {
 public:
  FakeRegistry();
  ~FakeRegistry();
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  std::string URL() const;  // "http://127.0.0.1:PORT", the value for TESSARIN_API_URL
  std::string KeyID() const;
  std::string PublicPEM() const;
  // Writes {"<key id>": "<pem>"} to path with mode 0600.
  void WriteKeysFile(const std::string& path) const;

  // Files served under /dl/<name>.
  void AddFile(const std::string& name, std::string bytes);
  // Answers of the next downloads of a file, in order; afterwards the file is served.
  void ScriptDownload(const std::string& name, DownloadStep step);

  // Fills the artifacts' defaults (digest, size, URL) from the served files.
  FakeManifest Complete(FakeManifest m) const;
  // The plain manifest reply, signed over the canonical form; tamper changes a byte of
  // the version after signing.
  std::string PlainReply(const FakeManifest& m, bool tamper = false) const;
  // The envelope reply: the manifest JSON as payload, signed as it is.
  std::string EnvelopeReply(const FakeManifest& m, bool tamper = false) const;
  // Queues a manifest reply ("/registry/v1/releases/latest" or ".../<v>/manifest"); a
  // path with "?<query>" answers only requests with exactly that query.
  void ScriptManifest(const std::string& path, int status, std::string body);

  std::vector<Seen> Requests() const;
  std::vector<Seen> Requests(const std::string& path_prefix) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

std::string Sha256Hex(const std::string& bytes);

}  // namespace registry::testing
