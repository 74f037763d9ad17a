// Wrappers that take their command as strings, typed keys or a script of their own.
#include "guard/wrappers.h"

#include <algorithm>
#include <vector>

namespace guard {

namespace {

using View = std::span<const std::string>;

}  // namespace

// Returns a word unchanged when it consists only of characters the shell reads literally, and
// otherwise wraps it in single quotes. An empty word must take the quoted path and becomes '',
// since it would vanish from the joined line if written bare.
std::string ShellQuoted(std::string_view w) {
  if (!w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./=:@%+,") ==
                        std::string_view::npos) {
    return std::string(w);
  }
  std::string out = "'";
  for (char c : w) {
    // A single quote can't stand inside single quotes, so the string is closed, an escaped quote
    // added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

namespace {

std::string Joined(View words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) out += (i > from ? " " : "") + words[i];
  return out;
}

bool AnyOfNames(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// Text that screen's stuff types: ^M, \n, \r and \015 end a line.
std::string Stuffed(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '^' && i + 1 < s.size() && (s[i + 1] == 'M' || s[i + 1] == 'J')) {
      out += '\n';
      ++i;
    } else if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == 'r')) {
      out += '\n';
      // With the loop's own increment this consumes both characters of the escape; the
      // four-character octal forms below add 3 for the same reason.
      ++i;
    } else if (s.substr(i).starts_with("\\015") || s.substr(i).starts_with("\\012")) {
      out += '\n';
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Walks screen's options up to the first word that isn't one. The result is either a script, when
// -X hands over a stuff, exec or screen command, or a skip count that leaves the caller at the
// command's first word. For "screen -dmS job ls", the S ends its word and so takes "job", giving a
// skip of 3.
std::optional<Wrapped> WrappedScreen(View w) {
  Wrapped out;
  std::size_t i = 1;
  while (i < w.size() && w[i].size() > 1 && w[i][0] == '-') {
    const std::string& a = w[i];
    if (a == "-X") {
      View c = w.subspan(i + 1);
      if (!c.empty() && c[0] == "stuff" && c.size() > 1) {
        out.script = Stuffed(Joined(c, 1));
      } else if (!c.empty() && (c[0] == "exec" || c[0] == "screen")) {
        std::size_t k = 1;
        // exec's descriptor pattern and screen's own options come before the command.
        while (k < c.size() && (c[k].starts_with("!") || c[k].starts_with(".") || c[k].starts_with("|") ||
                                c[k].starts_with("-"))) {
          // The step of 2 can carry k past the end when an option's value is absent, so k is
          // checked again before the command is read.
          k += (c[0] == "screen" && (c[k] == "-t" || c[k] == "-T" || c[k] == "-h")) ? 2 : 1;
        }
        if (k < c.size()) {
          std::string line;
          // These words arrive already split, so each is quoted again to keep its boundaries when
          // the script is parsed as shell text. The stuff branch joins without quoting because its
          // text is typed as it stands.
          for (std::size_t j = k; j < c.size(); ++j) line += (j > k ? " " : "") + ShellQuoted(c[j]);
          out.script = line;
        }
      }
      // No command was recognised after -X, so skipping every word tells the caller that nothing
      // runs.
      if (!out.script) out.skip = w.size();
      return out;
    }
    ++i;
    if (AnyOfNames(a, {"-Logfile", "-logfile"})) {
      ++i;
      continue;
    }
    // Scans a cluster of single-letter options for the first one that takes a value. If that
    // letter ends the word, the value is the next word (-S name) and is stepped over; otherwise
    // the rest of the word is the value (-Sname). Either way the scan stops, because what follows
    // the letter is no longer options.
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (std::string_view("SceEhpTts").find(a[k]) == std::string_view::npos) continue;
      if (k + 1 == a.size()) ++i;
      break;
    }
  }
  out.skip = std::min(i, w.size());
  return out;
}

std::optional<Wrapped> WrappedExpect(View w) {
  for (std::size_t i = 1; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (a == "--" || !a.starts_with("-")) break;
    if (a == "-c" && i + 1 < w.size()) {
      Wrapped out;
      out.script = ExpectShellText(w[i + 1]);
      return out;
    }
    // Steps over the file name too, which would otherwise end the scan as the first non-option
    // word and hide a later -c.
    if (a == "-f") ++i;
  }
  return std::nullopt;
}

std::optional<Wrapped> WrappedLaunchctl(View w) {
  if (w.size() < 2) return std::nullopt;
  Wrapped out;
  const std::string& sub = w[1];
  if (sub == "submit") {
    auto dash = std::find(w.begin() + 2, w.end(), "--");
    // The command starts after the "--", so in "launchctl submit -l x -- ls" the marker is word 4
    // and the skip is 5. Without a marker every word is skipped.
    out.skip = dash == w.end() ? w.size() : static_cast<std::size_t>(dash - w.begin()) + 1;
    return out;
  }
  if (sub == "asuser" || sub == "bsexec") {
    // The subcommand is followed by one operand, and the command starts at word 3. The minimum
    // keeps the count within the words when they end early.
    out.skip = std::min<std::size_t>(3, w.size());
    return out;
  }
  return std::nullopt;
}

// pipx run, pnpm dlx and exec, yarn dlx and exec, npm exec: the package's program
// runs with the words after the options.
std::optional<Wrapped> PackageTool(std::string_view name, View w) {
  if (w.size() < 2) return std::nullopt;
  const std::string& sub = w[1];
  Wrapped out;
  out.package = std::string(name) + " " + sub;
  std::size_t i = 2;
  if (name == "pipx" && sub == "run") {
    while (i < w.size() && w[i].starts_with("-")) {
      bool valued = AnyOfNames(w[i], {"--spec", "--python", "--index-url", "-i", "--pip-args"});
      i += valued ? 2 : 1;
    }
  } else if ((name == "pnpm" || name == "yarn" || name == "npm") && (sub == "dlx" || sub == "exec" || sub == "x")) {
    if (name == "npm" && sub == "dlx") return std::nullopt;
    while (i < w.size() && w[i].starts_with("-")) {
      const std::string& a = w[i];
      if (a == "--") {
        ++i;
        break;
      }
      if ((a == "-c" || a == "--call" || a == "--shell-mode") && i + 1 < w.size()) {
        // A command string replaces the word count, so a fresh result is returned, with neither
        // package nor skip set.
        Wrapped s;
        s.script = w[i + 1];
        return s;
      }
      bool valued = AnyOfNames(a, {"-p", "--package", "--filter", "-F", "-C", "--dir", "-w", "--workspace"});
      i += valued ? 2 : 1;
    }
  } else {
    return std::nullopt;
  }
  // A valued option in last place moves i one past the end; the clamp keeps skip usable as an
  // offset. In "pnpm dlx --package foo bar" the skip is 4, which leaves "bar" first.
  out.skip = std::min(i, w.size());
  return out;
}

// ---- expect scripts -----------------------------------------------------------------

// The words of one Tcl command line: "..." with backslash escapes (\r and \n as line
// feeds), {...} as written, and bare words.
std::vector<std::vector<std::string>> TclCommands(std::string_view s) {
  std::vector<std::vector<std::string>> out(1);
  std::size_t i = 0;
  auto end_command = [&] {
    if (!out.back().empty()) out.emplace_back();
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '\n' || c == ';') {
      end_command();
      ++i;
      continue;
    }
    // A # opens a comment only where a command could begin; later in a command it is part of a
    // word.
    if (c == '#' && out.back().empty()) {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    std::string word;
    if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) {
          char e = s[i + 1];
          word += e == 'r' || e == 'n' ? '\n' : e == 't' ? '\t' : e;
          i += 2;
        } else {
          word += s[i++];
        }
      }
      ++i;
    } else if (c == '{') {
      // The opening brace raises depth to 1, and the word ends where depth returns to 0, so {a {b}
      // c} yields "a {b} c". If the braces never balance, the word runs to the end of the script.
      int depth = 0;
      std::size_t from = i + 1;
      for (; i < s.size(); ++i) {
        if (s[i] == '{') ++depth;
        if (s[i] == '}' && --depth == 0) break;
      }
      word = std::string(s.substr(from, i - from));
      ++i;
    } else {
      while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != ';') {
        if (s[i] == '\\' && i + 1 < s.size()) {
          char e = s[i + 1];
          word += e == 'r' || e == 'n' ? '\n' : e;
          i += 2;
        } else {
          word += s[i++];
        }
      }
    }
    out.back().push_back(std::move(word));
  }
  // Drops the command left open by a trailing separator or by an empty script.
  if (out.back().empty()) out.pop_back();
  return out;
}

}  // namespace

