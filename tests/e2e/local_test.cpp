// tessarin local and tessarin local cleanup, run as the built program and called with
// curl. The hosts file is always a temporary one (TESSARIN_HOSTS_FILE) and HOME a
// temporary directory, so the machine's own files are never touched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "harness.h"
#include "transport/testing/clients.h"
#include "lib/json.h"

namespace {

using e2e::ParseJSON;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The server's built-in defaults. Most runs here pass neither flag and rely on these values, and
// the output checks search for them to make sure they are not printed.
constexpr const char* kDevKey = "tessarin-dev-key-2025";
constexpr const char* kDevSecret = "tessarin-hmac-secret-2025";

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Missing parent directories are created and old content is replaced. The temporary stream is
// closed at the end of the statement, so a program started next sees the full text.
void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

using e2e::Http;
using e2e::Running;

// Each test starts the built program with its own home directory, hosts file and port pair, then
// talks to it through curl. Tests that start a server end it with a signal and wait for its exit,
// after which its output and the hosts file are final.
class Local : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_ = home_.path() / "hosts";
    WriteText(hosts_, kHostsBefore);
    port_ = transport::testing::FreeTcpPortWithNeighbour(4);  // the companion server sits four above
    ASSERT_NE(port_, 0);
  }

  // Chosen to catch careless rewriting: the line endings are mixed, and the last line mentions
  // tessarin without being a line the program manages. Tests compare the file byte for byte with
  // this text.
  static constexpr const char* kHostsBefore = "127.0.0.1 localhost\r\n::1 localhost ip6-localhost\n# tessarin notes\n";

  std::map<std::string, std::string> Env() const { return {{"TESSARIN_HOSTS_FILE", hosts_.string()}}; }

  // curl on the loopback address: -w appends the status after the body.
  Http Curl(std::vector<std::string> args) {
    // With -s and -S curl hides its progress but still reports errors, which end up in the failure
    // message below. The time limit keeps a server that never answers from blocking the suite.
    args.insert(args.begin(), {"-s", "-S", "--max-time", "10", "-w", "\n%{http_code}"});
    e2e::Result r = e2e::RunProgram("curl", home_.path(), args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Http h;
    // The last line feed is the one added by -w, so the body keeps its own. For "{}\n\n200" the
    // body is "{}\n" and the status 200.
    size_t nl = r.out.rfind('\n');
    if (nl == std::string::npos) return h;
    h.body = r.out.substr(0, nl);
    h.status = std::atoi(r.out.c_str() + nl + 1);
    return h;
  }

  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // The HMAC-SHA256 of the signing text as the openssl program computes it.
  std::string Sign(const std::string& secret, const std::string& text) {
    e2e::Options o;
    o.stdin_text = text;
    e2e::Result r = e2e::RunProgram("openssl", home_.path(), {"dgst", "-sha256", "-hmac", secret, "-r"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // With -r openssl prints the digest first. SHA-256 gives 32 bytes, so 64 hex digits are kept
    // and the rest of the line is dropped.
    return r.out.substr(0, 64);
  }

  // The signed text is the timestamp directly followed by the body, with no separator: "1000" and
  // "{}" sign as "1000{}". The body must be sent exactly as signed, or the server computes another
  // digest.
  Http PostSigned(const std::string& path, const std::string& body, const std::string& ts,
                  const std::string& secret = kDevSecret) {
    return Curl({"-X", "POST", URL(path), "-H", "X-Tessarin-Timestamp: " + ts, "-H",
                 "X-Tessarin-Signature: " + Sign(secret, ts + body), "--data-binary", body});
  }

  // Unix time in whole seconds, with the fraction cut off: at 1000.9 an offset of -120s gives
  // "880". Negative offsets make old timestamps, positive ones timestamps from the future.
  static std::string Now(std::chrono::seconds offset = 0s) {
    auto t = std::chrono::system_clock::now() + offset;
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  }

  e2e::TempDir home_;
  fs::path hosts_;
  int port_ = 0;
};

TEST_F(Local, EndpointsAnswerAndTheRunEndsWithDone) {
  // This profile is what the consent-profiles request below has to return, which shows that
  // --data-dir is used.
  WriteText(home_.path() / "profiles" / "profiles.json", R"j([{"id":"basic","scopes":["biosignals"]}])j");
  Running run(home_.path(),
              {"local", "--json", "--port", std::to_string(port_), "--data-dir", (home_.path() / "profiles").string()},
              Env());
  lib::json::Value started = run.Event();
  EXPECT_EQ(started["event"], "started");
  EXPECT_EQ(started["host"], "127.0.0.1");
  EXPECT_EQ(started["port"], port_);
  EXPECT_EQ(started["https"], false);
  EXPECT_EQ(started["web"], false);
  EXPECT_EQ(started["ingest_dir"], (home_.path() / ".tessarin" / "local" / "ingested").string());
  lib::json::Value ready = run.Event();
  ASSERT_EQ(ready["event"], "ready") << ready.dump();
  EXPECT_EQ(ready["url"], URL(""));
  EXPECT_EQ(ready["ws_url"], "ws://127.0.0.1:" + std::to_string(port_ + 4) + "/zxi");
  EXPECT_FALSE(ready.contains("https_url"));

  const std::string auth = std::string("Authorization: Bearer ") + kDevKey;
  // A request without any key gets the same answer as one with an invalid key.
  Http r = Curl({URL("/apps/v1/my-app/consent-profiles")});
  EXPECT_EQ(r.status, 401);
  // Answers are one line of JSON and a line feed.
  EXPECT_EQ(r.body, R"j({"error":{"code":"invalid_api_key","message":"Invalid API key"}})j" "\n");
  r = Curl({"-H", auth, URL("/apps/v1/my-app/consent-profiles")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"j({"profiles":[{"id":"basic","scopes":["biosignals"]}]})j" "\n");

  r = Curl({"-X", "POST", "-H", auth, URL("/sdk/v1/consent-token"), "--data-binary",
            R"j({"app_id":"my-app","consent_profile_id":"basic","user_id":"u1"})j"});
  EXPECT_EQ(r.status, 202);
  lib::json::Value token = ParseJSON(r.body);
  std::vector<std::string> keys;
  for (auto it = token.begin(); it != token.end(); ++it) keys.push_back(it.key());
  // Comparing the complete list of names also catches a field that was added, not only one that is
  // missing.
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "consent_profile_id", "expires_in", "token_type"}));
  // 24 hours of 3600 seconds each.
  EXPECT_EQ(token["expires_in"], 86400);
  EXPECT_EQ(token["token_type"], "Bearer");
  const std::string jwt = token["access_token"].get<std::string>();
  // A JWT in compact form has three parts, so exactly two dots.
  EXPECT_EQ(std::count(jwt.begin(), jwt.end(), '.'), 2) << jwt;

  // Signed ingest requests are stored; badly signed ones are refused.
  const std::string zxi = R"j({"user_id":"u1","snapshots":[{"hr":61},{"hr":62}]})j";
  r = PostSigned("/ingest/v1/zxi", zxi, Now());
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(ParseJSON(r.body)["message"], "Accepted 2 snapshot(s)");
  // A timestamp two minutes old is still inside the five-minute window, so age alone does not lead
  // to a refusal.
  r = PostSigned("/platform/v1/metadata/ingest", R"j({"app":{"app_id":"my-app"}})j", Now(-120s));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"j({"message":"Metadata ingested for my-app","success":true})j" "\n");
  // All five cases below share this one answer, so a client learns nothing about whether the
  // secret, the time or a missing header was the cause.
  const std::string refused =
      R"j({"error":{"code":"invalid_signature","message":"HMAC signature mismatch"}})j" "\n";
  struct Bad {
    const char* name;
    Http answer;
  };
  // The requests are sent while this vector is built; the loop afterwards only looks at the stored
  // answers.
  std::vector<Bad> bad = {
      {"other secret", PostSigned("/ingest/v1/zxi", zxi, Now(), "another-secret")},
      // Whole seconds drop up to one second and the request takes a while to
      // arrive, so the cases sit well outside the five-minute window; its exact
      // edges are held by the validator's own tests with a fixed clock.
      {"stale", PostSigned("/ingest/v1/zxi", zxi, Now(-310s))},
      {"ahead", PostSigned("/ingest/v1/zxi", zxi, Now(310s))},
      {"unsigned", Curl({"-X", "POST", URL("/ingest/v1/zxi"), "--data-binary", zxi})},
      {"unreadable timestamp", PostSigned("/ingest/v1/zxi", zxi, "yesterday")},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(b.answer.status, 401) << b.name;
    EXPECT_EQ(b.answer.body, refused) << b.name;
  }
  // This request is unsigned too, yet it gets 400 and not 401: the body is checked before the
  // signature. "[1,2]" is well-formed JSON, but it is not an object.
  r = Curl({"-X", "POST", URL("/ingest/v1/zxi"), "--data-binary", "[1,2]"});
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("invalid JSON: "));

  r = Curl({URL("/status")});
  EXPECT_EQ(r.status, 200);
  // The count is by request, not by entry: the one accepted request held two snapshots and counts
  // as 1. The refused requests have added nothing, and the consent event comes from the token
  // issued above.
  EXPECT_EQ(ParseJSON(r.body)["store"],
            ParseJSON(R"j({"zxi_snapshots":1,"session_payloads":0,"metadata_payloads":1,"consent_events":1})j"));

  // The stored payload, owner-only.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(home_.path() / ".tessarin" / "local" / "ingested")) files.push_back(e.path());
  // One file for the accepted snapshots and one for the metadata; issuing the token writes no file
  // here.
  ASSERT_EQ(files.size(), 2u);
  for (const fs::path& f : files) {
    struct stat st;
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The mask leaves out the file type bits, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    // rfind with position 0 tests for a prefix. The metadata file has its mode checked but not its
    // content. In the stored text "snapshots" comes before "user_id", although the request had
    // them the other way round.
    if (f.filename().string().rfind("zxi_", 0) == 0) {
      // Keys in order, two-space indents, no line feed at the end.
      EXPECT_EQ(ReadText(f),
                "{\n  \"snapshots\": [\n    {\n      \"hr\": 61\n    },\n    {\n      \"hr\": 62\n    }\n  ],\n"
                "  \"user_id\": \"u1\"\n}");
    }
  }

  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  // Takes everything from the last event to the end of the output. This relies on "event" being
  // the first key of its line.
  lib::json::Value done = ParseJSON(run.Out().substr(run.Out().rfind("{\"event\":")));
  EXPECT_EQ(done["event"], "done");
  EXPECT_EQ(done["ok"], true);
  // An interrupt is the normal way to stop the server, so the run reports both interrupted and ok,
  // and exits with 0.
  EXPECT_EQ(done["interrupted"], true);
  EXPECT_EQ(done["zxi_snapshots"], 1);
  EXPECT_EQ(done["metadata_payloads"], 1);
  EXPECT_EQ(done["consent_events"], 1);
  EXPECT_TRUE(done["duration_ms"].is_number_integer());
  // Neither credential appears in any event.
  EXPECT_THAT(run.Out(), Not(HasSubstr(kDevKey)));
  EXPECT_THAT(run.Out(), Not(HasSubstr(kDevSecret)));
  EXPECT_THAT(run.Err(), HasSubstr("Received interrupt signal, shutting down..."));
  EXPECT_EQ(ReadText(hosts_), kHostsBefore) << "plain HTTP leaves the hosts file alone";
}

