// `tessarin velmora telemetry proxy` against its peer, sending straight to the service:
// the same recorded exports (protobuf logs of 1 KiB and 1 MiB, gzip protobuf metrics,
// JSON logs) go to a fake Velmora over HTTPS directly, as an agent with the token in its
// settings would send them, and through the proxy, in alternating blocks of one run.
// Reports the latency's median and p95 and the CPU time per export of each road, then
// the proxy's filter throughput on an export that inflates to 32 MiB and its peak RSS
// while 16 exports of 8 MiB are in flight at once.
//
// Self-contained (POSIX sockets, OpenSSL, zlib), so it builds with one compiler call; see
// README.md. Everything listens and connects on 127.0.0.1; the home directory with the
// credential is a temporary one, removed at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Drives a client, a fake TLS service and a spawned proxy on one machine, and prints what the
// detour through the proxy costs in time and CPU. Bench owns the set-up and its order matters: the
// service writes its CA file and picks a port, the credential names that port, and only then does
// the proxy start. Export bodies are built once by the protobuf, JSON and gzip helpers, turned
// into HTTP by Request and carried by Conn, which both the client side and the service use. CPU
// comes from thread clocks for work inside this process and from /proc for child processes. Setup
// and transfer failures mostly end in Die, which stops the children first.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The processes the driver started (the proxy, the node peer): a run that dies part way
// stops them too, rather than leaving a proxy serving on its port.
std::vector<pid_t>& Children() {
  static std::vector<pid_t> pids;
  return pids;
}

// std::exit does not unwind the stack, so a Bench alive in main is not destroyed here; the loop
// signals the children itself for that reason.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "otlp_proxy_bench: %s\n", what.c_str());
  for (pid_t pid : Children()) ::kill(pid, SIGTERM);
  std::exit(1);
}