// Turns each recognised Tcl command into shell text and ignores the others. Spawned and exec'd
// words are quoted one by one to keep their boundaries, while the words of system are joined raw
// because they are shell text already. For example, spawn bash followed by send "ls -l\r" gives
// "bash", then "ls -l", each on its own line.
std::string ExpectShellText(std::string_view script) {
  std::string out;
  for (const auto& cmd : TclCommands(script)) {
    const std::string& name = cmd[0];
    std::size_t k = 1;
    if (name == "spawn" || name == "exec") {
      while (k < cmd.size() && cmd[k].starts_with("-")) k += cmd[k] == "-ignore" ? 2 : 1;
      std::string line;
      for (std::size_t j = k; j < cmd.size(); ++j) line += (j > k ? " " : "") + ShellQuoted(cmd[j]);
      out += line + "\n";
    } else if (name == "send" || name == "exp_send") {
      while (k < cmd.size() && cmd[k].starts_with("-") && cmd[k] != "-") {
        bool valued = cmd[k] == "-i";
        if (cmd[k] == "--") {
          ++k;
          break;
        }
        k += valued ? 2 : 1;
      }
      // No newline is added here: a sent line ends only where its text holds one, which
      // TclCommands made from \r or \n. Text sent in several pieces thus joins into a single
      // command line.
      for (std::size_t j = k; j < cmd.size(); ++j) out += cmd[j];
    } else if (name == "system") {
      std::string line;
      for (std::size_t j = 1; j < cmd.size(); ++j) line += (j > 1 ? " " : "") + cmd[j];
      out += line + "\n";
    }
  }
  return out;
}

