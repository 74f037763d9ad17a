/*
 * Rewords the parser's failures as errors that say what to type instead. Execute calls
 * unknownCommand before it runs anything, then passes the result through explainArgCountError and
 * explainRemovedFlag; flagUsageError is reached through the hook that installSuggestions puts on
 * the root. Those last three recognise an error by its message text, so if the parser's wording
 * changes they hand the error back as it came.
 */
#include "cli/suggest.h"

#include <algorithm>
#include <map>

#include <re2/re2.h>

#include "cli/errors.h"
#include "cli/options.h"
#include "lib/text.h"

namespace cli {

namespace {

struct Removed {
  std::string detail;
  std::string hint;
};

// Keyed by the flag with its dashes, as it stands after "unknown flag: " in the message.
const std::map<std::string, Removed>& RemovedFlags() {
  static const std::map<std::string, Removed> t = {
      {"--registry",
       {"--registry was removed: it redirected only the registry while auth, billing and orvi stayed on production.",
        "TESSARIN_API_URL=https://api.your-deployment.example tessarin install \u2026"}},
  };
  return t;
}

std::map<std::string, MissingArgFn>& MissingArgs() {
  static std::map<std::string, MissingArgFn> t;
  return t;
}

// Reaches only the commands already in the tree, so it has to run after they are added.
void SetDistance(lib::cmd::Command& c) {
  c.suggestion_distance = 2;
  for (lib::cmd::Command* child : c.Commands()) SetDistance(*child);
}

}  // namespace

// The path must equal the command's CommandPath(), root name included, because
// explainArgCountError looks it up by that. A second registration for a path replaces the first.
void registerMissingArg(const std::string& path, MissingArgFn fn) { MissingArgs()[path] = std::move(fn); }

void installSuggestions(lib::cmd::Command& root) {
  SetDistance(root);
  root.flag_error_func = [](lib::cmd::Command& c, lib::Error e) { return flagUsageError(c, std::move(e)); };
}

// Collects the words that are neither flags nor flag values, up to a "--". If --format takes a
// value, `--format json org` gives {"org"}. The result is false at an unknown flag, since nothing
// tells whether the next word is its value; the words are then incomplete.
std::pair<lib::cmd::Args, bool> positionalArgs(lib::cmd::Command* c, const lib::cmd::Args& args) {
  lib::cmd::Args words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.empty() || a[0] != '-' || a == "-") {
      words.push_back(a);
      continue;
    }
    auto [takes_value, known] = flagArity(c, a);
    if (!known) return {words, false};
    if (takes_value) ++i;
  }
  return {words, true};
}

lib::Error unknownCommandError(lib::cmd::Command& c, const std::string& word) {
  std::vector<std::string> names;
  for (auto& n : c.SuggestionsFor(word))
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  std::string lw = lib::AsciiLower(word);
  // Closest first, ignoring case; names at equal distance keep the order SuggestionsFor gave. For
  // `Lst`, "list" is 1 away.
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    return lib::Levenshtein(lw, lib::AsciiLower(a)) < lib::Levenshtein(lw, lib::AsciiLower(b));
  });
  UsageError u("unknown command " + lib::Quote(word) + " for " + lib::Quote(c.CommandPath()));
  u.DidYouMean = std::move(names);
  u.usageOf = &c;
  return u;
}

// An empty error means the parser decides: for completion requests, a failed lookup, or a flag
// whose arity is unknown.
lib::Error unknownCommand(lib::cmd::Command& root, const lib::cmd::Args& args) {
  if (!args.empty() && args[0].starts_with("__complete")) return {};
  root.InitDefaultHelpCmd();
  auto found = root.Find(args);
  if (found.err || !found.cmd) return {};
  lib::cmd::Command* c = found.cmd;
  auto [words, complete] = positionalArgs(c, found.rest);
  if (!complete) return {};
  // Help is judged by the command it names. In `help mock strat` the second Find stops at mock and
  // leaves "strat", which is then reported as unknown for mock. Words left after a command without
  // subcommands are ignored.
  if (c->IsHelpCommand() && c->Parent() == &root) {
    if (words.empty()) return {};
    auto again = root.Find(words);
    if (again.err || !again.cmd) return {};
    auto [w2, ok2] = positionalArgs(again.cmd, again.rest);
    if (!ok2) return {};
    if (!w2.empty() && !again.cmd->HasSubCommands()) return {};
    c = again.cmd;
    words = w2;
  } else if (!c->HasSubCommands() || (c->args && c != &root)) {
    // A leaf takes the words as arguments, and a group with its own argument rule judges them
    // itself. The root is excepted because NewRoot gives it ArbitraryArgs, which would let a
    // mistyped command through.
    return {};
  }
  if (!words.empty()) return unknownCommandError(*c, words[0]);
  return {};
}

