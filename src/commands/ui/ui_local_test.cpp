/*
 * Tests the starters, the rights check and the clean-up with real sockets and files, while
 * replaced hosts and certs platforms point them at a temporary folder. LocalGlue installs the
 * replacements before each test, and withoutRights swaps in a hosts path that cannot be opened,
 * which stands for missing root. serviceRun drives a starter on its own thread, waits for the
 * ready report, then stops the run and collects its outcome. Runs expected to fail before serving
 * are called directly, because they return by themselves. CleanupGlue also installs the program's
 * command tree as the root command.
 */
#include "commands/ui/ui_local.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "app/root.h"
#include "cli/errors.h"
#include "cli/prerun.h"
#include "local/certs/certs.h"
#include "local/hosts/hosts.h"
#include "localserver/defaults.h"
#include "lib/testutil.h"
#include "telemetry/telemetry.h"
#include "transport/testing/clients.h"

namespace uicmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A port on 127.0.0.1 that something else holds for the test's length.
class heldPort {
 public:
  // The zeroed address asks for port 0, so the system picks a free port and getsockname reads back
  // which one. If a step fails, port() stays 0, and the test checks for that first.
  heldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0) {
      socklen_t n = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
      port_ = ntohs(a.sin_port);
    }
  }
  // The port is held until here, so the object has to outlive the starters that are meant to fail
  // on it.
  ~heldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A temporary hosts file (or none that can be written) and a temporary certificate
// folder in place of the machine's own.
class LocalGlue : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from it. It is also destroyed last, after the
  // platform replacements have ended.
  lib::testing::TempDir dir{"ui-local"};
  fs::path hostsFile = dir.path() / "hosts";
  fs::path certsDir = dir.path() / ".tessarin" / "certs";
  // Optional, so that a test can end one replacement and install another halfway through.
  std::optional<hosts::ScopedPlatform> hostsSeam;
  std::optional<certs::ScopedPlatform> certsSeam;

  void SetUp() override {
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // anything reads it. Later tests compare against this one line.
    std::ofstream(hostsFile) << "127.0.0.1 localhost\n";
    useHosts(hostsFile.string());
    certs::Platform cp = certs::CurrentPlatform();
    cp.home = [h = dir.str()]() -> std::optional<std::string> { return h; };
    // With no environment variable visible, the machine's own settings cannot move the certificate
    // folder away from certsDir.
    cp.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    certsSeam.emplace(cp);
  }
  void useHosts(const std::string& path) {
    // Ends the earlier replacement before the current platform is read, so the new one is not
    // built on top of it.
    hostsSeam.reset();
    hosts::Platform p = hosts::CurrentPlatform();
    p.hosts_path = [path] { return path; };
    // Edits of the temporary file must not flush the machine's DNS cache.
    p.flush_dns = [] {};
    p.is_mount_point = [](const std::string&) { return false; };
    hostsSeam.emplace(p);
  }
  // A hosts file in a folder that does not exist: it cannot be opened for writing.
  void withoutRights() { useHosts((dir.path() / "missing" / "hosts").string()); }
};

// A service run on its own thread; its ready report and its outcome.
template <class Info>
struct serviceRun {
  std::stop_source stop;
  std::promise<Info> readyInfo;
  // Has to follow readyInfo, since members are initialised in the order they are declared.
  std::future<Info> readyFuture = readyInfo.get_future();
  std::atomic<int> readyCalls{0};
  // Kept last so that it is destroyed first: a future from std::async waits for its thread, and
  // that thread uses the members above.
  std::future<lib::Error> done;

  template <class Start, class Opts>
  void begin(Start start, const Opts& o) {
    // The starter and the options are copied into the task, so the caller's may go away. The
    // struct itself is captured by address and has to stay where it is.
    done = std::async(std::launch::async, [this, start, o] {
      return start(stop.get_token(), o, [this](const Info& i) {
        // A promise can be set only once and throws the second time. The counter guards it and
        // lets a test see repeated reports.
        if (readyCalls.fetch_add(1) == 0) readyInfo.set_value(i);
      });
    });
  }
  std::optional<Info> awaitReady() {
    // Longer than the 10 s of kBindLimit, so a bind that times out ends inside this wait. No value
    // means that no ready report came.
    if (readyFuture.wait_for(15s) != std::future_status::ready) return std::nullopt;
    // get() empties the future, so this can be called once per run.
    return readyFuture.get();
  }
  lib::Error finish() {
    // The stop has to come first, or get() would wait for a service that is still running.
    stop.request_stop();
    return done.get();
  }
};

