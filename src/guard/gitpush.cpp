// What a git push updates, resolved as git resolves it.
#include "guard/gitpush.h"
#include "guard/path_parts.h"

#include <algorithm>
#include <set>

namespace guard {

namespace pushref {

using Words = std::vector<std::string>;

bool Dynamic(std::string_view w) { return w.find_first_of("$`") != std::string_view::npos; }

// The command substitutions that print the current branch, which agents use to name it
// ("git push -u origin "$(git branch --show-current)"").
bool PrintsCurrentBranch(std::string_view w) {
  std::string_view inner;
  if (w.starts_with("$(") && w.ends_with(")")) inner = w.substr(2, w.size() - 3);
  else if (w.size() > 1 && w.starts_with("`") && w.ends_with("`")) inner = w.substr(1, w.size() - 2);
  else return false;
  std::string flat;
  for (char c : inner) {
    if (c == ' ' || c == '\t') {
      if (!flat.empty() && flat.back() != ' ') flat += ' ';
    } else {
      flat += c;
    }
  }
  while (!flat.empty() && flat.back() == ' ') flat.pop_back();
  static const std::set<std::string, std::less<>> kPrinters = {
      "git branch --show-current", "git rev-parse --abbrev-ref HEAD", "git symbolic-ref --short HEAD",
      "git symbolic-ref --short -q HEAD", "git name-rev --name-only HEAD"};
  return kPrinters.contains(flat);
}

// The long options a word may stand for: git takes any unambiguous prefix, and an
// ambiguous one is judged as every option it may be.
std::vector<std::string_view> Longs(std::string_view word, const std::vector<std::string_view>& longs) {
  std::string_view name = word.substr(0, word.find('='));
  std::vector<std::string_view> out;
  for (std::string_view l : longs) {
    if (l == name) return {l};
    if (name.size() > 2 && l.starts_with(name)) out.push_back(l);
  }
  return out;
}

// What the words of a push say.
struct Plan {
  std::optional<std::string> remote;
  Words refspecs;
  bool force = false, del = false, all = false, mirror = false, prune = false, tags = false;
  bool stdin_refs = false, send_pack = false;
};

// The words of git push, or of git send-pack (which takes the same refspecs and a
// few of its options).
Plan PlanOf(const Words& args, bool send_pack) {
  Plan p;
  p.send_pack = send_pack;
  Words pos;
  static const std::vector<std::string_view> kPush = {
      "--all", "--branches", "--mirror", "--tags", "--follow-tags", "--delete", "--force", "--force-with-lease",
      "--no-force-with-lease", "--force-if-includes", "--no-force-if-includes", "--dry-run", "--porcelain",
      "--prune", "--verbose", "--quiet", "--set-upstream", "--atomic", "--no-atomic", "--verify", "--no-verify",
      "--signed", "--no-signed", "--push-option", "--repo", "--receive-pack", "--exec", "--thin", "--no-thin",
      "--progress", "--recurse-submodules", "--ipv4", "--ipv6"};
  static const std::vector<std::string_view> kSendPack = {
      "--all", "--mirror", "--dry-run", "--force", "--force-with-lease", "--force-if-includes", "--receive-pack",
      "--exec", "--remote", "--verbose", "--quiet", "--thin", "--no-thin", "--atomic", "--signed", "--push-option",
      "--stdin", "--stateless-rpc", "--helper-status", "--progress"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") {
      pos.insert(pos.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (w.starts_with("--")) {
      bool glued = w.find('=') != std::string::npos;
      for (std::string_view l : Longs(w, send_pack ? kSendPack : kPush)) {
        if (l == "--force" || l == "--force-with-lease" || l == "--force-if-includes") p.force = true;
        if (l == "--delete") p.del = true;
        if (l == "--all" || l == "--branches") p.all = true;
        if (l == "--mirror") p.mirror = true;
        if (l == "--tags") p.tags = true;
        if (l == "--prune") p.prune = true;
        if (l == "--stdin") p.stdin_refs = true;
        if (l == "--repo" || l == "--receive-pack" || l == "--exec" || l == "--push-option" || l == "--remote") {
          std::optional<std::string> v;
          if (glued) v = w.substr(w.find('=') + 1);
          else if (i + 1 < args.size()) v = args[++i];
          if (l == "--repo" && v) p.remote = *v;
        }
      }
      continue;
    }
    if (w.size() > 1 && w[0] == '-') {
      // A cluster of one-letter options ("-fu"); "-o" takes the rest as its value.
      for (std::size_t k = 1; k < w.size(); ++k) {
        if (w[k] == 'f') p.force = true;
        if (w[k] == 'd' && !send_pack) p.del = true;
        if (w[k] == 'o') {
          if (k + 1 == w.size()) ++i;
          break;
        }
      }
      continue;
    }
    pos.push_back(w);
  }
  if (!pos.empty()) {
    // The repository word takes precedence over --repo.
    p.remote = pos[0];
    p.refspecs.assign(pos.begin() + 1, pos.end());
  }
  return p;
}

// The name a destination ref stands for: a branch by its short name ("refs/heads/x"
// and git's shorthand "heads/x" are x), anything else as written.
std::string Dest(std::string_view ref) {
  if (ref.starts_with("refs/heads/")) return std::string(ref.substr(11));
  if (ref.starts_with("heads/")) return std::string(ref.substr(6));
  return std::string(ref);
}

// The part of ref that a pattern's one "*" stands for, or nullopt when it does not match.
std::optional<std::string> Star(std::string_view pattern, std::string_view ref) {
  std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == ref ? std::optional<std::string>("") : std::nullopt;
  std::string_view pre = pattern.substr(0, star), post = pattern.substr(star + 1);
  if (ref.size() < pre.size() + post.size() || !ref.starts_with(pre) || !ref.ends_with(post)) return std::nullopt;
  return std::string(ref.substr(pre.size(), ref.size() - pre.size() - post.size()));
}

// What the resolution knows besides the words.
struct Known {
  const PushFacts* facts = nullptr;  // nullptr: the checkout was not asked
  GitSettings settings;              // the checkout's, then the text's, then -c
  std::string current;               // the current branch, "" when unknown
};

std::optional<std::string> Last(const GitSettings& s, std::string_view key) {
  std::optional<std::string> v;
  for (const auto& [k, val] : s) {
    if (k == key) v = val;
  }
  return v;
}

bool True(const std::optional<std::string>& v) {
  if (!v) return false;
  std::string l;
  for (char c : *v) l += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return l.empty() || l == "true" || l == "yes" || l == "on" || l == "1";
}

struct Outcome {
  std::vector<std::string> branches;
  bool force = false, del = false;
  bool needs_refs = false;  // the branches depend on the checkout's refs
  std::optional<std::string> why;
};

class Resolver {
 public:
  Resolver(const Plan& p, const Known& k) : p_(p), k_(k) {}

  Outcome Run() {
    out_.force = p_.force;
    std::string remote = p_.remote.value_or(DefaultRemote());
    bool remote_known = !Dynamic(remote);
    if (p_.stdin_refs) out_.why = "a push whose refs come from standard input";
    Words specs = p_.refspecs;
    bool mirror = p_.mirror;
    if (specs.empty() && !p_.send_pack) {
      // No refspec: the remote's settings say what is pushed, else push.default.
      if (!remote_known) {
        for (const auto& [key, value] : k_.settings) {
          if (key.starts_with("remote.") && (key.ends_with(".push") || (key.ends_with(".mirror") && True(value)))) {
            out_.why = "a push to a remote only known as it runs";
          }
        }
      }
      mirror = mirror || True(Last(k_.settings, "remote." + remote + ".mirror"));
      if (!mirror && !p_.all) {
        for (const auto& [key, value] : k_.settings) {
          if (key == "remote." + remote + ".push") specs.push_back(value);
        }
        if (specs.empty()) specs = DefaultSpecs();
      }
    } else if (specs.empty() && !p_.all && !mirror && !p_.stdin_refs) {
      specs = {":"};  // send-pack with no refs updates the matching ones
    }
    if (mirror) {
      out_.force = out_.del = true;
      LocalBranches();
      TrackingBranches(remote);
    }
    if (p_.all) LocalBranches();
    if (p_.prune) {
      out_.force = out_.del = true;
      TrackingBranches(remote);
    }
    for (std::string s : specs) {
      bool plus = s.starts_with("+");
      if (plus) s.erase(0, 1);
      if (plus) out_.force = true;
      if (Dynamic(s)) {
        if (!PrintsCurrentBranch(s)) {
          out_.why = "a refspec only known as it runs";
          Add(s);
          continue;
        }
        s = "HEAD";
      }
      if (s.empty() || s == ":") {
        LocalBranches();  // matching: the branches both sides have
        continue;
      }
      std::size_t colon = s.find(':');
      std::string src = s.substr(0, colon);
      std::optional<std::string> dst;
      if (colon != std::string::npos) dst = s.substr(colon + 1);
      if (p_.del && !dst) {
        dst = src;
        src.clear();
      }
      if (src.empty()) {
        // A deletion removes the branch: it counts as a force-push of it.
        out_.force = out_.del = true;
        Add(Dest(dst.value_or("")));
        continue;
      }
      if (src.find('*') != std::string::npos) {
        Pattern(src, dst.value_or(src));
        continue;
      }
      if (!dst && (src == "HEAD" || src == "@")) {
        Add("@current");
        continue;
      }
      Add(Dest(dst ? *dst : src));
    }
    // A lone "@current" the rules read as the current branch; in a list it is spelt out.
    if (!k_.current.empty() && out_.branches.size() > 1) {
      for (std::string& b : out_.branches) {
        if (b == "@current") b = k_.current;
      }
    }
    // One entry each, in order.
    std::vector<std::string> unique;
    for (std::string& b : out_.branches) {
      if (std::find(unique.begin(), unique.end(), b) == unique.end()) unique.push_back(std::move(b));
    }
    out_.branches = std::move(unique);
    return out_;
  }

 private:
  std::string DefaultRemote() const {
    if (!k_.current.empty() && k_.current != "HEAD") {
      if (auto r = Last(k_.settings, "branch." + k_.current + ".pushremote")) return *r;
    }
    if (auto r = Last(k_.settings, "remote.pushdefault")) return *r;
    if (!k_.current.empty() && k_.current != "HEAD") {
      if (auto r = Last(k_.settings, "branch." + k_.current + ".remote")) return *r;
    }
    return "origin";
  }

  Words DefaultSpecs() const {
    std::string how = Last(k_.settings, "push.default").value_or("simple");
    if (how == "nothing") return {};
    if (how == "matching") return {":"};
    if (how == "upstream" || how == "tracking") {
      // The current branch goes to its upstream, whatever that is called.
      if (!k_.current.empty()) {
        if (auto merge = Last(k_.settings, "branch." + k_.current + ".merge")) return {"HEAD:" + *merge};
      }
    }
    return {"HEAD"};
  }

  const std::vector<std::string>* Refs() {
    out_.needs_refs = true;
    if (!k_.facts || !k_.facts->has_refs) {
      if (k_.facts) out_.why = "a push of branches the checkout's refs decide, which could not be read";
      return nullptr;
    }
    return &k_.facts->refs;
  }
  void LocalBranches() {
    if (const auto* refs = Refs()) {
      for (const std::string& r : *refs) {
        if (r.starts_with("refs/heads/")) Add(r.substr(11));
      }
    }
  }
  // The remote's branches as this checkout last saw them: a mirror or prune deletes
  // those that are gone here.
  void TrackingBranches(const std::string& remote) {
    if (const auto* refs = Refs()) {
      std::string prefix = "refs/remotes/" + remote + "/";
      for (const std::string& r : *refs) {
        if (r.starts_with(prefix) && r != prefix + "HEAD") Add(r.substr(prefix.size()));
      }
    }
  }
  void Pattern(const std::string& src, const std::string& dst) {
    const auto* refs = Refs();
    if (!refs) {
      Add(Dest(dst));
      return;
    }
    for (const std::string& r : *refs) {
      auto part = Star(src, r);
      if (!part) continue;
      std::string to = dst;
      if (std::size_t star = to.find('*'); star != std::string::npos) to.replace(star, 1, *part);
      Add(Dest(to));
    }
  }
  void Add(std::string b) {
    if (out_.branches.size() < 4096) out_.branches.push_back(std::move(b));
  }

  const Plan& p_;
  const Known& k_;
  Outcome out_;
};

void SetFields(Action& a, const Plan& p, const Outcome& o) {
  for (const char* k : {"remote", "branch", "force", "delete", "all"}) a.fields.erase(k);
  if (p.remote) a.fields["remote"] = *p.remote;
  std::string list;
  for (const std::string& b : o.branches) list += (list.empty() ? "" : ",") + b;
  if (!list.empty()) a.fields["branch"] = list;
  if (o.force) a.fields["force"] = "true";
  if (o.del) a.fields["delete"] = "true";
  if (p.all || p.mirror || p.tags) a.fields["all"] = "true";
}

// The words of a git command after "git": where it runs, its -c settings and where its
// command stands.
struct GitCall {
  std::string dir;
  GitSettings settings;
  std::size_t sub = 0;
};

GitCall ParseCall(const Words& w, const std::string& cwd) {
  GitCall c{cwd, {}, 0};
  std::size_t i = 0;
  while (i < w.size() && w[i].starts_with("-")) {
    const std::string& o = w[i];
    bool has_value = i + 1 < w.size();
    if (o == "-C" && has_value) {
      c.dir = Abs(w[i + 1], c.dir);
      i += 2;
    } else if (o == "-c" && has_value) {
      const std::string& kv = w[i + 1];
      std::size_t eq = kv.find('=');
      // "-c key" alone sets it to true.
      c.settings.emplace_back(GitKeyName(kv.substr(0, eq)), eq == std::string::npos ? "true" : kv.substr(eq + 1));
      i += 2;
    } else if ((o == "--git-dir" || o == "--namespace" || o == "--work-tree" || o == "--exec-path") && has_value) {
      i += 2;
    } else {
      i += 1;
    }
  }
  c.sub = i;
  return c;
}

}  // namespace pushref

using pushref::Words;

std::string GitKeyName(std::string_view key) {
  std::size_t first = key.find('.'), last = key.rfind('.');
  std::string out(key);
  auto lower = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < out.size(); ++i) {
      char& c = out[i];
      c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  };
  if (first == std::string_view::npos) {
    lower(0, out.size());
    return out;
  }
  lower(0, first);
  lower(last, out.size());
  return out;
}

bool PushSetting(std::string_view raw) {
  std::string key = GitKeyName(raw);
  if (key == "push.default" || key == "remote.pushdefault") return true;
  std::size_t first = key.find('.'), last = key.rfind('.');
  if (first == std::string::npos || first == last) return false;
  std::string_view section = std::string_view(key).substr(0, first), var = std::string_view(key).substr(last + 1);
  if (section == "remote") return var == "push" || var == "mirror";
  if (section == "branch") return var == "merge" || var == "remote" || var == "pushremote";
  return false;
}

PushFactsFunc& PushFactsLookup() {
  static PushFactsFunc f = ReadPushFacts;
  return f;
}

std::optional<Words> UndashedGit(const Words& argv) {
  if (argv.empty()) return std::nullopt;
  std::string_view name = pathparts::LastComponent(argv[0]);
  if (!name.starts_with("git-") || name.size() <= 4) return std::nullopt;
  Words out = {"git", std::string(name.substr(4))};
  out.insert(out.end(), argv.begin() + 1, argv.end());
  return out;
}

void RecordPushSettings(const Words& argv, GitPushState& state) {
  constexpr std::size_t kMaxMade = 256;
  if (argv.empty() || pathparts::LastComponent(argv[0]) != "git") return;
  Words w(argv.begin() + 1, argv.end());
  pushref::GitCall call = pushref::ParseCall(w, "/");
  if (call.sub >= w.size()) return;
  const std::string& sub = w[call.sub];
  auto set = [&](const std::string& key, const std::string& value, bool append) {
    std::string k = GitKeyName(key);
    if (!PushSetting(k)) return;
    if (!append) std::erase_if(state.made, [&](const auto& kv) { return kv.first == k; });
    if (state.made.size() < kMaxMade) state.made.emplace_back(k, value);
  };
  if (sub == "remote") {
    // git remote add --mirror=push <name> <url>
    Words pos;
    bool mirror = false;
    for (std::size_t k = call.sub + 1; k < w.size(); ++k) {
      if (w[k] == "--mirror" || w[k] == "--mirror=push") mirror = true;
      else if (w[k] == "-t" || w[k] == "-m") ++k;
      else if (!w[k].starts_with("-")) pos.push_back(w[k]);
    }
    if (mirror && pos.size() >= 2 && pos[0] == "add") set("remote." + pos[1] + ".mirror", "true", false);
    return;
  }
  if (sub != "config") return;
  std::size_t k = call.sub + 1;
  std::string verb;
  if (k < w.size() && (w[k] == "set" || w[k] == "unset")) verb = w[k++];
  bool append = false, unset = verb == "unset", reading = false;
  Words pos;
  for (; k < w.size(); ++k) {
    const std::string& a = w[k];
    if (a == "--add" || a == "--append") append = true;
    else if (a.starts_with("--unset")) unset = true;
    else if (a == "-f" || a == "--file" || a == "--blob" || a == "--type" || a == "--default" || a == "--comment" ||
             a == "--value") {
      ++k;
    } else if (a.starts_with("--get") || a == "-l" || a == "--list" || a == "get" || a == "list") {
      reading = true;
    } else if (!a.starts_with("-")) {
      pos.push_back(a);
    }
  }
  if (reading || pos.empty()) return;
  if (unset) {
    std::string key = GitKeyName(pos[0]);
    std::erase_if(state.made, [&](const auto& kv) { return kv.first == key; });
    return;
  }
  if (pos.size() >= 2) set(pos[0], pos[1], append);
}

std::vector<Action> PushActions(const Words& args, const std::string& dir, const GitSettings& settings,
                                bool send_pack) {
  pushref::Plan plan = pushref::PlanOf(args, send_pack);
  pushref::Known known;
  known.settings = settings;
  pushref::Outcome o = pushref::Resolver(plan, known).Run();
  Action a{"git.push", {{"dir", dir}}};
  pushref::SetFields(a, plan, o);
  return {a};
}

std::optional<std::string> ResolvePushes(std::vector<Action>& actions, const Words& argv, GitPushState& state,
                                         const RepoResolver& resolver) {
  auto push = std::find_if(actions.begin(), actions.end(), [](const Action& a) { return a.kind == "git.push"; });
  if (push == actions.end() || argv.empty() || pathparts::LastComponent(argv[0]) != "git") return std::nullopt;
  Words w(argv.begin() + 1, argv.end());
  std::string dir = push->Get("dir");
  pushref::GitCall call = pushref::ParseCall(w, dir);
  if (call.sub >= w.size() || (w[call.sub] != "push" && w[call.sub] != "send-pack")) return std::nullopt;
  bool send_pack = w[call.sub] == "send-pack";
  pushref::Plan plan = pushref::PlanOf(Words(w.begin() + static_cast<std::ptrdiff_t>(call.sub) + 1, w.end()), send_pack);

  // One lookup per checkout, and within a budget: past it the checkout is unknown.
  constexpr std::size_t kMaxLookups = 16;
  constexpr auto kBudget = std::chrono::milliseconds(1000);
  auto lookup = [&](bool refs) -> const PushFacts& {
    auto it = state.facts.find(dir);
    if (it != state.facts.end() && (!refs || it->second.has_refs || !it->second.known)) return it->second;
    PushFacts f;
    if (state.lookups < kMaxLookups && state.spent < kBudget && PushFactsLookup()) {
      auto start = std::chrono::steady_clock::now();
      f = PushFactsLookup()(dir, refs);
      state.spent += std::chrono::steady_clock::now() - start;
      ++state.lookups;
    }
    return state.facts[dir] = std::move(f);
  };
  pushref::Known known;
  if (resolver) known.current = resolver(dir).second;
  auto resolve = [&](const PushFacts& facts) {
    known.facts = &facts;
    known.settings = facts.settings;
    if (!send_pack) {
      known.settings.insert(known.settings.end(), state.made.begin(), state.made.end());
      known.settings.insert(known.settings.end(), call.settings.begin(), call.settings.end());
    }
    return pushref::Resolver(plan, known).Run();
  };
  // Refspecs named on the command line decide what is pushed (git refuses a mirror
  // remote beside them), so the checkout's settings are only asked for a push that names
  // none, or one of --all, --mirror and --prune; the branches behind a pattern or a
  // matching refspec are looked up when the refspecs turn out to need them.
  static const PushFacts kCommandLine = [] {
    PushFacts f;
    f.known = true;
    return f;
  }();
  bool settings_decide = plan.refspecs.empty() || plan.all || plan.mirror || plan.prune;
  const PushFacts* facts = settings_decide ? &lookup(false) : &kCommandLine;
  pushref::Outcome o = resolve(*facts);
  if (o.needs_refs && facts->known && !facts->has_refs) {
    facts = &lookup(true);
    o = resolve(*facts);
  }
  if (!facts->known && !o.why) o.why = "a push in a checkout whose push settings could not be read";
  pushref::SetFields(*push, plan, o);
  return o.why;
}

std::optional<std::string> ExtCommand(std::string_view url) {
  if (!url.starts_with("ext::")) return std::nullopt;
  std::string_view rest = url.substr(5);
  // Words split at spaces; "% " is a space and "%%" a percent sign within a word, %s and
  // %S the service's name; a word of %G or %V is no argument.
  Words words;
  std::string cur;
  bool in_word = false, special = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ' ') {
      if (in_word && !special) words.push_back(cur);
      cur.clear();
      in_word = special = false;
      continue;
    }
    if (c == '%' && i + 1 < rest.size()) {
      char n = rest[++i];
      if (n == 's') cur += "upload-pack";
      else if (n == 'S') cur += "git-upload-pack";
      else if ((n == 'G' || n == 'V') && !in_word) special = true;
      else cur += n;
      in_word = true;
      continue;
    }
    cur += c;
    in_word = true;
  }
  if (in_word && !special) words.push_back(cur);
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + ShellQuoted(word);
  return out;
}

}  // namespace guard
