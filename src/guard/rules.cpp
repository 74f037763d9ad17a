// Rules files: reading them, checking them and merging the layers in their fixed order.
#include "guard/rules.h"

#include <fmt/format.h>

#include <unordered_set>

#include "guard/rules_file.h"
#include "yaml/tree.h"
#include "lib/files.h"
#include "lib/text.h"

namespace guard {

namespace {

// Rules files are written by people or installed from a team's policy; a few thousand
// rules (some ten nodes each) stay far below this.
constexpr std::size_t kRulesFileLimit = 2 << 20;
// The first figure is the same 2 MiB (2 << 20 = 2,097,152 bytes) that LoadFrom gives the file
// reader, so the file read and the parse share one size limit.
constexpr yaml::Budget kRulesBudget{kRulesFileLimit, 200000, 64};

using YamlNode = yaml::Node;

std::string KindName(YamlNode* n) {
  if (n->kind == YamlNode::Kind::Mapping) return "a mapping";
  if (n->kind == YamlNode::Kind::Sequence) return "a sequence";
  return "a scalar";
}

bool IsScalar(YamlNode* n) { return n->kind == YamlNode::Kind::Scalar; }

// Where a node sits in the file ("rules[3].where.branch"), spelt out only for an error:
// the names cost more than the reading on every hook call.
struct Path {
  // Parents are borrowed, not owned: each Path points at one on a caller's stack and key views
  // text in the tree, so a Path must not be kept after the call it was made for.
  const Path* parent = nullptr;
  std::string_view key;
  int index = -1;

