// The fake release host of the self-update tests: a TLS server on 127.0.0.1 with a
// throwaway certificate (handed to the program through SSL_CERT_FILE), answering GETs
// from a table of paths and keeping each request's User-Agent.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tls_listener.h"

namespace e2e {

// In one read: the program under test is hundreds of megabytes in a sanitized build.
inline std::string UpdReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return "";
  std::string out(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

inline std::string UpdSha256(const std::string& bytes) {
  unsigned char md[32];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// A TLS server answering GETs from a table of paths; one request per connection.
class ReleaseHost {
 public:
  explicit ReleaseHost(const std::filesystem::path& cert_file) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = NewTestCert(key, "127.0.0.1", nullptr, nullptr, 1,
                             {{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}});
    WriteTestCertPEM(cert_file, cert);
    listener_.Start(cert, key, 16, [this](SSL* ssl) { Answer(ssl); });
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  std::string URL() const { return fmt::format("https://127.0.0.1:{}", listener_.Port()); }
  void Serve(const std::string& path, std::string body, int status = 200) {
    std::lock_guard l(mu_);
    answers_[path] = {status, std::move(body)};
  }
  int Hits() const { return hits_; }
  // The User-Agent of every request for path so far, in order.
  std::vector<std::string> Agents(const std::string& path) {
    std::lock_guard l(mu_);
    return agents_[path];
  }
  // Every answer waits this long first: a slow host.
  void Delay(std::chrono::milliseconds d) { delay_ms_ = static_cast<int>(d.count()); }

 private:
  void Answer(SSL* ssl) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    ++hits_;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
    auto sp = req.find(' ');
    std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    std::pair<int, std::string> a{404, "not found"};
    std::string agent;
    if (auto at = req.find("\r\nUser-Agent: "); at != std::string::npos) {
      at += 14;
      agent = req.substr(at, req.find("\r\n", at) - at);
    }
    {
      std::lock_guard l(mu_);
      agents_[path].push_back(agent);
      if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
    }
    std::string resp = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", a.first, a.second.size()) + a.second;
    for (std::size_t at = 0; at < resp.size();) {
      int n = SSL_write(ssl, resp.data() + at, static_cast<int>(std::min<std::size_t>(resp.size() - at, 1 << 16)));
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  std::atomic<int> hits_{0};
  std::atomic<int> delay_ms_{0};
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::map<std::string, std::vector<std::string>> agents_;
  TlsListener listener_;
};

}  // namespace e2e
