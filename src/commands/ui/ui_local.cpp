/*
 * Starts the local platform and the receiver for the full-screen interface, and runs its clean-up.
 * Both starters take the same path: trim the options and fill in defaults, check them, build the
 * server, fill an info record, then block in serveAfterBind, which reports ready once the port is
 * bound and returns when the serve has ended. A stop request flows from the caller's token into
 * stop sources the run owns, so the run can also be ended from inside. Undoing rests on
 * destruction order: side tasks are joined first, then the proxy and dashboard objects go, then
 * the hosts entry is removed.
 */
#include "commands/ui/ui_local.h"

#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "buildinfo/buildinfo.h"
#include "cli/errors.h"
#include "cli/prerun.h"
#include "cli/tui_runner.h"
#include "commands/ui/ui_info.h"
#include "lib/queue.h"
#include "lib/text.h"
#include "local/certs/certs.h"
#include "local/hosts/hosts.h"
#include "localserver/dirs.h"
#include "localserver/localserver.h"
#include "localserver/proxy.h"
#include "receiver/receiver.h"
#include "telemetry/telemetry.h"
#include "transport/ready.h"
#include "webview/webview.h"

namespace uicmd {

namespace {

using namespace std::chrono_literals;

std::string trimmed(const std::string& s) { return std::string(lib::TrimSpace(s)); }

// Zero passes, because the starters turn it into their default port; -1 and 65536 are refused. The
// check works on the 64-bit value, so it has to come before the casts to int.
lib::Error portRange(std::int64_t port, std::string_view what) {
  if (port < 0 || port > 65535) return lib::Err(fmt::format("{} {} is out of range (1-65535)", what, port));
  return {};
}

// Runs the server's blocking serve on a task of its own and reports ready only once the
// server has bound: a taken port ends the run with the server's own error and never
// reports it listening. The serve gets a stop of its own, fed by `stop`, so the run can
// also be ended when the bind takes longer than kBindLimit.
lib::Error serveAfterBind(std::stop_token stop, const transport::Ready& bound,
                          const std::function<lib::Error(std::stop_token)>& serve, const std::function<void()>& on_ready,
                          std::string_view what) {
  // A token can only be watched, so the time limit below needs a source of its own to stop the
  // serve.
  std::stop_source run;
  // If `stop` was already requested, this callback runs at once in its constructor, and the serve
  // then starts with a stopped token.
  std::stop_callback forward(stop, [&run] { run.request_stop(); });
  std::promise<lib::Error> result;
  std::future<lib::Error> served = result.get_future();
  // Declared after the promise and the stop source, so it is joined before they are destroyed. The
  // lambda takes no token from the jthread itself; the serve ends through the token of `run`.
  std::jthread task([&serve, &result, token = run.get_token()] { result.set_value(serve(token)); });
  const auto deadline = std::chrono::steady_clock::now() + kBindLimit;
  for (;;) {
    // This wait paces the loop: a serve that ends without binding is noticed by the check below
    // after a slice of about 20 ms.
    if (bound.Wait(20ms, stop)) {
      // Called on the caller's thread and at most once, since the next line blocks until the serve
      // ends and then returns.
      if (on_ready) on_ready();
      return served.get();
    }
    // Not bound, but the serve has ended or a stop was asked for. In both cases the serve's own
    // result is returned without a ready report; after a stop, get() first waits for the serve to
    // finish.
    if (served.wait_for(0s) == std::future_status::ready || stop.stop_requested()) return served.get();
    if (std::chrono::steady_clock::now() >= deadline) {
      // The serve uses objects of this function and of its caller, so it is stopped and waited for
      // before returning. Its own result gives way to the time limit error, which with a limit of
      // 10 reads "did not start listening within 10s".
      run.request_stop();
      (void)served.get();
      return lib::Err(fmt::format("{} did not start listening within {}s", what, kBindLimit.count()));
    }
  }
}

// A clean stop is no error.
lib::Error outcome(lib::Error e) {
  // An Error tests true when it holds a failure, so an empty one and a cancellation both come out
  // empty, and other failures pass through unchanged.
  if (!e || e.Matches(lib::Cancelled())) return {};
  return e;
}

// Tasks beside the server (dashboard, HTTPS proxy): they end with the run, and the
// starter waits for them so nothing they use is gone while they still serve.
class sideTasks {
 public:
  explicit sideTasks(std::stop_token stop) : forward_(stop, [this] { stop_.request_stop(); }) {}
  ~sideTasks() {
    // The server can end without a stop request, for example on a taken port. Without this line
    // the joins below would then wait for tasks that nobody told to stop.
    stop_.request_stop();
    // A std::thread that is destroyed while still joinable ends the process, so each one is joined
    // here.
    for (auto& t : tasks_) t.join();
  }
  void run(std::function<lib::Error(std::stop_token)> fn) {
    // The task's error is dropped, so a dashboard or proxy that fails does not end the run.
    tasks_.emplace_back([fn = std::move(fn), token = stop_.get_token()] { (void)fn(token); });
  }