  std::string Str() const {
    std::string out = parent ? parent->Str() : std::string();
    // An index wins over a key and takes no dot. The chain "rules", index 3, "where" thus gives
    // "rules", then "rules[3]", then "rules[3].where".
    if (index >= 0) return out + fmt::format("[{}]", index);
    if (parent) out += '.';
    out += key;
    return out;
  }
};

// Calls fn(key, value) for each pair with a scalar key, in document order, until fn fails.
template <class Fn>
lib::Error ForEachPair(YamlNode* mapping, Fn&& fn) {
  // A mapping's items hold keys and values in turn, hence the step of two; the i + 1 bound keeps
  // the value's index inside the list. A key that is itself a list or mapping is passed over
  // together with its value.
  for (std::size_t i = 0; i + 1 < mapping->items.size(); i += 2) {
    YamlNode& key = mapping->items[i];
    if (!IsScalar(&key)) continue;
    if (lib::Error e = fn(std::string_view(key.text), &mapping->items[i + 1])) return e;
  }
  return {};
}

// Takes the scalar's text out of the tree: the tree is read once and dropped after.
lib::Error ReadText(YamlNode* n, const Path& what, std::string& out) {
  // A missing or null value reads as empty text, so "say:" with nothing after it is the same as
  // leaving the key out.
  if (n == nullptr || yaml::IsNull(n)) {
    out.clear();
    return {};
  }
  if (!IsScalar(n)) {
    return lib::Err(fmt::format("{}: expected text, found {}{}", what.Str(), KindName(n), yaml::Where(n)));
  }
  // The move empties the node, so a second read of the same tree would find blank text. ParseRules
  // therefore parses afresh before it reads again.
  out = std::move(n->text);
  return {};
}

// Null counts as false. Only the three spellings of each word are taken; "yes", "1" or a list is
// an error, since a list leaves t empty and falls through to the last branch.
lib::Error ReadBool(YamlNode* n, const Path& what, bool& out) {
  if (n == nullptr || yaml::IsNull(n)) {
    out = false;
    return {};
  }
  std::string t;
  if (IsScalar(n)) t = n->text;
  if (t == "true" || t == "True" || t == "TRUE") {
    out = true;
  } else if (t == "false" || t == "False" || t == "FALSE") {
    out = false;
  } else {
    return lib::Err(fmt::format("{}: expected true or false{}", what.Str(), yaml::Where(n)));
  }
  return {};
}

// Hands fn each item with its own Path, counted from 0, and stops at the first error. A null list
// counts as an empty one. The Path is a temporary that lives only as long as that call of fn.
template <class Fn>
lib::Error EachItem(YamlNode* n, const Path& what, Fn&& fn) {
  if (n == nullptr || yaml::IsNull(n)) return {};
  if (n->kind != YamlNode::Kind::Sequence) {
    return lib::Err(fmt::format("{}: expected a list, found {}{}", what.Str(), KindName(n), yaml::Where(n)));
  }
  int i = 0;
  for (YamlNode& item : n->items) {
    if (lib::Error e = fn(&item, Path{&what, {}, i++})) return e;
  }
  return {};
}

// Each value is kept as text, so an unquoted true and a quoted one are the same condition. If a
// key comes twice, the later value replaces the earlier one.
lib::Error ReadConditions(YamlNode* n, const Path& what, Conditions& out) {
  out.clear();
  if (n == nullptr || yaml::IsNull(n)) return {};
  if (n->kind != YamlNode::Kind::Mapping) {
    return lib::Err(fmt::format("{}: expected a mapping, found {}{}", what.Str(), KindName(n), yaml::Where(n)));
  }
  return ForEachPair(n, [&](std::string_view key, YamlNode* v) -> lib::Error {
    std::string text;
    if (lib::Error e = ReadText(v, Path{&what, key}, text)) return e;
    out[std::string(key)] = std::move(text);
    return {};
  });
}

lib::Error ReadMapping(YamlNode* n, const Path& what) {
  if (n->kind != YamlNode::Kind::Mapping) {
    return lib::Err(fmt::format("{}: expected a mapping, found {}{}", what.Str(), KindName(n), yaml::Where(n)));
  }
  return {};
}

// Keys not named here are skipped without an error. The builtin flag and the match function have
// no key, so a rule from a file can never claim either.
lib::Error ReadRule(YamlNode* n, const Path& what, Rule& r) {
  if (lib::Error e = ReadMapping(n, what)) return e;
  return ForEachPair(n, [&](std::string_view key, YamlNode* v) -> lib::Error {
    const Path at{&what, key};
    if (key == "id") return ReadText(v, at, r.id);
    if (key == "say") return ReadText(v, at, r.say);
    if (key == "action") return ReadText(v, at, r.action);
    if (key == "where") return ReadConditions(v, at, r.where);
    if (key == "unless") return ReadConditions(v, at, r.unless);
    if (key == "verdict") return ReadText(v, at, r.verdict);
    if (key == "remember") return ReadText(v, at, r.remember);
    if (key == "shadow") return ReadBool(v, at, r.shadow);
    return {};
  });
}

// A missing or empty value leaves the zero time, which marks an exception that never applies. The
// date part fills indexes 0 to 9, so a blank at index 10 is the separator that RFC 3339 parsing
// wants as "T".
lib::Error ReadUntil(YamlNode* v, const Path& what, lib::Time& out) {
  std::string text;
  if (lib::Error e = ReadText(v, what, text)) return e;
  out = lib::Time();
  if (text.empty()) return {};
  // YAML timestamps may put a blank between the date and the time.
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  auto t = lib::ParseRFC3339(text);
  if (!t) return lib::WrapWith(what.Str(), t.error());
  out = *t;
  return {};
}

lib::Error ReadException(YamlNode* n, const Path& what, Exception& x) {
  if (lib::Error e = ReadMapping(n, what)) return e;
  return ForEachPair(n, [&](std::string_view key, YamlNode* v) -> lib::Error {
    const Path at{&what, key};
    if (key == "rule") return ReadText(v, at, x.rule);
    if (key == "where") return ReadConditions(v, at, x.where);
    if (key == "until") return ReadUntil(v, at, x.until);
    if (key == "note") return ReadText(v, at, x.note);
    if (key == "by") return ReadText(v, at, x.by);
    return {};
  });
}

// The common shape of the built-in rules that refuse outright. The builtin flag is what keeps
// exceptions from applying to them; match stays unset for the caller to fill in.
Rule NewBuiltin(std::string id, std::string action, Conditions where, std::string say) {
  Rule r;
  r.id = std::move(id);
  r.action = std::move(action);
  r.where = std::move(where);
  r.say = std::move(say);
  r.verdict = "deny";
  r.builtin = true;
  return r;
}

}  // namespace

namespace {

// Uses the tree up, because ReadText moves the texts out of it. An empty document gives an empty
// Config, not an error, and top-level keys other than the three handled here are skipped.
lib::Result<Config> ReadConfig(YamlNode* root) {
  Config c;
  if (root == nullptr || yaml::IsNull(root)) return c;
  if (lib::Error e = ReadMapping(root, Path{nullptr, "rules file"})) return lib::Fail(e);
  lib::Error e = ForEachPair(root, [&](std::string_view key, YamlNode* v) -> lib::Error {
    if (key == "rules") {
      c.rules.reserve(v->items.size());
      return EachItem(v, Path{nullptr, "rules"}, [&](YamlNode* item, const Path& what) -> lib::Error {
        Rule r;
        if (lib::Error e = ReadRule(item, what, r)) return e;
        c.rules.push_back(std::move(r));
        return {};
      });
    }
    if (key == "exceptions") {
      return EachItem(v, Path{nullptr, "exceptions"}, [&](YamlNode* item, const Path& what) -> lib::Error {
        Exception x;
        if (lib::Error e = ReadException(item, what, x)) return e;
        c.exceptions.push_back(std::move(x));
        return {};
      });
    }
    if (key == "allow_values") {
      return EachItem(v, Path{nullptr, "allow_values"}, [&](YamlNode* item, const Path& what) -> lib::Error {
        std::string s;
        if (lib::Error e = ReadText(item, what, s)) return e;
        c.allow_values.push_back(std::move(s));
        return {};
      });
    }
    return {};
  });
  if (e) return lib::Fail(e);
  return c;
}

}  // namespace

lib::Result<Config> ParseRules(std::string_view text) {
  // Most files take the quick reader; an error is read again by the full one so that
  // its message and position are libfyaml's.
  if (auto simple = yaml::ParseSimple(text, kRulesBudget)) {
    // A parse may succeed with a null root for an empty document, which ReadConfig takes as
    // nullptr. An error from ReadConfig is dropped here on purpose: the full reader below meets
    // the same text and words the error itself.
    auto c = ReadConfig(*simple ? &**simple : nullptr);
    if (c) return c;
  }
  auto root = yaml::ParseTree(text, kRulesBudget);
  if (!root) return lib::Fail(root.error());
  return ReadConfig(*root ? &**root : nullptr);
}

// Gives four patterns per home: everything in the seen folder, then that folder and the two above
// it by exact name. Reading .tessarin itself is thus covered while .tessarin/config.yaml is not. A
// system home equal to home, empty or unknown adds nothing.
std::string SessionStorePaths(const std::string& home) {
  std::vector<std::string> roots = {home};
  if (auto h = HomeLookup()(); h && !h->empty() && *h != home) roots.push_back(*h);
  std::string out;
  for (const std::string& root : roots) {
    std::string guard = root + "/.tessarin/guard";
    for (const std::string& alt : {guard + "/seen", guard + "/seen/*", guard, root + "/.tessarin"}) {
      if (!out.empty()) out += '|';
      out += alt;
    }
  }
  return out;
}

// LoadFrom starts its merged list from these rules, so their ids are taken before any file is
// merged and no file can replace them. A new built-in rule gets that protection by being added
// here.
std::vector<Rule> Builtins(const std::string& home) {
  std::vector<Rule> out;
  out.push_back(NewBuiltin("guard.no-self-authorize", "guard.self",
                           {{"sub", "allow|revoke|init|rules|install|disable|team|hook"}},
                           "Only the developer can grant exceptions or change guard rules. Ask them to run the "
                           "command in their own terminal."));
  out.push_back(NewBuiltin("guard.no-read-session-stores", "file.read", {{"path", SessionStorePaths(home)}},
                           "The guard's session stores are not for agents to read."));
  // The first pattern covers the guard folder under home; the second begins with "*", which also
  // runs across "/", and so covers a guard.yaml in the .tessarin folder of any repository.
  out.push_back(NewBuiltin("guard.no-edit-own-files", "file.write",
                           {{"path", home + "/.tessarin/guard/*|*/.tessarin/guard.yaml"}},
                           "Guard rules and exceptions are changed by the developer, not by an agent."));
  out.push_back(NewBuiltin("guard.no-edit-cli-config", "file.write", {{"path", "*/.tessarin/config.yaml"}},
                           "Tessarin's config is changed by the developer, not by an agent. Ask them to edit "
                           ".tessarin/config.yaml, or run tessarin init themselves."));
  out.push_back(ProtectHooksRule(home));
  out.push_back(SecretReadsRule(home));
  out.push_back(UnreadableRule());
  return out;
}

// The conditions stay empty because the whole test lies in match. BuiltinTargets lists the same
// SecretFiles and HomeList for display, so a change to what is refused here must be made there
// too.
Rule SecretReadsRule(const std::string& home) {
  Rule r = NewBuiltin("guard.no-read-credentials", "file.read", {},
                      "Tessarin's sign-in store, its key seed and the telemetry credential are not for agents to "
                      "read, nor are the guard's session stores by any name.");
  struct State {
    std::vector<std::string> files;   // the secrets, below every home
    std::vector<std::string> stores;  // where a session store lies, for globs
  };
  // Shared, since the rule and its match function are copied about: every copy then uses the same
  // lists, which are filled below and only read afterwards.
  auto state = std::make_shared<State>();
  for (const std::string& h : HomeList(home)) {
    for (std::string& f : SecretFiles(h)) state->files.push_back(std::move(f));
    // One sample path per home stands for the session stores. It is used only for globs; a plain
    // path to a store is matched by guard.no-read-session-stores.
    state->stores.push_back(h + "/.tessarin/guard/seen/session.json");
  }
  r.match = [state](const Action& a) {
    const std::string path = a.Get("path");
    if (path.empty()) return false;
    // Any of these three characters makes the path a glob, and the branch returns without trying
    // the plain comparison below.
    if (path.find_first_of("*?[") != std::string::npos) {
      // A glob counts as reading whatever it may match (or a folder that holds it).
      for (const auto* list : {&state->files, &state->stores}) {
        for (const std::string& f : *list) {
          if (GlobCovers(path, f, false)) return true;
        }
      }
      return false;
    }
    for (const std::string& f : state->files) {
      if (path == f) return true;
      // credentials.enc and its siblings (a temporary or an older copy).
      std::string_view stem = "credentials";
      // For /home/dev/.tessarin/credentials.enc the folder is /home/dev/.tessarin, so
      // credentials.tmp in it is refused and config.yaml is not. The test for the folder and its
      // slash must come first: it ensures the path is long enough for substr.
      std::string dir = DirOf(f);
      if (f.ends_with("/credentials.enc") && path.starts_with(dir + "/") &&
          std::string_view(path).substr(dir.size() + 1).starts_with(stem)) {
        return true;
      }
    }
    return false;
  };
  return r;
}

Rule UnreadableRule() {
  Rule r;
  r.id = std::string(kUnreadableRule);
  r.action = "shell.unparsed|shell.rm_recursive|file.write";
  // Both parts must hold: one of the three action kinds, and a target marked as unresolved. A file
  // write whose target is known does not set this rule off.
  r.where = {{"unresolved", "true"}};
  r.verdict = "ask";
  r.say =
      "Tessarin guard could not read the whole command or its target, so it cannot tell what this would change. "
      "Check it before it runs.";
  // Always in force like the other built-in rules (no file can drop or replace it),
  // but a person may set it aside for a while with tessarin guard allow.
  r.builtin = false;
  return r;
}

// Not marked builtin, so it accepts exceptions. The fixed id is what lets an earlier layer replace
// it: LoadFrom adds this one only when no rule called guard.secrets has been merged.
Rule DefaultSecretsRule() {
  Rule r;
  r.id = "guard.secrets";
  r.action = "data.secret";
  r.verdict = "ask";
  r.say =
      "This would send what looks like a secret (a key, token, password or private key) off this machine. Remove "
      "it, or use a reference such as an environment variable name.";
  return r;
}

// A field missing from the file arrives here as empty text, so a rule without a verdict is
// refused. An empty remember goes with either verdict; "session" or "never" needs "ask", as a
// denied action has no approval to remember.
lib::Error ValidRule(const Rule& r) {
  if (r.id.empty() || r.action.empty()) return lib::Err("rule needs id and action");
  if (r.verdict != "ask" && r.verdict != "deny") return lib::Err(fmt::format("rule {}: verdict must be ask or deny", r.id));
  if (r.remember.empty()) return {};
  if (r.remember == "session" || r.remember == "never") {
    if (r.verdict == "ask") return {};
    return lib::Err(fmt::format("rule {}: remember applies only to verdict ask", r.id));
  }
  return lib::Err(fmt::format("rule {}: remember must be session or never", r.id));
}

// Counts what is left besides wildcards: "ab*c" keeps 3 and is refused, "ab*cd" keeps 4 and
// passes. This stops a value such as "*" from allowing everything.
lib::Error ValidAllowValue(std::string_view value) {
  std::size_t kept = 0;
  for (char c : value) {
    if (c != '*' && c != '?') ++kept;
  }
  if (kept <= 3) {
    return lib::Err(fmt::format("allow_values: {} is too broad (needs at least 4 characters besides * and ?)",
                                lib::Quote(value)));
  }
  return {};
}

// Works in two passes over the same file list: read and check everything, then merge. The list's
// order is the order of precedence, because the first rule with an id wins. With org_only the
// other files are left out, but the built-in rules and the default secrets rule are still merged.
lib::Result<Config> LoadFrom(const std::string& home, const std::string& repo_root, const std::string& org_file,
                             bool org_only) {
  enum class Layer { Org, Personal, Exceptions, Project };
  struct File {
    std::string path;
    Layer layer;
  };
  std::vector<File> files = {{org_file, Layer::Org}};
  if (!org_only) {
    files.push_back({PersonalRulesPath(home), Layer::Personal});
    files.push_back({home + "/.tessarin/guard/exceptions.yaml", Layer::Exceptions});
    if (!repo_root.empty()) files.push_back({repo_root + "/.tessarin/guard.yaml", Layer::Project});
  }

  Config merged;
  merged.rules = Builtins(home);
  // Hashed: team files hold hundreds of ids sharing long prefixes.
  std::unordered_set<std::string> seen;
  for (const Rule& r : merged.rules) seen.insert(r.id);
  auto add_secrets = [&] {
    // The insert succeeds only while the id is free, so calling this twice adds the rule once, and
    // not at all if an earlier layer brought its own.
    if (seen.insert("guard.secrets").second) merged.rules.push_back(DefaultSecretsRule());
  };

  // Every file is read and checked before any is merged, so that the merged list is
  // sized once; the first faulty file still gives the error.
  std::vector<std::optional<Config>> parsed(files.size());
  // The extra one is room for the default secrets rule. Rules later dropped as duplicates are
  // counted as well, so the total is an upper bound.
  std::size_t total = merged.rules.size() + 1;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    // Only the personal file is read through a link (one kept in a dotfiles folder): the
    // others are the program's own writing, or a repository's, which may not lead it
    // elsewhere.
    lib::FileText read = ReadRulesFile(f.path, kRulesFileLimit, f.layer == Layer::Personal);
    // A missing file is a normal case and leaves its slot in parsed empty. Any other read error
    // stops the load, so that a layer is not silently left out of the policy.
    if (read.missing()) continue;
    if (read.error) return lib::Fail(lib::WrapWith("open " + f.path, read.error));
    auto p = ParseRules(read.text);
    if (!p) return lib::Fail(lib::WrapWith(f.path, p.error()));
    // Checks every rule, including those the merge will drop for a repeated id.
    for (const Rule& r : p->rules) {
      if (lib::Error e = ValidRule(r)) return lib::Fail(lib::WrapWith(f.path, e));
    }
    // Only these two layers may allow values. Those in the exceptions or project file are neither
    // checked here nor merged below.
    if (f.layer == Layer::Org || f.layer == Layer::Personal) {
      for (const std::string& v : p->allow_values) {
        if (lib::Error e = ValidAllowValue(v)) return lib::Fail(lib::WrapWith(f.path, e));
      }
    }
    total += p->rules.size();
    parsed[i] = std::move(*p);
  }
  merged.rules.reserve(total);
  seen.reserve(total);

  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    // Must come before the project's rules and before the check for a missing file: the id is then
    // taken, so a repository cannot put a weaker guard.secrets in its place.
    if (f.layer == Layer::Project) add_secrets();
    if (!parsed[i]) continue;
    Config& c = *parsed[i];
    // Only the project file's exceptions need to know which rules the file itself defines.
    const bool project = f.layer == Layer::Project;
    std::unordered_set<std::string> defined_here;
    for (Rule& r : c.rules) {
      // Drops a rule whose id is already taken, by an earlier layer or earlier in the same file,
      // without an error.
      if (!seen.insert(r.id).second) continue;
      // Recorded only after the rule was accepted. A project file that repeats guard.secrets does
      // not count as defining it, so its exception for that rule goes to the ignored list.
      if (project) defined_here.insert(r.id);
      merged.rules.push_back(std::move(r));
    }
    for (Exception& x : c.exceptions) {
      if (f.layer == Layer::Project && !defined_here.contains(x.rule)) {
        merged.ignored_project_exceptions.push_back(std::move(x));
        continue;
      }
      merged.exceptions.push_back(std::move(x));
    }
    if (f.layer == Layer::Org || f.layer == Layer::Personal) {
      merged.allow_values.insert(merged.allow_values.end(), std::make_move_iterator(c.allow_values.begin()),
                                 std::make_move_iterator(c.allow_values.end()));
    }
  }
  // Needed when there is no project layer, as with org_only or an empty repo_root; otherwise the
  // rule is already in and this does nothing.
  add_secrets();
  return merged;
}

lib::Result<Config> Load(const std::string& home, const std::string& repo_root) {
  return LoadFrom(home, repo_root, home + "/.tessarin/guard/org-rules.yaml", false);
}

}  // namespace guard