TEST_F(Local, SettingsSupplyThePortUnlessTheFlagIsGiven) {
  const fs::path project = home_.path() / "app";
  const int settings_port = transport::testing::FreeTcpPortWithNeighbour(4);
  WriteText(project / ".tessarin" / "config.yaml", "local:\n  port: " + std::to_string(settings_port) + "\n");
  struct Case {
    std::vector<std::string> flags;
    int port;
  };
  // The settings file is present in both cases. The first shows that its port is used, the second
  // that the flag wins over it.
  const std::vector<Case> cases = {{{}, settings_port}, {{"--port", std::to_string(port_)}, port_}};
  for (const Case& c : cases) {
    std::vector<std::string> args{"local", "--format", "ndjson"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // The project directory is passed as well, so that the run finds the settings file written
    // there.
    Running run(home_.path(), args, Env(), project);
    lib::json::Value started = run.Event();
    EXPECT_EQ(started["port"], c.port);
    lib::json::Value ready = run.Event();
    ASSERT_EQ(ready["event"], "ready");
    EXPECT_EQ(ready["url"], "http://127.0.0.1:" + std::to_string(c.port));
    EXPECT_EQ(Curl({"http://127.0.0.1:" + std::to_string(c.port) + "/status"}).status, 200);
    // SIGTERM has to end the run as cleanly as SIGINT does in the other tests, with a done event
    // and exit code 0.
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
    // Exactly the three events, in order.
    std::istringstream lines(run.Out());
    std::vector<std::string> names;
    for (std::string l; std::getline(lines, l);) names.push_back(ParseJSON(l)["event"].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"started", "ready", "done"}));
  }
}

