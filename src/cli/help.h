// The painted help: the root page, the help page and usage layouts of every other
// command, and the usage pointer printed after a usage error.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/cmd.h"
#include "ui/writer.h"

namespace cli {

// The help groups of the root page, in order.
struct HelpGroup {
  const char* id;
  const char* title;
  std::vector<const char*> commands;
};
const std::vector<HelpGroup>& HelpGroups();

std::unique_ptr<ui::UI> newHelpPaint(lib::cmd::Command& c);
std::string renderRootHelp(lib::cmd::Command& root, ui::UI& help_ui);
std::string helpPageLayout(lib::cmd::Command& c);
std::string usageLayout(lib::cmd::Command& c);
void usagePointer(ui::UI& u, lib::cmd::Command& root, const lib::cmd::Args& words);

// The help function installed on the root: JSON documents when JSON help is wanted,
// else the painted pages.
void helpFunc(lib::cmd::Command& c, const lib::cmd::Args& args);

// Whether JSON help is wanted: --json, a --format of json in any case, or agent mode
// without an explicit --format.
bool wantJSONHelp();

// Printer of the machine-readable help (the command map, index or one entry). Until one
// is installed, JSON help falls back to the painted page.
enum class HelpDoc { kMap, kIndex, kEntry };
using HelpJSONPrinter = std::function<lib::Error(lib::Writer&, lib::cmd::Command&, HelpDoc)>;
void SetHelpJSONPrinter(HelpJSONPrinter p);
// Prints one machine-readable help document; an error when none can be printed.
lib::Error PrintHelpJSON(lib::Writer& w, lib::cmd::Command& c, HelpDoc doc);
// Set while the help command runs (the full map instead of the index for the root).
bool& HelpCommandRunning();

// The root's `help` command.
std::unique_ptr<lib::cmd::Command> newHelpCommand();

}  // namespace cli
