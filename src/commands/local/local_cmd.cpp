// tessarin local, tessarin local cleanup
#include "commands/local/local_cmd.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "buildinfo/buildinfo.h"
#include "commands/local/door.h"
#include "cli/errors.h"
#include "cli/events.h"
#include "commands/local/local_guard.h"
#include "cli/options.h"
#include "cli/prerun.h"
#include "config/config.h"
#include "lib/log.h"
#include "lib/queue.h"
#include "lib/signals.h"
#include "lib/text.h"
#include "local/certs/certs.h"
#include "local/hosts/hosts.h"
#include "localserver/dirs.h"
#include "localserver/localserver.h"
#include "localserver/proxy.h"
#include "transport/origin.h"
#include "webview/webview.h"

namespace localcmd {
using namespace cli;

// Runs a local platform server until it is interrupted or ends, and undoes the machine changes
// that HTTPS mode makes. Flags land in file-level variables, project settings fill those not
// given, and runLocal starts the server, an optional TLS proxy and an optional dashboard on
// threads that share one stop token. Two queues bring the server's progress and a proxy failure
// back to the main thread, which reports statistics once the server has returned. This table feeds
// both the help text and the start banner, so the two list the same endpoints.
const LocalEndpoint kLocalEndpoints[7] = {
    {"GET", "/apps/v1/{app_id}/consent-profiles"},
    {"POST", "/sdk/v1/consent-token"},
    {"POST", "/sdk/v1/consent-revoke"},
    {"POST", "/ingest/v1/zxi"},
    {"POST", "/platform/v1/session/ingest"},
    {"POST", "/platform/v1/metadata/ingest"},
    {"GET", "/status"},
};

namespace {

namespace fs = std::filesystem;

// Storage for the flags of the local command. The defaults a user gets are those passed at
// registration in newLocalCmd, not the zeros and empty strings here.
struct LocalOptions {
  std::string host;
  int port = 0;
  std::string api_key;
  std::string hmac_secret;
  std::string data_dir;
  bool web = false;
  int web_port = 0;
  bool https = false;
  std::string domain;
  int https_port = 0;
};
// The flags are bound to these variables by address, so they need to outlive the command objects;
// static storage guarantees that.
LocalOptions g_local;
bool g_remove_certs = false;

// Writes to standard error; a failed write is only logged.
void Err(std::string_view text) {
  if (lib::Error e = lib::Stderr().Write(text)) lib::Logf("write to stderr failed: {}", e.Message());
}

// The hosts-file seam of the tests (see kHostsFileVariable).
void ApplyHostsFileOverride() {
  // Unset and empty both keep the real hosts file. The override changes an object the hosts
  // functions share, so both commands apply it before their first hosts call, and it turns the DNS
  // flush into a no-op.
  std::optional<std::string> path = config::EnvLookup()(kHostsFileVariable);
  if (!path || path->empty()) return;
  hosts::Platform& p = hosts::CurrentPlatform();
  // The path is captured by value because the lambda outlives this function's local variable.
  p.hosts_path = [f = *path] { return f; };
  p.flush_dns = [] {};
}

// Decides whether runLocal warns about the public credentials. The name is compared without regard
// to case, so LOCALHOST counts as loopback too.
bool IsLoopbackHost(std::string_view host) {
  return lib::EqualFold(host, "localhost") || transport::IsLoopbackIP(host);
}

std::string LocalLongHelp() {
  std::string endpoints;
  // The method is padded to four columns, so the paths after GET and POST line up.
  for (const LocalEndpoint& e : kLocalEndpoints) endpoints += fmt::format("  {:<4} {}\n", e.method, e.path);
  return fmt::format(
      "Starts an HTTP server on your machine that answers the platform endpoints the\n"
      "SDK calls, so you can develop and test your app without network access.\n\n"
      "Endpoints:\n{}\n"
      "Runs until you press Ctrl+C.\n\n"
      "--https serves HTTPS on a local domain with a locally trusted certificate,\n"
      "adds an /etc/hosts entry and may ask for your password (run it with sudo).\n"
      "Undo it with tessarin local cleanup.\n\n"
      "--port, --host and --domain fall back to the local section of\n"
      ".tessarin/config.yaml. The default API key and HMAC secret are public\n"
      "development values: keep the server on 127.0.0.1 or pass your own.\n\n"
      "Needs no login.",
      endpoints);
}

// One event of the run's wait: the server became ready, or it returned.
struct ServerReady {};
// Carries what Start returned. lib::Cancelled in here is the normal end after a stop, not a
// failure.
struct ServerResult {
  lib::Error error;
};
using RunEvent = std::variant<ServerReady, ServerResult>;

// Adds its keys to the map it is given, so the caller can put the duration beside them in the same
// event.
void StatsFields(const local::Stats& s, Fields& f) {
  f["zxi_snapshots"] = s.ZXISnapshots;
  f["session_payloads"] = s.SessionPayloads;
  f["metadata_payloads"] = s.MetadataPayloads;
  f["consent_events"] = s.ConsentEvents;
}

// Returns no error when the server was stopped on purpose. From the point where on_exit is
// declared, every return, early or late, undoes the hosts entry if one was added and joins the
// threads that were started.
lib::Error runLocal(lib::cmd::Command& c, const lib::cmd::Args&) {
  // First, before any thread: every thread started below inherits the blocked signals.
  lib::InterruptWatcher watcher;
  ApplyHostsFileOverride();
  // Works on a copy, so the project settings merged below do not change the variables the flags
  // are bound to.
  LocalOptions o = g_local;

  // 1. The project settings fill the flags not given on the command line.
  const Settings& settings = CurrentSettings();
  if (settings.project && settings.project->local) {
    const config::LocalConfig& lc = *settings.project->local;
    lib::cmd::FlagSet flags = c.Flags();
    // A flag given on the command line wins even if it repeats the default, because Changed is
    // asked rather than the value compared. An empty host or domain in the settings is ignored.
    if (!flags.Changed("port") && lc.port) o.port = *lc.port;
    if (!flags.Changed("host") && lc.host && !lc.host->empty()) o.host = *lc.host;
    if (!flags.Changed("domain") && lc.domain && !lc.domain->empty()) o.domain = *lc.domain;
    // The development credentials are settings too, so a team can replace the public
    // defaults once for the project instead of on every command line.
    if (!flags.Changed("api-key") && lc.api_key) o.api_key = *lc.api_key;
    // Unlike host and domain, an empty value is taken over here; NewServer then refuses the empty
    // secret instead of the run falling back to the public default.
    if (!flags.Changed("hmac-secret") && lc.hmac_secret) o.hmac_secret = *lc.hmac_secret;
  }

  // 2. Directories and the bind address.
  const std::string profiles_dir = o.data_dir.empty() ? localserver::resolveProfilesDir() : o.data_dir;
  const std::string ingest_dir = localserver::resolveIngestDir();
  // In HTTPS mode the plain server stays on the default host, since the proxy forwards to
  // 127.0.0.1. The host option then only places the dashboard.
  const std::string bind_host = o.https ? std::string(localserver::kDefaultHost) : o.host;
  const std::string server_url = fmt::format("http://{}:{}", bind_host, o.port);
  // The WebSocket port is derived from the main port: with --port 9000 it is 9000 plus the offset.
  // The proxy's ws_backend below uses the same sum, and the two have to agree.
  const std::string ws_url = fmt::format("ws://{}:{}/zxi", bind_host, o.port + localserver::kCompanionPortOffset);

  // The development credentials are public: on an address that others can reach they
  // let anyone read consent profiles, mint tokens and sign ingest requests.
  if (!IsLoopbackHost(bind_host) &&
      (o.api_key == localserver::kDevAPIKey || o.hmac_secret == localserver::kDevHMACSecret)) {
    // One default credential out of the two is enough to warn. The run goes on regardless, and an
    // empty host is reported as every interface.
    Err(fmt::format(
        "Warning: the built-in development API key and HMAC secret are public, and {} can be reached from\n"
        "other machines; pass --api-key and --hmac-secret (or set local.api_key and local.hmac_secret in the\n"
        "project settings) with values of your own.\n",
        bind_host.empty() ? std::string("every interface") : bind_host));
  }

  // 3. The server.
  const std::string version = buildinfo::Get().version;
  auto built = localserver::NewServer(localserver::Config{.host = bind_host,
                                                          .port = o.port,
                                                          .api_key = o.api_key,
                                                          .hmac_secret = o.hmac_secret,
                                                          .profiles_dir = profiles_dir,
                                                          .ingest_dir = ingest_dir,
                                                          .version = version});
  if (!built) {
    // The only failure: an empty secret, which would let anyone sign ingest requests.
    UsageError u("--hmac-secret: " + built.error().Message());
    u.usageOf = &c;
    return u;
  }
  std::unique_ptr<localserver::Server> server = std::move(*built);

  // 4. The run's own stop, fed by the signal watch; clean-up actions run on the way out.
  std::stop_source run;
  // Held in an optional so that on_exit can end the watch before anything else. If the interrupt
  // has already arrived, the callback runs at once, inside emplace.
  std::optional<std::stop_callback<std::function<void()>>> signal_watch;
  signal_watch.emplace(watcher.Token(), std::function<void()>([&run] {
                         Err("\nReceived interrupt signal, shutting down...\n");
                         run.request_stop();
                       }));
  std::vector<std::function<void()>> cleanups;
  // The tasks use what is declared here; on_exit joins them before any of it goes.
  std::unique_ptr<localserver::TLSProxy> proxy;
  std::unique_ptr<webview::Server> web;
  // One slot for the readiness and one for the result. Each is pushed at most once, so TryPush
  // cannot lose an event to a full queue even if the main thread is slow to pop.
  lib::Queue<RunEvent> events(2);
  // The proxy task pushes at most one error, so one slot is enough and the push never has to wait.
  lib::Queue<lib::Error> proxy_failed(1);
  std::jthread web_task, proxy_task, server_task, ready_task;
  // Declared after everything the tasks refer to, so its destructor runs first, while the queues,
  // the proxy and the dashboard still exist.
  struct Exit {
    std::function<void()> fn;
    ~Exit() { fn(); }
  } on_exit{[&] {
    // Destroying the stop callback waits for one that is running on another thread. After this
    // line an interrupt no longer prints its message or touches the run.
    signal_watch.reset();
    // Undo actions run newest first, and before the joins, so the hosts entry is removed even if a
    // task is slow to stop.
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
    // Does nothing after an interrupt, but on an early error return this is what tells the tasks
    // to end; without it the joins below could wait forever.
    run.request_stop();
    for (std::jthread* t : {&ready_task, &server_task, &proxy_task, &web_task}) {
      // A task that was never started, such as web_task without --web, is not joinable and has to
      // be skipped.
      if (t->joinable()) t->join();
    }
  }};

  // 5. HTTPS mode.
  if (o.https) {
    // The domain is checked before it reaches a certificate or the hosts file.
    if (lib::Error e = hosts::ValidateDomainForCA(o.domain)) return lib::WrapWith("--domain", e);
    const std::string dir = certs::CertsDir();
    auto ca = certs::EnsureCA(dir);
    if (!ca) return lib::WrapWith("certificate setup", ca.error());
    auto leaf = certs::GenerateLeafCert(dir, ca->cert, ca->key, {o.domain});
    if (!leaf) return lib::WrapWith("leaf certificate", leaf.error());
    const std::string domain = o.domain;
    // The predicate is true while the domain has no hosts entry, so a domain already listed does
    // not count as a pending change. The guard comes before the trust store and the hosts file are
    // touched.
    if (lib::Error e = agentElevationGuard(
            "local --https", [&domain] { return !hosts::HasEntry(domain); }, "tessarin local --https")) {
      return e;
    }
    // Only a warning: the proxy can still serve with the certificate, and the user can trust the
    // CA by hand with the steps printed here.
    if (lib::Error e = certs::TrustCA(ca->cert)) {
      Err(fmt::format("Warning: could not auto-trust CA: {}\n", e.Message()));
      Err(fmt::format("You may need to manually trust: {}\n", ca->cert));
      for (const std::string& step : certs::ManualTrustSteps(ca->cert)) Err("  " + step + "\n");
    }
    // This failure ends the run, unlike the one above, because the local domain is meant to reach
    // this machine through the entry.
    if (lib::Error e = hosts::AddEntry(domain)) return lib::WrapWith("hosts entry", e);
    // Registered only once the entry was added, so a failed AddEntry leaves nothing to undo. The
    // domain is copied because the action runs after this block has ended.
    cleanups.push_back([domain] {
      if (lib::Error e = hosts::RemoveEntry(domain)) {
        Err(fmt::format("Warning: failed to clean up hosts entry: {}\n", e.Message()));
      }
    });
    // Only sets the proxy up; it starts listening in its own task. Both backends are http
    // addresses because a WebSocket connection begins as an HTTP upgrade request.
    proxy = std::make_unique<localserver::TLSProxy>(localserver::ProxyConfig{
        .cert_file = leaf->cert,
        .key_file = leaf->key,
        .domain = domain,
        .https_port = o.https_port,
        .http_backend = fmt::format("http://127.0.0.1:{}", o.port),
        .ws_backend = fmt::format("http://127.0.0.1:{}", o.port + localserver::kCompanionPortOffset)});
  }

  // 6. The dashboard, on --host even in HTTPS mode.
  const std::string dashboard_url = fmt::format("http://{}:{}", o.host, o.web_port);
  if (o.web) web = std::make_unique<webview::Server>(o.host, o.web_port, ws_url, "whoop");

  // 7, 8. Started.
  const auto began = std::chrono::steady_clock::now();
  // With an emitter the run reports through events; a null one selects the readable banner and
  // statistics on standard error.
  EventEmitter* em = Emitter();
  if (em) {
    em->Started({{"host", bind_host},
                 {"port", o.port},
                 {"https", o.https},
                 {"web", o.web},
                 {"profiles_dir", profiles_dir},
                 {"ingest_dir", ingest_dir}});
  } else {
    // An empty https_url or dashboard_url makes the banner leave out that line, and without HTTPS
    // the endpoints are listed under the plain server address.
    Err(localBannerText(LocalBanner{.version = version,
                                    .server_url = server_url,
                                    .https_url = proxy ? proxy->FormatURL() : "",
                                    .profiles_dir = profiles_dir,
                                    .ingest_dir = ingest_dir,
                                    .dashboard_url = o.web ? dashboard_url : ""}));
  }

  // 9. Background tasks.
  std::stop_token token = run.get_token();
  if (web) {
    // The token is copied into each task, while web is captured by reference; that holds because
    // on_exit joins the task before web is destroyed.
    web_task = std::jthread([&web, token] {
      lib::Error e = web->Start(token);
      // A dashboard failure is reported but does not stop the server.
      if (e && !e.Matches(lib::Cancelled())) Err(fmt::format("Webview error: {}\n", e.Message()));
    });
  }
  if (proxy) {
    proxy_task = std::jthread([&proxy, &proxy_failed, token] {
      lib::Error e = proxy->Start(token);
      if (e && !e.Matches(lib::Cancelled())) {
        // A failure before listening ends the run through proxy_failed instead.
        if (proxy->Listening().IsSet()) Err(fmt::format("HTTPS proxy error: {}\n", e.Message()));
        // Pushed in either case, but the main thread reads this queue only while it waits for the
        // proxy to listen. A later failure is therefore just printed, and the server keeps
        // running.
        proxy_failed.TryPush(e);
      }
    });
  }
  // The result is pushed after a stop as well; wait_result depends on that to return.
  server_task = std::jthread([&server, &events, token] { events.TryPush(ServerResult{server->Start(token)}); });
  ready_task = std::jthread([&server, &events, token] {
    // Wait gives false when the run is stopped first, and then no readiness event is sent.
    if (server->Ready().Wait(token)) events.TryPush(ServerReady{});
  });

  // 10, 11. Wait for an interrupt, the server's end or its readiness.
  auto server_failed = [](const lib::Error& e) { return e && !e.Matches(lib::Cancelled()); };
  // Pops without the token on purpose: after an interrupt it still waits until the server has
  // returned, so the statistics are read from a finished server. A readiness event that arrives in
  // the meantime is skipped.
  auto wait_result = [&]() -> lib::Error {
    for (;;) {
      std::optional<RunEvent> ev = events.Pop();
      if (!ev) return {};
      if (auto* r = std::get_if<ServerResult>(&*ev)) return r->error;
    }
  };
  // This pop does take the token, so an interrupt during start-up ends the wait with no event.
  std::optional<RunEvent> first = events.Pop(token);
  if (!first) {
    // Interrupted before the server was ready.
    lib::Error e = wait_result();
    if (server_failed(e)) return lib::WrapWith("server error", e);
  } else if (auto* r = std::get_if<ServerResult>(&*first)) {
    // The server returned before it was ready. A cancelled start falls through to the statistics
    // like a normal end.
    if (server_failed(r->error)) return lib::WrapWith("server error", r->error);
  } else {
    // The proxy must hold the port itself: another program listening there would pass
    // a mere connection test while every request of the app goes astray.
    bool interrupted = false;
    if (proxy) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // Waits in steps of 20 ms, about 250 within the 5 seconds, so that a proxy failure or an
      // interrupt is noticed between steps rather than after the full deadline.
      while (!proxy->Listening().Wait(std::chrono::milliseconds(20), token)) {
        if (std::optional<lib::Error> e = proxy_failed.TryPop()) {
          return lib::WrapWith("HTTPS proxy did not start listening", *e);
        }
        if (token.stop_requested()) {
          // Leaves the loop without returning, so the run still waits for the server and prints
          // its statistics; the flag only holds back the ready event.
          interrupted = true;
          break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          return lib::Err("HTTPS proxy did not start listening: no listener after 5s");
        }
      }
    }
    // Sent once the server is ready and, in HTTPS mode, the proxy is listening too, so a program
    // that waits for this event can connect to either address right away.
    if (em && !interrupted) {
      Fields ready{{"url", server_url}, {"port", o.port}, {"ws_url", ws_url}};
      if (proxy) ready["https_url"] = proxy->FormatURL();
      if (o.web) ready["dashboard_url"] = dashboard_url;
      em->Ready(ready);
    }
    lib::Error e = wait_result();
    if (server_failed(e)) return lib::WrapWith("server error", e);
  }

