// Choosing the other agents for `telemetry on`, and setting them up or back.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "cli/docs_util.h"
#include "cli/errors.h"
#include "cli/paths.h"
#include "commands/velmora/velmora_agents.h"
#include "lib/text.h"
#include "lib/writer.h"
#include "velmoratelemetry/otlp_proxy.h"
#include "ui/global.h"
#include "ui/multiselect.h"
#include "ui/writer.h"

namespace velmoracmd {

using namespace cli;
using velmoratelemetry::Agent;
using velmoratelemetry::Agents;

namespace {

constexpr const char* kAgentQuestion =
    "Which coding agents should send usage to Velmora? Tokens, sessions and tool names only, never prompts, code "
    "or tool input.";

// Shown even in quiet mode: the person must see what was or could be chosen.
void renderAgentDoc(const ui::Doc& doc) {
  // The current UI renders with its own painter and width. Without one the text goes to standard
  // output, uncoloured and with width 0.
  if (ui::UI* u = ui::Current()) {
    u->RenderAlways(doc.Render(u->painter(), u->width()));
    return;
  }
  ui::Painter p;
  p.color = false;
  (void)lib::Stdout().Write(doc.Render(p, 0) + "\n");
}

std::string JoinWith(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : "") + items[i];
  return out;
}

const velmoratelemetry::ConflictError* AsConflict(const lib::Error& err) {
  return err.As<velmoratelemetry::ConflictError>();
}

// Standard input up to the first line feed; false when reading failed before anything
// came.
bool ReadAnswerLine(std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of input or an error after some text still counts as an answer, so a last line without a
    // line feed is not lost.
    if (n <= 0) return !out.empty();
    std::string_view got(buf, static_cast<std::size_t>(n));
    std::size_t nl = got.find('\n');
    out.append(got.substr(0, nl));
    // Without a line feed, reading stops once 4096 bytes have been gathered, so endless input
    // cannot hold the prompt. Whatever follows the line feed in the same read is dropped.
    if (nl != std::string_view::npos || out.size() >= sizeof buf) return true;
  }
}

}  // namespace

std::string agentEndpoint() { return fmt::format("http://127.0.0.1:{}", velmoratelemetry::kDefaultProxyPort); }

std::string& agentsFlag() {
  // Allocated once and never freed, so the reference stays valid until the process ends.
  static auto* v = new std::string();
  return *v;
}

std::string agentsFlagHelp() {
  return "Other agents to set up: all, none, or ids separated by commas (" + JoinWith(agentIDs(Agents()), ", ") + ")";
}

std::function<bool()>& stdinIsTerminal() {
  static auto* f = new std::function<bool()>([] { return ::isatty(STDIN_FILENO) == 1; });
  return *f;
}

