// The command tree and flag parser.
//
// A tree of `Command`s, each with local flags and persistent flags (inherited by every
// command below it). Parsing follows the conventions people know from POSIX and GNU
// tools: `--name value`, `--name=value`, `-n value`, `-nvalue`, short-flag groups
// (`-qv`), `--` ends the flags, and flags may stand between positional words.
//
// The parser's messages are part of the program's contract (the frame matches on their
// prefixes to classify usage errors), so they keep their exact texts:
//   unknown command "x" for "tessarin mock"
//   unknown flag: --x
//   unknown shorthand flag: 'x' in -x
//   flag needs an argument: --x          flag needs an argument: 'x' in -x
//   invalid argument "v" for "-p, --port" flag: <reason>
//   bad flag syntax: ---x
//   accepts at most 1 arg(s), received 2      accepts 1 arg(s), received 0
//   requires at least 1 arg(s), only received 0
//   accepts between 1 and 2 arg(s), received 3
//   required flag(s) "a", "b" not set
//
// Commands are registered by explicit calls from the program's start-up, never from
// static constructors, so the order of registration is the order of the code.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/writer.h"

namespace lib::cmd {

class Command;
using Args = std::vector<std::string>;

// The annotations of a command or a flag: a few keys, set while the tree is built and read
// while it runs, in key order as a map keeps them. One block of memory instead of a node
// per key, and lookups without making a string of the key. Adding a key moves the others:
// hold no reference to a value across an insertion.
template <class V>
class Annotations {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  V& operator[](std::string_view key) {
    if (items_.empty()) items_.reserve(8);  // the trait stamps alone are six
    auto it = lower(items_, key);
    if (it != items_.end() && it->first == key) return it->second;
    return items_.insert(it, value_type(std::string(key), V{}))->second;
  }
  iterator find(std::string_view key) {
    auto it = lower(items_, key);
    return it != items_.end() && it->first == key ? it : items_.end();
  }
  const_iterator find(std::string_view key) const {
    auto it = lower(items_, key);
    return it != items_.end() && it->first == key ? it : items_.end();
  }
  std::size_t count(std::string_view key) const { return find(key) != end() ? 1 : 0; }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  template <class Items>
  static auto lower(Items& items, std::string_view key) {
    return std::lower_bound(items.begin(), items.end(), key,
                            [](const value_type& a, std::string_view k) { return a.first < k; });
  }
  std::vector<value_type> items_;
};

enum class FlagKind { Bool, String, Int, Int64, Float64, Duration, StringSlice };

struct Flag {
  std::string name;
  std::string shorthand;   // one ASCII letter, or empty
  std::string usage;
  FlagKind kind = FlagKind::String;
  std::string def_value;   // the default as text ("false", "0", "0s", "[]", "text")
  std::string no_opt_def;  // value used when the flag stands alone ("true" for switches)
  bool hidden = false;
  std::string deprecated;  // non-empty: hidden from help, a notice when used
  bool changed = false;    // set on the command line
  Annotations<std::vector<std::string>> annotations;

  std::function<Error(std::string_view)> set;  // parse and store a value
  std::function<std::string()> value;          // the current value as text
  std::function<void()> reset;                 // back to the default, changed cleared
  // The values that completion offers for the flag ("value" or "value\tdescription");
  // empty: a flag that takes a value completes to nothing.
  std::function<std::vector<std::string>()> complete_values;

  // "bool", "string", "int", "int64", "float64", "duration", "stringSlice".
  std::string TypeName() const;
  // Whether the flag can stand without a value (switches).
  bool TakesNoValue() const { return !no_opt_def.empty(); }
};

class FlagSet {
 public:
  Flag& Bool(bool* p, std::string name, std::string shorthand, bool def, std::string usage);
  Flag& String(std::string* p, std::string name, std::string shorthand, std::string def, std::string usage);
  Flag& Int(int* p, std::string name, std::string shorthand, int def, std::string usage);
  Flag& Int64(std::int64_t* p, std::string name, std::string shorthand, std::int64_t def, std::string usage);
  Flag& Float64(double* p, std::string name, std::string shorthand, double def, std::string usage);
  Flag& Duration(std::chrono::nanoseconds* p, std::string name, std::string shorthand,
                 std::chrono::nanoseconds def, std::string usage);
  Flag& StringSlice(std::vector<std::string>* p, std::string name, std::string shorthand,
                    std::vector<std::string> def, std::string usage);

