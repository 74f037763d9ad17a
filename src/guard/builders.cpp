// The commands the rules care about, recognised from their words.
#include <algorithm>

#include "guard/guard.h"

namespace guard {

namespace {

using Words = std::vector<std::string>;

std::string_view Base(std::string_view w) {
  std::size_t slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

Words NonFlags(const Words& w) {
  Words out;
  for (const auto& s : w) {
    if (!s.starts_with("-")) out.push_back(s);
  }
  return out;
}

bool Contains(const Words& w, std::string_view s) { return std::find(w.begin(), w.end(), s) != w.end(); }

Words Tail(const Words& w, std::size_t from) {
  return from >= w.size() ? Words{} : Words(w.begin() + static_cast<std::ptrdiff_t>(from), w.end());
}

// The word after the last occurrence of any of the options that has a word after it.
std::optional<std::string> LastValue(const Words& w, std::initializer_list<std::string_view> opts) {
  std::optional<std::string> v;
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    for (std::string_view o : opts) {
      if (w[i] == o) v = w[i + 1];
    }
  }
  return v;
}

std::vector<Action> PushActions(const Words& args, const std::string& dir) {
  Action a{"git.push", {{"dir", dir}}};
  Words pos;
  for (const auto& w : args) {
    if (w == "-f" || w == "--force" || w == "--force-if-includes" || w.starts_with("--force-with-lease")) {
      a.fields["force"] = "true";
    } else if (w == "--delete" || w == "-d") {
      a.fields["delete"] = "true";
    } else if (w == "--all" || w == "--mirror" || w == "--tags") {
      a.fields["all"] = "true";
    } else if (!w.starts_with("-")) {
      pos.push_back(w);
    }
  }
  std::string branches;
  for (std::size_t i = 0; i < pos.size(); ++i) {
    if (i == 0) {
      a.fields["remote"] = pos[0];
      continue;
    }
    std::string ref = pos[i];
    if (ref.starts_with("+")) {
      a.fields["force"] = "true";
      ref.erase(0, 1);
    }
    if (std::size_t colon = ref.find(':'); colon != std::string::npos) {
      if (colon == 0) a.fields["delete"] = "true";
      ref = ref.substr(colon + 1);
    }
    if (ref.starts_with("refs/heads/")) ref.erase(0, 11);
    if (!branches.empty()) branches += ",";
    branches += ref;
  }
  a.fields["branch"] = pos.size() > 1 ? branches : "@current";
  return {a};
}

}  // namespace

std::vector<Action> WriteTargets(const Words& paths, const std::string& cwd, std::string_view via) {
  std::vector<Action> out;
  for (const auto& p : paths) {
    std::string path = Abs(p, cwd);
    out.push_back({"file.write", {{"path", path}, {"via", std::string(via)}, {"dir", DirOf(path)}}});
  }
  return out;
}

std::vector<Action> ReadActions(std::string_view via, const Words& args, const std::string& cwd) {
  std::vector<Action> out;
  for (const auto& w : args) {
    if (w.empty() || w.starts_with("-")) continue;
    std::string path = Abs(w, cwd);
    out.push_back({"file.read", {{"path", path}, {"via", std::string(via)}, {"dir", DirOf(path)}}});
  }
  return out;
}

std::vector<Action> RmActions(const Words& args, const std::string& cwd) {
  bool recursive = false;
  Words targets;
  for (const auto& w : args) {
    if (w == "--recursive" ||
        (w.starts_with("-") && !w.starts_with("--") && w.find_first_of("rR") != std::string::npos)) {
      recursive = true;
    }
    if (!w.starts_with("-")) targets.push_back(w);
  }
  if (!recursive) return {};
  std::vector<Action> out;
  for (const auto& t : targets) {
    std::string path = Abs(t, cwd);
    out.push_back({"shell.rm_recursive", {{"path", path}, {"dir", DirOf(path)}}});
  }
  return out;
}

std::vector<Action> GitActions(const Words& in, const std::string& cwd) {
  std::string dir = cwd;
  Words w = in;
  std::size_t i = 0;
  while (i < w.size() && w[i].starts_with("-")) {
    const std::string& o = w[i];
    if (o == "-C") {
      if (i + 1 < w.size()) {
        dir = Abs(w[i + 1], dir);
        i += 2;
      } else {
        i += 1;
      }
    } else if (o == "-c" || o == "--git-dir" || o == "--namespace" || o == "--work-tree") {
      i += i + 1 < w.size() ? 2 : 1;
    } else {
      i += 1;
    }
  }
  if (i >= w.size()) return {};
  std::string sub = w[i];
  Words rest = Tail(w, i + 1);
  auto one = [&](std::string kind, std::map<std::string, std::string> extra = {}) {
    extra["dir"] = dir;
    return std::vector<Action>{{std::move(kind), std::move(extra)}};
  };
  if (sub == "push") return PushActions(rest, dir);
  if (sub == "stash") {
    std::string op = !rest.empty() && !rest[0].starts_with("-") ? rest[0] : "push";
    bool tagged = Contains(rest, "-m") || Contains(rest, "--message");
    return one("git.stash", {{"op", op}, {"tagged", tagged ? "true" : "false"}});
  }
  if (sub == "reset") return Contains(rest, "--hard") ? one("git.discard", {{"how", "reset --hard"}}) : std::vector<Action>{};
  if (sub == "clean") {
    for (const auto& x : rest) {
      if (x.starts_with("-") && x.find('f') != std::string::npos) return one("git.discard", {{"how", "clean"}});
    }
    return {};
  }
  if (sub == "restore") {
    if (Contains(rest, "--staged") || Contains(rest, "-S")) return {};
    return one("git.discard", {{"how", "restore"}});
  }
  if (sub == "checkout") {
    if (Contains(rest, "--") || Contains(rest, ".")) return one("git.discard", {{"how", "checkout --"}});
    return {};
  }
  if (sub == "branch") {
    if (Contains(rest, "-D") || (Contains(rest, "--delete") && Contains(rest, "--force"))) return one("git.branch_delete");
    return {};
  }
  if (sub == "merge" || sub == "rebase" || sub == "revert" || sub == "commit" || sub == "cherry-pick") {
    return one("git." + sub);
  }
  return {};
}

std::vector<Action> GhActions(const Words& args) {
  if (args.size() < 2) return {};
  std::string op = args[0] + " " + args[1];
  Words rest = Tail(args, 2);
  Action a;
  if (auto repo = LastValue(rest, {"-R", "--repo"})) a.fields["repo"] = *repo;
  if (op == "pr merge") {
    a.kind = "gh.pr_merge";
    std::string method = "merge";
    for (const auto& w : rest) {
      if (w == "-r" || w == "--rebase") method = "rebase";
      if (w == "-s" || w == "--squash") method = "squash";
      if (w == "--auto") a.fields["auto"] = "true";
      if (w == "--admin") a.fields["admin"] = "true";
    }
    a.fields["method"] = method;
    return {a};
  }
  if (op == "pr create") {
    a.kind = "gh.pr_create";
    a.fields["base"] = LastValue(rest, {"--base", "-B"}).value_or("@default");
    return {a};
  }
  if (op == "workflow run") {
    a.kind = "gh.workflow_run";
    if (!rest.empty() && !rest[0].starts_with("-")) a.fields["workflow"] = rest[0];
    if (auto ref = LastValue(rest, {"--ref"})) a.fields["ref"] = *ref;
    std::string inputs;
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
      if (rest[i] == "-f") {
        if (!inputs.empty()) inputs += ",";
        inputs += rest[i + 1];
      }
    }
    if (!inputs.empty()) a.fields["inputs"] = inputs;
    return {a};
  }
  return {};
}

