// Runner prefixes (sudo, env, timeout, xargs...) stripped from a command's words.
#include <optional>
#include <set>

#include "guard/guard.h"
#include "guard/path_parts.h"
#include "guard/keys.h"
#include "guard/wrappers.h"

namespace guard {

namespace {

// A runner and the options that take the next word, blank-separated: read from a plain
// table, since a map of sets built on first use cost every hook call a tenth of a
// millisecond.
struct Runner {
  std::string_view name;
  std::string_view valued;

  template <class F>
  bool AnyValued(F&& f) const {
    std::string_view rest = valued;
    while (!rest.empty()) {
      std::size_t sp = rest.find(' ');
      if (f(rest.substr(0, sp))) return true;
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    return false;
  }
  bool Takes(std::string_view opt) const {
    return AnyValued([&](std::string_view v) { return v == opt; });
  }
};

constexpr Runner kRunners[] = {
      {"env", "-u --unset -C --chdir -S --split-string -P -a --argv0"},
      {"sudo", "-u --user -g --group -C --close-from -D --chdir -h --host -p --prompt -U --other-user -a "
       "--auth-type -c --login-class -r --role -t --type -T --command-timeout -R --chroot"},
      {"doas", "-u -C -a"},
      {"time", "-f --format -o --output"},
      {"timeout", "-s --signal -k --kill-after"},
      {"nice", "-n --adjustment"},
      {"stdbuf", "-i --input -o --output -e --error"},
      {"exec", "-a"},
      {"xargs", "-I -L -n --max-args -P --max-procs -s --max-chars -E -d --delimiter -a --arg-file -J -R -S"},
      {"caffeinate", "-w -t"},
      {"ionice", "-c --class -n --classdata -p -P -u"},
      {"flock", "-w --timeout -E --conflict-exit-code"},
      // Tracers and namespace runners run their command (with none, unshare, nsenter and
      // chroot start a shell).
      {"strace", "-e -o --output -p --attach -s --string-limit -u --user -E --env -a --columns -b --detach-on -I "
       "--interruptible -O --overhead -S --summary-sort-by -X --const-print-style -P --trace-path -U "
       "--summary-columns --trace --signal --status --quiet --decode-fds"},
      {"ltrace", "-e -o --output -p -s -u -n --indent -l --library -L -a --align -A -D --debug -F --config -x -w "
       "--where"},
      {"unshare", "-R --root -w --wd -S --setuid -G --setgid --propagation --setgroups --map-user --map-group "
       "--map-users --map-groups -l --load-interp --monotonic --boottime"},
      {"nsenter", "-t --target -S --setuid -G --setgid"},
      {"chroot", "--userspec --groups"},
      {"arch", "-e -d"},
      {"nohup", ""},
      {"command", ""},
      {"builtin", ""},
      {"setsid", ""},
      {"chrt", ""},
      {"taskset", ""},
      // Terminal and re-parenting wrappers that run their words as the command.
      {"unbuffer", ""},
      {"daemonize", "-c -e -E -o -p -l -u"},
      {"systemd-run", "-u --unit -p --property --description --slice -E --setenv --uid --gid --nice "
       "--working-directory -M --machine -H --host --on-active --on-boot --on-startup --on-unit-active "
       "--on-unit-inactive --on-calendar --timer-property --path-property --socket-property --service-type "
       "--slice-inherit"},
      // Package runners: the package's program runs with the operands.
      {"npx", "-p --package -c --call"},
      {"bunx", "-p --package"},
      {"uvx", "--from --with --with-requirements -p --python --index --index-url"},
};

const Runner* FindRunner(std::string_view name) {
  for (const Runner& r : kRunners) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

bool Positional(std::string_view name) {
  return name == "flock" || name == "chrt" || name == "taskset" || name == "chroot";
}

// Runners that start a shell when given no command: what their standard input types
// runs in it.
bool ShellWithoutCommand(std::string_view name) { return name == "unshare" || name == "nsenter" || name == "chroot"; }

// script's options: the value of -c, --command or an abbreviation of it is the command
// string (nullopt when there is none); the options that take a value skip it.
std::optional<std::string> ScriptCommand(std::span<const std::string> w) {
  for (std::size_t i = 1; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;  // options may follow the file operand
    if (a.starts_with("--")) {
      std::size_t eq = a.find('=');
      auto full = LongOption(a.substr(0, eq), {"--append", "--command", "--echo", "--return", "--flush", "--force",
                                               "--quiet", "--log-in", "--log-out", "--log-io", "--log-timing",
                                               "--logging-format", "--output-limit", "--timing", "--help",
                                               "--version"});
      bool valued = full && (*full == "--command" || *full == "--echo" || *full == "--log-in" || *full == "--log-out" ||
                             *full == "--log-io" || *full == "--log-timing" || *full == "--logging-format" ||
                             *full == "--output-limit");
      std::optional<std::string> value;
      if (eq != std::string::npos) value = a.substr(eq + 1);
      else if (valued && i + 1 < w.size()) value = w[++i];
      if (full && *full == "--command" && value) return value;
      continue;
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (std::string_view("cEIOBTmo").find(a[k]) == std::string_view::npos) {
        if (a[k] == 't') break;  // -t takes its optional value in the same word
        continue;
      }
      std::string value = k + 1 < a.size() ? a.substr(k + 1) : (i + 1 < w.size() ? w[++i] : std::string());
      if (a[k] == 'c') return value;
      break;
    }
  }
  return std::nullopt;
}

// su's and runuser's command string: -c, --command, --session-command, abbreviated or
// in a cluster of flags ("-lc").
std::optional<std::string> SuCommand(std::span<const std::string> w) {
  for (std::size_t i = 1; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (a == "--") break;
    if (a.starts_with("--")) {
      std::size_t eq = a.find('=');
      auto full = LongOption(a.substr(0, eq), {"--command", "--session-command", "--fast", "--group", "--supp-group",
                                               "--login", "--preserve-environment", "--pty", "--shell",
                                               "--whitelist-environment", "--user", "--help", "--version"});
      if (!full || (*full != "--command" && *full != "--session-command")) {
        if (full && eq == std::string::npos && (*full == "--group" || *full == "--supp-group" || *full == "--shell" ||
                                                 *full == "--whitelist-environment" || *full == "--user"))
          ++i;
        continue;
      }
      if (eq != std::string::npos) return a.substr(eq + 1);
      if (i + 1 < w.size()) return w[i + 1];
      return std::nullopt;
    }
    if (a.size() > 1 && a[0] == '-') {
      for (std::size_t k = 1; k < a.size(); ++k) {
        if (std::string_view("cgGswu").find(a[k]) == std::string_view::npos) continue;
        std::string value = k + 1 < a.size() ? a.substr(k + 1) : (i + 1 < w.size() ? w[++i] : std::string());
        if (a[k] == 'c') return value;
        break;
      }
    }
  }
  return std::nullopt;
}

bool PackageRunner(std::string_view name) { return name == "npx" || name == "bunx" || name == "uvx"; }

using pathparts::LastComponent;

// The env -S value: cut before "\c", "\_" as a blank.
std::string SplitString(std::string_view v) {
  if (std::size_t c = v.find("\\c"); c != std::string_view::npos) v = v.substr(0, c);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '_') {
      out += ' ';
      ++i;
    } else {
      out += v[i];
    }
  }
  return out;
}

}  // namespace

namespace {

// The words from start on, as a vector that can be indexed from 0: runners are
// stripped by moving the start, so that a chain of thousands of them costs one pass.
class Tail {
 public:
  explicit Tail(std::vector<std::string>& all) : all_(all) {}
  std::size_t size() const { return all_.size() - start_; }
  bool empty() const { return size() == 0; }
  std::string& operator[](std::size_t i) { return all_[start_ + i]; }
  std::span<const std::string> view() const { return std::span<const std::string>(all_).subspan(start_); }
  void drop(std::size_t n) { start_ += std::min(n, size()); }
  void clear() { start_ = all_.size(); }
  void finish() {
    all_.erase(all_.begin(), all_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }

 private:
  std::vector<std::string>& all_;
  std::size_t start_ = 0;
};

}  // namespace

Unwrapped UnwrapPrefix(std::vector<std::string> argv) {
  Unwrapped u;
  u.words = std::move(argv);
  Tail w(u.words);
  auto end_with_script = [&](std::string script) {
    u.words = {"sh", "-c", std::move(script)};
    return std::move(u);
  };
  while (!w.empty()) {
    std::string name(LastComponent(w[0]));
    if (!FindRunner(name) && name.size() > 1 && name[0] == 'g' && FindRunner(name.substr(1))) name = name.substr(1);
    // busybox runs its applet: "busybox rm -rf x" is rm.
    if (name == "busybox" && w.size() > 1 && !w[1].starts_with("-")) {
      w.drop(1);
      continue;
    }
    // script runs its -c string in a shell on a terminal of its own; without one it
    // starts an interactive shell that runs nothing the guard can see.
    if (name == "script") {
      if (auto command = ScriptCommand(w.view())) return end_with_script(std::move(*command));
      u.shell_on_stdin = true;
      w.clear();
      return (w.finish(), std::move(u));
    }
    // watch runs its words joined as a shell command (with -x, as they are).
    if (name == "watch") {
      std::size_t i = 1;
      bool exec = false;
      while (i < w.size() && w[i].starts_with("-")) {
        const std::string& a = w[i];
        if (a == "--") {
          ++i;
          break;
        }
        if (a == "-x" || a == "--exec") exec = true;
        bool valued = a == "-n" || a == "--interval" || a == "-q" || a == "--equexit";
        i += valued ? 2 : 1;
      }
      if (i >= w.size()) {
        w.clear();
        return (w.finish(), std::move(u));
      }
      u.start_unsure = true;
      if (exec) {
        w.drop(i);
        continue;
      }
      std::string script;
      for (std::size_t k = i; k < w.size(); ++k) script += (k > i ? " " : "") + w[k];
      return end_with_script(std::move(script));
    }
    // Wrappers whose command is a string or typed keys (tmux, screen, expect), or that
    // take a subcommand before the command (launchctl, pipx run, pnpm and yarn dlx).
    if (auto wrapped = WrapperScript(name, w.view())) {
      u.start_unsure = true;
      if (wrapped->script) return end_with_script(std::move(*wrapped->script));
      if (!wrapped->package.empty()) u.package_runner = wrapped->package;
      if (wrapped->skip >= w.size()) {
        w.clear();
        return (w.finish(), std::move(u));
      }
      w.drop(wrapped->skip);
      continue;
    }
    if (name == "su" || name == "runuser") {
      u.home_changed = true;
      if (auto command = SuCommand(w.view())) return end_with_script(std::move(*command));
      // runuser -u user runs its words; su and runuser without a command start a shell.
      if (name == "runuser") {
        std::size_t i = 1;
        bool user = false;
        while (i < w.size() && w[i].starts_with("-") && w[i] != "--") {
          bool valued = w[i] == "-u" || w[i] == "--user" || w[i] == "-g" || w[i] == "-G" || w[i] == "-s" ||
                        w[i] == "-w" || w[i] == "--group" || w[i] == "--shell";
          user |= w[i] == "-u" || w[i] == "--user";
          i += valued ? 2 : 1;
        }
        if (i < w.size() && w[i] == "--") ++i;
        if (user && i < w.size()) {
          w.drop(i);
          continue;
        }
      }
      u.shell_on_stdin = true;
      w.clear();
      return (w.finish(), std::move(u));
    }
    if (name == "flock") {
      for (std::size_t i = 1; i < w.size(); ++i) {
        const std::string& a = w[i];
        if (a == "--") break;
        if (auto full = LongOption(a.substr(0, a.find('=')), {"--command", "--conflict-exit-code", "--close"});
            full && *full == "--command") {
          if (a.find('=') != std::string::npos) return end_with_script(a.substr(a.find('=') + 1));
          if (i + 1 < w.size()) return end_with_script(w[i + 1]);
        }
        if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
          std::size_t c = a.find_first_of("cwE");
          if (c == std::string::npos) continue;
          if (a[c] != 'c') {
            if (c + 1 == a.size()) ++i;
            continue;
          }
          if (c + 1 < a.size()) return end_with_script(a.substr(c + 1));
          if (i + 1 < w.size()) return end_with_script(w[i + 1]);
        }
      }
    }
    const Runner* found_runner = FindRunner(name);
    if (!found_runner) return (w.finish(), std::move(u));
    const Runner& r = *found_runner;
    bool sudo_shell = false;
    if (name == "sudo" || name == "doas") u.home_changed = true;
    if (name == "xargs") u.via_xargs = true;
    if (PackageRunner(name)) u.package_runner = name;
    std::size_t i = 1;
    while (i < w.size()) {
      const std::string& word = w[i];
      if (word == "--") {
        ++i;
        break;
      }
      if (name == "env" && !word.starts_with("-") && word.find('=') != std::string::npos) {
        if (word.starts_with("HOME=")) u.home_changed = true;
        ++i;
        continue;
      }
      if (name == "env" && word == "-") {
        u.home_changed = true;
        ++i;
        continue;
      }
      if (!word.starts_with("-") || word == "-") break;
      u.start_unsure = true;
      if (name == "arch" && word == "-arch" && i + 1 < w.size()) {
        i += 2;
        continue;
      }
      // Each option found: (option, value, index of the next word).
      std::vector<std::pair<std::string, std::string>> found;
      std::size_t next = i + 1;
      if (word.starts_with("--")) {
        std::size_t eq = word.find('=');
        std::string opt = word.substr(0, eq);
        // getopt_long takes a beginning of a long option's name for it.
        if (!r.Takes(opt)) {
          r.AnyValued([&](std::string_view v) {
            if (!v.starts_with("--") || opt.size() <= 2 || !v.starts_with(opt)) return false;
            opt = std::string(v);
            return true;
          });
        }
        if (!r.Takes(opt) && opt.size() > 2) {
          for (std::string_view full : {"--ignore-environment", "--login", "--shell", "--replace"}) {
            if (full.starts_with(opt)) {
              opt = full;
              break;
            }
          }
        }
        std::string value;
        if (r.Takes(opt) && eq == std::string::npos) {
          if (next >= w.size()) {
            w.clear();
            return (w.finish(), std::move(u));
          }
          value = w[next++];
        } else if (eq != std::string::npos) {
          value = word.substr(eq + 1);
        }
        found.emplace_back(opt, value);
      } else {
        for (std::size_t k = 1; k < word.size(); ++k) {
          std::string opt = std::string("-") + word[k];
          if (r.Takes(opt)) {
            std::string value;
            if (k + 1 < word.size()) {
              value = word.substr(k + 1);
            } else {
              if (next >= w.size()) {
                w.clear();
                return (w.finish(), std::move(u));
              }
              value = w[next++];
            }
            found.emplace_back(opt, value);
            break;
          }
          found.emplace_back(opt, "");
        }
      }
      for (const auto& [opt, value] : found) {
        std::string key = name + " " + opt;
        if (key == "env -i" || key == "env --ignore-environment") u.home_changed = true;
        if ((key == "env -u" || key == "env --unset") && value == "HOME") u.home_changed = true;
        if (key == "env -C" || key == "env --chdir" || key == "sudo -D" || key == "sudo --chdir" ||
            key == "daemonize -c" || key == "systemd-run --working-directory") {
          u.dir_changed = true;
        }
        if (key == "daemonize -u" || key == "systemd-run --uid" || key == "strace -u" || key == "strace --user")
          u.home_changed = true;
        if (key == "unshare -R" || key == "unshare --root" || key == "unshare -w" || key == "unshare --wd")
          u.dir_changed = true;
        if (key == "sudo -s" || key == "sudo --shell" || key == "sudo -i" || key == "sudo --login") sudo_shell = true;
        if (key == "xargs -I") u.xargs_replace = value;
        if (key == "xargs -i" || key == "xargs --replace") u.xargs_replace = value.empty() ? "{}" : value;
        // strace -o "|command" and "!command" pipe the trace into a shell command.
        if ((key == "strace -o" || key == "strace --output") && (value.starts_with("|") || value.starts_with("!")))
          return end_with_script(value.substr(1));
        // npx -c and pnpm's -c run their string in a shell.
        if (key == "npx --call" || key == "npx -c") return end_with_script(value);
        if (key == "env -S" || key == "env --split-string") {
          std::string script = SplitString(value);
          for (std::size_t k = next; k < w.size(); ++k) script += " " + w[k];
          u.start_unsure = true;
          return end_with_script(std::move(script));
        }
      }
      i = next;
    }
    w.drop(i);
    if (name == "timeout" && !w.empty()) w.drop(1);
    if (name == "chroot" && !w.empty()) {
      u.dir_changed = true;
      w.drop(1);
    }
    if (w.empty() && (ShellWithoutCommand(name) || sudo_shell)) u.shell_on_stdin = true;
    if (Positional(name) && name != "chroot") u.start_unsure = true;
  }
  return (w.finish(), std::move(u));
}

}  // namespace guard
