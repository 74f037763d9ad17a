/*
 * Serves scripted HTTP replies on a loopback port and signs manifests with a key made at start.
 * The constructor builds key and socket, then starts an acceptor thread that gives each connection
 * a thread running State::Serve. Tests store files, download steps and manifest replies, and Serve
 * answers from them, so both sides share State under its mutex. Files go in first, because the
 * reply builders read digests and sizes from them; the built reply is then queued.
 */
#include "registry/testing/fake_registry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace registry::testing {

namespace {

// bits is the number of waiting bits minus six, so a symbol is due whenever it reaches 0. For "M"
// (77) bits becomes 2, 77 >> 2 gives 19, "T", and two bits stay over. The last step fills them up
// with zeros to 16, "Q", so the standard form is "TQ==" and the URL form "TQ".
std::string B64(const std::string& in, bool url) {
  const char* a = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                      : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned val = 0;
  int bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(a[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  if (bits > -6) out.push_back(a[((val << 8) >> (bits + 8)) & 0x3F]);
  if (!url)
    while (out.size() % 4) out.push_back('=');
  return out;
}

// JSON string escaping as the registry's signer writes it: HTML characters as \u escapes.
std::string Q(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      case '<': o += "\\u003c"; break;
      case '>': o += "\\u003e"; break;
      case '&': o += "\\u0026"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          o += buf;
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  return o + "\"";
}

// Builds the JSON by hand because a signature covers these exact bytes, key order and spacing
// included. An empty channel is left out rather than written as "". with_sig and with_compat add
// members that a plain reply carries unsigned.
std::string Canonical(const FakeManifest& m, bool with_sig, const std::string& sig, bool with_compat) {
  std::string o = "{\"schema\":" + Q(m.schema) + ",\"package\":{\"name\":" + Q(m.name) + ",\"version\":" + Q(m.version) + "}";
  if (!m.channel.empty()) o += ",\"channel\":" + Q(m.channel);
  o += ",\"artifacts\":[";
  for (std::size_t i = 0; i < m.artifacts.size(); ++i) {
    const FakeArtifact& a = m.artifacts[i];
    if (i) o += ",";
    o += "{\"id\":" + Q(a.id) + ",\"platform\":" + Q(a.platform) + ",\"kind\":" + Q(a.kind) + ",\"path\":" + Q(a.path) +
         ",\"sha256\":" + Q(a.sha256) + ",\"size_bytes\":" + std::to_string(a.size_bytes) + ",\"download\":{\"url\":" +
         Q(a.url) + ",\"expires_at\":" + Q(a.url_expires_at) + "}}";
  }
  o += "],\"issued_at\":" + Q(m.issued_at) + ",\"expires_at\":" + Q(m.expires_at) + ",\"key_id\":" + Q(m.key_id);
  if (with_sig) o += ",\"signature\":" + Q(sig);
  if (with_compat && !m.abi_version.empty()) o += ",\"compat\":{\"abi_version\":" + Q(m.abi_version) + "}";
  return o + "}";
}

}  // namespace

std::string Sha256Hex(const std::string& bytes) {
  unsigned char md[32];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

// mu guards the maps, seen, conns and conn_fds. The key, pem, key_id and port are set before the
// acceptor starts and are read without it.
struct FakeRegistry::State {
  mutable std::mutex mu;
  EVP_PKEY* key = nullptr;
  std::string pem;
  std::string key_id = "projects/test/locations/global/keyRings/registry/cryptoKeys/manifest/cryptoKeyVersions/1";
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::vector<std::thread> conns;
  // Descriptors stay open until the destructor, even after their connection ends, so the system
  // cannot reuse a number that the destructor is still going to shut down.
  std::vector<int> conn_fds;
  std::map<std::string, std::string> files;
  std::map<std::string, std::deque<DownloadStep>> steps;
  std::map<std::string, std::deque<std::pair<int, std::string>>> manifests;
  std::vector<Seen> seen;

  // The first EVP_DigestSign call, with a null buffer, reports the largest possible length; the
  // second signs and sets the real one. DER signatures vary in length, hence the resize: a 72-byte
  // buffer may end up holding 70.
  std::string Sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    std::size_t len = 0;
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  void Serve(int fd);
};

namespace {

bool SendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    // send may take part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a write to
    // a closed connection into an error instead of a SIGPIPE, which would end the test process.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// length is passed apart from the body so that a reply can announce more bytes than are then sent,
// as cut_after needs. A reason of "" stays empty; nullopt falls back to Reason.
std::string Head(int status, std::int64_t length, const std::vector<std::string>& extra,
                 const std::optional<std::string>& reason = std::nullopt) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason.value_or(Reason(status)) + "\r\nContent-Length: " +
                  std::to_string(length) + "\r\n";
  for (const auto& e : extra) h += e + "\r\n";
  return h + "\r\n";
}

}  // namespace

void FakeRegistry::State::Serve(int fd) {
  // buf outlives the single request: bytes received past the end of one belong to the next on the
  // same connection and must stay.
  std::string buf;
  char tmp[65536];
  while (!stopping) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Seen s;
    std::istringstream rl(line);
    std::string target;
    rl >> s.method >> target;
    auto qpos = target.find('?');
    s.path = target.substr(0, qpos);
    s.query = qpos == std::string::npos ? "" : target.substr(qpos + 1);
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto c = line.find(':');
      if (c == std::string::npos) continue;
      std::string k = line.substr(0, c);
      std::transform(k.begin(), k.end(), k.begin(), [](unsigned char ch) { return std::tolower(ch); });
      std::string v = line.substr(c + 1);
      v.erase(0, v.find_first_not_of(' '));
      s.headers[k] = v;
    }
    std::size_t body_len = s.headers.count("content-length") ? std::stoul(s.headers["content-length"]) : 0;
    // The body is read and dropped; left in buf, it would be parsed as the start of the next
    // request.
    while (buf.size() < body_len) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    buf.erase(0, body_len);
    s.at = std::chrono::steady_clock::now();
    {
      // Recorded before the reply goes out, so a test that has its answer finds the request in
      // Requests().
      std::lock_guard lock(mu);
      seen.push_back(s);
    }
    const std::string json = "Content-Type: application/json";
    if (s.method == "POST" && s.path == "/auth/v1/token") {
      std::string body = "{\"access_token\":\"fake-access-token\",\"expires_in\":3600}";
      if (!SendAll(fd, Head(200, static_cast<std::int64_t>(body.size()), {json}) + body)) return;
      continue;
    }
    if (s.path.starts_with("/registry/v1/")) {
      std::pair<int, std::string> reply{501, "{\"code\":\"NO_SCRIPT\",\"message\":\"no scripted manifest\"}"};
      {
        std::lock_guard lock(mu);
        // A reply scripted for "<path>?<query>" answers that request alone (one package
        // of several installed at once); otherwise the path's queue answers.
        auto exact = manifests.find(s.path + "?" + s.query);
        // Runs under mu because q refers into the map. A path with no script gets an empty queue
        // here and keeps the 501 set above; a used-up query queue falls back to the path's own.
        auto& q = exact != manifests.end() && !exact->second.empty() ? exact->second : manifests[s.path];
        if (!q.empty()) {
          reply = q.front();
          q.pop_front();
        }
      }
      if (!SendAll(fd, Head(reply.first, static_cast<std::int64_t>(reply.second.size()), {json}) + reply.second)) return;
      continue;
    }
    if (s.path.starts_with("/dl/")) {
      std::string name = s.path.substr(4);
      DownloadStep step;
      std::string file;
      bool have = false;
      {
        // File and step are copied out so that the delay and the sends below run without mu and
        // other connections keep moving. A step is used up even when no file has that name.
        std::lock_guard lock(mu);
        auto it = files.find(name);
        if (it != files.end()) {
          have = true;
          file = it->second;
        }
        auto& q = steps[name];
        if (!q.empty()) {
          step = q.front();
          q.pop_front();
        }
      }
      if (step.delay.count() > 0) std::this_thread::sleep_for(step.delay);
      if (step.status != 0) {
        std::vector<std::string> extra;
        if (!step.location.empty()) extra.push_back("Location: " + step.location);
        if (!SendAll(fd, Head(step.status, static_cast<std::int64_t>(step.body.size()), extra, step.reason) + step.body)) return;
        continue;
      }
      if (!have) {
        if (!SendAll(fd, Head(404, 0, {}))) return;
        continue;
      }
      std::int64_t from = 0;
      int status = 200;
      std::vector<std::string> extra = {"Content-Type: application/octet-stream"};
      if (auto r = s.headers.find("range"); r != s.headers.end() && !step.ignore_range && r->second.starts_with("bytes=")) {
        // stoll stops at the dash, so the end of a range is not looked at and the reply runs to
        // the end of the file. For a 10-byte file "bytes=4-" gives 206, "bytes 4-9/10" and 6 body
        // bytes.
        from = std::stoll(r->second.substr(6));
        if (from >= static_cast<std::int64_t>(file.size())) {
          if (!SendAll(fd, Head(416, 0, {}))) return;
          continue;
        }
        status = 206;
        extra.push_back("Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(file.size() - 1) + "/" +
                        std::to_string(file.size()));
      }
      std::string body = file.substr(static_cast<std::size_t>(from));
      if (!SendAll(fd, Head(status, static_cast<std::int64_t>(body.size()), extra))) return;
      // The head has already announced the full body, so the client sees it end early. cut_after
      // counts from the start of the range, not of the file, and 0 sends the headers alone.
      if (step.cut_after >= 0) {
        (void)SendAll(fd, body.substr(0, static_cast<std::size_t>(step.cut_after)));
        return;  // the connection goes away mid-body
      }
      if (!SendAll(fd, body)) return;
      continue;
    }
    if (!SendAll(fd, Head(404, 0, {}))) return;
  }
}

