#include "cli/help_json.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "agentenv/agentenv.h"
#include "buildinfo/buildinfo.h"
#include "cli/errors.h"
#include "cli/help.h"
#include "cli/traits.h"
#include "config/config.h"
#include "lib/files.h"
#include "lib/text.h"

namespace cli {

namespace {

// The parser's mark on a flag that must be given.
constexpr const char* kRequiredFlagMark = "cobra_annotation_bash_completion_one_required_flag";

// An object with room for all its keys. The ordered object keeps its members in a vector
// of pairs whose key is const, so the vector cannot move them when it grows: every growth
// would copy each value already inside (the whole command list, for the map's root).
lib::json::Value Object(std::size_t keys) {
  lib::json::Value v = lib::json::Value::object();
  v.get_ref<lib::json::Value::object_t&>().reserve(keys);
  return v;
}

lib::json::Value Strings(const std::vector<std::string>& v) {
  lib::json::Value a = lib::json::Value::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

lib::json::Value ExitCodes(const std::vector<std::pair<std::string, std::string>>& codes) {
  lib::json::Value o = Object(codes.size());
  for (const auto& [k, v] : codes) o[k] = v;
  return o;
}

lib::json::Value Env(const std::vector<mapEnvVar>& env) {
  lib::json::Value a = lib::json::Value::array();
  for (const auto& e : env) {
    lib::json::Value v = Object(2);
    v["name"] = e.name;
    v["description"] = e.description;
    a.push_back(std::move(v));
  }
  return a;
}

lib::json::Value Flags(const std::vector<flagInfo>& flags) {
  lib::json::Value a = lib::json::Value::array();
  for (const auto& f : flags) a.push_back(ToJSON(f));
  return a;
}

bool Annotated(lib::cmd::Command& c, const char* key, std::string_view value) {
  auto it = c.annotations.find(key);
  return it != c.annotations.end() && it->second == value;
}

// A subcommand that the documents list: not hidden, not the help command.
bool Listed(const lib::cmd::Command& c) { return !c.hidden && c.NameView() != "help"; }
// A flag that the documents list; a deprecated flag is hidden from help as well.
bool Listed(const lib::cmd::Flag& f) { return !f.hidden && f.deprecated.empty() && f.name != "help"; }
bool Required(const lib::cmd::Flag& f) {
  auto it = f.annotations.find(kRequiredFlagMark);
  return it != f.annotations.end() && !it->second.empty() && it->second[0] == "true";
}
bool SupportsJSON(lib::cmd::Command& c) { return Annotated(c, "supports_json", "true") || Annotated(c, "events", "oneshot"); }
bool HasEvents(const lib::cmd::Command& c) {
  auto it = c.annotations.find("events");
  return it != c.annotations.end() && !it->second.empty();
}

// The help group title of a top-level command; empty for deeper ones and for none.
std::string_view GroupTitle(const lib::cmd::Command& c) {
  const lib::cmd::Command* parent = c.Parent();
  if (!parent || parent->HasParent()) return {};
  for (const auto& g : parent->groups)
    if (g.id == c.group_id) return g.title;
  return {};
}

lib::Error WriteDoc(lib::Writer& w, const lib::json::Value& v) {
  auto text = lib::json::Write(v, lib::json::kIndented);
  if (!text) return text.error();
  // Appended in place: a copy of a whole command map would only add to start-up.
  text->push_back('\n');
  return w.Write(*text);
}

// The command itself followed by its visible descendants, depth first.
void Subtree(lib::cmd::Command& c, std::vector<lib::cmd::Command*>& out) {
  out.push_back(&c);
  for (lib::cmd::Command* sub : visibleSubcommands(c)) Subtree(*sub, out);
}

}  // namespace

std::vector<lib::cmd::Command*> visibleSubcommands(lib::cmd::Command& c) {
  std::vector<lib::cmd::Command*> out;
  for (lib::cmd::Command* sub : c.Commands())
    if (Listed(*sub)) out.push_back(sub);
  return out;
}

std::vector<flagInfo> collectFlags(const lib::cmd::FlagSet& flags) {
  std::vector<flagInfo> out;
  for (lib::cmd::Flag* f : flags.Sorted()) {
    if (!Listed(*f)) continue;
    flagInfo fi;
    fi.name = f->name;
    fi.shorthand = f->shorthand;
    fi.type = f->TypeName();
    fi.def = f->def_value;
    fi.usage = f->usage;
    fi.required = Required(*f);
    out.push_back(std::move(fi));
  }
  return out;
}

bool standaloneTessarin(std::string_view line) {
  if (line != "tessarin" && !line.starts_with("tessarin ")) return false;
  if (line.find_first_of("|;&<>`") != std::string_view::npos) return false;
  return line.find("$(") == std::string_view::npos;
}

namespace {

// The examples of a command's example text, in order, as emit(description, command). The
// texts are views into `text` where they can be, and only good during the call.
template <class Emit>
void ForEachExample(std::string_view text, Emit&& emit) {
  // (description, command) of the command lines since the last comment or blank line.
  std::vector<std::pair<std::string_view, std::string_view>> pending;
  // The description for the next command lines: a view of a comment line, or of `joined`
  // when it spans several. It changes only when nothing is pending.
  std::string_view desc;
  std::string joined_desc;
  std::string joined;
  bool prev_comment = false;

  auto flush = [&] {
    bool all_standalone = true;
    for (const auto& e : pending) all_standalone = all_standalone && standaloneTessarin(e.second);
    if (all_standalone || pending.size() < 2) {
      for (const auto& [d, c] : pending) emit(d, c);
    } else {
      // A pipeline or a sequence of shell lines belongs together.
      joined.clear();
      std::string_view d;
      for (const auto& e : pending) {
        if (!joined.empty()) joined += "\n";
        joined += e.second;
        if (d.empty()) d = e.first;
      }
      emit(d, std::string_view(joined));
    }
    pending.clear();
  };

  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view raw = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::string_view line = lib::TrimSpace(raw);

    if (line.empty()) {
      flush();
      desc = {};
      prev_comment = false;
      continue;
    }
    if (line.starts_with("#")) {
      std::string_view t = lib::TrimSpace(line.substr(1));
      if (prev_comment) {
        std::string more(desc);
        if (!more.empty() && !t.empty()) more += " ";
        more += t;
        joined_desc = std::move(more);
        desc = joined_desc;
      } else {
        flush();
        desc = t;
      }
      prev_comment = true;
      continue;
    }
    if (auto hash = line.find(" # "); hash != std::string_view::npos) {
      pending.emplace_back(desc.empty() ? lib::TrimSpace(line.substr(hash + 3)) : desc,
                           lib::TrimSpace(line.substr(0, hash)));
    } else {
      pending.emplace_back(desc, line);
    }
    prev_comment = false;
  }
  flush();
}

}  // namespace

std::vector<exampleInfo> examplesOf(std::string_view text) {
  std::vector<exampleInfo> out;
  ForEachExample(text, [&out](std::string_view d, std::string_view c) {
    out.push_back({std::string(d), std::string(c)});
  });
  return out;
}

std::string groupTitle(lib::cmd::Command& c) { return std::string(GroupTitle(c)); }

commandInfo describeCommand(lib::cmd::Command& c) {
  commandInfo info;
  info.path = c.CommandPath();
  info.short_help = c.short_help;
  info.long_help = c.long_help.empty() ? c.short_help : c.long_help;
  info.usage = c.UseLine();
  info.aliases = c.aliases;
  info.flags = collectFlags(c.LocalFlags());
  info.examples = examplesOf(c.example);
  info.supports_json = SupportsJSON(c);
  info.hidden = false;
  for (lib::cmd::Command* sub : visibleSubcommands(c)) info.subcommands.push_back(sub->CommandPath());
  info.group = groupTitle(c);
  info.formats.push_back("text");
  if (info.supports_json) info.formats.push_back("json");
  if (HasEvents(c)) info.formats.push_back("ndjson");
  auto [t, found] = traitsOf(c);
  (void)found;
  info.requires_auth = t.RequiresAuth;
  info.network = t.Network;
  info.writes_files = t.WritesFiles;
  info.destructive = t.Destructive;
  info.long_running = t.LongRunning;
  info.interactive = t.Interactive;
  return info;
}

void walkCommands(lib::cmd::Command& c, std::vector<commandInfo>& out) {
  for (lib::cmd::Command* sub : visibleSubcommands(c)) {
    out.push_back(describeCommand(*sub));
    walkCommands(*sub, out);
  }
}

std::vector<std::pair<std::string, std::string>> exitCodeMap() {
  std::map<std::string, std::string> sorted;
  for (const auto& [code, text] : ExitCodeTable()) sorted[std::to_string(code)] = text;
  return {sorted.begin(), sorted.end()};
}

const std::vector<mapEnvVar>& envVars() {
  static const std::vector<mapEnvVar> vars = [] {
    std::vector<mapEnvVar> v;
    v.push_back({std::string(agentenv::kForceVariable), std::string(agentenv::kForceDescription)});
    for (const auto& m : agentenv::Markers())
      v.push_back({std::string(m.name), "agent mode: " + std::string(m.description)});
    v.push_back({"TESSARIN_NO_TUI", "1 disables the interactive TUI"});
    v.push_back({"TESSARIN_MOUSE",
                 "0 leaves the mouse to the terminal: native click-drag selection, but the wheel scrolls the "
                 "terminal, not the TUI"});
    v.push_back({"TESSARIN_NO_UPDATE_CHECK", "1 disables the passive update notice"});
    v.push_back({"TESSARIN_THEME", "colour theme (same as --theme)"});
    v.push_back({"TESSARIN_API_URL", "override the platform API base URL"});
    v.push_back({"TESSARIN_CI_TOKEN", "long-lived token for non-interactive login"});
    v.push_back({"NO_COLOR", "any value disables colour"});
    v.push_back({"CI", "any value disables the TUI and update notices"});
    return v;
  }();
  return vars;
}

commandMap buildCommandMap(lib::cmd::Command& root) {
  commandMap m;
  m.name = root.Name();
  m.version = buildinfo::Get().version;
  walkCommands(root, m.commands);
  std::stable_sort(m.commands.begin(), m.commands.end(),
                   [](const commandInfo& a, const commandInfo& b) { return a.path < b.path; });
  // A command registered under two parents (login under the root and under auth) keeps
  // one path, so it would otherwise be listed twice.
  m.commands.erase(std::unique(m.commands.begin(), m.commands.end(),
                               [](const commandInfo& a, const commandInfo& b) { return a.path == b.path; }),
                   m.commands.end());
  m.global_flags = collectFlags(root.PersistentFlags());
  m.exit_codes = exitCodeMap();
  m.env = envVars();
  return m;
}

commandIndex buildCommandIndex(lib::cmd::Command& root) {
  commandIndex ix;
  ix.name = root.Name();
  ix.version = buildinfo::Get().version;
  std::map<std::string, lib::cmd::Command*> top;
  for (lib::cmd::Command* c : visibleSubcommands(root)) top.emplace(c->Name(), c);
  std::set<std::string> placed;
  std::set<std::string> listed;

  auto place = [&](indexGroup& g, lib::cmd::Command* c) {
    std::vector<lib::cmd::Command*> cmds;
    Subtree(*c, cmds);
    for (lib::cmd::Command* x : cmds) {
      std::string path = x->CommandPath();
      if (!listed.insert(path).second) continue;
      g.commands.push_back({path, x->short_help});
    }
    placed.insert(c->Name());
  };

  for (const auto& hg : HelpGroups()) {
    indexGroup g{hg.id, hg.title, {}};
    for (const char* name : hg.commands) {
      auto it = top.find(name);
      if (it != top.end() && !placed.count(name)) place(g, it->second);
    }
    if (std::string_view(hg.id) == "other") {
      // Commands that no help group names end up here, in name order.
      for (const auto& [name, c] : top)
        if (!placed.count(name)) place(g, c);
    }
    if (!g.commands.empty()) ix.groups.push_back(std::move(g));
  }
  ix.next = "tessarin help <command> --json";
  ix.full = "tessarin help --json";
  ix.exit_codes = exitCodeMap();
  ix.env = envVars();
  return ix;
}

lib::json::Value ToJSON(const flagInfo& f) {
  lib::json::Value v = Object(6);
  v["name"] = f.name;
  v["shorthand"] = f.shorthand;
  v["type"] = f.type;
  v["default"] = f.def;
  v["usage"] = f.usage;
  v["required"] = f.required;
  return v;
}

lib::json::Value ToJSON(const commandInfo& c) {
  lib::json::Value v = Object(18);
  v["path"] = c.path;
  v["short"] = c.short_help;
  v["long"] = c.long_help;
  v["usage"] = c.usage;
  v["aliases"] = Strings(c.aliases);
  v["flags"] = Flags(c.flags);
  lib::json::Value ex = lib::json::Value::array();
  for (const auto& e : c.examples) {
    lib::json::Value o = Object(2);
    o["description"] = e.description;
    o["command"] = e.command;
    ex.push_back(std::move(o));
  }
  v["examples"] = std::move(ex);
  v["supports_json"] = c.supports_json;
  v["hidden"] = c.hidden;
  v["subcommands"] = Strings(c.subcommands);
  v["group"] = c.group;
  v["formats"] = Strings(c.formats);
  v["requires_auth"] = c.requires_auth;
  v["network"] = c.network;
  v["writes_files"] = c.writes_files;
  v["destructive"] = c.destructive;
  v["long_running"] = c.long_running;
  v["interactive"] = c.interactive;
  return v;
}

lib::json::Value ToJSON(const commandMap& m) {
  lib::json::Value v = Object(6);
  v["name"] = m.name;
  v["version"] = m.version;
  lib::json::Value cmds = lib::json::Value::array();
  for (const auto& c : m.commands) cmds.push_back(ToJSON(c));
  v["commands"] = std::move(cmds);
  v["global_flags"] = Flags(m.global_flags);
  v["exit_codes"] = ExitCodes(m.exit_codes);
  v["env"] = Env(m.env);
  return v;
}

lib::json::Value ToJSON(const commandIndex& ix) {
  lib::json::Value v = Object(7);
  v["name"] = ix.name;
  v["version"] = ix.version;
  lib::json::Value groups = lib::json::Value::array();
  for (const auto& g : ix.groups) {
    lib::json::Value o = Object(3);
    o["id"] = g.id;
    o["name"] = g.name;
    lib::json::Value cmds = lib::json::Value::array();
    for (const auto& e : g.commands) {
      lib::json::Value entry = Object(2);
      entry["path"] = e.path;
      entry["short"] = e.short_help;
      cmds.push_back(std::move(entry));
    }
    o["commands"] = std::move(cmds);
    groups.push_back(std::move(o));
  }
  v["groups"] = std::move(groups);
  v["next"] = ix.next;
  v["full"] = ix.full;
  v["exit_codes"] = ExitCodes(ix.exit_codes);
  v["env"] = Env(ix.env);
  return v;
}

namespace {

// Writes the command map's text straight from the descriptions, in the layout of the
// indented writer (two spaces a level, `"key": value`, `[]` for an empty list). The map is
// the largest document the program prints and `help --json` runs at every agent's start:
// a document tree of it would cost more than all the rest of the command.
class MapText {
 public:
  static constexpr std::string_view kItem{};