// CPU seconds of the calling thread only. Time spent blocked or asleep does not advance this
// clock, so a caller may bracket a blocking read with it.
double ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User plus system CPU seconds of another process since it started. Callers take the difference of
// two readings. The kernel counts in clock ticks, so at 100 ticks a second, utime 150 and stime 50
// give 2.0 s.
double ProcessCPU(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The second field is the command name in parentheses and may itself hold spaces or a ')', so
  // counting starts after the last one. Skipping ") " lands on field 3, the state, which is why
  // the loop begins at 3; utime and stime are fields 14 and 15.
  std::size_t close = stat.rfind(')');
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads one memory figure of a process in kB, or -1 when the line is absent.
long StatusKB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the key match whole, and stol skips the padding before the number and stops
    // at " kB".
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// ---- protobuf and gzip ------------------------------------------------------------

std::string Varint(std::uint64_t v) {
  // Seven bits go out at a time, lowest first, with the high bit set on each byte but the last.
  // 300 becomes 0xAC 0x02: 300 & 0x7f is 0x2C, plus 0x80, then 300 >> 7 is 2. Zero skips the loop
  // and still yields one byte.
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  return out + static_cast<char>(v);
}
// The tag is the field number shifted by three with wire type 2 in the low bits. Len(3, "INFO")
// gives 0x1A, 0x04 and the four letters. Nested messages are built from the inside out, since the
// length has to be known before the bytes.
std::string Len(int field, const std::string& b) { return Varint((static_cast<std::uint64_t>(field) << 3) | 2) + Varint(b.size()) + b; }
// Wire type 0 leaves the low three bits of the tag clear, so Var(2, 9) is 0x10 0x09.
std::string Var(int field, std::uint64_t v) { return Varint(static_cast<std::uint64_t>(field) << 3) + Varint(v); }
std::string Fixed64(int field, std::uint64_t v) {
  std::string out = Varint((static_cast<std::uint64_t>(field) << 3) | 1);
  // Shifting picks the bytes lowest first, as the wire format wants, whatever the byte order of
  // the host.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
// A key in field 1 and a value message in field 2; the value's own field number tells its type, 1
// for a string here and 3 for an integer in IntAttr.
std::string Attr(const std::string& k, const std::string& v) { return Len(1, k) + Len(2, Len(1, v)); }
std::string IntAttr(const std::string& k, std::uint64_t v) { return Len(1, k) + Len(2, Var(3, v)); }

// A log record as Codex writes one: identifiers, counts, and the prompt in the body.
std::string Record(int i) {
  // The index goes into both the timestamp and the prompt, so no two records of an export are
  // identical. The rest repeats, which lets gzip shrink a large export a great deal.
  return Fixed64(1, 1700000000000000000ull + static_cast<std::uint64_t>(i)) + Var(2, 9) + Len(3, "INFO") +
         Len(5, Len(1, "user prompt text " + std::to_string(i) + std::string(120, 'p'))) +
         Len(6, Attr("event.name", "codex.api_request")) + Len(6, Attr("conversation.id", "c-0123456789abcdef")) +
         Len(6, Attr("model", "o3")) + Len(6, IntAttr("duration_ms", 1234)) + Len(6, IntAttr("input_tokens", 5678)) +
         Len(6, Attr("prompt", std::string(200, 'q'))) + Len(9, std::string(16, '\x11')) + Len(10, std::string(8, '\x22')) +
         Len(12, "codex.api_request");
}

// Adds whole records until their bytes reach at_least, so the export is always a little larger
// than asked. A framed record with a one-digit index takes 560 bytes: a request for 1024 stops
// after two, at 1120, before the resource and scope are wrapped around them.
std::string ProtoLogs(std::size_t at_least) {
  std::string resource = Len(1, Attr("service.name", "codex_cli_rs")) + Len(1, Attr("host.name", "laptop"));
  std::string records;
  for (int i = 0; records.size() < at_least; ++i) records += Len(2, Record(i));
  std::string scope = Len(1, Len(1, "codex_otel") + Len(2, "0.40.0")) + records;
  return Len(1, Len(1, resource) + Len(2, scope));
}

std::string JSONLogs(int records) {
  std::string out = R"({"resourceLogs":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"gemini-cli"}}]},"scopeLogs":[{"scope":{"name":"gemini-cli"},"logRecords":[)";
  for (int i = 0; i < records; ++i) {
    // A comma goes before every record but the first, so the array stays valid JSON for any count,
    // zero included.
    if (i) out += ",";
    out += R"({"timeUnixNano":"1700000000000000000","severityNumber":9,"eventName":"gemini_cli.api_response","body":{"stringValue":"the prompt and the answer"},)"
           R"("attributes":[{"key":"session.id","value":{"stringValue":"s-1"}},{"key":"model","value":{"stringValue":"gemini-2.5-pro"}},)"
           R"({"key":"input_token_count","value":{"intValue":"1234"}},{"key":"prompt","value":{"stringValue":"refactor the parser"}}]})";
  }
  return out + "]}]}]}";
}

std::string Gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own,
  // which is what "Content-Encoding: gzip" promises.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so the single Z_FINISH call below can write the whole
  // stream. With a smaller buffer it would need a loop. The string is cut to the real length
  // afterwards.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Metrics() {
  std::string points;
  for (int i = 0; i < 40; ++i) {
    points += Len(1, Len(1, "codex.tokens") + Len(7, Len(1, Len(7, Attr("model", "o3") + Attr("type", "input")) +
                                                        Fixed64(3, 1700000000000000000ull) + Var(6, 1000u + i))));
  }
  // The result is already compressed, so the export that carries it has to name gzip as its
  // encoding.
  return Gzip(Len(1, Len(1, Attr("service.name", "codex_cli_rs")) + Len(2, points)));
}

// ---- TLS -----------------------------------------------------------------------------

X509* NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  // Counts up so that the CA and the certificate it signs, which share an issuer name, get
  // different serial numbers.
  static int serial = 1;
  X509* cert = X509_new();
  // The field is numbered from zero, so 2 means X.509 version 3, the version that allows the
  // extensions added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Valid from an hour ago to an hour ahead. Every TLS handshake of a run has to fall within that
  // hour.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  // The server certificate carries the address as a subject alternative name, because clients
  // reach the service by IP and a client that checks the host looks for it there.
  std::vector<std::pair<int, const char*>> exts =
      ca ? std::vector<std::pair<int, const char*>>{{NID_basic_constraints, "critical,CA:TRUE"},
                                                    {NID_key_usage, "critical,keyCertSign,cRLSign"}}
         : std::vector<std::pair<int, const char*>>{{NID_subject_alt_name, "IP:127.0.0.1"},
                                                    {NID_basic_constraints, "critical,CA:FALSE"}};
  for (auto [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all the fields, so signing has to come last; any change after it would
  // make the certificate fail verification.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// Opens a loopback listener and hands back its port through the argument, whose incoming value is
// not used.
int Listen(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed address leaves the port at 0, which asks the kernel for an unused one; getsockname
  // then tells which it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) Die("cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Lets the kernel pick a port and gives it up again at once, so that a child process can be told
// on its command line which one to bind.
int FreePort() {
  int port = 0;
  int fd = Listen(port);
  ::close(fd);
  return port;
}

// Returns -1 on failure with nothing left open, so WaitPort can call it again and again as a
// probe.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, Nagle's algorithm could hold back the last small segment of a request and its
  // delay would show up as latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One connection, plain or TLS, that sends whole buffers and reads what is asked for.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  // Bytes received but not yet consumed. A read may bring in more than the current message, and
  // the surplus must stay here for the next ReadMessage on the same connection.
  std::string buf;

  bool Send(const std::string& data) {
    for (std::size_t at = 0; at < data.size();) {
      // SSL_write takes its length as an int, so each call gets at most 1 MiB; the loop carries on
      // from wherever a partial write stopped. MSG_NOSIGNAL covers only the plain road, while TLS
      // writes rely on main ignoring SIGPIPE, so that a closed peer gives an error and not a dead
      // process.
      int n = ssl ? SSL_write(ssl, data.data() + at, static_cast<int>(std::min<std::size_t>(data.size() - at, 1 << 20)))
                  : static_cast<int>(::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL));
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Fill() {
    char tmp[65536];
    int n = ssl ? SSL_read(ssl, tmp, sizeof tmp) : static_cast<int>(::recv(fd, tmp, sizeof tmp, 0));
    // A clean close and an error both end here as false; callers treat either as the end of the
    // connection.
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  // One HTTP/1.1 message: the head and a Content-Length body (or a chunked one).
  bool ReadMessage(std::string& head, std::string& body) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return false;
    head = buf.substr(0, end);
    buf.erase(0, end + 4);
    // Header names are case-insensitive, so the search runs on a lowered copy and the caller gets
    // the head as it was sent.
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t cl = lower.find("content-length:");
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      body.clear();
      for (;;) {
        std::size_t nl;
        while ((nl = buf.find("\r\n")) == std::string::npos)
          if (!Fill()) return false;
        // Chunk sizes are hexadecimal, and the data is followed by a CRLF that the size leaves
        // out. For "5\r\nhello\r\n" n is 5, and 7 bytes must be in buf before the chunk is taken.
        std::size_t n = std::stoul(buf.substr(0, nl), nullptr, 16);
        buf.erase(0, nl + 2);
        while (buf.size() < n + 2)
          if (!Fill()) return false;
        body += buf.substr(0, n);
        buf.erase(0, n + 2);
        if (n == 0) return true;
      }
    }
    // 15 is the length of "content-length:"; stoul skips the space after it and stops at the
    // line's end. A message without the header counts as having an empty body.
    std::size_t want = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15));
    while (buf.size() < want)
      if (!Fill()) return false;
    body = buf.substr(0, want);
    buf.erase(0, want);
    return true;
  }
  // May be called twice, since both handles are reset. SSL_set_fd does not hand over ownership of
  // the descriptor, so SSL_free leaves it open and it is closed separately.
  void Close() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The fake Velmora: answers every POST with 200 "{}" on kept-alive TLS connections, after
// an optional service time, and counts the CPU its handling took.
class Upstream {
 public:
  Upstream(const std::string& ca_file, int service_ms) : service_ms_(service_ms) {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    X509* ca = NewCert(ca_key, "Bench CA", nullptr, nullptr, true);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = NewCert(key, "127.0.0.1", ca, ca_key, false);
    // Only the CA certificate is written out, for clients to trust; the keys stay in memory.
    FILE* f = std::fopen(ca_file.c_str(), "w");
    PEM_write_X509(f, ca);
    std::fclose(f);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to the certificate and key, so the local ones can be
    // released here.
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
    fd_ = Listen(port_);
    // Started last, because the thread uses fd_ and ctx_ at once. Each connection gets a thread of
    // its own, so a kept-alive client does not block the others.
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([this, c] { Serve(c); }).detach();
      }
    });
  }
  ~Upstream() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown above makes the blocked accept fail, which ends the thread's loop; otherwise
    // this join would wait forever.
    accept_.join();
  }
  int Port() const { return port_; }
  double CPU() const { return cpu_micro_.load() / 1e6; }
  long Requests() const { return requests_.load(); }

 private:
  void Serve(int c) {
    Conn conn;
    conn.fd = c;
    conn.ssl = SSL_new(ctx_);
    SSL_set_fd(conn.ssl, c);
    double t0 = ThreadCPU();
    bool ok = SSL_accept(conn.ssl) == 1;
    // Handshakes are charged as well, so a road that opens more connections to the service shows
    // it in the CPU figure.
    cpu_micro_ += static_cast<long>((ThreadCPU() - t0) * 1e6);
    std::string head, body;
    while (ok) {
      t0 = ThreadCPU();
      if (!conn.ReadMessage(head, body)) break;
      // CPU is taken in two spans, around the read and around the reply, leaving out the simulated
      // service time between them. Waiting for the next request falls in the first span but costs
      // no thread CPU.
      double mid = ThreadCPU();
      if (service_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(service_ms_));
      double t1 = ThreadCPU();
      ok = conn.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
      cpu_micro_ += static_cast<long>(((mid - t0) + (ThreadCPU() - t1)) * 1e6);
      ++requests_;
    }
    conn.Close();
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  int service_ms_ = 0;
  std::atomic<long> cpu_micro_{0};
  std::atomic<long> requests_{0};
  std::thread accept_;
};

