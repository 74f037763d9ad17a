// tessarin mock list-scenarios, tessarin mock describe
#include <fmt/format.h>

#include "cli/errors.h"
#include "cli/options.h"
#include "cli/suggest.h"
#include "commands/mock/mock.h"
#include "lib/text.h"
#include "mockstream/mock_frame.h"
#include "scenario/describe.h"
#include "ui/global.h"
#include "ui/table.h"

namespace mockcmd {
using namespace cli;

namespace {

// Both commands load through here, so a failed load reads the same from either: the prefix names
// the step and the cause is wrapped inside it.
lib::Result<std::shared_ptr<scenario::Registry>> loadForCommand() {
  auto reg = scenario::LoadChecked();
  if (!reg) return lib::Fail(lib::WrapWith("failed to load scenarios", reg.error()));
  return reg;
}

// The current UI prints the value if there is one; otherwise it goes to the command's output,
// indented and ended by a line break. A value that cannot be written as text returns its error
// before anything is printed.
lib::Error printJSON(lib::cmd::Command& c, const lib::json::Value& v) {
  if (ui::UI* u = ui::Current()) return u->PrintJSON(v);
  auto text = lib::json::Write(v, lib::json::kIndented);
  if (!text) return text.error();
  return c.OutOrStdout().Write(*text + "\n");
}

lib::Error runListScenarios(lib::cmd::Command& c, const lib::cmd::Args&) {
  auto reg = loadForCommand();
  if (!reg) return reg.error();
  // This sorted list sets the row order for both the JSON and the text output; the map is only
  // looked up by name.
  std::vector<std::string> names = scenario::SortedNames(**reg);
  std::map<std::string, std::string> descriptions = (*reg)->ListWithDescriptions();

  if (Opts().format == "json") {
    lib::json::Value items = lib::json::Value::array();
    for (const std::string& name : names) {
      lib::json::Value row = lib::json::Value::object();
      row["name"] = name;
      // The lookup yields an empty description for a name the map lacks, so every listed name
      // still gets a row.
      row["description"] = descriptions[name];
      items.push_back(std::move(row));
    }
    lib::json::Value v = lib::json::Value::object();
    v["items"] = std::move(items);
    return printJSON(c, v);
  }

  // Only the heading needs a UI. The rows below go to the command's own output with or without
  // one.
  if (ui::UI* u = ui::Current()) {
    u->Header("Available scenarios");
    if (!u->Quiet()) u->Println("");
  }
  std::string lines;
  // Two columns of a table: a name's or description's line break is a blank, as in
  // every table's cell, never a new row.
  for (const std::string& name : names) {
    std::string padded = ui::CellText(name);
    // Pads by runes rather than bytes, so names with multi-byte letters still line up. "baseline"
    // has 8 runes and gets 12 blanks; a name of 20 or more gets none, and the blank added on the
    // next line still parts it from its description.
    if (std::size_t n = lib::RuneCount(padded); n < 20) padded.append(20 - n, ' ');
    lines += "  " + padded + " " + ui::CellText(descriptions[name]) + "\n";
  }
  lines += "\n";
  return c.OutOrStdout().Write(lines);
}

lib::Error runDescribe(lib::cmd::Command& c, const lib::cmd::Args& args) {
  auto reg = loadForCommand();
  if (!reg) return reg.error();
  // Relies on the ExactArgs(1) set in newMockDescribeCmd, which lets no run through without this
  // argument.
  const std::string& name = args.at(0);
  auto s = (*reg)->Get(name);
  // The registry goes along so that the error can list the valid names and suggest a close one.
  if (!s) return mockstream::unknownScenario(name, reg->get());

  if (Opts().format == "json") return printJSON(c, scenario::DescribeJSON(**s));
  ui::Doc doc = scenario::scenarioDoc(**s);
  if (ui::UI* u = ui::Current()) {
    u->Render(doc.Render(u->painter(), u->width()));
    return {};
  }
  // Without a UI the document is rendered with a default painter and a width of 0, which means no
  // width to fit.
  return c.OutOrStdout().Write(doc.Render(ui::Painter{}, 0) + "\n");
}

lib::cmd::Completions completeScenarioNames(lib::cmd::Command&, const lib::cmd::Args& words, std::string_view partial) {
  lib::cmd::Completions out;
  // The command takes a single scenario, so once one word is there nothing more is offered.
  if (!words.empty()) return out;
  for (std::string& v : scenarioCompletions()) {
    // Entries begin with the name, so the prefix test on the whole "name\tdescription" text works
    // for a partly typed name: "base" keeps "baseline". The strings can be moved out because the
    // loop owns the returned vector.
    if (v.starts_with(partial)) out.values.push_back(std::move(v));
  }
  return out;
}

}  // namespace

std::vector<std::string> scenarioCompletions() {
  std::vector<std::string> out;
  auto reg = scenario::LoadChecked();
  // A failed load gives an empty list instead of an error, so completion simply offers nothing.
  if (!reg) return out;
  std::map<std::string, std::string> descriptions = (*reg)->ListWithDescriptions();
  for (const std::string& name : scenario::SortedNames(**reg)) {
    const std::string& d = descriptions[name];
    // The tab is added only when a description follows it.
    out.push_back(d.empty() ? name : name + "\t" + d);
  }
  return out;
}

std::vector<std::string> vendorCompletions() { return {"whoop", "garmin"}; }

std::unique_ptr<lib::cmd::Command> newMockListScenariosCmd() {
  auto c = std::make_unique<lib::cmd::Command>("list-scenarios", "List the available mock scenarios");
  c->aliases = {"scenarios", "ls"};
  c->long_help =
      "Lists every scenario that tessarin mock start and tessarin mock record can run,\n"
      "each with a one-line description. Use it to find a scenario name. Needs no\n"
      "login and no network. With --json it prints an object with an \"items\" array\n"
      "of name and description.";
  c->example =
      "  tessarin mock list-scenarios\n"
      "  tessarin mock list-scenarios --json";
  c->annotations["supports_json"] = "true";
  c->run = runListScenarios;
  return c;
}

std::unique_ptr<lib::cmd::Command> newMockDescribeCmd() {
  auto c = std::make_unique<lib::cmd::Command>("describe <scenario>", "Show a scenario's signals and phases");
  c->aliases = {"scenario", "scen"};
  c->long_help =
      "Prints one scenario in detail: its duration, default rate, the signals it\n"
      "generates with their baselines, noise and units, and its phases with any\n"
      "overrides. Use it to choose a scenario before running it. Needs no login and\n"
      "no network. With --json it prints the same details as an object.";
  c->example =
      "  tessarin mock describe baseline\n"
      "  tessarin mock describe baseline --json";
  c->annotations["supports_json"] = "true";
  c->args = lib::cmd::ExactArgs(1);
  c->complete_args = completeScenarioNames;
  c->run = runDescribe;
  // Ties a call without the scenario name to its own error, under the command's full path.
  registerMissingArg("tessarin mock describe", mockstream::missingScenarioName);
  return c;
}

}  // namespace mockcmd
