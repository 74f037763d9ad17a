// tessarin velmora: the group, `telemetry` beneath it, and the two programs that Claude
// Code runs on its own: the headers helper and the link hook. Both are hidden, take any
// arguments and never fail, so that nothing the agent does is held up or shown an error.
#include <unistd.h>

#include <cerrno>
#include <map>

#include "commands/velmora/door.h"
#include "commands/velmora/telemetry.h"
#include "commands/velmora/velmora_ailink.h"
#include "commands/velmora/velmora_experiment.h"
#include "commands/velmora/velmora_facts.h"
#include "commands/velmora/velmora_proxy.h"
#include "commands/velmora/velmora_setup.h"
#include "config/config.h"
#include "facts/facts.h"
#include "lib/files.h"
#include "lib/json.h"
#include "lib/log.h"
#include "lib/signals.h"
#include "lib/writer.h"
#include "velmoratelemetry/velmoratelemetry.h"

namespace velmoracmd {

namespace {

constexpr const char* kNoTokenWarning =
    "tessarin: Velmora telemetry has no usable token, so exports will be rejected until it recovers; run `tessarin "
    "velmora telemetry status`\n";

// Straight to the descriptor: the helper's output must reach Claude Code whatever the
// quiet and format settings are, and a failed write changes nothing.
void WriteFD(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The helpers' only output is their own: notes of the libraries below (a credential
// file whose mode was repaired) would reach the agent as output.
void Mute() { lib::SetLogSink([](std::string_view) {}); }

lib::Error runHeaders(lib::cmd::Command&, const lib::cmd::Args&) {
  Mute();
  std::map<std::string, std::string> headers;
  if (auto home = config::HomeDir(); home && !home->empty()) {
    lib::InterruptWatcher interrupt;
    velmoratelemetry::Helper h;
    h.cred_path = velmoratelemetry::CredentialPath(*home);
    h.arm_file = velmoratelemetry::ArmPath(*home);
    h.client = velmoratelemetry::NewClient();
    h.facts_outbox = facts::FactsOutboxIfOn(*home);
    headers = h.Headers(interrupt.Token());
  }
  if (headers.empty()) WriteFD(STDERR_FILENO, kNoTokenWarning);
  lib::json::Value v = lib::json::Value::object();
  for (const auto& [k, val] : headers) v[k] = val;
  WriteFD(STDOUT_FILENO, lib::json::Dump(v, {.escape_html = false}));
  return {};
}

lib::Error runLink(lib::cmd::Command&, const lib::cmd::Args&) {
  Mute();
  std::string input = lib::ReadBounded(STDIN_FILENO, velmoratelemetry::kHookInputLimit);
  auto home = config::HomeDir();
  velmoratelemetry::RunTelemetryLink(input, home ? *home : std::string());
  return {};
}

std::unique_ptr<lib::cmd::Command> hiddenCmd(const char* name, const char* short_help, lib::cmd::Command::RunFn run) {
  auto c = std::make_unique<lib::cmd::Command>(name, short_help);
  c->hidden = true;
  c->annotations["enforcement"] = "true";
  c->args = lib::cmd::ArbitraryArgs();
  c->disable_flag_parsing = true;
  c->run = run;
  return c;
}

}  // namespace

std::unique_ptr<lib::cmd::Command> newVelmoraCmd() {
  auto g = std::make_unique<lib::cmd::Command>("velmora", "Connect this machine to Velmora");
  auto t = std::make_unique<lib::cmd::Command>("telemetry", "Send Claude Code token counts to Velmora");
  t->long_help =
      "Sends Velmora the token counts of your Claude Code sessions, for two uses: your\n"
      "organization's Claude Code usage totals (also for people who sign in with a Claude\n"
      "subscription), and whether sessions use fewer tokens with Velmora than without.\n"
      "\n"
      "Kept: token counts, cost estimate and active time per session; each tool call's name,\n"
      "whether it worked and how long it took; for commits, pushes and pull requests the\n"
      "repository, branch, commit id and pull request number. Never sent: prompts, responses,\n"
      "code, commit messages, file paths, or what a tool was given or returned.\n"
      "\n"
      "Other agents send through a local proxy. Only you can turn it on, at a terminal.";
  t->example = "  tessarin velmora telemetry on\n  tessarin velmora telemetry off";
  t->Add(newTelemetryOnCmd());
  t->Add(newTelemetryOffCmd());
  t->Add(newTelemetryStatusCmd());
  t->Add(hiddenCmd("headers", "Print the OTLP headers for Claude Code (its otelHeadersHelper).", runHeaders));
  t->Add(newTelemetryProxyCmd());
  t->Add(hiddenCmd("link", "Record commits and pull requests of a Claude Code session (a PostToolUse hook).", runLink));
  t->Add(newFactsCmd());
  g->Add(newSetupCmd());
  g->Add(std::move(t));
  g->Add(newAILinkCmd());
  g->Add(newExperimentCmd());
  return g;
}

}  // namespace velmoracmd