TEST_F(Local, SettingsReplaceTheDevelopmentSecret) {
  const fs::path project = home_.path() / "app";
  WriteText(project / ".tessarin" / "config.yaml", "local:\n  hmac_secret: team-secret\n");
  // No --hmac-secret is given, so the settings file is the one place the new secret can come from.
  Running run(home_.path(), {"local", "--json", "--port", std::to_string(port_)}, Env(), project);
  EXPECT_EQ(run.Event()["event"], "started");
  ASSERT_EQ(run.Event()["event"], "ready");
  const std::string body = R"({"device_id":"d1","readings":[]})";
  EXPECT_EQ(PostSigned("/ingest/v1/zxi", body, Now(), kDevSecret).status, 401) << "the public default no longer signs";
  // Only the signature matters here. The body carries no snapshots, so the test leaves open which
  // answer it gets once the signature has been accepted.
  EXPECT_NE(PostSigned("/ingest/v1/zxi", body, Now(), "team-secret").status, 401);
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(), 0);
}

TEST_F(Local, TextModeWritesTheBannerAndTheStatistics) {
  Running run(home_.path(), {"local", "--port", std::to_string(port_)}, Env());
  ASSERT_TRUE(run.WaitErr("Waiting for requests... (Press Ctrl+C to stop)")) << run.Err();
  // The banner comes as the server starts; text mode prints no word once it listens.
  EXPECT_EQ(Curl({"--retry", "30", "--retry-connrefused", "--retry-delay", "1", URL("/status")}).status, 200);
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(), 0);
  const std::string err = run.Err();
  EXPECT_THAT(err, HasSubstr("  Server:      " + URL("") + "\n"));
  EXPECT_THAT(err, HasSubstr("  POST " + URL("/ingest/v1/zxi") + "\n"));
  EXPECT_THAT(err, HasSubstr("  GET  " + URL("/status") + "\n"));
  EXPECT_THAT(err, Not(HasSubstr("HTTPS:")));
  // The statistics are the last thing written before the closing line. The count is 0 because this
  // run was only asked for its status.
  EXPECT_TRUE(err.ends_with("   Consent Events:    0\n\nShutdown complete\n")) << err;
  EXPECT_THAT(err, Not(HasSubstr(kDevKey)));
  EXPECT_EQ(run.Out(), "") << "text mode writes nothing to standard output";
}

