// The text documents of the orvi commands and the reading of the installed Orvi packages.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "commands/orvi/orvi.h"
#include "lib/files.h"
#include "lib/strutil.h"
#include "lib/text.h"
#include "lib/timefmt.h"
#include "platform/platform_scope.h"
#include "ui/docs_util.h"
#include "ui/redact.h"
#include "ui/table.h"

namespace orvicmd {

namespace {

// VERSION files hold a version string; anything larger is not one.
constexpr std::size_t kMaxVersionFile = 1u << 20;

// stat follows symbolic links, so a link to a directory counts as one. Any failure, such as a
// missing path or no permission to look, reads as false.
bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Looks for tessarin/vendor in the current directory and then upwards, so a command run deep
// inside a project finds the nearest install: from /a/b it tries /a/b/tessarin/vendor, then
// /a/tessarin/vendor, then /tessarin/vendor. When none exists, the path under the current
// directory comes back, so a non-empty result doesn't prove that the directory is there. The
// result is empty when the current directory can't be read.
std::string findVendorRoot() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return {};
  for (std::filesystem::path dir = cwd;; dir = dir.parent_path()) {
    std::string candidate = (dir / "tessarin" / "vendor").string();
    if (isDir(candidate)) return candidate;
    // The parent of the root is the root itself; without this stop the walk would never end.
    if (dir.parent_path() == dir) break;
  }
  return (cwd / "tessarin" / "vendor").string();
}

// Tries VERSION, then version, then manifest.json, and takes the first that yields a version.
// Unreadable and blank files are passed over. "(present)" means the directory exists but names no
// version, and an empty string means there is no such directory.
std::string readVendorVersion(const std::string& dir) {
  for (const char* name : {"VERSION", "version"}) {
    lib::FileText f = lib::ReadRegularFile(dir + "/" + name, kMaxVersionFile);
    if (f.error) continue;
    std::string_view t = lib::TrimSpace(f.text);
    if (t.empty()) continue;
    // The text is already trimmed, so its first line has content. Without a line break, find gives
    // npos and substr keeps it all; the second trim drops blanks before the break, so "1.2.3
    // \nnotes" gives "1.2.3".
    return std::string(lib::TrimSpace(t.substr(0, t.find('\n'))));
  }
  lib::FileText m = lib::ReadRegularFile(dir + "/manifest.json", kMaxVersionFile);
  if (!m.error) {
    // Read by text, not as JSON: a manifest with other broken parts still names its version.
    auto key = m.text.find("\"version\"");
    if (key != std::string::npos) {
      // The key with its two quotes is nine characters, so the search for the value starts after
      // the key's closing quote.
      auto open = m.text.find('"', key + 9);
      if (open != std::string::npos) {
        auto close = m.text.find('"', open + 1);
        // A value without a closing quote, as in a file cut short, falls through to the directory
        // check.
        if (close != std::string::npos) return m.text.substr(open + 1, close - open - 1);
      }
    }
  }
  return isDir(dir) ? "(present)" : "";
}

// A persona with a blank Key is listed under its ID, the same choice orviPersonaDoc makes, so both
// views name it alike.
ui::Doc orviPersonasDoc(const std::vector<orvi::Persona>& personas) {
  if (personas.empty()) return ui::Doc{ui::Status{.state = "No personas", .detail = "for this project"}};
  ui::WrapTable t;
  t.title = "Personas";
  t.count = std::to_string(personas.size());
  t.columns = {ui::Column{.title = "Key", .min = 14}, ui::Column{.title = "Name", .min = 10}, ui::Column{.title = "About"}};
  for (const auto& p : personas) {
    // Every cell is the platform's text: no control characters reach the terminal.
    t.rows.push_back({ui::Printable(lib::TrimSpace(p.Key).empty() ? p.ID : p.Key), ui::Printable(p.Name), ui::Printable(p.Description)});
  }
  t.footer = "tessarin orvi personas show <key> for one · tessarin orvi chat <key> to talk to it";
  return ui::Doc{std::move(t)};
}

ui::Doc orviPersonaDoc(const orvi::Persona& p) {
  ui::Doc d;
  d.Add(ui::Title{.text = ui::Printable(p.Name), .detail = ui::Printable(p.Type)});
  // The cleaned text is what is tested, so a description that Printable leaves empty adds no
  // paragraph.
  if (std::string about = ui::Printable(p.Description); !about.empty()) d.Add(ui::Para{.text = about, .max_width = 80});
  ui::Section s;
  s.rows.push_back(ui::Row{.label = "Key", .value = ui::Printable(lib::TrimSpace(p.Key).empty() ? p.ID : p.Key)});
  // Tone and safety mode get a row only when set; an absent row means no tone, or safety mode off.
  if (!p.Tone.empty()) s.rows.push_back(ui::Row{.label = "Tone", .value = ui::Printable(p.Tone)});
  if (p.SafetyMode) s.rows.push_back(ui::Row{.label = "Safety mode", .value = "on"});
  d.Add(std::move(s));
  return d;
}

ui::Doc orviSessionDoc(const orvi::Session& s, const std::vector<orvi::Message>& messages) {
  ui::Doc d;
  d.Add(ui::Title{.text = "Session", .detail = ui::Printable(s.ID)});
  // The time is shown in the machine's local zone and without a zone name: 14:05:09+02:00 reads
  // 12:05:09 where the zone is UTC.
  lib::CivilTime c = lib::LocalTime(s.Updated.Sys()).Civil();
  std::string updated = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  d.Add(ui::Section{.rows = {ui::Row{.label = "Persona", .value = ui::Printable(s.Persona)},
                             ui::Row{.label = "Status", .value = ui::Printable(s.Status)},
                             ui::Row{.label = "Updated", .value = updated}}});
  // With no messages the whole section is left out, so no heading stands over nothing.
  if (!messages.empty()) {
    ui::Section m{.title = "Messages"};
    // A message is a turn of the conversation: its line breaks stay, escapes do not.
    for (const auto& msg : messages) {
      m.rows.push_back(ui::Row{.label = ui::Printable(msg.Role), .value = ui::PrintableLines(msg.Content)});
    }
    d.Add(std::move(m));
  }
  return d;
}

// Only the two versions decide whether Orvi counts as installed. The vendor path can't, because
// findVendorRoot returns one even where no directory exists. One version is enough for the table,
// and the other then reads "(none)".
ui::Doc orviVersionDoc(const std::string& spec, const std::string& runtime, const std::string& vendor) {
  if (spec.empty() && runtime.empty()) {
    return ui::Doc{ui::Status{.level = ui::Level::Info, .state = "Orvi isn't installed here",
                              .detail = "no orvi-spec or orvi-runtime in this app project"},
                   ui::TryList{.items = {ui::Try{.cmd = "tessarin install orvi", .comment = "adds both packages"}}}};
  }
  ui::Section s{.title = "Orvi install"};
  // The versions are read from downloaded files.
  s.rows.push_back(ui::Row{.label = "Spec", .value = spec.empty() ? "(none)" : ui::Printable(spec)});
  s.rows.push_back(ui::Row{.label = "Runtime", .value = runtime.empty() ? "(none)" : ui::Printable(runtime)});
  if (!vendor.empty()) s.rows.push_back(ui::Row{.label = "Path", .value = vendor, .path = true});
  return ui::Doc{std::move(s)};
}

}  // namespace orvicmd
