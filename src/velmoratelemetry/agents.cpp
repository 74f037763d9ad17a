// The other agents' telemetry settings: Codex's marked TOML block, the "telemetry"
// object of Gemini CLI and Qwen Code, the one-time backup and Codex's own check.
#include "velmoratelemetry/agents.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "lib/files.h"
#include "lib/json.h"
#include "lib/text.h"
#include "proc/proc.h"

namespace velmoratelemetry {

namespace {

// ReplaceBlock finds a block by the exact text of these two markers, so they must stay as they
// are. With a changed begin marker, a block already in a file would no longer be recognised:
// ConfigureCodex would report its [otel] table as a conflict and UnconfigureCodex would leave it
// in place.
constexpr std::string_view kBlockBegin = "# >>> tessarin velmora telemetry >>>";
constexpr std::string_view kBlockEnd = "# <<< tessarin velmora telemetry <<<";
// Agents' settings files are small; a larger one is not read.
constexpr std::size_t kAgentSettingsLimit = 4u << 20;

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}


// A missing file and an empty one both come back as "", so callers treat them alike.
// SnapshotAgentConfig has to tell them apart and therefore reads the file itself.
lib::Result<std::string> ReadIfExists(const std::string& path) {
  lib::FileText f = lib::ReadRegularFile(path, kAgentSettingsLimit);
  if (f.missing()) return std::string();
  if (f.error) return lib::Fail(lib::WrapWith("read " + path, f.error));
  return std::move(f.text);
}

// "/h/.codex/config.toml" gives "/h/.codex", "/x" gives "/" and a bare name gives ".". Both "/"
// and "." are their own parent, which is what ends the recursion in MkdirParents.
std::string ParentDir(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Works from the inside out: when dir is missing it first makes the parent by calling itself, then
// dir. stat follows links, so a link to a directory counts as one.
lib::Error MkdirParents(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return lib::Err("mkdir " + dir + ": not a directory");
  }
  if (std::string parent = ParentDir(dir); parent != dir) {
    if (lib::Error e = MkdirParents(parent)) return e;
  }
  // EEXIST is accepted because another process may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return lib::Err("mkdir " + dir + ": " + lib::ErrnoText(errno));
  return {};
}

// Agents' settings are often kept in a dotfiles folder and linked into place: such a
// link is written through to its target (atomically there) and stays a link.
constexpr lib::AtomicWriteOptions kThroughLink{.exact_mode = true, .through_link = true};

lib::Error WriteKeepingLink(const std::string& path, std::string_view content, mode_t mode) {
  lib::AtomicWriteOptions o = kThroughLink;
  o.mode = mode;
  return lib::WriteFileAtomic(path, content, o);
}

// The file's directory is made when missing (0700); an existing file keeps its
// permission bits, and a new file is 0600. With person_owned (the old bytes hold
// nothing of ours: this is the first change) the old bytes go to the backup unless one
// is there already (looked at without following a link, so a link planted there is
// never written through). A change of our own settings makes no backup: the backup is
// the person's file as it was before us, never a copy with our block in it.
lib::Error WriteAgentConfig(const std::string& path, std::string_view old_content, std::string_view new_content,
                            bool person_owned) {
  // The order matters: directories first, then the backup, then the new content. An error in an
  // earlier step returns before the settings file is touched.
  if (lib::Error e = MkdirParents(ParentDir(path))) return e;
  mode_t mode = 0600;
  struct stat st{};
  // stat follows a link, so the mode is that of the target, which is also the file that gets
  // written. When there is no file this whole step is skipped: nothing to back up, and the mode
  // stays 0600.
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    std::string backup = path + std::string(kBackupSuffix);
    struct stat bst{};
    if (person_owned && ::lstat(backup.c_str(), &bst) != 0) {
      // With replace off, a backup that appears between the lstat and this write is kept, and the
      // resulting "file exists" error counts as success. Other errors stop the change, so the
      // person's bytes are not replaced without a copy.
      lib::Error e = lib::WriteFileAtomic(backup, old_content, {.mode = mode, .exact_mode = true, .replace = false});
      if (e && !e.Matches(lib::ErrFileExists())) return lib::WrapWith("back up " + path, e);
    }
  }
  return WriteKeepingLink(path, new_content, mode);
}

// ---- Gemini CLI and Qwen Code ----------------------------------------------------------

using lib::json::Value;