TEST_F(LocalGlue, RightsErrorAndElevate) {
  EXPECT_TRUE(canWriteHostsFile());
  EXPECT_FALSE(requireElevationForHosts("HTTPS mode", kHTTPSCommand));
  // Only the first elevate call below may raise this; the refused ones later must leave it at 1.
  int ran = 0;
  EXPECT_FALSE(elevate("Cleanup", kCleanupCommand, {}, [&ran] {
    ++ran;
    return lib::Error{};
  }));
  // With rights, the step's own error comes back without a prefix.
  EXPECT_EQ(elevate("Cleanup", kCleanupCommand, {}, [] { return lib::Err("step failed"); }).Message(), "step failed");

  withoutRights();
  EXPECT_FALSE(canWriteHostsFile());
  // Each refusal names the command that does the refused step with root.
  const struct {
    std::string label, command, hint;
  } steps[] = {
      {"HTTPS mode", kHTTPSCommand, "quit, then run sudo tessarin local --https in a terminal of your own"},
      {"Removing the hosts entry", kCleanupCommand,
       "quit, then run sudo tessarin local cleanup in a terminal of your own"},
      {"Cleanup", kCleanupCommand, "quit, then run sudo tessarin local cleanup in a terminal of your own"},
  };
  for (const auto& step : steps) {
    lib::Error e = elevate(step.label, step.command, {}, [&ran] {
      ++ran;
      return lib::Error{};
    });
    // As gives null for an error of another kind, so the assertion has to come before the fields
    // are read.
    const auto* coded = e.As<cli::CLIError>();
    ASSERT_NE(coded, nullptr) << step.label;
    EXPECT_EQ(coded->Code, "KQ-LOCAL-ADMIN");
    EXPECT_EQ(coded->Title, step.label + " needs root privileges.");
    EXPECT_EQ(coded->Detail, "Editing /etc/hosts needs root, and this interface cannot gain it while it runs.");
    EXPECT_EQ(coded->Hint, step.hint);
  }
  EXPECT_EQ(ran, 1) << "a step without rights never runs";
}

TEST_F(LocalGlue, LocalPlainRunReportsAfterTheBindAndStopsCleanly) {
  // The server also uses the port at the companion offset, so both have to be free. Zero means no
  // such pair was found.
  const int port = transport::testing::FreeTcpPortWithNeighbour(localserver::kCompanionPortOffset);
  ASSERT_NE(port, 0);
  tui::LocalStartOpts o;
  o.Port = port;
  // The spaces check the trimming: the reported address below has none.
  o.Host = "  127.0.0.1 ";
  o.DataDir = dir.str();
  serviceRun<tui::LocalInfo> run;
  run.begin(tuiStartLocal, o);
  auto info = run.awaitReady();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Address, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(info->APIKey, localserver::kDevAPIKey);
  EXPECT_EQ(info->HTTPSURL, "");
  EXPECT_EQ(info->WebURL, "");
  EXPECT_EQ(info->TrustWarning, "");
  ASSERT_TRUE(info->Watch);

  // Ready means bound: the first request already answers and is counted.
  auto got = transport::testing::Get(info->Address + "/status");
  EXPECT_EQ(got.status, 200) << got.error;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The request may be counted only after its answer has arrived, so this polls for up to 5 s and
  // leaves the verdict to the assertion below.
  while (info->Watch->Snapshot().Requests < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  telemetry::LocalSnapshot s = info->Watch->Snapshot();
  ASSERT_EQ(s.Requests, 1);
  EXPECT_EQ(s.Recent.back().Path, "/status");

  // An Error tests false when it is empty, so EXPECT_FALSE here means the run ended without one.
  EXPECT_FALSE(run.finish()) << "a stop through the context is a clean end";
  EXPECT_EQ(run.readyCalls.load(), 1);
  // finish() has waited for the whole run, so the port must be free again at once.
  EXPECT_TRUE(transport::testing::PortFree(port, SOCK_STREAM));
}

TEST_F(LocalGlue, TakenPortsEndTheRunWithoutAReadyReport) {
  heldPort held;
  ASSERT_NE(held.port(), 0);
  tui::LocalStartOpts lo;
  lo.Port = held.port();
  lo.DataDir = dir.str();
  int ready = 0;
  // A default token can never be stopped, so this call returns only because the bind fails. The
  // starter reports on its caller's thread, so a plain int is enough for the counter.
  lib::Error e = tuiStartLocal(std::stop_token{}, lo, [&ready](const tui::LocalInfo&) { ++ready; });
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("local server failed to listen on 127.0.0.1:" + std::to_string(held.port())),
            std::string::npos)
      << e.Message();

  tui::ReceiverStartOpts ro;
  ro.Host = "127.0.0.1";
  ro.Port = held.port();
  e = tuiStartReceiver(std::stop_token{}, ro, [&ready](const tui::ReceiverInfo&) { ++ready; });
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("receiver failed to listen on"), std::string::npos) << e.Message();
  EXPECT_EQ(ready, 0);
}

