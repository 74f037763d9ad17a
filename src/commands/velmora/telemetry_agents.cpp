// Choosing the other agents for `telemetry on`, and setting them up or back.
#include "commands/velmora/telemetry_agents.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "cli/errors.h"
#include "commands/velmora/telemetry.h"
#include "config/paths.h"
#include "lib/text.h"
#include "lib/writer.h"
#include "ui/multiselect.h"
#include "ui/redact.h"
#include "velmoratelemetry/otlp_proxy.h"

namespace velmoracmd {

using namespace cli;
using velmoratelemetry::Agent;
using velmoratelemetry::Agents;

namespace {

// Shared by the picker and the typed prompt, so both ask for consent to the same data.
constexpr const char* kAgentQuestion =
    "Which coding agents should send usage to Velmora? Tokens, sessions and tool names only, never prompts, code "
    "or tool input.";

std::string JoinAgentTexts(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : "") + items[i];
  return out;
}

// Keeps the given order, unlike agentIDs, which sorts.
std::vector<std::string> IDsOf(const std::vector<Agent>& agents) {
  std::vector<std::string> ids;
  for (const Agent& a : agents) ids.push_back(a.id);
  return ids;
}

// The match is exact, so the caller has to trim and lower-case the id first.
bool KnownAgent(const std::string& id) {
  return std::any_of(Agents().begin(), Agents().end(), [&](const Agent& a) { return a.id == id; });
}

// The items of a comma-separated list, each trimmed and lower-cased, empty ones kept.
std::vector<std::string> CommaItems(std::string_view text) {
  // "codex,,Qwen" gives "codex", "" and "qwen". An empty text gives one empty item, so callers
  // must cope with blanks.
  std::vector<std::string> items;
  for (;;) {
    std::size_t comma = text.find(',');
    items.push_back(lib::AsciiLower(lib::TrimSpace(text.substr(0, comma))));
    // This has to come before the prefix is removed: npos + 1 wraps to 0, nothing would be cut
    // off, and the loop would never end.
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

// Standard input up to the first line feed, through a buffer of 4096 bytes; false when
// reading failed before anything came.
bool ReadAnswerLine(std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of input or an error after some text still counts as an answer, so a last line without a
    // line feed is accepted.
    if (n <= 0) return !out.empty();
    std::string_view got(buf, static_cast<std::size_t>(n));
    std::size_t nl = got.find('\n');
    // Without a line feed, nl is npos and the whole chunk is taken. Anything read after the line
    // feed is dropped.
    out.append(got.substr(0, nl));
    // The size check ends a line that never stops. At most 4095 bytes are held before a read adds
    // up to 4096 more, so out stays below two buffers.
    if (nl != std::string_view::npos || out.size() >= sizeof buf) return true;
  }
}

}  // namespace

std::string agentEndpoint() { return fmt::format("http://127.0.0.1:{}", velmoratelemetry::kDefaultProxyPort); }

std::string& agentsFlag() {
  // Allocated once and never freed, so the reference stays valid until the process ends, even
  // while other statics are being destroyed.
  static auto* v = new std::string();
  return *v;
}

std::string agentsFlagHelp() {
  return "Other agents to set up: all, none, or ids separated by commas (" + JoinAgentTexts(agentIDs(Agents()), ", ") +
         ")";
}

std::function<bool()>& stdinIsTerminal() {
  static auto* f = new std::function<bool()>([] { return ::isatty(STDIN_FILENO) == 1; });
  return *f;
}

std::vector<std::string> agentIDs(const std::vector<Agent>& agents) {
  std::vector<std::string> ids = IDsOf(agents);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The outer loop runs over the ids, so the result follows the request and not the table:
// "qwen,codex" gives Qwen first, and a repeated id gives a second entry.
std::vector<Agent> agentsByID(const std::vector<std::string>& ids) {
  std::vector<Agent> out;
  for (const std::string& id : ids) {
    for (const Agent& a : Agents()) {
      if (a.id == id) out.push_back(a);
    }
  }
  return out;
}

std::string agentName(const std::string& id) {
  for (const Agent& a : Agents()) {
    if (a.id == id) return a.name;
  }
  return id;
}

// Decides in a fixed order: the flag, then the lack of someone to ask, then --yes, then the
// picker, and last the typed prompt. An explicit flag therefore works without a terminal and
// overrides --yes.
lib::Result<std::vector<std::string>> chooseAgents(const std::string& home, bool human, bool yes) {
  std::string v = lib::AsciiLower(lib::TrimSpace(agentsFlag()));
  if (!v.empty()) {
    // "all" and "none" count only as the whole value. In "all,codex" the word "all" reaches the
    // loop below as an item and is refused as an unknown agent.
    if (v == "all") return IDsOf(Agents());
    if (v == "none") return std::vector<std::string>{};
    std::vector<std::string> ids;
    for (std::string& item : CommaItems(agentsFlag())) {
      if (item.empty()) continue;
      // One unknown item fails the whole call, and the ids gathered before it are discarded, so
      // nothing is half chosen.
      if (!KnownAgent(item)) {
        return lib::Fail(NewUserError("KQ-TELEMETRY-009", "No agent called " + ui::Printable(item) + ".")
                             .WithDetail("Known agents: " + JoinAgentTexts(agentIDs(Agents()), ", ") + ".")
                             .WithHint("check the spelling, or leave --agents off to be asked"));
      }
      ids.push_back(std::move(item));
    }
    return ids;
  }
  // This comes before the test of yes: without a terminal --yes sets up no other agent, and those
  // found are just named.
  if (!human || !stdinIsTerminal()()) {
    std::vector<std::string> found;
    for (const Agent& a : Agents()) {
      if (a.installed(home)) found.push_back(a.id);
    }
    if (!found.empty()) {
      // The ids are joined without spaces, so the suggested --agents value can be typed as a
      // single argument.
      renderDocAlways({ui::Outcome{ui::Level::Info, "Other agents found, but there is no terminal to ask in",
                                   "set them up with --agents " + JoinAgentTexts(found, ",")}});
    }
    return std::vector<std::string>{};
  }
  std::vector<agentChoice> choices;
  std::vector<std::string> installed;
  for (const Agent& a : Agents()) {
    // Asked once per agent, so the note, the pre-selection and the list taken with --yes cannot
    // disagree.
    bool on = a.installed(home);
    choices.push_back({a.id, a.name, on ? "detected" : "", on});
    if (on) installed.push_back(a.id);
  }
  if (yes) return installed;
  std::vector<ui::AgentChoice> list;
  for (const agentChoice& c : choices) list.push_back({c.id, c.name, c.note, c.on});
  auto answer = ui::MultiSelect(kAgentQuestion, list);
  // No value means the picker could not run, so the question is asked as a line of text. A value
  // with ok unset means it ran without a choice being made, and that sets up nothing, not the
  // pre-selected agents.
  if (!answer) return typedAgentPrompt(choices);
  if (!answer->ok) return std::vector<std::string>{};
  return IDsOf(agentsByID(answer->ids));
}

std::vector<std::string> typedAgentPrompt(const std::vector<agentChoice>& choices) {
  ui::Section section;
  std::vector<std::string> preselected, all;
  for (const agentChoice& c : choices) {
    section.rows.push_back({.label = std::string(c.on ? "\u00b7" : " ") + " " + c.id, .value = c.name, .note = c.note});
    if (c.on) preselected.push_back(c.id);
    all.push_back(c.id);
  }
  renderDocAlways({ui::Para{.text = kAgentQuestion, .max_width = 80}, section});
  std::string def = preselected.empty() ? "none" : JoinAgentTexts(preselected, ",");
  (void)lib::Stderr().Write("Which? [enter=" + def + ", a=all, n=none, or ids separated by commas] ");
  std::string line;
  // End of input is not the same as a bare Enter: nothing read chooses no agent, while an empty
  // line takes the pre-selected ones.
  if (!ReadAnswerLine(line)) return {};
  std::string a = lib::AsciiLower(lib::TrimSpace(line));
  if (a.empty()) return IDsOf(agentsByID(preselected));
  if (a == "a" || a == "all" || a == "y" || a == "yes") return IDsOf(agentsByID(all));
  if (a == "n" || a == "no" || a == "none") return {};
  // Unknown ids are dropped here without an error, unlike in --agents: "qwen, foo" gives just
  // qwen.
  return IDsOf(agentsByID(CommaItems(a)));
}

namespace {

// What the person can do when a refused configuration could not be taken back: only
// what is true of this file (it did not exist, or its backup is there to restore).
std::string undoByHand(const std::string& path, const velmoratelemetry::AgentFile* before) {
  // before is null when no snapshot could be taken. Then it is not known whether the file existed,
  // and the advice depends on whether a backup is found.
  if (before && !before->existed) return "remove " + config::tildePath(path) + " (it did not exist before)";
  const std::string backup = path + std::string(velmoratelemetry::kBackupSuffix);
  struct stat st {};
  // lstat looks at the name itself and does not follow a link, so a backup that is a symbolic link
  // counts even if its target is gone.
  if (::lstat(backup.c_str(), &st) == 0) return "restore " + config::tildePath(backup);
  return "take Velmora's telemetry settings out of " + config::tildePath(path);
}

}  // namespace

// For each agent the order is snapshot, write, check, and undo if the check fails. A failure ends
// that agent's turn but not the loop, so the agents after it are still set up. Unknown ids get no
// block.
agentsConfigured configureAgents(const std::string& home, const std::vector<std::string>& ids) {
  agentsConfigured out;
  const std::string endpoint = agentEndpoint();
  for (const Agent& a : agentsByID(ids)) {
    std::string path = a.config(home);
    // What was there, so that a configuration the agent refuses is taken back exactly.
    auto before = velmoratelemetry::SnapshotAgentConfig(path);
    auto changed = a.configure(path, endpoint);
    if (!changed) {
      std::string detail;
      // A conflict lists the settings in the way and can state that nothing was changed. Other
      // errors are shown without that promise.
      if (const auto* c = changed.error().As<velmoratelemetry::ConflictError>()) {
        detail = ui::Printable(JoinAgentTexts(c->Conflicts(), "; ")) + ". Nothing was changed.";
      } else {
        detail = ui::SafeErr(changed.error());
      }
      out.blocks.push_back(ui::Outcome{ui::Level::Warn, a.name + " was not set up", detail});
      continue;
    }
    // The check runs only after a change, and only for agents that have one. An agent that was
    // already set up is not checked again.
    if (*changed && a.verify) {
      if (lib::Error bad = a.verify({}, path)) {
        // The snapshot brings back the earlier file. Without one, the fallback is to take the
        // telemetry settings out again. A default lib::Error stands for success in both cases.
        lib::Error undo = before ? velmoratelemetry::RestoreAgentConfig(path, *before) : [&] {
          auto un = a.unconfigure(path);
          return un ? lib::Error() : un.error();
        }();
        if (!undo) {
          out.blocks.push_back(ui::Outcome{ui::Level::Warn, a.name + " was not set up",
                                           ui::SafeErr(bad) + ". Its configuration was put back as it was."});
        } else {
          out.blocks.push_back(ui::Outcome{ui::Level::Warn, a.name + " may not start",
                                           ui::SafeErr(bad) + "; and it could not be undone: " + ui::SafeErr(undo) +
                                               " \u2014 " + undoByHand(path, before ? &*before : nullptr)});
        }
        continue;
      }
    }
    // Reached for unchanged agents too, since they also send through the proxy.
    out.ids.push_back(a.id);
    out.blocks.push_back(*changed ? ui::Outcome{ui::Level::OK, a.name + " set up", config::tildePath(path)}
                                  : ui::Outcome{ui::Level::Info, a.name + " was already set up", config::tildePath(path)});
  }
  return out;
}

std::vector<std::string> unconfigureAgents(const std::string& home, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    for (const Agent& a : Agents()) {
      if (a.id != id) continue;
      auto changed = a.unconfigure(a.config(home));
      // An id is reported only if something was really removed. A failed removal and a file
      // without these settings both leave it out, and no message is shown here.
      if (changed && *changed) out.push_back(id);
    }
  }
  return out;
}

}  // namespace velmoracmd