lib::Result<Value> ParseAgentSettings(std::string_view text) {
  // Blank text stands for an empty object, so a new file and one holding only whitespace take the
  // same path as "{}".
  if (lib::TrimSpace(text).empty()) return Value::object();
  // Numbers keep their written form, so a person's 1.50 is not written back as 1.5.
  auto v = lib::json::Parse(text, {.keep_number_text = true});
  if (!v) return lib::Fail(lib::WrapWith("settings are not valid JSON (fix or move the file first)", v.error()));
  if (v->is_null()) return lib::Fail(lib::Err("settings must be a JSON object"));
  if (!v->is_object()) {
    return lib::Fail(lib::WrapWith("settings are not valid JSON (fix or move the file first)",
                                   lib::Err("the top level is " + lib::json::KindOf(*v) + ", not an object")));
  }
  return v;
}

lib::Result<std::string> EncodeAgentSettings(const Value& doc) {
  // Keys are sorted and indented by two spaces, so a change rewrites the layout of the whole file
  // and not only the "telemetry" part.
  return lib::json::Write(doc, {.indent = 2, .escape_html = false, .sort_keys = true, .final_newline = true});
}

// Compares content and not layout: both sides are parsed, sorted and dumped in the same form, so a
// file differing only in spacing or key order is not rewritten. Text that does not parse, such as
// a blank file, counts as different.
bool SameSettingsJSON(std::string_view a, std::string_view b) {
  auto va = lib::json::Parse(a, {.keep_number_text = true});
  auto vb = lib::json::Parse(b, {.keep_number_text = true});
  if (!va || !vb) return false;
  lib::json::SortKeys(*va);
  lib::json::SortKeys(*vb);
  return lib::json::Dump(*va) == lib::json::Dump(*vb);
}

// A value as text: a string as it is, anything else as its JSON.
std::string SettingText(const Value& v) {
  // A string "true" and a boolean true give the same text, so comparisons built on this function
  // do not tell them apart.
  if (v.is_string()) return v.get<std::string>();
  return lib::json::Dump(v, {.escape_html = false});
}

// Must name the same keys as GeminiTelemetry sets: ConfigureGeminiLike looks each one up there,
// and UnconfigureGeminiLike erases exactly these.
constexpr const char* kGeminiKeys[] = {"enabled", "logPrompts", "otlpEndpoint", "otlpProtocol"};

Value GeminiTelemetry(std::string_view endpoint) {
  Value t = Value::object();
  t["enabled"] = true;
  t["logPrompts"] = false;
  t["otlpEndpoint"] = TrimSlashes(endpoint);
  t["otlpProtocol"] = "http";
  return t;
}

// Whether an existing value may be replaced by ours: the switches always; the endpoint
// only when it already points at this machine or at us, so that a person's own
// collector elsewhere is never overwritten.
bool GeminiOurs(std::string_view key, const std::string& existing, std::string_view endpoint) {
  if (key != "otlpEndpoint") return true;
  return IsLoopbackEndpoint(existing) || existing == TrimSlashes(endpoint);
}

// Whether a "telemetry" object is the one we write (all four keys, a loopback endpoint):
// a file holding it was changed by us before.
bool GeminiHoldsOurs(const Value& telemetry) {
  if (!telemetry.is_object()) return false;
  auto text = [&](const char* key) {
    auto it = telemetry.find(key);
    // A missing key gives an empty optional, which equals no string, so the comparisons below fail
    // for it without a separate test.
    return it == telemetry.end() ? std::optional<std::string>() : std::optional<std::string>(SettingText(*it));
  };
  auto ep = text("otlpEndpoint");
  // The port is not compared, so an object written for port 4318 is still recognised when the
  // endpoint moves to 4319. Extra keys such as "target" do not matter either.
  return ep && IsLoopbackEndpoint(*ep) && text("enabled") == "true" && text("logPrompts") == "false" &&
         text("otlpProtocol") == "http";
}

bool ProgramOnPath(const std::string& program) { return proc::PathLookup()(program).has_value(); }

bool IsDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Either sign is enough: the program on the search path or its directory in the home. The returned
// function owns both strings and looks afresh at each call.
std::function<bool(const std::string&)> InstalledTest(std::string program, std::string dir) {
  return [program = std::move(program), dir = std::move(dir)](const std::string& home) {
    return ProgramOnPath(program) || IsDir(home + "/" + dir);
  };
}

