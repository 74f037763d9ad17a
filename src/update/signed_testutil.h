// Signed release manifests made by the tests (test code only): a throwaway Ed25519 key
// and envelopes built around a payload, correctly signed unless a test spoils them.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace update::testing {

inline std::string B64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// An Ed25519 key from a 32-byte seed given in hex.
class Signer {
 public:
  explicit Signer(const std::string& seed_hex) {
    std::string seed = FromHex(seed_hex);
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                        seed.size());
  }
  ~Signer() { EVP_PKEY_free(key_); }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // The raw 32-byte public key.
  std::string Public() const {
    std::string out(32, '\0');
    std::size_t n = out.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(out.data()), &n);
    return out;
  }
  // The raw 64-byte signature of message.
  std::string Sign(const std::string& message) const {
    std::string sig(64, '\0');
    std::size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  // The key id: the first 8 bytes of the public key's SHA-256, in hex.
  std::string ID() const {
    std::string pub = Public();
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(pub.data(), pub.size(), md, &n, EVP_sha256(), nullptr);
    std::string id;
    for (int i = 0; i < 8; ++i) id += fmt::format("{:02x}", md[i]);
    return id;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// The throwaway release key of the tests; the test build of the program pins its public
// half (see tests/e2e/CMakeLists.txt).
inline constexpr const char* kTestReleaseSeed = "808849bdd0cd215ea29c76b98e915c293ab47bcc6d82294cd106bd7fb409ed1f";
inline constexpr const char* kTestReleasePublic = "BH0i4OxAeee06u58FoM7MtqaDkqSlo6fo3P6kh+j82A=";

// A dist manifest payload with one linux archive.
inline std::string DistPayload(const std::string& version, const std::string& path, const std::string& sha256,
                               const std::string& schema = "tessarin.dist.manifest.v1",
                               const std::string& name = "tessarin-cli") {
  return fmt::format(
      R"({{"schema":"{}","package":{{"name":"{}","version":"{}"}},"artifacts":[{{"id":"cli","platform":"linux","kind":"archive","arch":"amd64","path":"{}","sha256":"{}","size":1}}]}})",
      schema, name, version, path, sha256);
}

struct Envelope {
  std::string schema = "tessarin.dist.signed-manifest.v1";
  std::string channel = "latest";
  std::string environment = "production";
  std::string published_at = "2026-12-01T10:00:00Z";
  std::string payload;  // raw bytes, encoded when written
  std::vector<std::pair<std::string, std::string>> signatures;  // key id, base64 signature

  std::string Message() const {
    return "tessarin.dist.manifest.v1\nchannel:" + channel + "\nenvironment:" + environment +
           "\npublished_at:" + published_at + "\n" + payload;
  }
  // Adds a signature of the envelope as it is now.
  Envelope& SignWith(const Signer& s) {
    signatures.emplace_back(s.ID(), B64(s.Sign(Message())));
    return *this;
  }
  std::string JSON() const {
    std::string sigs;
    for (const auto& [id, sig] : signatures) {
      sigs += fmt::format(R"({}{{"key_id":"{}","sig":"{}"}})", sigs.empty() ? "" : ",", id, sig);
    }
    return fmt::format(
        R"({{"schema":"{}","channel":"{}","environment":"{}","published_at":"{}","payload":"{}","signatures":[{}]}})",
        schema, channel, environment, published_at, B64(payload), sigs);
  }
};

}  // namespace update::testing
