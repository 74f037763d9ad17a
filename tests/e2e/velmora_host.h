// A fake Velmora API for the telemetry tests: a TLS server on 127.0.0.1 whose CA (made
// here, with OpenSSL, for each test) the program trusts through SSL_CERT_FILE. Each
// route ("POST /v1/telemetry/links") answers from its own queue of scripted answers, the
// last one repeating; a route with none gets 501. Every request is recorded.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tls_listener.h"

namespace e2e {

// One request as Serve parsed it. The path keeps its query string, and when a header name comes
// twice the later value replaces the earlier one.
struct VelmoraRequest {
  std::string method, path, body;
  std::map<std::string, std::string> headers;  // names in lower case
  // The lookup is exact, so the name must be passed in lower case. A missing header and an empty
  // one both give "".
  std::string Header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Serve works on this object through the captured pointer, which is why copying is deleted. mu_
// guards answers_ and requests_, so tests can add scripts and read requests while connections are
// served.
class FakeVelmora {
 public:
  // Writes the CA certificate that signs the server's to ca_file.
  explicit FakeVelmora(const std::filesystem::path& ca_file) {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    X509* ca = NewCert(ca_key, "Test CA", nullptr, nullptr, true);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    // The server certificate takes the CA as issuer and is signed with ca_key, so both must exist
    // by now.
    X509* cert = NewCert(key, "127.0.0.1", ca, ca_key, false);
    WriteTestCertPEM(ca_file, ca);
    listener_.Start(cert, key, 64, [this](SSL* ssl) { Serve(ssl); });
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
  }
  FakeVelmora(const FakeVelmora&) = delete;
  FakeVelmora& operator=(const FakeVelmora&) = delete;

  std::string URL() const { return fmt::format("https://127.0.0.1:{}", listener_.Port()); }
  int Port() const { return listener_.Port(); }
  // Answers queue in call order: scripting 500 and then 200 for one route gives 500 once and 200
  // from then on. The route must equal method, space and path exactly, query string included.
  void Script(const std::string& route, int status, std::string body) {
    std::lock_guard l(mu_);
    answers_[route].push_back({status, std::move(body)});
  }
  // Returns a copy made under the lock, so the caller can loop over it while new requests are
  // recorded.
  std::vector<VelmoraRequest> Requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  std::vector<VelmoraRequest> Requests(const std::string& route) const {
    std::lock_guard l(mu_);
    std::vector<VelmoraRequest> out;
    for (const auto& r : requests_)
      if (r.method + " " + r.path == route) out.push_back(r);
    return out;
  }

 private:
  static X509* NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
    // Shared by all instances in the process, so each certificate gets its own serial: 1 and 2 for
    // the first host, 3 and 4 for the next.
    static int serial = 1;
    if (is_ca) return NewTestCert(key, cn, issuer, issuer_key, serial++,
                                  {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}});
    // URL() names the host by IP address, and TLS clients match that against an IP entry in the
    // subject alternative names.
    return NewTestCert(key, cn, issuer, issuer_key, serial++,
                       {{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "critical,CA:FALSE"}});
  }

  // Handles one request per connection, as the Connection: close in the answer tells the client.
  // If the client stops before the head or body is complete, nothing is recorded or answered.
  void Serve(SSL* ssl) {
    std::string req;
    char buf[16384];
    std::size_t head_end;
    // A read may run past the blank line, so req can already hold the start of the body.
    while ((head_end = req.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    VelmoraRequest r;
    std::string head = req.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    std::size_t sp = first.find(' ');
    r.method = first.substr(0, sp);
    // For "POST /v1/logs HTTP/1.1", sp is 4 and the next space is at 13, so 8 characters from
    // index 5 are taken.
    r.path = first.substr(sp + 1, first.find(' ', sp + 1) - sp - 1);
    // at rests on the CRLF before each header line, hence the steps of 2. The last line has no
    // CRLF after it in head, so next becomes npos and ends the loop.
    for (std::size_t at = line_end; at != std::string::npos && at < head.size();) {
      std::size_t next = head.find("\r\n", at + 2);
      std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      at = next;
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      // A value made only of spaces gives npos here, which erases all of it.
      value.erase(0, value.find_first_not_of(' '));
      r.headers[name] = value;
    }
    std::size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    r.body = req.substr(head_end + 4);
    while (r.body.size() < want) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    std::pair<int, std::string> a{501, "no answer scripted for " + r.method + " " + r.path};
    {
      std::lock_guard l(mu_);
      // Recorded before the answer is written, so a test that has seen the response will also find
      // the request.
      requests_.push_back(r);
      auto it = answers_.find(r.method + " " + r.path);
      if (it != answers_.end() && !it->second.empty()) {
        a = it->second.front();
        // The last answer stays in the queue, which is what makes it repeat.
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    std::string resp = fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                   a.first, a.second.size()) + a.second;
    for (std::size_t at = 0; at < resp.size();) {
      int n = SSL_write(ssl, resp.data() + at, static_cast<int>(resp.size() - at));
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::pair<int, std::string>>> answers_;
  std::vector<VelmoraRequest> requests_;
  // Declared last so that it is destroyed first, while the mutex, answers and requests used by
  // Serve still exist.
  TlsListener listener_;
};

}  // namespace e2e