// The id is also the program name that InstalledTest looks for, so it has to match the command.
// verify stays empty, which marks an agent without a check.
Agent GeminiLikeAgent(std::string id, std::string name, std::string dir) {
  Agent a;
  a.id = id;
  a.name = std::move(name);
  a.config = [dir](const std::string& home) { return home + "/" + dir + "/settings.json"; };
  a.installed = InstalledTest(id, dir);
  a.configure = ConfigureGeminiLike;
  a.unconfigure = UnconfigureGeminiLike;
  return a;
}

}  // namespace

std::string ConflictError::Message() const {
  std::string out = "Claude Code settings already configure telemetry differently: ";
  for (std::size_t i = 0; i < conflicts_.size(); ++i) out += (i ? "; " : "") + conflicts_[i];
  return out;
}

// The text ends with a newline after the end marker, and ReplaceBlock takes that newline along
// with the old block. Replacing a block by an equal one therefore gives back the same bytes, which
// is how ConfigureCodex sees that nothing changed.
std::string CodexBlock(std::string_view endpoint) {
  std::string e = TrimSlashes(endpoint);
  std::string out;
  out += kBlockBegin;
  out += "\n";
  out += "# Added by `tessarin velmora telemetry on`. Remove with `off`.\n";
  out += "# The endpoint is this machine's Velmora proxy: it holds no token.\n";
  out += "[otel]\n";
  out += "log_user_prompt = false\n";
  out += "log_agent_responses = false\n";
  out += "\n";
  out += "[otel.exporter.otlp-http]\n";
  // The endpoint is escaped as a TOML string, so a quote, backslash or newline in it cannot end
  // the value early.
  out += "endpoint = " + lib::TOMLBasicString(e + "/v1/logs") + "\n";
  out += "protocol = \"binary\"\n";
  out += "\n";
  out += "[otel.metrics_exporter.otlp-http]\n";
  out += "endpoint = " + lib::TOMLBasicString(e + "/v1/metrics") + "\n";
  out += "protocol = \"binary\"\n";
  out += kBlockEnd;
  out += "\n";
  return out;
}

// Text before and after the block is kept as it stands when replacing. When removing, the newlines
// before the block shrink to one: "a = 1\n\n", the block and "[x]\n" become "a = 1\n[x]\n".
std::string ReplaceBlock(std::string_view content, const std::string* replacement) {
  std::size_t begin = content.find(kBlockBegin);
  if (begin == std::string_view::npos) return std::string(content);
  // The search starts at the begin marker, so an end marker further up is ignored. Without one
  // after it the extent of the block is unknown, and the content is returned unchanged.
  std::size_t end = content.find(kBlockEnd, begin);
  if (end == std::string_view::npos) return std::string(content);
  end += kBlockEnd.size();
  if (end < content.size() && content[end] == '\n') ++end;
  std::string before(content.substr(0, begin));
  std::string_view after = content.substr(end);
  if (replacement) return before + *replacement + std::string(after);
  while (!before.empty() && before.back() == '\n') before.pop_back();
  // When nothing but newlines stood before the block, no newline is put back, so a file that held
  // only the block becomes empty.
  if (!before.empty()) before += '\n';
  return before + std::string(after);
}