TEST_F(Local, WarnsWhenTheDevelopmentCredentialsFaceTheNetwork) {
  Running run(home_.path(), {"local", "--json", "--host", "0.0.0.0", "--port", std::to_string(port_)}, Env());
  EXPECT_EQ(run.Event()["event"], "started");
  EXPECT_EQ(run.Event()["event"], "ready");
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_THAT(run.Err(), HasSubstr("Warning: the built-in development API key and HMAC secret are public"));

  // The address is the same, but both credentials are replaced, so the warning must be gone. The
  // port can be used again because the first run has already exited.
  Running own(home_.path(),
              {"local", "--json", "--host", "0.0.0.0", "--port", std::to_string(port_), "--api-key", "k1",
               "--hmac-secret", "s1"},
              Env());
  EXPECT_EQ(own.Event()["event"], "started");
  EXPECT_EQ(own.Event()["event"], "ready");
  own.Signal(SIGINT);
  EXPECT_EQ(own.Wait(), 0);
  EXPECT_THAT(own.Err(), Not(HasSubstr("Warning: the built-in")));
}

TEST_F(Local, StartFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
    int exit_code;
  };
  // Something listens on the port already.
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  // The same loopback address the server uses by default, so the two really collide on the port.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  // The first message stops after the colon because the system's own error text follows. The
  // empty-secret case asks for port_ + 1, so the taken port cannot be what ends it.
  const std::vector<Case> cases = {
      {"port taken", {"local", "--port", std::to_string(port_)},
       "server error: local server failed to listen on 127.0.0.1:" + std::to_string(port_) + ": ", 1},
      {"empty secret", {"local", "--port", std::to_string(port_ + 1), "--hmac-secret", ""},
       "--hmac-secret: the HMAC secret must not be empty", 2},
      {"domain outside the local suffix", {"local", "--https", "--domain", "example.com"},
       "--domain: domain \"example.com\" is not within the local CA's permitted names", 1},
  };
  for (const Case& c : cases) {
    e2e::Options o;
    o.env = Env();
    e2e::Result r = e2e::Run(home_.path(), c.args, o);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.name;
  }
  ::close(taken);
  EXPECT_FALSE(fs::exists(home_.path() / ".tessarin" / "certs")) << "a bad domain touches no file";
  EXPECT_EQ(ReadText(hosts_), kHostsBefore);
}