  // 12, 13. The statistics.
  const local::Stats stats = server->GetStats();
  if (em) {
    Fields done;
    StatsFields(stats, done);
    // Counted from just before the started event, so start-up time is included. The steady clock
    // keeps the figure right if the system time changes during the run.
    done["duration_ms"] = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
    done["interrupted"] = true;
    em->Done(done);
  } else {
    Err(fmt::format(
        "\nSession Stats:\n   ZXI Snapshots:     {}\n   Session Payloads:  {}\n   Metadata Payloads: {}\n"
        "   Consent Events:    {}\n\nShutdown complete\n",
        stats.ZXISnapshots, stats.SessionPayloads, stats.MetadataPayloads, stats.ConsentEvents));
  }
  return {};
}

// Failed clean-up steps print a warning and the next step still runs, so one of them does not
// block the rest. Only a refused option, the elevation guard or a failed write of a progress line
// ends the command with an error.
lib::Error runLocalCleanup(lib::cmd::Command& c, const lib::cmd::Args&) {
  if (lib::Error e = rejectJSON(c)) return e;
  ApplyHostsFileOverride();
  // The command line to repeat with elevated rights carries the flag along; without it the second
  // run would leave the certificates in place.
  std::string rerun = "tessarin local cleanup";
  if (g_remove_certs) rerun += " --remove-certs";
  // The guard's condition is that the hosts file holds at least one entry to remove.
  if (lib::Error e = agentElevationGuard("local cleanup", [] { return hosts::HasAnyEntry(); }, rerun)) return e;

  // The command's own stream: run inside the full-screen interface it is captured.
  lib::Writer& err = c.ErrOrStderr();
  if (lib::Error e = err.Write("Cleaning up tessarin local HTTPS artifacts...\n")) return e;
  if (lib::Error e = hosts::RemoveAllEntries()) {
    (void)err.Write(fmt::format("Warning: hosts cleanup: {}\n", e.Message()));
  } else if (lib::Error w = err.Write("  Removed /etc/hosts entries\n")) {
    return w;
  }
  if (g_remove_certs) {
    const std::string dir = certs::CertsDir();
    // Trust is withdrawn before the files are deleted, because UntrustCA is given the path of the
    // CA certificate that RemoveCerts takes away.
    if (lib::Error e = certs::UntrustCA((fs::path(dir) / certs::kCACertFile).string())) {
      (void)err.Write(fmt::format("Warning: CA untrust: {}\n", e.Message()));
    } else if (lib::Error w = err.Write("  Removed CA from system keychain\n")) {
      return w;
    }
    // Runs even if withdrawing the trust failed, so the files go in any case.
    if (lib::Error e = certs::RemoveCerts(dir)) {
      (void)err.Write(fmt::format("Warning: cert removal: {}\n", e.Message()));
    } else if (lib::Error w = err.Write("  Removed certificate files\n")) {
      return w;
    }
  }
  // Printed after warnings too; the returned error is that of this write alone.
  return err.Write("Done.\n");
}

std::unique_ptr<lib::cmd::Command> newLocalCleanupCmd() {
  auto c = std::make_unique<lib::cmd::Command>("cleanup", "Undo the setup that local --https made");
  c->long_help =
      "Removes the \"# tessarin\" entries that tessarin local --https added to /etc/hosts.\n"
      "--remove-certs also deletes the locally generated certificates and stops\n"
      "trusting the local CA. Removing hosts entries may need elevated permissions\n"
      "(run it with sudo). Needs no login and no network; progress goes to stderr.";
  c->example = "  tessarin local cleanup\n  tessarin local cleanup --remove-certs";
  c->args = lib::cmd::NoArgs();
  c->run = runLocalCleanup;
  // Bound to the file-level variable that runLocalCleanup reads when it runs.
  c->LocalFlagsOwn().Bool(&g_remove_certs, "remove-certs", "", false,
                          "Also remove certificates and untrust the local CA");
  return c;
}

}  // namespace