  explicit MapText(std::string& out) : out_(out) {}

  void Open(char bracket) {
    out_.push_back(bracket);
    ++depth_;
    first_ = true;
  }
  void Close(char bracket) {
    --depth_;
    if (!first_) Newline();
    out_.push_back(bracket);
    first_ = false;
  }
  // The next member's key on its own line; kItem (a view of no text at all, unlike an
  // empty key) starts the next element of a list instead. The separator, the indentation
  // and the key are put together first and appended at once: most of the map is keys.
  void Key(std::string_view key) {
    const std::size_t indent = static_cast<std::size_t>(depth_) * 2;
    if (2 + indent + key.size() + 4 > kKeyRoom) return SlowKey(key);
    char buf[kKeyRoom];
    out_.append(buf, static_cast<std::size_t>(PutKey(buf, key, indent) - buf));
  }
  // A key and a string value, put together in place: the separator, the indentation and
  // the key, then the value escaped, with room for the longest escaped form made first.
  void Str(std::string_view key, std::string_view v) {
    const std::size_t indent = static_cast<std::size_t>(depth_) * 2;
    constexpr std::size_t kInPlace = 4096;
    if (v.size() > kInPlace || 2 + indent + key.size() + 4 > kKeyRoom) {
      Key(key);
      lib::json::AppendString(out_, v, false);
      return;
    }
    const std::size_t old = out_.size();
    out_.resize_and_overwrite(old + kKeyRoom + lib::json::EscapedSizeBound(v.size()), [&](char* buf, std::size_t) {
      char* d = PutKey(buf + old, key, indent);
      return static_cast<std::size_t>(lib::json::WriteString(d, v, false) - buf);
    });
  }
  void Bool(std::string_view key, bool v) {
    Key(key);
    out_.append(v ? "true" : "false");
  }
  void Strings(std::string_view key, const std::vector<std::string>& v) {
    Key(key);
    Open('[');
    for (const auto& e : v) Str(kItem, e);
    Close(']');
  }
  // The visible flags among `flags` (already in name order), as collectFlags lists them.
  void Flags(std::string_view key, const std::vector<lib::cmd::Flag*>& flags) {
    Key(key);
    Open('[');
    for (const lib::cmd::Flag* f : flags) {
      if (!Listed(*f)) continue;
      Key(kItem);
      Open('{');
      Str("name", f->name);
      Str("shorthand", f->shorthand);
      Str("type", f->TypeName());
      Str("default", f->def_value);
      Str("usage", f->usage);
      Bool("required", Required(*f));
      Close('}');
    }
    Close(']');
  }
  // One command's entry, the same as ToJSON(describeCommand(c)) with `path` as its path,
  // made from the command itself. `scratch` is a buffer for composed texts.
  void Command(lib::cmd::Command& c, std::string_view path, std::string& scratch) {
    Key(kItem);
    Open('{');
    Str("path", path);
    Str("short", c.short_help);
    Str("long", c.long_help.empty() ? c.short_help : c.long_help);
    Str("usage", c.UseLine());
    Strings("aliases", c.aliases);
    Flags("flags", c.OwnFlagsSorted());
    Key("examples");
    Open('[');
    ForEachExample(c.example, [this](std::string_view description, std::string_view command) {
      Key(kItem);
      Open('{');
      Str("description", description);
      Str("command", command);
      Close('}');
    });
    Close(']');
    const bool json = SupportsJSON(c);
    Bool("supports_json", json);
    Bool("hidden", false);
    Key("subcommands");
    Open('[');
    for (lib::cmd::Command* sub : c.Commands()) {
      if (!Listed(*sub)) continue;
      if (sub->Parent() == &c) {
        scratch.assign(path);
        scratch.push_back(' ');
        scratch.append(sub->NameView());
        Str(kItem, scratch);
      } else {
        Str(kItem, sub->CommandPath());
      }
    }
    Close(']');
    Str("group", GroupTitle(c));
    Key("formats");
    Open('[');
    Str(kItem, "text");
    if (json) Str(kItem, "json");
    if (HasEvents(c)) Str(kItem, "ndjson");
    Close(']');
    auto [t, found] = traitsOf(c);
    (void)found;
    Bool("requires_auth", t.RequiresAuth);
    Bool("network", t.Network);
    Bool("writes_files", t.WritesFiles);
    Bool("destructive", t.Destructive);
    Bool("long_running", t.LongRunning);
    Bool("interactive", t.Interactive);
    Close('}');
  }