TEST_F(Local, AgentModeDoesNotWaitForAPasswordPrompt) {
  e2e::Options o;
  // The directory of this hosts file does not exist, so the file cannot be written even when the
  // tests run as root. Agent mode must then fail at once instead of asking for a password.
  o.env = {{"TESSARIN_HOSTS_FILE", (home_.path() / "no-such-dir" / "hosts").string()}, {"TESSARIN_AGENT", "1"}};
  e2e::Result r = e2e::Run(home_.path(), {"local", "--https", "--port", std::to_string(port_)}, o);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("KQ-AGENT-001"));
  EXPECT_THAT(r.out + r.err, HasSubstr("local --https needs root privileges, and agent mode never prompts."));
}

TEST_F(Local, HTTPSModeServesTheDomainAndCleansUpItsHostsLine) {
  // A second port for the proxy; the plain server keeps port_ and the proxy stands in front under
  // the local domain.
  const int https_port = transport::testing::FreeTcpPortWithNeighbour(4);
  Running run(home_.path(),
              {"local", "--json", "--https", "--port", std::to_string(port_), "--https-port",
               std::to_string(https_port), "--host", "0.0.0.0"},
              Env());
  lib::json::Value started = run.Event();
  EXPECT_EQ(started["https"], true);
  EXPECT_EQ(started["host"], "127.0.0.1") << "HTTPS mode binds the loopback address whatever --host says";
  lib::json::Value ready = run.Event();
  ASSERT_EQ(ready["event"], "ready") << run.Err();
  const std::string https_url = "https://api.tessarin.local:" + std::to_string(https_port);
  EXPECT_EQ(ready["https_url"], https_url);

  // The new line goes at the end and the existing text stays untouched, mixed line endings
  // included. The trailing comment marks the line as the program's own.
  EXPECT_EQ(ReadText(hosts_), std::string(kHostsBefore) + "127.0.0.1 api.tessarin.local # tessarin\n");
  const fs::path certs = home_.path() / ".tessarin" / "certs";
  for (const char* f : {"tessarin-ca.pem", "tessarin-ca-key.pem", "leaf.pem", "leaf-key.pem"}) {
    struct stat st;
    ASSERT_EQ(::stat((certs / f).c_str(), &st), 0) << f;
    // Owner-only applies to all four files, the certificates as well as the keys.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // openssl checks independently of the program that the leaf certificate is signed by the
  // generated CA.
  e2e::Result verify = e2e::RunProgram(
      "openssl", home_.path(), {"verify", "-CAfile", (certs / "tessarin-ca.pem").string(), (certs / "leaf.pem").string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;

  // Tells curl which address the domain has. The machine's own hosts file has no such line, as the
  // program wrote to the temporary one, but curl still checks the certificate against the domain
  // name.
  const std::string resolve = "api.tessarin.local:" + std::to_string(https_port) + ":127.0.0.1";
  Http r = Curl({"--cacert", (certs / "tessarin-ca.pem").string(), "--resolve", resolve, https_url + "/status"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ParseJSON(r.body)["service"], "tessarin-mock-backend");
  r = Curl({"--cacert", (certs / "tessarin-ca.pem").string(), "--resolve", resolve, "-X", "POST", "-H",
            std::string("Authorization: Bearer ") + kDevKey, https_url + "/sdk/v1/consent-token", "-d", "{}"});
  EXPECT_EQ(r.status, 202);
  // Addressed by IP, the proxy refuses the request.
  r = Curl({"--cacert", (certs / "tessarin-ca.pem").string(),
            "https://127.0.0.1:" + std::to_string(https_port) + "/status"});
  // Curl also expects exit code 0, so the TLS connection to the bare address has to succeed with
  // this CA. The refusal therefore comes from the Host header and not from the certificate.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Forbidden: invalid Host header\n");

  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  // Failing to add the CA to the system's trust store is no reason to stop: the run became ready,
  // served requests and exited with 0, leaving the user a path to trust by hand.
  EXPECT_THAT(run.Err(), HasSubstr("Warning: could not auto-trust CA: "));
  EXPECT_THAT(run.Err(), HasSubstr("You may need to manually trust: " + (certs / "tessarin-ca.pem").string()));
  EXPECT_EQ(ReadText(hosts_), kHostsBefore) << "the run removes exactly its own line";
  lib::json::Value done = ParseJSON(run.Out().substr(run.Out().rfind("{\"event\":")));
  // The token requested through the proxy is counted by the same server that answers plain HTTP.
  EXPECT_EQ(done["consent_events"], 1);
}

TEST_F(Local, HTTPSPortTakenEndsTheRunAndRemovesTheHostsLine) {
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero, so bind picks a free one, and getsockname below writes the choice back
  // into a.
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  // getsockname reads this as the size of the buffer, so it must be set before the call.
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const int https_port = ntohs(a.sin_port);
  e2e::Options o;
  o.env = Env();
  // The listener stays open until this run has ended; closing it earlier would free the port and
  // let the proxy start.
  e2e::Result r = e2e::Run(home_.path(),
                           {"local", "--json", "--https", "--port", std::to_string(port_), "--https-port",
                            std::to_string(https_port)},
                           o);
  ::close(taken);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("HTTPS proxy did not start listening: listen tcp 127.0.0.1:" +
                                       std::to_string(https_port) + ": bind: address already in use"));
  EXPECT_THAT(r.out, Not(HasSubstr("\"event\":\"ready\""))) << "someone else's listener is not the proxy";
  // The failed start must leave no line behind, just like a run ended by a signal.
  EXPECT_EQ(ReadText(hosts_), kHostsBefore);
}

TEST_F(Local, CleanupRemovesExactlyTheManagedLines) {
  // This line's comment begins like the program's marker but goes on with other words, so it
  // belongs to the user and must stay, including its CRLF ending.
  const std::string user_lines = std::string(kHostsBefore) + "10.0.0.5 db.internal # tessarin staging box\r\n";
  // The second managed line has no line feed at the end of the file and must be recognised all the
  // same.
  WriteText(hosts_, user_lines + "127.0.0.1 api.tessarin.local # tessarin\n127.0.0.1 old.tessarin.local # tessarin");
  e2e::Options o;
  o.env = Env();
  e2e::Result r = e2e::Run(home_.path(), {"local", "cleanup"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The report names /etc/hosts even though the file in use is the temporary one.
  EXPECT_EQ(r.err, "Cleaning up tessarin local HTTPS artifacts...\n  Removed /etc/hosts entries\nDone.\n");
  EXPECT_EQ(ReadText(hosts_), user_lines);

  // Nothing left to remove: the same report, the file unchanged.
  r = e2e::Run(home_.path(), {"local", "cleanup"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "Cleaning up tessarin local HTTPS artifacts...\n  Removed /etc/hosts entries\nDone.\n");
  EXPECT_EQ(ReadText(hosts_), user_lines);

  r = e2e::Run(home_.path(), {"local", "cleanup", "--json"}, o);
  // The flag is refused as a usage error with exit code 2, not silently ignored.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.out + r.err, HasSubstr("--json is not supported by 'tessarin local cleanup'"));
}

TEST_F(Local, CleanupRemovesTheCertificatesOnRequest) {
  const fs::path certs = home_.path() / ".tessarin" / "certs";
  // The contents are not real certificates, so the removal has to go by file name and cannot
  // depend on reading them.
  for (const char* f : {"tessarin-ca.pem", "tessarin-ca-key.pem", "leaf.pem", "leaf-key.pem"}) WriteText(certs / f, "x");
  // A file the program did not create must survive, and so must the directory that holds it.
  WriteText(certs / "keep.txt", "mine");
  e2e::Options o;
  o.env = Env();
  e2e::Result r = e2e::Run(home_.path(), {"local", "cleanup", "--remove-certs"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The exact text applies to systems other than macOS. The warning about the CA does not stop the
  // certificate files from being removed, and the exit code stays 0.
  EXPECT_EQ(r.err,
            "Cleaning up tessarin local HTTPS artifacts...\n  Removed /etc/hosts entries\n"
            "Warning: CA untrust: automatic CA untrust is currently only supported on macOS\n"
            "  Removed certificate files\nDone.\n");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(certs)) left.push_back(e.path().filename());
  EXPECT_EQ(left, (std::vector<std::string>{"keep.txt"}));
}

}  // namespace