FakeRegistry::FakeRegistry() : st_(std::make_shared<State>()) {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  st_->key = k;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, k);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  st_->pem.assign(data, static_cast<std::size_t>(len));
  BIO_free(bio);

  st_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(st_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(st_->listen_fd, 64);
  socklen_t alen = sizeof addr;
  ::getsockname(st_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &alen);
  st_->port = ntohs(addr.sin_port);
  State* st = st_.get();
  st_->acceptor = std::thread([st] {
    while (!st->stopping) {
      int fd = ::accept4(st->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (st->stopping) return;
        continue;
      }
      std::lock_guard lock(st->mu);
      st->conn_fds.push_back(fd);
      st->conns.emplace_back([st, fd] {
        st->Serve(fd);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  });
}

FakeRegistry::~FakeRegistry() {
  // The flag is set before the listener is shut down: the shutdown makes accept4 fail, and the
  // acceptor leaves only if it then sees stopping. Once it is joined, no connection is added.
  st_->stopping = true;
  ::shutdown(st_->listen_fd, SHUT_RDWR);
  ::close(st_->listen_fd);
  st_->acceptor.join();
  // The threads are joined outside the lock, because a Serve in progress may still need mu to
  // finish. The shutdown wakes those blocked in recv; one in a scripted delay sleeps it out first.
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(st_->mu);
    for (int fd : st_->conn_fds) ::shutdown(fd, SHUT_RDWR);
    conns = std::move(st_->conns);
  }
  for (auto& t : conns) t.join();
  for (int fd : st_->conn_fds) ::close(fd);
  EVP_PKEY_free(st_->key);
}

std::string FakeRegistry::URL() const { return "http://127.0.0.1:" + std::to_string(st_->port); }
std::string FakeRegistry::KeyID() const { return st_->key_id; }
std::string FakeRegistry::PublicPEM() const { return st_->pem; }

void FakeRegistry::WriteKeysFile(const std::string& path) const {
  {
    // The inner scope flushes and closes the file before its mode is changed. Mode 0600 also meets
    // the permission check in InitPinnedKeys.
    std::ofstream f(path, std::ios::trunc);
    f << "{" << Q(st_->key_id) << ":" << Q(st_->pem) << "}";
  }
  ::chmod(path.c_str(), 0600);
}

void FakeRegistry::AddFile(const std::string& name, std::string bytes) {
  std::lock_guard lock(st_->mu);
  st_->files[name] = std::move(bytes);
}

void FakeRegistry::ScriptDownload(const std::string& name, DownloadStep step) {
  std::lock_guard lock(st_->mu);
  st_->steps[name].push_back(std::move(step));
}

// Fills just the fields left at their defaults, so a test can set a wrong digest or size on
// purpose. Without a file named like the artifact's id, digest and size stay as given. It takes mu
// itself, so callers must not hold it.
FakeManifest FakeRegistry::Complete(FakeManifest m) const {
  std::lock_guard lock(st_->mu);
  if (m.key_id.empty()) m.key_id = st_->key_id;
  for (auto& a : m.artifacts) {
    auto it = st_->files.find(a.id);
    if (a.url.empty()) a.url = URL() + "/dl/" + a.id;
    if (it == st_->files.end()) continue;
    if (a.sha256.empty()) a.sha256 = Sha256Hex(it->second);
    if (a.size_bytes < 0) a.size_bytes = static_cast<std::int64_t>(it->second.size());
  }
  return m;
}

std::string FakeRegistry::PlainReply(const FakeManifest& in, bool tamper) const {
  FakeManifest m = Complete(in);
  // The signature covers the form without signature and compat, the same members
  // canonicalManifestBytes writes. Tampering comes after signing: "1.2.0" is sent as "1.2.01".
  std::string sig = B64(st_->Sign(Canonical(m, false, "", false)), false);
  if (tamper) m.version += "1";
  return "{\"manifest\":" + Canonical(m, true, sig, true) + "}";
}

std::string FakeRegistry::EnvelopeReply(const FakeManifest& in, bool tamper) const {
  FakeManifest m = Complete(in);
  std::string payload = Canonical(m, false, "", true);
  std::string sig = B64(st_->Sign(payload), false);
  // The search text is 11 characters long, so this is the version's first character, and flipping
  // its lowest bit turns "1.2.0" into "0.2.0". The signature was made from the unchanged bytes and
  // no longer fits.
  if (tamper) payload[payload.find("\"version\":\"") + 11] ^= 1;
  return "{\"signed_manifest\":{\"alg\":\"ECDSA_SHA_256\",\"key_id\":" + Q(m.key_id) + ",\"payload\":" +
         Q(B64(payload, true)) + ",\"signature\":" + Q(sig) + "}}";
}

void FakeRegistry::ScriptManifest(const std::string& path, int status, std::string body) {
  std::lock_guard lock(st_->mu);
  st_->manifests[path].emplace_back(status, std::move(body));
}

std::vector<Seen> FakeRegistry::Requests() const {
  std::lock_guard lock(st_->mu);
  return st_->seen;
}

std::vector<Seen> FakeRegistry::Requests(const std::string& prefix) const {
  std::lock_guard lock(st_->mu);
  std::vector<Seen> out;
  for (const auto& s : st_->seen)
    if (s.path.starts_with(prefix)) out.push_back(s);
  return out;
}

}  // namespace registry::testing
