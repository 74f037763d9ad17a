// Codex's config.toml, edited as lines of text: only our table changes, every other byte
// stays where it was.
#include <fmt/format.h>

#include <optional>
#include <vector>

#include "lib/text.h"
#include "vaela/install.h"

namespace vaela {

namespace {

// Compared with the whole trimmed line, so a header followed by anything else, such as a comment,
// is not recognised as ours.
constexpr std::string_view kHeader = "[mcp_servers.tessarin-vaela]";



// A double-quoted string with backslash escapes, or a back-quoted raw one; nullopt for
// anything else.
std::optional<std::string> Unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '`' && s.back() == '`') {
    std::string_view inner = s.substr(1, s.size() - 2);
    if (inner.find('`') != std::string_view::npos) return std::nullopt;
    return std::string(inner);
  }
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string out;
  // Runs over the inner characters only, from 1 to size - 2; the two quotes are already checked.
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // Steps onto the escape letter. Reaching the closing quote here means that the text ended in a
    // lone backslash.
    if (++i >= s.size() - 1) return std::nullopt;
    char e = s[i];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'u':
      case 'U': {
        std::size_t n = e == 'u' ? 4 : 8;
        if (i + n > s.size() - 2) return std::nullopt;
        unsigned long cp = 0;
        for (std::size_t k = 1; k <= n; ++k) {
          char h = s[i + k];
          int d = (h >= '0' && h <= '9')   ? h - '0'
                  : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                  : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                           : -1;
          if (d < 0) return std::nullopt;
          cp = cp * 16 + static_cast<unsigned long>(d);
        }
        // Surrogates and values past the end of Unicode are not characters and have no UTF-8 form.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        lib::AppendRune(out, static_cast<char32_t>(cp));
        // Leaves i on the last digit; the loop's own step then moves past it.
        i += n;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// The lines of text, each with its line end (a last line may have none).
std::vector<std::string_view> Lines(std::string_view text) {
  // Joined again, the pieces give the text byte for byte, which lets MergeCodexMCP copy lines
  // without altering their ends.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace

Command CodexMCPCommand(std::string_view toml) {
  Command c;
  bool inside = false;
  for (std::string_view line : Lines(toml)) {
    std::string_view t = lib::TrimSpace(line);
    if (t.starts_with("[")) {
      // Any other header closes the table, one of our sub-tables included, so a command under .env
      // is not read.
      inside = t == kHeader;
      c.present = c.present || inside;
      continue;
    }
    if (!inside) continue;
    auto eq = t.find('=');
    if (eq == std::string_view::npos || lib::TrimSpace(t.substr(0, eq)) != "command") continue;
    std::string_view value = lib::TrimSpace(t.substr(eq + 1));
    auto unquoted = Unquote(value);
    // A value in a form that Unquote does not take is handed on as written, so the caller still
    // sees that something is there.
    c.command = unquoted ? *unquoted : std::string(value);
  }
  return c;
}

Merge MergeCodexMCP(std::string_view text, std::string_view exe, bool add) {
  if (add) {
    Command now = CodexMCPCommand(text);
    // Decided by the command alone; the text goes back as it came, and our table keeps its place.
    if (now.present && now.command == exe) return Merge{std::string(text), false};
  }
  std::string out;
  bool inside = false;
  for (std::string_view line : Lines(text)) {
    std::string_view t = lib::TrimSpace(line);
    if (t.starts_with("[")) {
      if (t == kHeader) {
        inside = true;
      } else if (add) {
        // On adding, just the table itself is replaced. Its sub-tables, such as .env, hold the
        // user's settings and are copied.
        inside = false;
      } else {
        // The closing bracket gives way to a dot, so [mcp_servers.tessarin-vaela.env] goes too,
        // but [mcp_servers.tessarin-vaela2] stays.
        inside = t.starts_with(std::string(kHeader.substr(0, kHeader.size() - 1)) + ".");
      }
    }
    // Our header is skipped as well, as inside is already true on its line. Comment lines survive;
    // blank lines within the table do not.
    if (inside && !t.starts_with("#")) continue;
    out.append(line);
  }
  if (add) {
    // Ends an unfinished last line, then leaves one blank line before our table. An empty text
    // gets neither.
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (!out.empty()) out += '\n';
    out += std::string(kHeader) + "\ncommand = " + lib::TOMLBasicString(exe) + "\nargs = [\"vaela\", \"mcp\"]\n";
  }
  bool changed = out != text;
  return Merge{std::move(out), changed};
}

}  // namespace vaela