// Builds the text without printing it, so it depends on nothing but its argument and the endpoint
// table. The empty addresses in the argument decide which optional lines appear.
std::string localBannerText(const LocalBanner& b) {
  const std::string rule(54, '=');
  std::string out = "\n" + rule + "\n" + fmt::format("           Tessarin Local v{}\n", b.version) + rule + "\n\n";
  out += fmt::format("  Server:      {}\n", b.server_url);
  if (!b.https_url.empty()) out += fmt::format("  HTTPS:       {}\n", b.https_url);
  out += fmt::format("  Profiles:    {}\n", b.profiles_dir);
  out += fmt::format("  Ingested:    {}\n\n", b.ingest_dir);
  out += "  Endpoints:\n";
  const std::string& base = b.https_url.empty() ? b.server_url : b.https_url;
  for (const LocalEndpoint& e : kLocalEndpoints) out += fmt::format("  {:<4} {}{}\n", e.method, base, e.path);
  if (!b.dashboard_url.empty()) out += fmt::format("  Web Dashboard: {}\n", b.dashboard_url);
  out += "\n" + std::string(54, '-') + "\n";
  out += "Waiting for requests... (Press Ctrl+C to stop)\n\n";
  return out;
}

// Registers the flags against g_local, so commands built by separate calls share the same storage.
std::unique_ptr<lib::cmd::Command> newLocalCmd() {
  auto c = std::make_unique<lib::cmd::Command>("local", "Run a local copy of the Tessarin platform");
  c->long_help = LocalLongHelp();
  c->example =
      "  # Start on 127.0.0.1:8083\n  tessarin local\n\n"
      "  # Another port, with the live dashboard\n  tessarin local --port 9000 --web\n\n"
      "  # HTTPS on the default local domain (edits /etc/hosts: run it as root)\n  tessarin local --https";
  c->args = lib::cmd::NoArgs();
  c->run = runLocal;
  lib::cmd::FlagSet& f = c->LocalFlagsOwn();
  // Host, port, domain and the two credentials have a default here and a counterpart in the
  // project settings. The default holds only when neither the command line nor the settings give a
  // usable value.
  f.String(&g_local.host, "host", "", std::string(localserver::kDefaultHost),
           "Address to bind to; 0.0.0.0 exposes the server on your network");
  f.Int(&g_local.port, "port", "", localserver::kDefaultPort, "Port to listen on");
  f.String(&g_local.api_key, "api-key", "", std::string(localserver::kDevAPIKey),
           "API key the consent endpoints accept");
  f.String(&g_local.hmac_secret, "hmac-secret", "", std::string(localserver::kDevHMACSecret),
           "Secret used to verify ingest signatures (HMAC)");
  // The empty default is a signal: runLocal then lets resolveProfilesDir find the directory.
  f.String(&g_local.data_dir, "data-dir", "", "", "Directory containing profiles.json (default: auto-detected)");
  f.Bool(&g_local.web, "web", "", false, "Serve the web dashboard for real-time visualization");
  f.Int(&g_local.web_port, "web-port", "", localserver::kDefaultWebPort, "Port for the web dashboard");
  f.Bool(&g_local.https, "https", "", false,
         "Serve HTTPS with a locally trusted certificate and an /etc/hosts entry");
  f.String(&g_local.domain, "domain", "", std::string(localserver::kDefaultDomain),
           "Local domain name for HTTPS mode");
  f.Int(&g_local.https_port, "https-port", "", localserver::kDefaultHTTPSPort, "Port for the HTTPS reverse proxy");
  // Cleanup is a child of local and keeps its own flag, so --remove-certs is registered there and
  // not here.
  c->Add(newLocalCleanupCmd());
  return c;
}

}  // namespace localcmd