lib::Error flagUsageError(lib::cmd::Command& c, lib::Error err) {
  std::string msg = err.Message();
  const std::string prefix = "unknown flag: --";
  if (!msg.starts_with(prefix)) return err;
  std::vector<std::string> names;
  auto collect = [&names](lib::cmd::FlagSet fs) {
    for (lib::cmd::Flag* f : fs.Sorted()) {
      // Hidden and deprecated flags are not offered as suggestions.
      if (f->hidden || !f->deprecated.empty()) continue;
      if (std::find(names.begin(), names.end(), f->name) == names.end()) names.push_back(f->name);
    }
  };
  collect(c.LocalFlags());
  collect(c.InheritedFlags());
  std::string typed(lib::TrimSpace(std::string_view(msg).substr(prefix.size())));
  UsageError u(msg);
  for (auto& n : lib::ClosestNames(typed, names)) u.DidYouMean.push_back("--" + n);
  return u;
}

// Skips the first word, the command's own name, and keeps the required placeholders: `show <id>
// [name]` gives {"<id>"}.
std::vector<std::string> useArgs(lib::cmd::Command& c) {
  std::vector<std::string> out;
  auto words = lib::Fields(c.use);
  for (size_t i = 1; i < words.size(); ++i)
    if (words[i].starts_with("<")) out.emplace_back(words[i]);
  return out;
}

lib::Error explainArgCountError(lib::cmd::Command* c, lib::Error err) {
  // A command that words its own usage error (the resource commands keep the parser's
  // text, which scripts match) is left alone.
  if (!err || !c || IsCLIError(err) || err.Holds<UsageError>()) return err;
  static const re2::RE2* pattern = new re2::RE2(
      R"((?:accepts at most \d+|accepts (\d+)|requires at least (\d+)|accepts between (\d+) and \d+) arg\(s\), (?:only )?received (\d+))");
  std::string msg = err.Message();
  std::string counts[3], got;
  if (!re2::RE2::FullMatch(msg, *pattern, &counts[0], &counts[1], &counts[2], &got)) return err;
  // "accepts at most" captures no number, so needed stays 0 and the error can only be too many.
  // "accepts between 1 and 2 arg(s), received 0" sets needed to 1 and reports a missing argument.
  int needed = 0;
  for (const auto& g : counts)
    if (!g.empty()) needed = std::stoi(g);
  int received = std::stoi(got);
  std::string path = c->CommandPath();
  if (received < needed) {
    auto it = MissingArgs().find(path);
    if (it != MissingArgs().end()) return it->second();
    auto placeholders = useArgs(*c);
    // The count received is also the index of the first placeholder left unfilled: with `<from>
    // <to>` and one argument, "<to>" is missing.
    std::string missing = received < static_cast<int>(placeholders.size()) ? placeholders[received] : "an argument";
    UsageError u("missing " + missing + " for " + lib::Quote(path));
    u.Hint = path + " --help";
    return u;
  }
  UsageError u("too many arguments for " + lib::Quote(path));
  u.Hint = path + " --help";
  return u;
}

lib::Error explainRemovedFlag(lib::Error err) {
  if (!err) return err;
  std::string msg = err.Message();
  const std::string prefix = "unknown flag: ";
  if (!msg.starts_with(prefix)) return err;
  std::string flag(lib::TrimSpace(std::string_view(msg).substr(prefix.size())));
  auto it = RemovedFlags().find(flag);
  if (it == RemovedFlags().end()) return err;
  return NewUserError("KQ-FLAG-REMOVED", "That flag no longer exists.").WithDetail(it->second.detail).WithHint(it->second.hint);
}

}  // namespace cli