  // Adds a flag that another set already holds (persistent flags are shared).
  void Add(std::shared_ptr<Flag> f);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShort(std::string_view shorthand) const;
  bool Changed(std::string_view name) const;
  bool Empty() const { return flags_.empty(); }
  bool HasVisible() const;

  // Flags sorted by name.
  std::vector<Flag*> Sorted() const;
  // The aligned listing of the visible flags, one per line, sorted by name:
  //   "  -q, --quiet            Hide non-essential output"
  //   "      --format string    Output format ... (default \"text\")"
  std::string Usages() const;

  // Every flag back to its default (used when a tree is parsed more than once).
  void ResetAll();

 private:
  friend class Command;
  // A new flag of the set, left for the caller to fill in.
  Flag& add();
  std::vector<std::shared_ptr<Flag>> flags_;
};

struct Group {
  std::string id;
  std::string title;
};

// What a completion request gets back: the candidates ("value\tdescription") and a
// directive for the shell script (bit set, see CompDirective).
enum CompDirective : int {
  kCompDefault = 0,
  kCompError = 1,
  kCompNoSpace = 2,
  kCompNoFileComp = 4,
  kCompFilterFileExt = 8,
  kCompFilterDirs = 16,
  kCompKeepOrder = 32,
};
struct Completions {
  std::vector<std::string> values;
  int directive = kCompNoFileComp;
};

class Command {
 public:
  using RunFn = std::function<Error(Command&, const Args&)>;
  using PostRunFn = std::function<void(Command&, const Args&)>;
  using ArgsFn = std::function<Error(Command&, const Args&)>;
  using HelpFn = std::function<void(Command&, const Args&)>;
  using FlagErrorFn = std::function<Error(Command&, Error)>;
  using LayoutFn = std::function<std::string(Command&)>;
  using CompleteFn = std::function<Completions(Command&, const Args&, std::string_view)>;