// One request body with the headers that describe it. An empty encoding means that no
// Content-Encoding header is sent.
struct Export {
  std::string name;
  std::string signal;  // "logs" or "metrics"
  std::string type;
  std::string encoding;
  std::string body;
  // How often Block and FilterThroughput send it in a row. ThroughputOf runs by the clock and
  // ignores it, hence the 0 there.
  int count;
};

// Grows over all rounds of one road, so the percentiles are taken over every block together and
// not averaged per block.
struct Sample {
  std::vector<double> ms;
  double cpu = 0;  // seconds, all processes, for the block
  int n = 0;
};

// Picks the nearest rank without interpolating, and takes a copy because it sorts. With 800
// samples, p95 is 0.95 * 799 + 0.5 = 759.55, so index 759. No samples give 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::string Request(const std::string& path, const std::string& host, const Export& e, const std::string& token) {
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: " + e.type + "\r\n";
  if (!e.encoding.empty()) r += "Content-Encoding: " + e.encoding + "\r\n";
  // Requests to the proxy pass an empty token and so carry no Authorization header; the token for
  // that road is in the credential file under the proxy's HOME.
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  return r + "Content-Length: " + std::to_string(e.body.size()) + "\r\n\r\n" + e.body;
}

class Bench {
 public:
  Bench(std::string bin, int service_ms, int rounds, const std::string& bundle)
      : bin_(std::move(bin)), rounds_(rounds) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/otlp-proxy-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) Die("mkdtemp");
    home_ = tmpl;
    ca_ = home_ + "/ca.pem";
    upstream_ = std::make_unique<Upstream>(ca_, service_ms);
    if (!bundle.empty()) {
      // The service's CA at the end of a whole bundle (the system's: 145 certificates),
      // as a machine's own trust store is: each load of it parses every certificate.
      std::ifstream sys(bundle), own(ca_);
      std::string text((std::istreambuf_iterator<char>(sys)), {});
      if (text.empty()) Die("cannot read " + bundle);
      // The newline keeps the appended certificate's BEGIN line from running into the last line of
      // a bundle that ends without one.
      text += "\n" + std::string((std::istreambuf_iterator<char>(own)), {});
      // From here on the client context, the proxy and the node peer all use the bundle.
      // ThroughputOf recognises it by this file name when it prints which CA file was in use.
      ca_ = home_ + "/bundle.pem";
      std::ofstream(ca_) << text;
    }
    std::filesystem::create_directories(home_ + "/.config/velmora");
    std::string cred = home_ + "/.config/velmora/telemetry.json";
    // Written only now because api_base needs the port the service was given. The token is valid
    // for two hours, longer than the certificates.
    std::ofstream(cred) << R"({"access_token":"bench-token","access_expires_at_epoch":)" << (time(nullptr) + 7200)
                        << R"(,"api_base":"https://127.0.0.1:)" << upstream_->Port() << R"(/velmora","refresh_token":"r"})";
    std::filesystem::permissions(cred, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    client_ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(client_ctx_, ca_.c_str(), nullptr);
    SSL_CTX_set_verify(client_ctx_, SSL_VERIFY_PEER, nullptr);
    StartProxy();
  }
  ~Bench() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    // The proxy has been waited for by now, so its home directory can be removed from under it.
    SSL_CTX_free(client_ctx_);
    std::filesystem::remove_all(home_);
  }

  // Measures each export on both roads over one kept-alive connection per road. Short alternating
  // blocks spread a drift in machine load over both, where two long runs would charge it to one.
  void Compare(const std::vector<Export>& exports) {
    std::printf("%-16s %8s %8s %8s %8s %7s %7s %10s %10s %7s\n", "export", "dir p50", "dir p95", "prx p50", "prx p95",
                "+p50", "+p95", "dir CPU", "prx CPU", "+CPU");
    for (const Export& e : exports) {
      Sample direct, proxied;
      Conn d = Direct(), p = Proxied();
      for (int i = 0; i < 3; ++i) {  // warm-up: connections, token cache, TLS sessions
        Send(d, e, false);
        Send(p, e, true);
      }
      for (int r = 0; r < rounds_; ++r) {
        Block(d, e, false, direct);
        Block(p, e, true, proxied);
      }
      d.Close();
      p.Close();
      double dp50 = Percentile(direct.ms, 0.5), dp95 = Percentile(direct.ms, 0.95);
      double pp50 = Percentile(proxied.ms, 0.5), pp95 = Percentile(proxied.ms, 0.95);
      // Seconds per block total become milliseconds per export. The percentages are relative to
      // the direct road: 1.2 ms against 1.0 ms prints as 20.0%.
      double dcpu = direct.cpu / direct.n * 1e3, pcpu = proxied.cpu / proxied.n * 1e3;
      std::printf("%-16s %8.3f %8.3f %8.3f %8.3f %6.1f%% %6.1f%% %8.3fms %8.3fms %6.1f%%\n", e.name.c_str(), dp50, dp95,
                  pp50, pp95, (pp50 / dp50 - 1) * 100, (pp95 / dp95 - 1) * 100, dcpu, pcpu, (pcpu / dcpu - 1) * 100);
    }
  }

  // An export that inflates to just under 32 MiB, through the proxy: inflating, filtering
  // and forwarding what is left.
  void FilterThroughput() {
    // ProtoLogs overshoots by up to one record plus the wrapping, so 64 KiB are held back to keep
    // the inflated size below 32 MiB.
    std::string raw = ProtoLogs((32u << 20) - (64u << 10));
    Export e{"logs-32MiB-gz", "logs", "application/x-protobuf", "gzip", Gzip(raw), 5};
    Conn p = Proxied();
    // An unmeasured first export, so that one-time costs stay out of both the latencies and the
    // CPU reading taken after it.
    Send(p, e, true);
    std::vector<double> ms;
    double cpu0 = ProcessCPU(pid_);
    for (int i = 0; i < e.count; ++i) ms.push_back(Send(p, e, true));
    double cpu = (ProcessCPU(pid_) - cpu0) / e.count;
    p.Close();
    double med = Percentile(ms, 0.5);
    // Throughput counts inflated bytes over the median latency: 32 MiB in 400 ms would be 80
    // MiB/s.
    std::printf("\nfilter: %.1f MiB inflated (%.1f MiB gzip) per export, median %.1f ms through the proxy: %.0f MiB/s; proxy CPU %.1f ms per export\n",
                raw.size() / 1048576.0, e.body.size() / 1048576.0, med, raw.size() / 1048576.0 / (med / 1e3), cpu * 1e3);
  }

  void ConcurrentRSS() {
    // The kernel's high-water mark covers the proxy's whole life, earlier runs included, so it
    // cannot show this run's peak alone. Current RSS is therefore sampled every 5 ms, with the
    // mark printed before and after for comparison.
    long before = StatusKB(pid_, "VmHWM");
    Export e{"logs-8MiB", "logs", "application/x-protobuf", "", ProtoLogs((8u << 20) - (16u << 10)), 1};
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    std::atomic<long> peak{0};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        // Only the sampler writes peak, so this separate load and store cannot lose an update.
        peak = std::max(peak.load(), StatusKB(pid_, "VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    for (int i = 0; i < 16; ++i) {
      ts.emplace_back([&] {
        Conn p = Proxied();
        std::string head, body;
        // A failed or refused export is left out of the count and does not stop the run, so the
        // printed number shows how many of the 16 got through.
        if (p.Send(Request("/v1/logs", host_, e, "")) && p.ReadMessage(head, body) && head.find(" 200 ") != std::string::npos) ++ok;
        p.Close();
      });
    }
    for (auto& t : ts) t.join();
    // Set only after every client has finished, so that sampling covers the whole burst.
    done = true;
    sampler.join();
    std::printf("rss: 16 concurrent exports of %.1f MiB: %d answered 200; proxy VmRSS peak %.1f MiB (VmHWM %.1f MiB before, %.1f MiB after)\n",
                e.body.size() / 1048576.0, ok.load(), peak / 1024.0, before / 1024.0, StatusKB(pid_, "VmHWM") / 1024.0);
  }

  // Exports from 16 clients at once, each on its own kept-alive connection, for
  // `seconds`, through the proxy and through the node forwarding peer in alternating
  // turns: exports answered per second, the CPU of the forwarding process per export and
  // the latency of each export. Small ones (the 1 KiB logs) and large ones (1.2 MB logs).
  void Throughput(const std::string& node_peer, double seconds, int turns) {
    pid_t peer = -1;
    int peer_port = 0;
    if (!node_peer.empty()) {
      peer_port = FreePort();
      std::vector<std::string> args{"env", "node", node_peer, std::to_string(peer_port),
                                    "https://127.0.0.1:" + std::to_string(upstream_->Port()) + "/velmora", ca_,
                                    "bench-token"};
      // Started through env so that node is looked up on the PATH given here. The arguments are
      // the port to listen on, the service's base URL, the CA file and the token.
      peer = Spawn("/usr/bin/env", args, {"PATH=/usr/local/bin:/usr/bin:/bin"});
      WaitPort(peer_port, "the node peer");
    }
    // The proxy has to stay first: the closing ratio divides road 0 by road 1.
    std::vector<Road> roads{{"tessarin proxy", pid_, port_, host_}};
    if (peer > 0) roads.push_back({"node peer", peer, peer_port, "127.0.0.1:" + std::to_string(peer_port)});
    ThroughputOf({"logs-proto-1KiB", "logs", "application/x-protobuf", "", ProtoLogs(1024), 0}, roads, seconds, turns);
    ThroughputOf({"logs-proto-1.2MB", "logs", "application/x-protobuf", "", ProtoLogs(1'200'000), 0}, roads, seconds,
                 turns);
    if (peer > 0) {
      ::kill(peer, SIGTERM);
      int st = 0;
      ::waitpid(peer, &st, 0);
    }
  }

 private:
  // One forwarding process under load, with its totals over the measured turns.
  struct Road {
    const char* name;
    pid_t pid;
    int port;
    std::string host;
    double exports = 0, secs = 0, cpu = 0;
    std::vector<double> ms{};
  };

  // Takes the roads by value, so every export size starts from zero totals.
  void ThroughputOf(const Export& e, std::vector<Road> roads, double seconds, int turns) {
    for (int turn = -1; turn < turns; ++turn) {  // turn -1 warms both up
      for (Road& r : roads) {
        std::atomic<long> done{0};
        std::atomic<bool> failed{false};
        std::mutex mu;
        double cpu0 = ProcessCPU(r.pid);
        auto t0 = Clock::now();
        auto until = t0 + std::chrono::duration<double>(turn < 0 ? 0.5 : seconds);
        std::vector<std::thread> ts;
        for (int i = 0; i < 16; ++i) {
          ts.emplace_back([&] {
            Conn c;
            c.fd = Connect(r.port);
            std::string req = Request("/v1/logs", r.host, e, "");
            std::string head, body;
            std::vector<double> mine;
            // The deadline is checked only between exports. One that has started is finished and
            // counted, and the elapsed time is read after the join, so this tail is in both the
            // count and the seconds.
            while (Clock::now() < until) {
              auto s0 = Clock::now();
              if (c.fd < 0 || !c.Send(req) || !c.ReadMessage(head, body) || head.find(" 200 ") == std::string::npos) {
                // Only flagged here; the main thread calls Die after all the clients have been
                // joined.
                failed = true;
                break;
              }
              mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
              ++done;
            }
            c.Close();
            // Each thread gathers its latencies in its own vector and merges them once at the end,
            // so the lock adds nothing to the measured exports.
            std::lock_guard lock(mu);
            if (turn >= 0) r.ms.insert(r.ms.end(), mine.begin(), mine.end());
          });
        }
        for (auto& t : ts) t.join();
        if (failed) Die(std::string("an export failed through the ") + r.name);
        if (turn < 0) continue;
        r.secs += std::chrono::duration<double>(Clock::now() - t0).count();
        r.exports += static_cast<double>(done.load());
        r.cpu += ProcessCPU(r.pid) - cpu0;
      }
    }
    std::printf("\nthroughput: %s, 16 in flight, CA file of %s, %d turns of %.1f s each\n", e.name.c_str(),
                ca_.ends_with("bundle.pem") ? "the system bundle" : "one certificate", turns, seconds);
    for (const Road& r : roads) {
      std::printf("  %-16s %8.0f exports/s  %7.3f ms CPU per export  p50 %7.2f ms  p99 %7.2f ms\n", r.name,
                  r.exports / r.secs, r.cpu / r.exports * 1e3, Percentile(r.ms, 0.5), Percentile(r.ms, 0.99));
    }
    // Without a node peer there is one road and nothing to compare, so the ratios are left out.
    if (roads.size() == 2) {
      std::printf("  proxy/peer: throughput %.2fx (target >= 1), CPU per export %.2fx (target <= 1), p99 %.2fx\n",
                  (roads[0].exports / roads[0].secs) / (roads[1].exports / roads[1].secs),
                  (roads[0].cpu / roads[0].exports) / (roads[1].cpu / roads[1].exports),
                  Percentile(roads[0].ms, 0.99) / Percentile(roads[1].ms, 0.99));
    }
  }

  // The child gets exactly the environment passed in and inherits nothing from the driver's, so
  // settings in the user's shell cannot change a run.
  pid_t Spawn(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // posix_spawn wants writable char pointers, so the strings are copied; the pointers below stay
    // valid because the copies are not touched again before the call.
    std::vector<std::string> a = args, en = env;
    std::vector<char*> argv, envp;
    for (auto& x : a) argv.push_back(x.data());
    argv.push_back(nullptr);
    for (auto& x : en) envp.push_back(x.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's input and output go to /dev/null, which keeps its messages out of the printed
    // tables.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) Die("cannot start " + path);
    posix_spawn_file_actions_destroy(&fa);
    Children().push_back(pid);
    return pid;
  }
  void WaitPort(int port, const std::string& what) {
    // Tries every 25 ms for up to 400 times, about 10 seconds. An accepted connection counts as
    // ready and is closed at once.
    for (int i = 0; i < 400; ++i) {
      int fd = Connect(port);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    Die(what + " did not start");
  }

  void StartProxy() {
    port_ = FreePort();
    host_ = "127.0.0.1:" + std::to_string(port_);
    // SSL_CERT_FILE makes the proxy trust the fake service's CA, and HOME leads it to the
    // credential written by the constructor.
    pid_ = Spawn(bin_, {bin_, "velmora", "telemetry", "proxy", "--addr", host_},
                 {"HOME=" + home_, "SSL_CERT_FILE=" + ca_, "PATH=/usr/bin:/bin"});
    WaitPort(port_, "the proxy");
  }

  Conn Direct() {
    Conn c;
    c.fd = Connect(upstream_->Port());
    c.ssl = SSL_new(client_ctx_);
    SSL_set_fd(c.ssl, c.fd);
    // A failed Connect surfaces here too, since a handshake on descriptor -1 cannot succeed.
    if (SSL_connect(c.ssl) != 1) Die("TLS to the fake service failed");
    return c;
  }
  Conn Proxied() {
    Conn c;
    c.fd = Connect(port_);
    if (c.fd < 0) Die("cannot reach the proxy");
    return c;
  }

  // The latency of one export in ms.
  double Send(Conn& c, const Export& e, bool proxied) {
    std::string path = proxied ? "/v1/" + e.signal : "/velmora/v1/otlp/v1/genai/" + e.signal;
    // The request is built before the clock starts, so copying a large body does not count as
    // latency. Timing runs from the first write to the last byte of the reply.
    std::string req = Request(path, proxied ? host_ : "127.0.0.1:" + std::to_string(upstream_->Port()), e,
                              proxied ? "" : "bench-token");
    auto t0 = Clock::now();
    std::string head, body;
    if (!c.Send(req) || !c.ReadMessage(head, body)) Die("an export failed on " + std::string(proxied ? "the proxy" : "the direct road"));
    if (head.find(" 200 ") == std::string::npos) Die("an export was answered " + head.substr(0, head.find("\r\n")));
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

  // Adds up the CPU of everyone on the road: this client thread, the service's handlers and, when
  // proxied, the proxy process. The client's share includes building the request, which costs
  // about the same on both roads.
  void Block(Conn& c, const Export& e, bool proxied, Sample& s) {
    double up0 = upstream_->CPU(), proxy0 = proxied ? ProcessCPU(pid_) : 0, me = 0;
    for (int i = 0; i < e.count; ++i) {
      double t0 = ThreadCPU();
      s.ms.push_back(Send(c, e, proxied));
      me += ThreadCPU() - t0;
    }
    s.cpu += me + (upstream_->CPU() - up0) + (proxied ? ProcessCPU(pid_) - proxy0 : 0);
    s.n += e.count;
  }

  std::string bin_;
  int rounds_;
  std::string home_, ca_, host_;
  std::unique_ptr<Upstream> upstream_;
  SSL_CTX* client_ctx_ = nullptr;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string bin = "tessarin";
  int service_ms = 0, rounds = 4;
  // A lone "-" is the mark of --throughput-only. It is kept apart from export names, so the filter
  // below leaves the list alone and main goes straight to Throughput.
  std::string only;  // one export by name, without the throughput and memory runs
  std::string bundle, node_peer;
  double seconds = 3;
  int turns = 2;
  // Options come in pairs of name and value, hence the step of two.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--bin") bin = argv[i + 1];
    else if (a == "--service-ms") service_ms = std::atoi(argv[i + 1]);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--only") only = argv[i + 1];
    else if (a == "--bundle") bundle = argv[i + 1];
    else if (a == "--node-peer") node_peer = argv[i + 1];
    else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--turns") turns = std::atoi(argv[i + 1]);
    else if (a == "--throughput-only") { only = "-"; node_peer = argv[i + 1]; }
    else Die("usage: otlp_proxy_bench --bin PATH [--service-ms N] [--rounds N] [--only EXPORT] [--bundle FILE] "
             "[--node-peer peer_proxy.js] [--seconds S] [--turns N] [--throughput-only peer_proxy.js]");
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<Export> exports = {
      {"logs-proto-1KiB", "logs", "application/x-protobuf", "", ProtoLogs(1024), 200},
      {"logs-proto-1MiB", "logs", "application/x-protobuf", "", ProtoLogs(1u << 20), 20},
      {"metrics-gzip", "metrics", "application/x-protobuf", "gzip", Metrics(), 200},
      {"logs-json", "logs", "application/json", "", JSONLogs(4), 200},
  };
  if (!only.empty() && only != "-") {
    std::erase_if(exports, [&](const Export& e) { return e.name != only; });
    // Checked before Bench is built, so a mistyped name ends the run before a proxy or temporary
    // home exists.
    if (exports.empty()) Die("no export called " + only);
  }
  Bench b(bin, service_ms, rounds, bundle);
  if (only == "-") {
    b.Throughput(node_peer, seconds, turns);
    // Leaving main destroys b, which stops the proxy and removes its home; the other returns rely
    // on the same.
    return 0;
  }
  std::printf("fake service time %d ms, %d rounds of direct and proxied blocks; latency in ms, CPU per export of "
              "every process on the road\n\n", service_ms, rounds);
  b.Compare(exports);
  // A run narrowed to one export ends after the comparison.
  if (!only.empty()) return 0;
  b.FilterThroughput();
  b.ConcurrentRSS();
  b.Throughput(node_peer, seconds, turns);
  return 0;
}