TEST_F(LocalGlue, HTTPSWithoutRightsFailsBeforeAnythingIsWritten) {
  withoutRights();
  tui::LocalStartOpts o;
  o.HTTPS = true;
  // The domain is invalid too, so getting the rights error instead of a domain error shows that
  // the rights are checked first.
  o.Domain = "not a domain";
  o.Port = transport::testing::FreeTcpPort();
  o.DataDir = dir.str();
  int ready = 0;
  lib::Error e = tuiStartLocal(std::stop_token{}, o, [&ready](const tui::LocalInfo&) { ++ready; });
  const auto* coded = e.As<cli::CLIError>();
  ASSERT_NE(coded, nullptr) << e.Message();
  EXPECT_EQ(coded->Code, "KQ-LOCAL-ADMIN");
  EXPECT_EQ(coded->Title, "HTTPS mode needs root privileges.");
  EXPECT_FALSE(fs::exists(certsDir)) << "no certificate is written without rights";
  EXPECT_EQ(ready, 0);
}

TEST_F(LocalGlue, HTTPSAddsItsHostsLineAndRemovesItOnStop) {
  const int port = transport::testing::FreeTcpPortWithNeighbour(localserver::kCompanionPortOffset);
  const int https_port = transport::testing::FreeTcpPort();
  const int web_port = transport::testing::FreeTcpPort();
  ASSERT_NE(port, 0);
  // A foreign line with a comment of its own, which must survive both the adding and the removing.
  // `before` is read after it is written.
  std::ofstream(hostsFile, std::ios::app) << "10.0.0.1 keep.me # mine\n";
  const std::string before = slurp(hostsFile);

  tui::LocalStartOpts o;
  o.HTTPS = true;
  o.Host = "0.0.0.0";  // HTTPS mode binds the loopback address anyway
  o.Port = port;
  o.HTTPSPort = https_port;
  o.Web = true;
  o.WebPort = web_port;
  o.DataDir = dir.str();
  o.APIKey = "  my-key  ";
  serviceRun<tui::LocalInfo> run;
  run.begin(tuiStartLocal, o);
  auto info = run.awaitReady();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Address, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(info->WebURL, "http://127.0.0.1:" + std::to_string(web_port));
  EXPECT_EQ(info->HTTPSURL, std::string("https://") + std::string(localserver::kDefaultDomain) + ":" +
                                std::to_string(https_port));
  EXPECT_EQ(info->APIKey, "my-key");
  const std::string ca = (certsDir / certs::kCACertFile).string();
  // The CA could not be trusted here, yet the run still became ready, and the warning ends with
  // the path of the certificate to trust by hand.
  EXPECT_NE(info->TrustWarning.find("Browsers will warn until you trust it manually: " + ca), std::string::npos)
      << info->TrustWarning;
  // Compares the whole file: the entry is appended as one managed line and nothing above it is
  // rewritten.
  EXPECT_EQ(slurp(hostsFile), before + hosts::ManagedLine(localserver::kDefaultDomain));

  // The run's future is ready only after tuiStartLocal has returned, clean-up steps included, so
  // the next line can read the file without waiting.
  EXPECT_FALSE(run.finish());
  EXPECT_EQ(slurp(hostsFile), before);
  for (auto f : {certs::kCACertFile, certs::kCAKeyFile, certs::kLeafCertFile, certs::kLeafKeyFile})
    EXPECT_TRUE(fs::exists(certsDir / f)) << f << ": certificates stay after a stop";
}