 private:
  // Must stay above forward_: when the outer stop was already requested, the callback fires while
  // forward_ is being built and uses this source.
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> forward_;
  std::vector<std::thread> tasks_;
};

// The steps that undo a run's changes, run last added first on every way out.
class cleanupList {
 public:
  ~cleanupList() {
    // A destructor cannot return an error, so failures are dropped and the remaining steps still
    // run.
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (void)(*it)();
  }
  void add(std::function<lib::Error()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<lib::Error()>> steps_;
};

// The receiver's import attempts into the interface's statistics.
class receiverTrafficBridge final : public receiver::TrafficRecorder {
 public:
  explicit receiverTrafficBridge(std::shared_ptr<telemetry::ReceiverTraffic> traffic) : traffic_(std::move(traffic)) {}
  void Record(const receiver::ImportAttempt& a) override {
    traffic_->Record(telemetry::Export{.At = a.at,
                                       .ID = a.export_id,
                                       .Bytes = a.bytes,
                                       .Path = a.path,
                                       .Status = a.status,
                                       .Note = a.note});
  }

 private:
  // The same object is given out as the Watch of the receiver's info, so what is recorded here is
  // what the interface reads.
  std::shared_ptr<telemetry::ReceiverTraffic> traffic_;
};

// Where exports go when no folder was given: the interface owns the terminal.
class discardWriter final : public lib::Writer {
 public:
  // Reports success, so dropping the text does not look like a failed export to the writer that
  // uses it.
  lib::Error Write(std::string_view) override { return {}; }
};

}  // namespace

// Asked anew on each call, so the answer can differ between the start and the end of one run.
bool canWriteHostsFile() { return hosts::CanElevateWithoutPrompting(); }

lib::Error requireElevationForHosts(const std::string& label, const std::string& command) {
  if (canWriteHostsFile()) return {};
  return cli::NewUserError("KQ-LOCAL-ADMIN", label + " needs root privileges.")
      .WithDetail("Editing /etc/hosts needs root, and this interface cannot gain it while it runs.")
      .WithHint("quit, then run sudo " + command + " in a terminal of your own");
}

lib::Error elevate(const std::string& label, const std::string& command, const tui::TerminalReleaseFn&,
                   const std::function<lib::Error()>& step) {
  if (lib::Error e = requireElevationForHosts(label, command)) return e;
  // A null step counts as success once the rights are there. An error from the step is returned as
  // it is.
  return step ? step() : lib::Error{};
}

lib::Error removeLocalCertsOnly(lib::cmd::Command& c) {
  // A failed removal returns here, before the success line is written.
  if (lib::Error e = certs::RemoveCerts(certs::CertsDir())) return lib::WrapWith("remove certificates", e);
  return c.ErrOrStderr().Write("  Removed certificate files\n");
}

lib::Error tuiStartLocal(tui::Ctx stop, const tui::LocalStartOpts& o,
                         const std::function<void(const tui::LocalInfo&)>& ready) {
  const std::pair<std::int64_t, const char*> ports[] = {
      {o.Port, "port"}, {o.WebPort, "dashboard port"}, {o.HTTPSPort, "HTTPS port"}};
  // The dashboard and HTTPS ports are checked even when those features are off: a WebPort of 70000
  // ends the run although Web is false.
  for (const auto& [port, what] : ports) {
    if (lib::Error e = portRange(port, what)) return e;
  }
  std::string host = trimmed(o.Host);
  if (host.empty()) host = localserver::kDefaultHost;
  std::string domain = trimmed(o.Domain);
  if (domain.empty()) domain = localserver::kDefaultDomain;
  std::string data_dir = trimmed(o.DataDir);
  if (data_dir.empty()) data_dir = localserver::resolveProfilesDir();
  std::string api_key = trimmed(o.APIKey);
  if (api_key.empty()) api_key = localserver::kDevAPIKey;
  std::string hmac = trimmed(o.HMACSecret);
  if (hmac.empty()) hmac = localserver::kDevHMACSecret;
  // HTTPS mode ignores the Host option and binds the default loopback host, where the proxy's
  // backends below reach the server.
  const std::string bind_host = o.HTTPS ? std::string(localserver::kDefaultHost) : host;
  const int port = o.Port == 0 ? localserver::kDefaultPort : static_cast<int>(o.Port);

  auto built = localserver::NewServer(localserver::Config{.host = bind_host,
                                                          .port = port,
                                                          .api_key = api_key,
                                                          .hmac_secret = hmac,
                                                          .profiles_dir = data_dir,
                                                          .ingest_dir = localserver::resolveIngestDir(),
                                                          .version = buildinfo::Get().version});
  if (!built) return built.error();
  std::unique_ptr<localserver::Server> server = std::move(*built);
  // The server borrows a raw pointer, so this function holds the object until the serve has ended.
  // The info record shares ownership, so a copy of it keeps the statistics alive after the run.
  auto traffic = std::make_shared<telemetry::LocalTraffic>();
  server->Traffic = traffic.get();
  // The proxy and the dashboard, declared below, go before the list: the hosts entry is
  // removed once nothing serves under its name any more.
  cleanupList cleanups;

  tui::LocalInfo info;
  info.Address = fmt::format("http://{}:{}", bind_host, port);
  info.APIKey = api_key;
  info.Watch = traffic;

  std::unique_ptr<localserver::TLSProxy> proxy;
  if (o.HTTPS) {
    // Before anything else of HTTPS mode: without rights nothing is written.
    if (lib::Error e = requireElevationForHosts("HTTPS mode", kHTTPSCommand)) return e;
    // Checked before the certificates and the hosts file are touched, so a refused name changes
    // neither.
    if (lib::Error e = hosts::ValidateDomainForCA(domain)) return e;
    const std::string dir = certs::CertsDir();
    auto ca = certs::EnsureCA(dir);
    if (!ca) return lib::WrapWith("certificate setup", ca.error());
    // The leaf is made from the CA's certificate and key, so the CA has to come first. A failure
    // up to here leaves the hosts file as it was.
    auto leaf = certs::GenerateLeafCert(dir, ca->cert, ca->key, {domain});
    if (!leaf) return lib::WrapWith("leaf certificate", leaf.error());
    const std::string ca_cert = ca->cert;
    lib::Error added = elevate("HTTPS mode", kHTTPSCommand, o.WithTerminalReleased, [&]() -> lib::Error {
      // A CA that could not be trusted only sets a warning and the run goes on, whereas a failed
      // hosts edit below ends it.
      if (certs::TrustCA(ca_cert)) {
        info.TrustWarning = fmt::format(
            "The local CA is not trusted automatically on this platform. Browsers will warn until you trust it "
            "manually: {}",
            ca_cert);
      }
      if (lib::Error e = hosts::AddEntry(domain)) return lib::WrapWith("hosts entry", e);
      return {};
    });
    if (added) return added;
    // Added only after the entry went in, so a run that failed earlier removes nothing. The step
    // checks the rights again when it runs.
    cleanups.add([domain, release = o.WithTerminalReleased] {
      return elevate("Removing the hosts entry", kCleanupCommand, release, [&domain] { return hosts::RemoveEntry(domain); });
    });
    const int https_port = o.HTTPSPort == 0 ? localserver::kDefaultHTTPSPort : static_cast<int>(o.HTTPSPort);
    // This only builds the proxy; its Start runs later as a side task. Plain requests go to the
    // server's port and WebSocket traffic to the companion port, which lies a fixed offset above
    // it.
    proxy = std::make_unique<localserver::TLSProxy>(localserver::ProxyConfig{
        .cert_file = leaf->cert,
        .key_file = leaf->key,
        .domain = domain,
        .https_port = https_port,
        .http_backend = fmt::format("http://127.0.0.1:{}", port),
        .ws_backend = fmt::format("http://127.0.0.1:{}", port + localserver::kCompanionPortOffset)});
    info.HTTPSURL = proxy->FormatURL();
  }

  std::unique_ptr<webview::Server> web;
  if (o.Web) {
    const int web_port = o.WebPort == 0 ? localserver::kDefaultWebPort : static_cast<int>(o.WebPort);
    web = std::make_unique<webview::Server>(
        bind_host, web_port, fmt::format("ws://{}:{}/zxi", bind_host, port + localserver::kCompanionPortOffset),
        "whoop");
    info.WebURL = fmt::format("http://{}:{}", bind_host, web_port);
  }

  // The dashboard and the proxy are best-effort: a port of theirs that is taken leaves
  // the platform running, and their addresses are still reported.
  lib::Error served;
  {
    // The inner block makes the side tasks end before the function returns. They hold references
    // to `web` and `proxy`, which are declared outside it and so outlive them.
    sideTasks side(stop);
    if (web) side.run([&web](std::stop_token t) { return web->Start(t); });
    if (proxy) side.run([&proxy](std::stop_token t) { return proxy->Start(t); });
    served = serveAfterBind(
        stop, server->Ready(), [&server](std::stop_token t) { return server->Start(t); },
        [&] {
          // A null callback is allowed: the run then goes on without a report.
          if (ready) ready(info);
        },
        "local server");
  }
  // The hosts entry is removed after this value has been computed, so a failed removal does not
  // change the run's result.
  return outcome(std::move(served));
}

lib::Error tuiStartReceiver(tui::Ctx stop, const tui::ReceiverStartOpts& o,
                            const std::function<void(const tui::ReceiverInfo&)>& ready) {
  const std::string host = trimmed(o.Host);
  // Blank means json, and case does not matter: "NDJSON" is accepted as ndjson, while " XML " is
  // refused below as "xml".
  const std::string format = lib::AsciiLower(trimmed(o.Format).empty() ? std::string("json") : trimmed(o.Format));
  if (format != "json" && format != "ndjson") {
    return lib::Err(fmt::format("invalid format {} (expected: json|ndjson)", lib::Quote(format)));
  }
  if (lib::Error e = portRange(o.Port, "port")) return e;
  std::string token = trimmed(o.Token);
  // A generated token reaches the user only through info.Token, so senders have to take it from
  // there.
  if (token.empty()) {
    auto t = receiver::generateToken();
    if (!t) return t.error();
    token = *t;
  }
  const std::string out = trimmed(o.Out);
  // Declared before the writer that is given it, so it is destroyed after that writer.
  discardWriter sink;
  std::unique_ptr<receiver::Writer> writer;
  if (!out.empty()) {
    auto fw = receiver::NewFileWriter(out, format);
    if (!fw) return lib::WrapWith("failed to create file writer", fw.error());
    writer = std::move(*fw);
  } else {
    writer = receiver::NewStdoutWriter(sink, format);
  }
  // Sits between the writer and the server on purpose: the server, declared later, is destroyed
  // first, then the writer is closed, then it is freed. An error from Close is dropped.
  struct closeOnExit {
    receiver::Writer& w;
    ~closeOnExit() { (void)w.Close(); }
  } close_writer{*writer};

  const std::string bind_host = host.empty() ? std::string("0.0.0.0") : host;
  const int port = o.Port == 0 ? 8787 : static_cast<int>(o.Port);
  std::unique_ptr<receiver::Server> server = receiver::NewServer(receiver::Config{.host = bind_host,
                                                                                  .port = port,
                                                                                  .token = token,
                                                                                  .out_dir = out,
                                                                                  .format = format,
                                                                                  .accept_gzip = o.Gzip},
                                                                 *writer);
  auto traffic = std::make_shared<telemetry::ReceiverTraffic>();
  // Set before the serve starts, so the very first import attempt is recorded too.
  server->SetTraffic(std::make_shared<receiverTrafficBridge>(traffic));

  tui::ReceiverInfo info;
  info.Endpoint = fmt::format("http://{}:{}{}", bind_host, port, receiver::kImportPath);
  info.Token = token;
  info.Format = format;
  info.Out = out;
  info.Gzip = o.Gzip;
  info.Watch = traffic;
  lib::Error served = serveAfterBind(
      stop, server->Ready(), [&server](std::stop_token t) { return server->Start(t); },
      [&] {
        if (ready) ready(info);
      },
      "receiver");
  return outcome(std::move(served));
}

tui::ActionResult tuiLocalCleanup(tui::Ctx ctx, const tui::CleanupOpts& o, const tui::LineFn& on_line) {
  const std::string title = "Cleanup";
  lib::cmd::Command* cleanup = treeCommand({"local", "cleanup"});
  // The runner needs a command to work on, so without one the failure result is filled in by hand.
  if (cleanup == nullptr) {
    tui::ActionResult r;
    r.Title = title;
    r.ErrText = "cleanup is not available";
    return r;
  }
  // The action picks one of three ways: with rights the whole command, without rights and without
  // RemoveCerts the rights error, and without rights but with RemoveCerts only the certificate
  // files.
  return cli::tuiRunCommandActionOn(
      *cleanup, title, ctx, on_line, [&o, &on_line](lib::cmd::Command& c) -> lib::Error {
        if (canWriteHostsFile()) {
          lib::cmd::FlagSet flags = c.Flags();
          lib::cmd::Flag* certs_flag = flags.Lookup("remove-certs");
          if (certs_flag == nullptr || !certs_flag->value || !certs_flag->set) {
            return lib::Err("cleanup has no --remove-certs option");
          }
          // The option holds the interface's value for this run only.
          runFlags put_back;
          if (lib::Error e = put_back.Set(*certs_flag, o.RemoveCerts ? "true" : "false", o.RemoveCerts)) return e;
          // `put_back` lives until this call has returned, so the command sees the interface's
          // value for its whole run. A command without a run function counts as success.
          return elevate("Cleanup", kCleanupCommand, o.WithTerminalReleased, [&c] { return c.run ? c.run(c, {}) : lib::Error{}; });
        }
        if (!o.RemoveCerts) return requireElevationForHosts("Cleanup", kCleanupCommand);
        if (on_line) on_line("Skipping hosts and trust-store cleanup: it needs an elevated terminal");
        return removeLocalCertsOnly(c);
      });
}

}  // namespace uicmd