 private:
  // The room PutKey needs for the keys and depths of the map.
  static constexpr std::size_t kKeyRoom = 128;

  // Writes the separator, the line break, the indentation and the key (none for kItem)
  // at d; returns the end.
  char* PutKey(char* d, std::string_view key, std::size_t indent) {
    if (!first_) *d++ = ',';
    first_ = false;
    *d++ = '\n';
    std::memset(d, ' ', indent);
    d += indent;
    if (key.data() != nullptr) {
      // Keys are the program's own plain ASCII names (and exit codes' digits): nothing
      // in them needs an escape.
      *d++ = '"';
      std::memcpy(d, key.data(), key.size());
      d += key.size();
      std::memcpy(d, "\": ", 3);
      d += 3;
    }
    return d;
  }

  void Newline() {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
  // Key() for a key or a depth that its buffer does not hold.
  void SlowKey(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    Newline();
    if (key.data() != nullptr) {
      out_.push_back('"');
      out_.append(key);
      out_.append("\": ");
    }
  }

  std::string& out_;
  int depth_ = 0;
  bool first_ = true;
};

}  // namespace

namespace {

// Every visible descendant of `c` with its path (`path` is c's own), parent before
// children. A command shared by two parents comes up under both with its one path.
void MapEntries(lib::cmd::Command& c, const std::string& path,
                std::vector<std::pair<std::string, lib::cmd::Command*>>& out) {
  for (lib::cmd::Command* sub : c.Commands()) {
    if (!Listed(*sub)) continue;
    // CommandPath() walks up to the root again; below its own parent the path is known.
    std::string sub_path = sub->Parent() == &c ? path + " " + std::string(sub->NameView()) : sub->CommandPath();
    out.emplace_back(sub_path, sub);
    MapEntries(*sub, sub_path, out);
  }
}

}  // namespace

namespace {

// Writes the map and its final line feed to `w` in pieces of about kMapPiece bytes: one
// buffer of that size, used again, touches fewer fresh pages of memory than the whole
// text would (the map is over a hundred kilobytes).
constexpr std::size_t kMapPiece = 32 * 1024;

lib::Error WriteMap(lib::Writer& w, lib::cmd::Command& root) {
  std::vector<std::pair<std::string, lib::cmd::Command*>> entries;
  MapEntries(root, root.CommandPath(), entries);
  // Sorted and without the second listing of a shared command, as in buildCommandMap.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  entries.erase(std::unique(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                entries.end());

  std::string out;
  out.reserve(kMapPiece + kMapPiece / 2);
  lib::Error err;
  auto pass_on = [&] {
    if (!err && !out.empty()) err = w.Write(out);
    out.clear();
  };
  std::string scratch;
  MapText t(out);
  t.Open('{');
  t.Str("name", root.NameView());
  t.Str("version", buildinfo::Get().version);
  t.Key("commands");
  t.Open('[');
  for (const auto& [path, c] : entries) {
    t.Command(*c, path, scratch);
    if (out.size() >= kMapPiece) {
      pass_on();
      if (err) return err;
    }
  }
  t.Close(']');
  t.Flags("global_flags", root.PersistentFlags().Sorted());
  t.Key("exit_codes");
  t.Open('{');
  for (const auto& [code, text] : exitCodeMap()) t.Str(code, text);
  t.Close('}');
  t.Key("env");
  t.Open('[');
  for (const auto& e : envVars()) {
    t.Key(MapText::kItem);
    t.Open('{');
    t.Str("name", e.name);
    t.Str("description", e.description);
    t.Close('}');
  }
  t.Close(']');
  t.Close('}');
  out.push_back('\n');
  pass_on();
  return err;
}

}  // namespace

std::string commandMapText(lib::cmd::Command& root) {
  lib::StringWriter w;
  (void)WriteMap(w, root);
  std::string text = w.str();
  text.pop_back();  // the final line feed
  return text;
}

namespace {

// The map depends on nothing but the program (its commands, flags and texts are fixed
// when it is built), yet building the whole tree for it costs more than the rest of the
// run: a copy is kept in the cache folder under the program's build id, and `help
// --json` of the same program prints that copy.
constexpr std::string_view kMapCacheHead = "tessarin help map ";
constexpr std::size_t kMapCacheLimit = 8u << 20;

std::string MapCachePath() {
  std::string dir = config::UserCacheDir();
  return dir.empty() ? dir : dir + "/help-map.json";
}

std::string MapCacheHead() {
  const std::string& id = buildinfo::ProgramBuildID();
  return id.empty() ? std::string() : std::string(kMapCacheHead) + id + "\n";
}

// The kept file and where the map begins in it (after the line that names the build):
// the map is printed from the file's own text, never copied out of it.
struct KeptMap {
  std::string file;
  std::size_t body = 0;
  std::string_view Text() const { return std::string_view(file).substr(body); }
};

// The kept map of this very program, with its final line feed.
std::optional<KeptMap> ReadMapCache() {
  std::string head = MapCacheHead(), path = MapCachePath();
  if (head.empty() || path.empty()) return std::nullopt;
  lib::FileText f = lib::ReadRegularFile(path, kMapCacheLimit, /*no_links=*/true);
  if (f.error || !f.text.starts_with(head) || f.text.size() <= head.size() + 1 || f.text.back() != '\n') {
    return std::nullopt;
  }
  return KeptMap{std::move(f.text), head.size()};
}

// Keeps the map for the next run; a cache that cannot be written is no failure.
void StoreMapCache(std::string_view text) {
  std::string head = MapCacheHead(), path = MapCachePath();
  if (head.empty() || path.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return;
  std::string data = head;
  data.append(text);
  (void)lib::WriteFileAtomic(path, data, {.mode = 0644, .refuse_link = true});
}

KeptMap& CachedMapSlot() {
  static KeptMap kept;
  return kept;
}

// Set once this run has looked for the kept map and found none of this program.
bool& CachedMapMissed() {
  static bool missed = false;
  return missed;
}

}  // namespace

bool loadCachedCommandMap() {
  std::optional<KeptMap> kept = ReadMapCache();
  if (!kept) {
    CachedMapMissed() = true;
    return false;
  }
  CachedMapSlot() = std::move(*kept);
  return true;
}

lib::Error printFullCommandMap(lib::Writer& w, lib::cmd::Command& root) {
  if (!CachedMapSlot().Text().empty()) return w.Write(CachedMapSlot().Text());
  lib::StringWriter text;
  (void)WriteMap(text, root);
  lib::Error err = w.Write(text.str());
  // A run that came here another way (`help --format json`) has not looked yet: a kept
  // copy that is already right is left alone.
  std::optional<KeptMap> kept = CachedMapMissed() ? std::nullopt : ReadMapCache();
  if (!kept || kept->Text() != text.str()) StoreMapCache(text.str());
  return err;
}

lib::Error printCommandMap(lib::Writer& w, lib::cmd::Command& root) {
  const lib::json::Value doc = ToJSON(buildCommandIndex(root));
  return WriteDoc(w, doc);
}

lib::Error printCommandInfo(lib::Writer& w, lib::cmd::Command& c) { return WriteDoc(w, ToJSON(describeCommand(c))); }

void installHelpJSON() {
  SetHelpJSONPrinter([](lib::Writer& w, lib::cmd::Command& c, HelpDoc doc) -> lib::Error {
    switch (doc) {
      case HelpDoc::kMap: return printFullCommandMap(w, c.Root());
      case HelpDoc::kIndex: return printCommandMap(w, c.Root());
      case HelpDoc::kEntry: break;
    }
    return printCommandInfo(w, c);
  });
}

}  // namespace cli
