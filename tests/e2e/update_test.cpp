// tessarin update against a release host on 127.0.0.1 served over HTTPS with a
// throwaway certificate handed to the program through SSL_CERT_FILE. Each test copies the
// built program into a temporary bin directory and updates that copy, never the build.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "harness.h"
#include "update/archive_testutil.h"

namespace {

namespace fs = std::filesystem;

// In one read: the program under test is hundreds of megabytes in a sanitized build.
std::string UpdReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return "";
  std::string out(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

std::string UpdSha256(const std::string& bytes) {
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
  explicit ReleaseHost(const fs::path& cert_file) {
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
    {
      std::lock_guard l(mu_);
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
  std::thread thread_;
};

// The "next release": answers the confirmation run like version 9.9.9 would.
const std::string kNextRelease =
    "#!/bin/sh\n"
    "if [ \"$1\" = update ] && [ \"$2\" = --post-update-confirm ]; then echo 'ok: tessarin 9.9.9 installed'; exit 0; fi\n"
    "echo 'tessarin 9.9.9'\n";

class Update : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  fs::path home = fs::canonical(tmp.path());
  fs::path bin = home / "bin";
  fs::path exe = bin / "tessarin";
  fs::path cert = home / "ca.pem";
  ReleaseHost host{cert};
  std::string original;

  void SetUp() override {
    fs::create_directories(bin);
    fs::copy_file(e2e::Binary(), exe);
    original = UpdReadAll(exe);
  }

  std::map<std::string, std::string> Env() {
    return {{"SSL_CERT_FILE", cert.string()}, {"TESSARIN_DIST_URL", host.URL()}, {"TESSARIN_NO_UPDATE_CHECK", ""}};
  }

  e2e::Result Run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    e2e::Options o;
    o.env = Env();
    for (auto& [k, v] : extra) o.env[k] = v;
    o.timeout = std::chrono::milliseconds(60000);
    return e2e::RunProgram(exe.string(), home, args, o);
  }

  std::string Publish(const std::string& version, const std::string& sha_override = "") {
    std::string archive = update::testing::TarGz({{"tessarin", kNextRelease}});
    std::string file = fmt::format("/tessarin_{}_linux_amd64.tar.gz", version);
    host.Serve("/tessarin-cli/v" + version + file, archive);
    std::string manifest = fmt::format(
        R"({{"schema":"tessarin.dist.manifest.v1","package":{{"name":"tessarin-cli","version":"{}"}},"artifacts":[{{"platform":"linux","arch":"x86_64","path":"{}","sha256":"{}"}}]}})",
        version, file, sha_override.empty() ? UpdSha256(archive) : sha_override);
    host.Serve("/tessarin-cli/latest/manifest.json", manifest);
    return archive;
  }

  fs::path CacheFile() { return home / ".cache/tessarin/update-check.json"; }
};

TEST_F(Update, CheckReportsNewerAndCurrentReleases) {
  Publish("9.9.9");
  auto r = Run({"update", "--check", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  auto v = e2e::ParseJSON(r.out);
  EXPECT_EQ(v["latest"], "9.9.9");
  EXPECT_EQ(v["up_to_date"], false);
  EXPECT_EQ(v["channel"], "latest");
  EXPECT_EQ(v["install_method"], "manual");
  EXPECT_EQ(v["manifest_url"], host.URL() + "/tessarin-cli/latest/manifest.json");
  EXPECT_TRUE(fs::exists(CacheFile()));

  // The cache now names a newer release: ordinary commands say so, on standard error.
  auto notice = Run({"version"});
  EXPECT_NE(notice.err.find("↑ 9.9.9 available · tessarin update  (you have "), std::string::npos) << notice.err;
  struct Silent {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } silent[] = {{{"version"}, {{"CI", "1"}}},
                {{"version"}, {{"TESSARIN_NO_UPDATE_CHECK", "1"}}},
                {{"version", "--json"}, {}},
                {{"completion", "bash"}, {}}};
  for (const auto& s : silent) {
    auto q = Run(s.args, s.env);
    EXPECT_EQ(q.err.find("available"), std::string::npos) << s.args[0] << " " << q.err;
  }

  Publish("0.0.1");
  auto current = Run({"update", "--check", "--json"});
  EXPECT_EQ(current.exit_code, 0) << current.err;
  EXPECT_EQ(e2e::ParseJSON(current.out)["up_to_date"], true);
}

TEST_F(Update, MissingCacheIsRefreshedInTheBackgroundWithoutHoldingCommandsUp) {
  Publish("9.9.9");
  host.Delay(std::chrono::milliseconds(1500));
  // Many quick commands while the refresh is still under way: each ends at once, none
  // crashes, and none prints a notice yet (there is no cache to read).
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    auto r = Run({"version"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("available"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!fs::exists(CacheFile()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(fs::exists(CacheFile()));
  host.Delay(std::chrono::milliseconds(0));
  auto later = Run({"version"});
  EXPECT_NE(later.err.find("↑ 9.9.9 available"), std::string::npos) << later.err;
}

TEST_F(Update, UnreachableOrInsecureManifestFailsAndClearsTheCache) {
  Publish("9.9.9");
  ASSERT_EQ(Run({"update", "--check"}).exit_code, 1);
  ASSERT_TRUE(fs::exists(CacheFile()));
  auto r = Run({"update", "--check", "--json"}, {{"TESSARIN_UPDATE_MANIFEST_URL", "https://127.0.0.1:1/m.json"}});
  EXPECT_EQ(r.exit_code, 5);
  auto v = e2e::ParseJSON(r.out);
  EXPECT_EQ(v["error_code"], "KQ-NET-002");
  EXPECT_TRUE(v.contains("current") && v.contains("channel") && v.contains("manifest_url")) << r.out;
  EXPECT_FALSE(fs::exists(CacheFile()));

  int before = host.Hits();
  auto insecure = Run({"update", "--check"}, {{"TESSARIN_UPDATE_MANIFEST_URL", "http://example.invalid/m.json"}});
  EXPECT_EQ(insecure.exit_code, 5);
  EXPECT_NE(insecure.err.find("insecure http manifest URL not allowed (host \"example.invalid\"); HTTPS is required"),
            std::string::npos)
      << insecure.err;
  EXPECT_EQ(host.Hits(), before);
}

TEST_F(Update, ApplyReplacesTheCopyAndRollbackRestoresIt) {
  Publish("9.9.9");
  auto r = Run({"update", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ok: tessarin 9.9.9 installed"), std::string::npos) << r.out;
  EXPECT_EQ(UpdReadAll(exe), kNextRelease);
  fs::path prev = home / ".tessarin/bin/tessarin.prev";
  EXPECT_EQ(UpdReadAll(prev), original);
  for (const auto& e : fs::directory_iterator(bin)) EXPECT_EQ(e.path().filename(), "tessarin") << e.path();

  // The stand-in cannot roll back; a real program that differs from the archived one
  // can (bytes after an ELF image are never loaded).
  std::string marked = original + "MARK";
  fs::remove(exe);
  { std::ofstream(exe, std::ios::binary) << marked; }
  fs::permissions(exe, fs::perms::owner_all);
  auto back = Run({"update", "--rollback"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_NE(back.out.find("Rolled back tessarin"), std::string::npos) << back.out;
  EXPECT_EQ(UpdReadAll(exe), original);
  EXPECT_EQ(UpdReadAll(prev), marked);
  auto state = e2e::ParseJSON(UpdReadAll(home / ".cache/tessarin/auto-update.json"));
  EXPECT_FALSE(state["skip_version"].get<std::string>().empty());
}

TEST_F(Update, JSONApplyPrintsOneObject) {
  Publish("9.9.9");
  auto r = Run({"update", "--yes", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto v = e2e::ParseJSON(r.out);  // one object: the child's line goes elsewhere
  EXPECT_EQ(v["installed"], "9.9.9");
  EXPECT_EQ(v["previous_binary"], (home / ".tessarin/bin/tessarin.prev").string());
  EXPECT_FALSE(v["current"].get<std::string>().empty());
  EXPECT_EQ(UpdReadAll(exe), kNextRelease);
}

TEST_F(Update, PromptAcceptsOnlyYes) {
  Publish("9.9.9");
  for (const char* answer : {"", "\n", "no\n", "yess\n"}) {
    e2e::Options o;
    o.env = Env();
    o.stdin_text = answer;
    auto r = e2e::RunProgram(exe.string(), home, {"update"}, o);
    EXPECT_EQ(r.exit_code, 1) << answer;
    EXPECT_NE(r.err.find("Apply update from "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("KQ-UPD-ABORT"), std::string::npos) << r.err;
  }
  EXPECT_EQ(UpdReadAll(exe), original);
  // Agent mode never prompts; its default JSON output only checks.
  auto agent = Run({"update", "--format", "text"}, {{"TESSARIN_AGENT", "1"}});
  EXPECT_EQ(agent.exit_code, 1);
  EXPECT_NE(agent.err.find("KQ-AGENT-001"), std::string::npos) << agent.out << agent.err;
  EXPECT_EQ(agent.err.find("Apply update from "), std::string::npos) << agent.err;
  auto agent_json = Run({"update"}, {{"TESSARIN_AGENT", "1"}});
  EXPECT_EQ(agent_json.exit_code, 1);
  EXPECT_EQ(e2e::ParseOrNull(agent_json.out)["up_to_date"], false) << agent_json.out;
  e2e::Options o;
  o.env = Env();
  o.stdin_text = " YES \n";
  auto yes = e2e::RunProgram(exe.string(), home, {"update"}, o);
  EXPECT_EQ(yes.exit_code, 0) << yes.err;
  EXPECT_EQ(UpdReadAll(exe), kNextRelease);
}

TEST_F(Update, ApplyRefusals) {
  Publish("9.9.9", std::string(64, '0'));
  auto bad = Run({"update", "--yes", "--json"});
  EXPECT_EQ(bad.exit_code, 5);
  auto v = e2e::ParseJSON(bad.out);
  EXPECT_EQ(v["error_code"], "KQ-UPD-APPLY");
  EXPECT_NE(v["detail"].get<std::string>().find("download: SHA-256 mismatch (got "), std::string::npos);
  EXPECT_NE(v["detail"].get<std::string>().find("; refusing to apply"), std::string::npos);
  EXPECT_EQ(UpdReadAll(exe), original);

  host.Serve("/tessarin-cli/latest/manifest.json",
             R"({"schema":"tessarin.dist.manifest.v1","package":{"version":"9.9.9"},"artifacts":[{"platform":"darwin","arch":"arm64","path":"/a.zip","sha256":"ab"}]})");
  auto none = Run({"update", "--yes", "--json"});
  EXPECT_EQ(none.exit_code, 1);
  auto n = e2e::ParseJSON(none.out);
  EXPECT_EQ(n["error_code"], "KQ-UPD-NOPLATFORM");
  EXPECT_EQ(n["message"], "No linux/amd64 binary in the latest manifest.");

  auto noprev = Run({"update", "--rollback", "--json"});
  EXPECT_EQ(noprev.exit_code, 1);
  EXPECT_EQ(e2e::ParseJSON(noprev.out)["error_code"], "KQ-UPD-NOPREV");

  fs::create_directories(home / ".cache/tessarin");
  fs::path lock = home / ".cache/tessarin/auto-update.lock";
  { std::ofstream(lock) << "someone else"; }
  auto busy = Run({"update", "--rollback", "--json"});
  EXPECT_EQ(busy.exit_code, 5);
  EXPECT_EQ(e2e::ParseJSON(busy.out)["error_code"], "KQ-UPD-BUSY");
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::minutes(16));
  auto stale = Run({"update", "--rollback", "--json"});
  EXPECT_EQ(e2e::ParseJSON(stale.out)["error_code"], "KQ-UPD-NOPREV");  // the lock was taken over
  EXPECT_EQ(UpdReadAll(exe), original);
}

TEST_F(Update, ManagedInstallIsRefusedBeforeAnyTraffic) {
  fs::path managed = home / ".local/share/mise/installs/tessarin/1.0.0/bin";
  fs::create_directories(managed);
  fs::copy_file(exe, managed / "tessarin");
  Publish("9.9.9");
  e2e::Options o;
  o.env = Env();
  auto r = e2e::RunProgram((managed / "tessarin").string(), home, {"update", "--yes", "--json"}, o);
  EXPECT_EQ(r.exit_code, 1);
  auto v = e2e::ParseJSON(r.out);
  EXPECT_EQ(v["error_code"], "KQ-UPD-MANAGED");
  EXPECT_EQ(v["hint"], "mise upgrade tessarin  (use --force to override at your own risk)");
  EXPECT_EQ(host.Hits(), 0);

  auto forced = e2e::RunProgram((managed / "tessarin").string(), home, {"update", "--yes", "--force"}, o);
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(UpdReadAll(managed / "tessarin"), kNextRelease);
}

TEST_F(Update, FlagsDecideWhatRuns) {
  Publish("9.9.9");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // a part of standard output
  } cases[] = {
      {{"update", "--check", "--yes", "--json"}, 1, "\"up_to_date\": false"},
      {{"update", "--json"}, 1, "\"up_to_date\": false"},
      {{"update", "--rollback", "--check", "--json"}, 1, "KQ-UPD-NOPREV"},
      {{"update", "--post-update-confirm", "--rollback", "--check"}, 0, "installed"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1] << " " << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args[1] << " " << r.out;
  }
  EXPECT_EQ(UpdReadAll(exe), original);

  Publish("0.0.1");
  auto older = Run({"update", "--yes"});
  EXPECT_EQ(older.exit_code, 0) << older.err;
  EXPECT_NE(older.out.find("is already up to date"), std::string::npos) << older.out;
  EXPECT_EQ(UpdReadAll(exe), original);
}

}  // namespace