// Goes line by line without a TOML parser. For "otel" it matches "[otel]", "[otel.exporter]",
// "otel.exporter = ..." and "otel={}", also when indented.
bool HasTOMLTable(std::string_view content, std::string_view name) {
  std::string n(name);
  std::size_t at = 0;
  while (at <= content.size()) {
    std::size_t nl = content.find('\n', at);
    std::string_view line = content.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    line = lib::TrimSpace(line);
    if (!line.starts_with("#")) {
      // The character after the name decides: it must be "]", ".", a space or "=", so "[otelx]"
      // and "otelx = 1" do not match.
      if (line == "[" + n + "]" || line.starts_with("[" + n + ".") || line.starts_with(n + ".") ||
          line.starts_with(n + " ") || line.starts_with(n + "=")) {
        return true;
      }
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return false;
}

bool IsLoopbackEndpoint(std::string_view text) {
  text = lib::TrimSpace(text);
  return text.starts_with("http://127.0.0.1:") || text.starts_with("http://localhost:") ||
         text.starts_with("http://[::1]:");
}

// Joins the lines with "; " to fit a one-line message: "\n a\nb\nc\n" with n = 2 is trimmed to
// "a\nb\nc" and gives "a; b". Empty text gives an empty string.
std::string FirstLines(std::string_view text, int n) {
  text = lib::TrimSpace(text);
  std::string out;
  int taken = 0;
  std::size_t at = 0;
  while (taken < n && at <= text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    out += (taken ? "; " : "") + std::string(line);
    ++taken;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::string(lib::TrimSpace(out));
}

lib::Result<bool> ConfigureCodex(const std::string& path, const std::string& endpoint) {
  auto old = ReadIfExists(path);
  if (!old) return lib::Fail(old.error());
  std::string block = CodexBlock(endpoint);
  // The begin marker alone decides whether the file is already ours. The search for a person's
  // [otel] belongs only in this branch, since our own block holds that table too and would be
  // reported as a conflict.
  if (old->find(kBlockBegin) == std::string::npos) {
    if (HasTOMLTable(*old, "otel")) {
      return lib::Fail(lib::Error(ConflictError({"[otel] in " + path + " already configures OpenTelemetry"})));
    }
    std::string next = *old;
    // Closes an unfinished last line, then leaves one blank line: "model = \"o3\"" becomes "model
    // = \"o3\"\n\n" before the block. An empty file gets neither.
    if (!next.empty() && next.back() != '\n') next += '\n';
    if (!next.empty()) next += '\n';
    // The block goes last because a TOML key belongs to the table header above it: ahead of the
    // person's top-level keys, it would draw them into its own last table.
    next += block;
    if (lib::Error e = WriteAgentConfig(path, *old, next, /*person_owned=*/true)) return lib::Fail(e);
    return true;
  }
  std::string next = ReplaceBlock(*old, &block);
  if (next == *old) return false;
  if (lib::Error e = WriteAgentConfig(path, *old, next, /*person_owned=*/false)) return lib::Fail(e);
  return true;
}

lib::Result<bool> UnconfigureCodex(const std::string& path) {
  auto old = ReadIfExists(path);
  if (!old) return lib::Fail(old.error());
  // A missing file reads as "" and ends here, so taking the settings out never creates one. A file
  // that becomes empty is kept.
  if (old->find(kBlockBegin) == std::string::npos) return false;
  if (lib::Error e = WriteAgentConfig(path, *old, ReplaceBlock(*old, nullptr), /*person_owned=*/false)) {
    return lib::Fail(e);
  }
  return true;
}

lib::Result<bool> ConfigureGeminiLike(const std::string& path, const std::string& endpoint) {
  auto old = ReadIfExists(path);
  if (!old) return lib::Fail(old.error());
  auto doc = ParseAgentSettings(*old);
  if (!doc) return lib::Fail(doc.error());
  Value telemetry = Value::object();
  if (auto it = doc->find("telemetry"); it != doc->end()) {
    if (!it->is_object()) return lib::Fail(lib::Err("\"telemetry\" in " + path + " is not an object"));
    // The keys are changed in a copy, and the document gets it back only after the conflict check
    // has passed.
    telemetry = *it;
  }
  // Must be worked out before the loop below sets our keys: afterwards the object would pass as
  // ours and the person's file would get no backup.
  const bool person_owned = !GeminiHoldsOurs(telemetry);
  Value ours = GeminiTelemetry(endpoint);
  // Checks all the keys before any is set. A missing key or one that already holds our value is no
  // conflict.
  for (const char* key : kGeminiKeys) {
    auto it = telemetry.find(key);
    if (it == telemetry.end()) continue;
    std::string existing = SettingText(*it);
    if (existing != SettingText(ours[key]) && !GeminiOurs(key, existing, endpoint)) {
      return lib::Fail(lib::Error(
          ConflictError({fmt::format("telemetry.{} in {} is {}", key, path, lib::Quote(existing))})));
    }
  }
  for (const char* key : kGeminiKeys) telemetry[key] = ours[key];
  (*doc)["telemetry"] = std::move(telemetry);
  auto text = EncodeAgentSettings(*doc);
  if (!text) return lib::Fail(text.error());
  if (SameSettingsJSON(*text, *old)) return false;
  if (lib::Error e = WriteAgentConfig(path, *old, *text, person_owned)) return lib::Fail(e);
  return true;
}

lib::Result<bool> UnconfigureGeminiLike(const std::string& path) {
  auto old = ReadIfExists(path);
  if (!old) return lib::Fail(old.error());
  // Without this return a missing or blank file would parse as an empty object, differ from its
  // own text in SameSettingsJSON and be written out as "{}".
  if (lib::TrimSpace(*old).empty()) return false;
  auto doc = ParseAgentSettings(*old);
  if (!doc) return lib::Fail(doc.error());
  auto it = doc->find("telemetry");
  if (it == doc->end() || !it->is_object()) return false;
  auto ep = it->find("otlpEndpoint");
  // The endpoint decides whether there is something to take out: if it is missing or not on
  // loopback, the switches stay as well.
  if (ep == it->end() || !IsLoopbackEndpoint(SettingText(*ep))) return false;
  for (const char* key : kGeminiKeys) it->erase(key);
  // Other keys, such as "target", keep the object alive; it goes only when our keys were all it
  // held.
  if (it->empty()) doc->erase("telemetry");
  auto text = EncodeAgentSettings(*doc);
  if (!text) return lib::Fail(text.error());
  if (SameSettingsJSON(*text, *old)) return false;
  if (lib::Error e = WriteAgentConfig(path, *old, *text, /*person_owned=*/false)) return lib::Fail(e);
  return true;
}

// Has to run before configure: the mode, the bytes and the list of missing directories describe
// the state that RestoreAgentConfig returns to.
lib::Result<AgentFile> SnapshotAgentConfig(const std::string& path) {
  AgentFile f;
  lib::FileText read = lib::ReadRegularFile(path, kAgentSettingsLimit);
  if (read.missing()) {
    // The directories that a first write would make, innermost first.
    for (std::string dir = ParentDir(path); !dir.empty() && dir != "/" && dir != ".";) {
      struct stat st{};
      // The walk up stops at the first name that exists. With only /h present,
      // /h/.codex/config.toml gives {"/h/.codex"}. lstat makes a dangling link count as existing.
      if (::lstat(dir.c_str(), &st) == 0) break;
      f.made_dirs.push_back(dir);
      std::string up = ParentDir(dir);
      if (up == dir) break;
      dir = up;
    }
    return f;
  }
  if (read.error) return lib::Fail(lib::WrapWith("read " + path, read.error));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return lib::Fail(lib::Err("stat " + path + ": " + lib::ErrnoText(errno)));
  f.existed = true;
  f.bytes = std::move(read.text);
  f.mode = st.st_mode & 07777;
  return f;
}

// Touches only the settings file and the directories listed in the snapshot; a backup made by the
// change stays where it is.
lib::Error RestoreAgentConfig(const std::string& path, const AgentFile& before) {
  if (before.existed) return WriteKeepingLink(path, before.bytes, before.mode);
  // ENOENT is fine: the file may never have been written.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return lib::Err("remove " + path + ": " + lib::ErrnoText(errno));
  // Only directories that are empty again go: anything another program put there stays.
  for (const std::string& dir : before.made_dirs) {
    // rmdir refuses a directory that is not empty. As the list runs from the innermost outwards,
    // the parents of one that stays cannot be empty either, so the loop ends.
    if (::rmdir(dir.c_str()) != 0) break;
  }
  return {};
}

lib::Error RunAgentCheck(std::stop_token stop, const std::string& dir, const std::string& program,
                         const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  auto found = proc::PathLookup()(program);
  if (!found) return {};
  std::string var = lib::AsciiLower(program);
  // Builds the variable name in upper case: "codex" gives CODEX_HOME.
  for (char& c : var) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  proc::Ran ran = proc::RunCombined(*found, program, args, limit, stop, 1u << 20, {var + "_HOME=" + dir});
  // Not started, cut off by the limit or by the caller: the check could not be made.
  if (ran.error || ran.timed_out || stop.stop_requested()) return {};
  if (ran.exit_code == 0) return {};
  return lib::Err(program + " rejected the configuration: " + FirstLines(ran.output, 2));
}

const std::vector<Agent>& Agents() {
  // Built once, at the first call, which C++ makes thread-safe for a local static. The list is
  // never deleted, so references to it stay valid even while the program exits.
  static const auto* agents = [] {
    auto* list = new std::vector<Agent>();
    Agent codex;
    codex.id = "codex";
    codex.name = "Codex CLI";
    codex.config = [](const std::string& home) { return home + "/.codex/config.toml"; };
    codex.installed = InstalledTest("codex", ".codex");
    codex.configure = ConfigureCodex;
    codex.unconfigure = UnconfigureCodex;
    codex.verify = [](std::stop_token stop, const std::string& path) {
      // The check gets the directory of the settings file as CODEX_HOME, so Codex reads the file
      // that was just written.
      return RunAgentCheck(stop, ParentDir(path), "codex", {"mcp", "list"});
    };
    list->push_back(std::move(codex));
    list->push_back(GeminiLikeAgent("gemini", "Gemini CLI", ".gemini"));
    list->push_back(GeminiLikeAgent("qwen", "Qwen Code", ".qwen"));
    return list;
  }();
  return *agents;
}

}  // namespace velmoratelemetry