std::string CrontabCommands(std::string_view table) {
  std::string out;
  std::size_t i = 0;
  while (i < table.size()) {
    std::size_t e = table.find('\n', i);
    if (e == std::string_view::npos) e = table.size();
    std::string_view line = table.substr(i, e - i);
    i = e + 1;
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string_view::npos || line[at] == '#') continue;
    line = line.substr(at);
    // NAME=value lines set the environment of the commands.
    std::size_t eq = line.find('='), blank = line.find_first_of(" \t");
    // The = must come before the first blank, so a schedule line such as "0 5 * * * A=1 run" is
    // kept as a command.
    if (eq != std::string_view::npos && (blank == std::string_view::npos || eq < blank)) continue;
    int fields = line.starts_with("@") ? 1 : 5;
    std::size_t p = 0;
    // Each round moves p past one field and the blanks after it, so "0 5 * * * run" ends with p at
    // "run". A line that runs out of fields leaves p at its end and adds an empty line to the
    // result.
    for (int f = 0; f < fields && p < line.size(); ++f) {
      p = line.find_first_of(" \t", p);
      if (p == std::string_view::npos) p = line.size();
      p = line.find_first_not_of(" \t", p);
      if (p == std::string_view::npos) p = line.size();
    }
    // A "%" ends the command (what follows is its standard input) unless escaped.
    std::string cmd;
    for (std::size_t k = p; k < line.size(); ++k) {
      // The escaped form is tested first so that its % doesn't end the command: "run a\%b%input"
      // gives "run a%b".
      if (line[k] == '\\' && k + 1 < line.size() && line[k + 1] == '%') {
        cmd += '%';
        ++k;
      } else if (line[k] == '%') {
        break;
      } else {
        cmd += line[k];
      }
    }
    out += cmd + "\n";
  }
  return out;
}

bool StartupFile(std::string_view path, std::string_view home) {
  static constexpr std::string_view kInHome[] = {
      ".bashrc",      ".bash_profile", ".bash_login",  ".bash_logout", ".profile", ".zshrc", ".zshenv", ".zprofile",
      ".zlogin",      ".zlogout",      ".kshrc",       ".mkshrc",      ".cshrc",   ".tcshrc", ".login",
      ".config/fish/config.fish"};
  static constexpr std::string_view kSystem[] = {"/etc/profile", "/etc/bash.bashrc", "/etc/bashrc", "/etc/zshrc",
                                                 "/etc/zsh/zshrc", "/etc/zsh/zshenv", "/etc/zshenv",
                                                 "/etc/environment"};
  if (std::find(std::begin(kSystem), std::end(kSystem), path) != std::end(kSystem)) return true;
  if (path.starts_with("/etc/profile.d/") || path.starts_with("/etc/fish/")) return true;
  // The slash right after home keeps /home/al from matching files under /home/alice. Home must
  // therefore come without a trailing slash, and an empty home matches only the system files.
  if (!home.empty() && path.size() > home.size() + 1 && path.starts_with(home) && path[home.size()] == '/') {
    std::string_view rest = path.substr(home.size() + 1);
    if (std::find(std::begin(kInHome), std::end(kInHome), rest) != std::end(kInHome)) return true;
    if (rest.starts_with(".config/fish/conf.d/")) return true;
  }
  return false;
}

// Picks the reader by exact name, so name must be the bare program name without a directory. The
// readers start at word 1 or later, counting on words[0] being the wrapper itself, and the skip
// they return includes that word.
std::optional<Wrapped> WrapperScript(std::string_view name, std::span<const std::string> words) {
  if (name == "screen") return WrappedScreen(words);
  if (name == "expect") return WrappedExpect(words);
  if (name == "launchctl") return WrappedLaunchctl(words);
  if (name == "pipx" || name == "pnpm" || name == "yarn" || name == "npm") return PackageTool(name, words);
  return std::nullopt;
}

}  // namespace guard