TEST_F(LocalGlue, HTTPSDomainOutsideTheLocalSuffixIsRefused) {
  tui::LocalStartOpts o;
  o.HTTPS = true;
  o.Domain = "example.com";
  o.Port = transport::testing::FreeTcpPort();
  o.DataDir = dir.str();
  // The null ready callback is fine here, as the run ends long before a report.
  lib::Error e = tuiStartLocal(std::stop_token{}, o, nullptr);
  ASSERT_TRUE(e);
  // The expected text comes from the validator itself, so rewording its message does not break
  // this test. It also shows that the starter adds no prefix.
  EXPECT_EQ(e.Message(), hosts::ValidateDomainForCA("example.com").Message());
  EXPECT_EQ(slurp(hostsFile), "127.0.0.1 localhost\n");
}

TEST_F(LocalGlue, ReceiverOptionsAndItsTraffic) {
  // The format is checked before anything else.
  tui::ReceiverStartOpts bad;
  // Trimmed and lowercased before the check, which is why the message below quotes "xml".
  bad.Format = " XML ";
  // This folder must not appear, which shows that no file writer was made for a refused format.
  bad.Out = (dir.path() / "never").string();
  lib::Error e = tuiStartReceiver(std::stop_token{}, bad, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "invalid format \"xml\" (expected: json|ndjson)");
  EXPECT_FALSE(fs::exists(dir.path() / "never"));

  const int port = transport::testing::FreeTcpPort();
  tui::ReceiverStartOpts o;
  o.Host = "127.0.0.1";
  o.Port = port;
  o.Format = "NDJSON";
  o.Out = "  " + (dir.path() / "exports").string() + " ";
  serviceRun<tui::ReceiverInfo> run;
  run.begin(tuiStartReceiver, o);
  auto info = run.awaitReady();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Endpoint, "http://127.0.0.1:" + std::to_string(port) + "/v1/zxi/import");
  EXPECT_EQ(info->Format, "ndjson");
  EXPECT_EQ(info->Out, (dir.path() / "exports").string());
  // No token was given, so one is generated: the 3 characters of "kq_" and 32 lowercase hex digits
  // make 35.
  ASSERT_EQ(info->Token.size(), 35u);
  EXPECT_EQ(info->Token.substr(0, 3), "kq_");
  EXPECT_EQ(info->Token.find_first_not_of("0123456789abcdef", 3), std::string::npos);

  // A sender without the token is refused and counted as rejected.
  auto refused = transport::testing::Http({.method = "POST", .url = info->Endpoint, .body = "{}"});
  EXPECT_EQ(refused.status, 401) << refused.error;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The refusal may be recorded after the 401 has arrived, so the count is polled here as well.
  while (info->Watch->Snapshot().Rejected < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  telemetry::ReceiverSnapshot s = info->Watch->Snapshot();
  EXPECT_EQ(s.Rejected, 1);
  // A refused sender counts as rejected only, though its attempt is still listed under Recent.
  EXPECT_EQ(s.Received, 0);
  ASSERT_EQ(s.Recent.size(), 1u);
  EXPECT_EQ(s.Recent[0].Status, 401);

  EXPECT_FALSE(run.finish());
  EXPECT_TRUE(transport::testing::PortFree(port, SOCK_STREAM));
}

