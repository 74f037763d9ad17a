// The fake release host of the self-update tests: a TLS server on 127.0.0.1 with a
// throwaway certificate (handed to the program through SSL_CERT_FILE), answering GETs
// from a table of paths and keeping each request's User-Agent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    FILE* f = std::fopen(cert_file.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);

    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~ReleaseHost() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  std::string URL() const { return fmt::format("https://127.0.0.1:{}", port_); }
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
  void Loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) Answer(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(c);
    }
  }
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

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
  std::atomic<int> delay_ms_{0};
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::map<std::string, std::vector<std::string>> agents_;
  std::thread thread_;
};

}  // namespace e2e
