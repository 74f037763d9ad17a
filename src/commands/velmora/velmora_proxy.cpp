// tessarin velmora telemetry proxy: the loopback OTLP proxy in the foreground, one line
// on standard error per export.
#include <malloc.h>

#include <fmt/format.h>

#include "cli/errors.h"
#include "cli/options.h"
#include "commands/velmora/velmora_proxy.h"
#include "config/paths.h"
#include "lib/signals.h"
#include "lib/writer.h"
#include "ui/docs_util.h"
#include "ui/redact.h"
#include "velmoratelemetry/otlp_proxy.h"
#include "velmoratelemetry/velmoratelemetry.h"

namespace velmoracmd {

using namespace cli;

namespace {

// One write per line: exports are answered on several threads at once, and the standard
// error writer takes each whole. The route is the request's path, which any web page
// can choose: the writer removes whatever control it holds.
void WriteExportLine(const std::string& route, int status, std::size_t bytes) {
  (void)lib::Stderr().Write(fmt::format("  {:<8} {:>3}  {} bytes\n", route, status, bytes));
}

lib::Error runProxy(lib::cmd::Command& cmd, const std::string& addr) {
  if (lib::Error e = rejectJSON(cmd)) return e;
  // Before any thread starts, so that every thread leaves the signals to the watcher.
  lib::InterruptWatcher interrupt;
  auto home = config::homeDir();
  if (!home) return home.error();
  std::string cred = velmoratelemetry::CredentialPath(*home);
  if (auto c = velmoratelemetry::LoadCredential(cred); !c) {
    return NewUserError("KQ-TELEMETRY-010", "No telemetry credential.")
        .WithDetail("The proxy forwards with your credential, and there is none at " + config::tildePath(cred) + ".")
        .WithHint("run tessarin velmora telemetry on first");
  }
  velmoratelemetry::Proxy proxy;
  proxy.cred_path = cred;
  proxy.addr = addr;
  proxy.client = velmoratelemetry::NewClient();
  auto listener = proxy.Listen();
  if (!listener) {
    return NewUserError("KQ-TELEMETRY-011", "The telemetry proxy could not take its port.")
        .WithDetail(ui::SafeErr(listener.error()))
        .WithHint(velmoratelemetry::LoopbackListenAddress(proxy.Address())
                      ? "stop whatever is on that port, or pass --addr with a free one"
                      : "pass --addr with a loopback address, such as 127.0.0.1:4319")
        .WithCause(listener.error());
  }
  proxy.on_event = WriteExportLine;
  // Exports of megabytes come and go on up to twenty threads: with a fixed threshold their
  // buffers are mapped for each and given back, instead of staying in each thread's heap
  // once the threshold has grown past them.
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  (void)ui::renderDoc(ui::Doc{ui::Outcome{ui::Level::OK, "Telemetry proxy is listening", "http://" + proxy.Address()},
                          ui::Hint{"Leave this running. Nothing is sent while it is stopped."}});
  return proxy.Serve(interrupt.Token(), std::move(*listener));
}

}  // namespace

std::unique_ptr<lib::cmd::Command> newTelemetryProxyCmd() {
  auto addr = std::make_shared<std::string>();
  auto c = std::make_unique<lib::cmd::Command>("proxy", "Forward other agents' OTLP telemetry to Velmora");
  c->long_help =
      "Listens on 127.0.0.1:4318 for OTLP/HTTP from the coding agents on this machine, attaches\n"
      "your Velmora telemetry credential and forwards what they send.\n"
      "\n"
      "Claude Code does not need it: it is the only agent that can run a command to produce its\n"
      "own auth headers. Every other agent can send only static headers, which would mean a\n"
      "plaintext token in its configuration file that never rotates; the proxy keeps the token\n"
      "in the credential file, where it already rotates.\n"
      "\n"
      "Nothing is sent while the proxy is not running. Traces are accepted and dropped: Velmora\n"
      "records counts, not spans. It listens on this machine only and refuses requests from web\n"
      "pages.";
  c->example =
      "  tessarin velmora telemetry proxy\n"
      "  # on another port (agents must be pointed at it too)\n"
      "  tessarin velmora telemetry proxy --addr 127.0.0.1:4319";
  c->args = lib::cmd::NoArgs();
  c->LocalFlagsOwn().String(addr.get(), "addr", "", "",
                            fmt::format("Address to listen on (default 127.0.0.1:{})", velmoratelemetry::kDefaultProxyPort));
  c->run = [addr](lib::cmd::Command& cmd, const lib::cmd::Args&) { return runProxy(cmd, *addr); };
  return c;
}

}  // namespace velmoracmd