  Command() = default;
  explicit Command(std::string use_line, std::string short_text = {}) : use(std::move(use_line)), short_help(std::move(short_text)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Descriptive fields.
  std::string use;  // "describe <scenario>": the name, then argument placeholders
  std::string short_help;
  std::string long_help;
  std::string example;
  std::vector<std::string> aliases;
  std::string group_id;
  std::string deprecated;
  bool hidden = false;
  bool disable_flags_in_use_line = false;
  // Every word after the command's path, flags included, reaches the handler as an
  // argument (for commands whose arguments are another command line).
  bool disable_flag_parsing = false;
  Annotations<std::string> annotations;

  // Behaviour.
  RunFn run;                  // empty: not runnable (a group); running it shows help
  RunFn persistent_pre_run;   // the nearest one up the tree runs before the command
  RunFn pre_run;
  PostRunFn persistent_post_run;
  ArgsFn args;                // positional-argument rule; empty accepts any words
  std::vector<std::string> valid_args;  // completion candidates for positional words
  CompleteFn complete_args;   // dynamic completion of positional words

  // Settings that inherit down the tree when left empty / unset.
  int suggestion_distance = 2;
  bool silence_errors = false;
  bool silence_usage = false;
  HelpFn help_func;
  FlagErrorFn flag_error_func;
  LayoutFn help_layout;
  LayoutFn usage_layout;

  // Tree.
  Command& Add(std::unique_ptr<Command> child);
  // Moves nothing: registers a child that lives elsewhere (a command shared by two
  // parents, such as `login` under the root and under `auth`). The first parent that
  // adds it owns its path.
  Command& AddShared(Command* child);
  Command* Parent() const { return parent_; }
  bool HasParent() const { return parent_ != nullptr; }
  Command& Root();
  // Subcommands, sorted by name.
  const std::vector<Command*>& Commands();
  bool HasSubCommands() const { return !children_.empty(); }
  bool HasAvailableSubCommands();
  Command* FindChild(std::string_view name);
  void RemoveChild(Command* child);

  std::string Name() const;
  // The same name without a copy; valid while `use` is unchanged.
  std::string_view NameView() const;
  std::string CommandPath() const;
  std::string UseLine();
  bool Runnable() const { return static_cast<bool>(run); }
  // Visible in help and suggestions: not hidden, not deprecated, not the help command,
  // and runnable or with visible subcommands.
  bool IsAvailable();
  bool IsHelpCommand() const;

  // Flags.
  FlagSet& LocalFlagsOwn() { return local_; }       // defined on this command only
  FlagSet& PersistentFlags() { return persistent_; } // this command and everything below
  // Every flag this command accepts: its own local and persistent flags and every
  // persistent flag of its ancestors.
  FlagSet Flags();
  // This command's own flags (local and persistent).
  FlagSet LocalFlags();
  // Persistent flags of the ancestors.
  FlagSet InheritedFlags();
  // LocalFlags().Sorted() without building a set: the first flag of each name among the
  // local then the persistent ones, in name order.
  std::vector<Flag*> OwnFlagsSorted() const;
  // Flags().Lookup(name) and Flags().LookupShort(shorthand) without building the set:
  // the parser's word scans ask for one flag at a time, many times per command line.
  Flag* FlagNamed(std::string_view name) const;
  Flag* FlagWithShorthand(std::string_view shorthand) const;
  void InitDefaultHelpFlag();

  // Groups of subcommands for help pages.
  std::vector<Group> groups;
  bool ContainsGroup(std::string_view id) const;

  // Writers, inherited from the parent when unset (the root defaults to stdout/stderr).
  void SetOut(Writer* w) { out_ = w; }
  void SetErr(Writer* w) { err_ = w; }
  Writer& OutOrStdout();
  Writer& ErrOrStderr();
  bool HasOwnOut() const { return out_ != nullptr; }

  // Inherited settings, resolved.
  HelpFn HelpFunc();
  FlagErrorFn FlagErrorFunc();
  LayoutFn HelpLayout();
  LayoutFn UsageLayout();
  std::string UsageString();
  // Prints the help through the help function.
  void Help(const Args& args = {});

  // Names of the visible subcommands close to a typed word (edit distance within the
  // suggestion distance, or a prefix), in name order.
  std::vector<std::string> SuggestionsFor(std::string_view typed);

  // The help command of this (root) command; a default one is made when none is set.
  void SetHelpCommand(std::unique_ptr<Command> help);
  Command* HelpCommand() const { return help_cmd_; }
  void InitDefaultHelpCmd();

  struct FindResult {
    Command* cmd = nullptr;
    Args rest;
    Error err;
  };
  // Finds the command that the words name, skipping flags. The error is the unknown
  // command error for a root with subcommands that has words left over.
  FindResult Find(const Args& args);
  // The words that are not flags or flag values, judged by this command's flags.
  Args NonFlagWords(const Args& args);

  struct ExecResult {
    Command* cmd = nullptr;  // the command that ran or was found (may be null)
    Error err;
  };
  // Parses the arguments (without the program's name) and runs the command they name.
  ExecResult ExecuteArgs(const Args& args);

  // The positional words left after flag parsing of the last run.
  const Args& ParsedArgs() const { return parsed_args_; }

  // The completion request: `__complete <words...> <partial>`; prints the candidates and
  // ":<directive>" to the command's output, as the completion scripts expect.
  Error RunCompletion(const Args& args);
  Completions CompleteWords(const Args& args);

 private:
  Error execute(const Args& args);
  Error parseFlags(FlagSet& fs, const Args& args, Args* positional);
  // Whether Flags() would hold a visible flag.
  bool hasVisibleFlag() const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> owned_;
  std::vector<Command*> children_;
  bool sorted_ = false;
  FlagSet local_;
  FlagSet persistent_;
  Writer* out_ = nullptr;
  Writer* err_ = nullptr;
  Command* help_cmd_ = nullptr;
  std::unique_ptr<Command> help_owned_;
  Args parsed_args_;
};

// Positional-argument rules with the parser's messages.
Command::ArgsFn NoArgs();
Command::ArgsFn ArbitraryArgs();
Command::ArgsFn ExactArgs(int n);
Command::ArgsFn MinimumNArgs(int n);
Command::ArgsFn MaximumNArgs(int n);
Command::ArgsFn RangeArgs(int min, int max);

// The sentinel returned when help was asked for (`--help`, or a group without a run
// handler); Execute prints the help and reports success.
const Error& ErrHelp();

// Go-style boolean text: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

}  // namespace lib::cmd