std::vector<std::string> agentIDs(const std::vector<Agent>& agents) {
  std::vector<std::string> ids;
  for (const Agent& a : agents) ids.push_back(a.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The result follows the order of the ids given, not that of Agents(). An id that matches no agent
// is dropped without notice, so a caller that wants to refuse unknown ids must check them first,
// as chooseAgents does for --agents. An id given twice yields its agent twice.
std::vector<Agent> agentsByID(const std::vector<std::string>& ids) {
  std::vector<Agent> out;
  for (const std::string& id : ids) {
    for (const Agent& a : Agents()) {
      if (a.id == id) out.push_back(a);
    }
  }
  return out;
}

// The first rule that applies decides: a non-blank --agents value, then nobody to ask (no agents),
// then `yes` (the installed ones), then the picker, and last the typed prompt. Because the
// terminal check comes before `yes`, --yes alone sets up nothing when there is no terminal.
lib::Result<std::vector<Agent>> chooseAgents(const std::string& home, bool human, bool yes) {
  std::string v = lib::AsciiLower(lib::TrimSpace(agentsFlag()));
  if (!v.empty()) {
    if (v == "all") return Agents();
    if (v == "none") return std::vector<Agent>{};
    std::vector<std::string> ids;
    // Each item is trimmed and lowercased, and empty ones are skipped: " Codex, ,gemini" gives
    // codex and gemini. One unknown id fails the whole call, so no part of the list is set up.
    // "all" and "none" count only as the entire value; inside a list they are looked up as ids.
    std::string_view rest = agentsFlag();
    for (;;) {
      std::size_t comma = rest.find(',');
      std::string item = lib::AsciiLower(lib::TrimSpace(rest.substr(0, comma)));
      if (!item.empty()) {
        bool known = std::any_of(Agents().begin(), Agents().end(), [&](const Agent& a) { return a.id == item; });
        if (!known) {
          return lib::Fail(NewUserError("KQ-TELEMETRY-009", "No agent called " + item + ".")
                               .WithDetail("Known agents: " + JoinWith(agentIDs(Agents()), ", ") + ".")
                               .WithHint("check the spelling, or leave --agents off to be asked"));
        }
        ids.push_back(item);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return agentsByID(ids);
  }
  if (!human || !stdinIsTerminal()()) {
    std::vector<std::string> found;
    // Nothing is chosen here. The installed agents are only named, in a form that can be pasted
    // after --agents, and when none is installed nothing is printed.
    for (const Agent& a : Agents()) {
      if (a.installed(home)) found.push_back(a.id);
    }
    if (!found.empty()) {
      renderAgentDoc(ui::Doc{ui::Outcome{ui::Level::Info, "Other agents found, but there is no terminal to ask in",
                                         "set them up with --agents " + JoinWith(found, ",")}});
    }
    return std::vector<Agent>{};
  }
  std::vector<agentChoice> choices;
  std::vector<Agent> installed;
  for (const Agent& a : Agents()) {
    bool on = a.installed(home);
    choices.push_back({a.id, a.name, on ? "detected" : "", on});
    if (on) installed.push_back(a);
  }
  if (yes) return installed;
  std::vector<ui::AgentChoice> list;
  for (const agentChoice& c : choices) list.push_back({c.id, c.name, c.note, c.on});
  auto answer = ui::MultiSelect(kAgentQuestion, list);
  // No result at all from the picker leads to the typed prompt, while a result that is not ok
  // chooses no agents.
  if (!answer) return typedAgentPrompt(choices);
  if (!answer->ok) return std::vector<Agent>{};
  return agentsByID(answer->ids);
}

std::vector<Agent> typedAgentPrompt(const std::vector<agentChoice>& choices) {
  ui::Section section;
  std::vector<std::string> preselected;
  for (const agentChoice& c : choices) {
    // Preselected rows get a middle dot and the others a space, so the ids line up.
    section.rows.push_back({.label = std::string(c.on ? "\u00b7" : " ") + " " + c.id, .value = c.name, .note = c.note});
    if (c.on) preselected.push_back(c.id);
  }
  renderAgentDoc(ui::Doc{ui::Para{.text = kAgentQuestion, .max_width = 80}, section});
  std::string def = preselected.empty() ? "none" : JoinWith(preselected, ",");
  std::string ask = "Which? [enter=" + def + ", a=all, n=none, or ids separated by commas] ";
  (void)lib::Stderr().Write(ask);
  std::string line;
  // End of input with nothing typed chooses no agents, whereas a bare Enter returns an empty line
  // and takes the preselected ones below.
  if (!ReadAnswerLine(line)) return {};
  std::string a = lib::AsciiLower(lib::TrimSpace(line));
  if (a.empty()) return agentsByID(preselected);
  if (a == "a" || a == "all" || a == "y" || a == "yes") {
    std::vector<std::string> all;
    for (const agentChoice& c : choices) all.push_back(c.id);
    return agentsByID(all);
  }
  if (a == "n" || a == "no" || a == "none") return {};
  std::vector<std::string> items;
  std::string_view rest = a;
  for (;;) {
    std::size_t comma = rest.find(',');
    items.emplace_back(lib::TrimSpace(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Unlike --agents, a typed id that is unknown is dropped rather than refused: "codex,foo" sets
  // up codex alone.
  return agentsByID(items);
}

// Each agent is handled on its own: a failure adds a warning block and the loop goes on to the
// next. An id is added only when the settings are in place, whether written now or found already
// there, so `ids` can be shorter than `blocks`.
ConfiguredAgents configureAgents(const std::string& home, const std::vector<Agent>& agents) {
  ConfiguredAgents out;
  const std::string endpoint = agentEndpoint();
  for (const Agent& a : agents) {
    std::string path = a.config(home);
    auto changed = a.configure(path, endpoint);
    if (!changed) {
      std::string detail;
      if (const auto* c = AsConflict(changed.error())) {
        detail = JoinWith(c->Conflicts(), "; ") + ". Nothing was changed.";
      } else {
        detail = changed.error().Message();
      }
      out.blocks.push_back(ui::Outcome{ui::Level::Warn, a.name + " was not set up", detail});
      continue;
    }
    // The check runs only when the settings were just changed and the agent has one; settings that
    // were already there are not checked again.
    if (*changed && a.verify) {
      if (lib::Error bad = a.verify({}, path)) {
        // Settings that fail the check are taken out again at once, so the agent is not left with
        // a configuration it may not start with. If that fails too, the block names the backup,
        // which is the settings path plus kBackupSuffix.
        auto undone = a.unconfigure(path);
        if (undone) {
          out.blocks.push_back(ui::Outcome{ui::Level::Warn, a.name + " was not set up",
                                           bad.Message() + ". Its configuration was put back as it was."});
        } else {
          out.blocks.push_back(ui::Outcome{
              ui::Level::Warn, a.name + " may not start",
              bad.Message() + "; and it could not be undone: " + undone.error().Message() + " \u2014 restore " +
                  tildePath(path + std::string(velmoratelemetry::kBackupSuffix))});
        }
        continue;
      }
    }
    out.ids.push_back(a.id);
    out.blocks.push_back(*changed ? ui::Outcome{ui::Level::OK, a.name + " set up", tildePath(path)}
                                  : ui::Outcome{ui::Level::Info, a.name + " was already set up", tildePath(path)});
  }
  return out;
}

// An agent whose settings needed no change is left out of the result, just like one that failed,
// so a missing id does not tell the two apart.
std::vector<std::string> unconfigureAgents(const std::string& home, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    for (const Agent& a : Agents()) {
      if (a.id != id) continue;
      auto changed = a.unconfigure(a.config(home));
      if (changed && *changed) out.push_back(id);
    }
  }
  return out;
}

}  // namespace velmoracmd
