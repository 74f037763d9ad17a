/*
 * Prepares the command line and environment for running this program as a child process, then
 * turns what the child wrote into a result card. tuiHandoffCommand creates an empty temporary file
 * and names it in the last environment entry; tuiHandoffOutcome finds that entry, reads the file
 * and deletes it. The PreparedChild is the link between the two, so the second call needs the same
 * child and can give its result only once. Missing or unreadable content ends in nullopt, not in
 * an error card.
 */
#include "commands/ui/ui_sections.h"
#include "commands/ui/ui_sections_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string_view>

#include "cli/tui_jumps.h"
#include "lib/json.h"
#include "platform/platform_override.h"

extern char** environ;

namespace uicmd {

namespace {

constexpr std::string_view kHandoffVar = "TESSARIN_HANDOFF_ERROR=";

// Created as mkstemp does (O_EXCL, 0600) and closed again: the child only rewrites it.
std::optional<std::string> makeOutcomeFile() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::nullopt;
  std::string name = (dir / "tessarin-handoff-XXXXXX.json").string();
  // The 5 is the length of ".json", the suffix mkstemps keeps while it replaces the six X before
  // it, so the two change together. The real path is written into name itself.
  int fd = ::mkstemps(name.data(), 5);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return name;
}

// This process's environment with the organisation switch applied.
std::vector<std::string> childEnvironment() {
  std::map<std::string, std::string> changes = platform::PlatformChildEnv();
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    // A changed variable is dropped here even when its new value is empty, so empty means unset:
    // with A="" and B="2" the child gets no A and a single B=2.
    if (changes.contains(std::string(name))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (!value.empty()) env.push_back(name + "=" + value);
  }
  return env;
}

// At most the limit of a regular file; none for anything else. The name is removed in
// every case.
std::optional<std::string> takeOutcomeFile(const std::string& path) {
  std::optional<std::string> text;
  // O_NOFOLLOW fails on a symbolic link, and O_NONBLOCK keeps a FIFO without a writer from hanging
  // the open; fstat then turns away what is not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      std::string buf(kHandoffOutcomeLimit, '\0');
      std::size_t got = 0;
      bool failed = false;
      // One read may return less than asked. A longer file is cut at the limit without an error,
      // and an object cut before its closing brace then fails to parse.
      while (got < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (!failed) text = buf.substr(0, got);
    }
    ::close(fd);
  }
  ::unlink(path.c_str());
  return text;
}

std::string textAt(const lib::json::Value& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || !v[key].is_string()) return {};
  return v[key].get<std::string>();
}

}  // namespace

lib::Result<tui::PreparedChild> tuiHandoffCommand(const std::vector<std::string>& args) {
  auto exe = sectionEffects().stable_executable();
  if (!exe) return lib::Fail(exe.error());
  tui::PreparedChild child;
  child.argv.push_back(*exe);
  child.argv.insert(child.argv.end(), args.begin(), args.end());
  child.env = childEnvironment();
  // Appended last because tuiHandoffOutcome keeps the last match, so an entry inherited from this
  // process does not win. Failing to create the file does not fail the command.
  if (auto path = makeOutcomeFile()) child.env->push_back(std::string(kHandoffVar) + *path);
  return child;
}

std::optional<tui::ActionResult> tuiHandoffOutcome(const tui::PreparedChild& child) {
  if (!child.env) return std::nullopt;
  std::string path;
  for (const std::string& e : *child.env) {
    if (e.starts_with(kHandoffVar)) path = e.substr(kHandoffVar.size());
  }
  if (path.empty()) return std::nullopt;
  std::optional<std::string> text = takeOutcomeFile(path);
  if (!text || text->empty()) return std::nullopt;
  auto v = lib::json::Parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  std::string message = textAt(*v, "message");
  tui::ActionResult r;
  // A message wins over a note: a file with both gives the failure card.
  if (!message.empty()) {
    std::string hint = textAt(*v, "hint");
    // The fix's command stands in for an empty hint, and tuiHint splits either into the text shown
    // and the jump.
    if (hint.empty() && v->contains("fix")) hint = textAt((*v)["fix"], "command");
    auto [shown, jump] = cli::tuiHint(sectionClean(hint));
    r.Code = sectionClean(textAt(*v, "error_code"));
    r.ErrText = sectionClean(message);
    r.Body = sectionClean(textAt(*v, "detail"));
    r.Hint = shown;
    r.Goto = jump;
    return r;
  }
  std::string note = textAt(*v, "note");
  if (note.empty()) return std::nullopt;
  r.OK = true;
  r.Body = sectionClean(note);
  return r;
}

}  // namespace uicmd
