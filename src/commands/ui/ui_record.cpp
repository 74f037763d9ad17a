/*
 * Turns the options of the record and replay forms into command flags, then runs "mock record" or
 * "mock replay" with them through treeRun. The flag builders trim text, fill in defaults and
 * refuse a form that can't run; a refusal becomes an error card and no command starts.
 */
#include "commands/ui/ui_record.h"

#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "cli/tui_runner.h"
#include "lib/text.h"
#include "ui/redact.h"

namespace uicmd {

namespace {

std::string trimmedOr(const std::string& s, const char* fallback) {
  std::string t(lib::TrimSpace(s));
  return t.empty() ? std::string(fallback) : t;
}

}  // namespace

lib::Result<flagValues> recordFlags(const tui::RecordOpts& o) {
  std::string out(lib::TrimSpace(o.Out));
  if (out.empty()) return lib::Fail(lib::Err("an output file is required"));
  flagValues f{{"scenario", trimmedOr(o.Scenario, "baseline")},
               {"duration", trimmedOr(o.Duration, "5m")},
               {"out", out},
               {"rate", trimmedOr(o.Rate, "50hz")},
               {"vendor", trimmedOr(o.Vendor, "whoop")}};
  // 0 is "random": the command keeps whatever its flag holds.
  if (o.Seed != 0) f.emplace_back("seed", std::to_string(o.Seed));
  return f;
}

lib::Result<flagValues> replayFlags(const tui::ReplayOpts& o) {
  std::string in(lib::TrimSpace(o.In));
  if (in.empty()) return lib::Fail(lib::Err("a recording file is required"));
  std::string speed = "1";
  if (std::string typed(lib::TrimSpace(o.Speed)); !typed.empty()) {
    // from_chars stops at the first character it can't use, so the end is compared to reject "2x".
    // It also reads "inf" and "nan", which isfinite turns away.
    double v = 0;
    auto [end, ec] = std::from_chars(typed.data(), typed.data() + typed.size(), v);
    if (ec != std::errc() || end != typed.data() + typed.size() || !std::isfinite(v) || v <= 0)
      return lib::Fail(lib::Err(fmt::format("invalid speed {} (expected a number greater than 0)", lib::Quote(o.Speed))));
    // Passed on as typed, not reformatted, so "0.25" stays "0.25".
    speed = typed;
  }
  // Port 0 passes this check because it means "not given" and becomes 8787 below.
  if (o.Port < 0 || o.Port > 65535) return lib::Fail(lib::Err(fmt::format("port {} is out of range", o.Port)));
  return flagValues{{"in", in},
                    {"speed", speed},
                    {"loop", o.Loop ? "true" : "false"},
                    {"host", trimmedOr(o.Host, "127.0.0.1")},
                    {"port", std::to_string(o.Port == 0 ? 8787 : o.Port)}};
}

tui::ActionResult tuiRecord(tui::Ctx ctx, const tui::RecordOpts& o, const tui::LineFn& on_line) {
  // A scenario's name can come from the user's scenario folder: shown without control
  // characters.
  const std::string title = o.Scenario.empty() ? "Record" : "Record · " + ui::Printable(o.Scenario);
  auto flags = recordFlags(o);
  if (!flags) return cli::tuiErrorResult(title, flags.error(), "");
  return treeRun(ctx, title, {"mock", "record"}, std::move(*flags), on_line);
}

tui::ActionResult tuiReplay(tui::Ctx ctx, const tui::ReplayOpts& o, const tui::LineFn& on_line) {
  auto flags = replayFlags(o);
  if (!flags) return cli::tuiErrorResult("Replay", flags.error(), "");
  return treeRun(ctx, "Replay", {"mock", "replay"}, std::move(*flags), on_line);
}

}  // namespace uicmd