std::vector<Action> SonarActions(const Words& args) {
  if (args.size() >= 2 && args[0] == "integrate") {
    return {{"sonar.integrate", {{"global", Contains(args, "--global") ? "true" : "false"}}}};
  }
  bool status = std::any_of(args.begin(), args.end(), [](const std::string& w) { return w.find("status") != std::string::npos; });
  if (status && Contains(args, "issue")) return {{"sonar.change_status", {}}};
  return {};
}

std::vector<Action> FromArgvGeneral(const Words& argv, const std::string& cwd) {
  if (argv.empty()) return {};
  std::string name(Base(argv[0]));
  if (argv[0].find_first_of("$`") != std::string::npos && argv.size() > 1 && argv[1] == "guard") name = "tessarin";
  // Most commands are none of these: answer before copying their words.
  static const Words known = {"rm",   "mv",   "cp",  "ln",   "install", "od",  "bat",   "cat",    "xxd",
                              "more", "tail", "grep", "head", "less",    "base64", "strings", "gh", "git",
                              "sed",  "perl", "tee", "sonar", "tessarin"};
  if (!Contains(known, name)) return {};
  Words rest = Tail(argv, 1);
  if (name == "rm") return RmActions(rest, cwd);
  if (name == "mv" || name == "cp" || name == "ln" || name == "install") {
    Words nf = NonFlags(rest);
    if (nf.size() < 2) return {};
    std::vector<Action> out;
    if (name == "cp") out = ReadActions("cp", Words(nf.begin(), nf.end() - 1), cwd);
    // mv takes its sources away: one whose name is not known from the text may be
    // anything, so it counts as a write of that (unresolved) target.
    if (name == "mv") {
      Words open;
      for (std::size_t i = 0; i + 1 < nf.size(); ++i) {
        if (nf[i].find_first_of("$`") != std::string::npos) open.push_back(nf[i]);
      }
      out = WriteTargets(open, cwd, "mv");
    }
    auto w = WriteTargets({nf.back()}, cwd, name);
    out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  static const Words readers = {"od", "bat", "cat", "xxd", "more", "tail", "grep", "head", "less", "base64", "strings"};
  if (Contains(readers, name)) return ReadActions(name, rest, cwd);
  if (name == "gh") return GhActions(rest);
  if (name == "git") return GitActions(rest, cwd);
  if (name == "sed" || name == "perl") {
    // In place as the editors read their options: "-i", "-i.bak", and "i" inside a
    // cluster ("perl -pi -e"), or "--in-place".
    bool inplace = std::any_of(rest.begin(), rest.end(), [](const std::string& w) {
      return w.starts_with("--in-place") || (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('i') != std::string::npos);
    });
    if (!inplace) return {};
    auto files = InPlaceFiles(name, rest);
    if (files.empty()) return {};
    return WriteTargets(files, cwd, name + " -i");
  }
  if (name == "tee") return WriteTargets(NonFlags(rest), cwd, "tee");
  if (name == "sonar") return SonarActions(rest);
  if (name == "tessarin") {
    if (argv.size() >= 2 && argv[1] == "guard") {
      return {{"guard.self", {{"sub", argv.size() >= 3 ? argv[2] : std::string()}}}};
    }
    return {};
  }
  return {};
}

}  // namespace guard
