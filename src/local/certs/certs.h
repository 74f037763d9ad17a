// The local certificate authority: a small CA kept in the user's settings directory and
// one server certificate (the leaf) issued from it for the local domains that the local
// platform server answers to. Keys are ECDSA P-256; every file is owner-only.
//
// The CA is limited by name constraints to the local suffix, "localhost", 127.0.0.1 and
// ::1, so that trusting it by hand cannot let it vouch for any real site.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

struct x509_st;

namespace certs {

// The one DNS suffix that the CA may issue for (besides "localhost"); the hosts package
// accepts the same names.
inline constexpr std::string_view kPermittedSuffix = ".tessarin.local";

inline constexpr std::string_view kCACertFile = "tessarin-ca.pem";
inline constexpr std::string_view kCAKeyFile = "tessarin-ca-key.pem";
inline constexpr std::string_view kLeafCertFile = "leaf.pem";
inline constexpr std::string_view kLeafKeyFile = "leaf-key.pem";

// A user account of the system.
struct Account {
  std::string name;
  std::string home;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The outside world as this package sees it; tests replace it with ScopedPlatform.
struct Platform {
  // The home directory of the process (config::HomeDir by default).
  std::function<std::optional<std::string>()> home;
  // An environment variable, or nullopt when unset.
  std::function<std::optional<std::string>(std::string_view name)> getenv;
  std::function<uid_t()> euid;
  // The account of a user name from the password database.
  std::function<std::optional<Account>(const std::string& name)> lookup_user;
  std::function<std::chrono::system_clock::time_point()> now;
};
Platform& CurrentPlatform();

class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform p);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform saved_;
};

// The account that asked for the work when the program runs as root through sudo
// (SUDO_USER names someone other than root): the certificates are theirs, so they land
// in that user's home and are handed to them. nullopt otherwise.
std::optional<Account> SudoAccount();

// "certs" in ".tessarin" in the home directory (the sudo user's under sudo); a relative
// ".tessarin/certs" when no home directory is known.
std::string CertsDir();

struct KeyPairFiles {
  std::string cert;
  std::string key;
};

// The CA's certificate and key paths in dir, creating the CA when the two files are not
// both there or the certificate does not load or has expired. Failures:
// "create certs dir: %w", "generate CA key: %w", "generate serial: %w",
// "create CA cert: %w", "marshal CA key: %w", and those of writing the files.
lib::Result<KeyPairFiles> EnsureCA(const std::string& dir);

// The leaf's certificate and key paths in dir, issuing a new leaf for domains (the first
// is its common name) unless the present one names every domain, stays valid for 30 more
// days and was signed by the CA in ca_cert. Failures: "at least one domain is required",
// "load CA cert: %w", "load CA key: %w", "generate leaf key: %w", "generate serial: %w",
// "create leaf cert: %w", "marshal leaf key: %w", and those of writing the files.
lib::Result<KeyPairFiles> GenerateLeafCert(const std::string& dir, const std::string& ca_cert,
                                           const std::string& ca_key,
                                           const std::vector<std::string>& domains);

using Certificate = std::shared_ptr<x509_st>;

// The certificate in the first PEM block of the file, whatever the block's type; fails
// with "no PEM block found in %s", the parser's error, or "CA certificate expired".
lib::Result<Certificate> LoadCACert(const std::string& path);

// Deletes the four certificate files from dir where present (the directory stays);
// "remove %s: %w" with the bare file name on the first failure.
lib::Error RemoveCerts(const std::string& dir);

// Automatic trust is not offered on this system: both always fail, and the caller tells
// the user how to trust the CA by hand (ManualTrustSteps).
lib::Error TrustCA(const std::string& ca_cert);
lib::Error UntrustCA(const std::string& ca_cert);

// Shell commands that make the system store and the browsers' store trust the CA.
std::vector<std::string> ManualTrustSteps(const std::string& ca_cert);

}  // namespace certs