// The clean-up flow runs the program's own `local cleanup` in the in-process runner.
class CleanupGlue : public LocalGlue {
 protected:
  std::unique_ptr<lib::cmd::Command> root = app::NewRoot();
  // Read while the fixture is built, before SetUp replaces the root, so TearDown can put the
  // earlier one back.
  lib::cmd::Command* savedRoot = cli::RootCommand();
  void SetUp() override {
    LocalGlue::SetUp();
    cli::SetRootCommand(root.get());
  }
  // Runs before the fixture's members are destroyed, so the global root does not point at a freed
  // tree.
  void TearDown() override { cli::SetRootCommand(savedRoot); }
  // The contents are no real certificates; these tests only look at which files remain. notes.txt
  // is the one the clean-up has to keep.
  void makeCerts() {
    fs::create_directories(certsDir);
    for (auto f : {certs::kCACertFile, certs::kCAKeyFile, certs::kLeafCertFile, certs::kLeafKeyFile})
      std::ofstream(certsDir / f) << "pem";
    std::ofstream(certsDir / "notes.txt") << "mine";
  }
  // Reads the option from the installed tree, so a test can compare its value before and after a
  // clean-up.
  std::string removeCertsValue() {
    auto found = root->Find({"local", "cleanup"});
    return found.cmd->Flags().Lookup("remove-certs")->value();
  }
};

TEST_F(CleanupGlue, WithoutRightsOnlyTheCertificatesGo) {
  withoutRights();
  makeCerts();
  std::vector<std::string> lines;
  tui::CleanupOpts o;
  // RemoveCerts is still off, so without rights nothing is left to do and the rights error comes
  // back with its code and hint.
  tui::ActionResult r = tuiLocalCleanup({}, o, [&lines](const std::string& l) { lines.push_back(l); });
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Code, "KQ-LOCAL-ADMIN");
  EXPECT_NE(r.Hint.find("sudo tessarin local cleanup"), std::string::npos) << "the refused step is the clean-up: " << r.Hint;
  EXPECT_TRUE(fs::exists(certsDir / certs::kCACertFile));

  o.RemoveCerts = true;
  r = tuiLocalCleanup({}, o, [&lines](const std::string& l) { lines.push_back(l); });
  // Counts as a success although the hosts part was skipped, since what was asked for and possible
  // has been done.
  EXPECT_TRUE(r.OK) << r.ErrText;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Skipping hosts and trust-store cleanup: it needs an elevated terminal");
  EXPECT_NE(r.Body.find("Removed certificate files"), std::string::npos) << r.Body;
  for (auto f : {certs::kCACertFile, certs::kCAKeyFile, certs::kLeafCertFile, certs::kLeafKeyFile})
    EXPECT_FALSE(fs::exists(certsDir / f)) << f;
  EXPECT_TRUE(fs::exists(certsDir / "notes.txt")) << "other files of the folder stay";
}

TEST_F(CleanupGlue, WithRightsRunsTheCommandAndPutsItsOptionBack) {
  // Written by hand in the managed form, as if an earlier run had left its entry behind.
  std::ofstream(hostsFile, std::ios::app) << hosts::ManagedLine("api.tessarin.local");
  makeCerts();
  const std::string before = removeCertsValue();
  tui::CleanupOpts o;
  o.RemoveCerts = true;
  std::vector<std::string> lines;
  tui::ActionResult r = tuiLocalCleanup({}, o, [&lines](const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(r.OK) << r.ErrText << r.Log;
  // Only the managed line goes, so the file is back to exactly what SetUp wrote.
  EXPECT_EQ(slurp(hostsFile), "127.0.0.1 localhost\n");
  EXPECT_NE(r.Body.find("Removed /etc/hosts entries"), std::string::npos) << r.Body;
  EXPECT_FALSE(fs::exists(certsDir / certs::kLeafKeyFile));
  EXPECT_FALSE(lines.empty()) << "the command's progress reaches the working view";
  // The flow sets the option to "true" on the shared tree. If it stayed that way, a later clean-up
  // on this tree would start from the wrong value.
  EXPECT_EQ(removeCertsValue(), before);
}

}  // namespace
}  // namespace uicmd
