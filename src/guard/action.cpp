// Actions, paths and the tool-call entry point.
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "guard/data.h"
#include "guard/guard.h"
#include "guard/secret_paths.h"
#include "guard/wrappers.h"
#include "lib/cleanpath.h"

namespace guard {

// An absent field and an empty one look the same to the caller.
std::string Action::Get(std::string_view key) const {
  auto it = fields.find(std::string(key));
  return it == fields.end() ? std::string() : it->second;
}

const std::vector<std::string>& KnownKinds() {
  static const std::vector<std::string> kinds(std::begin(kKnownKinds), std::end(kKnownKinds));
  return kinds;
}

bool IsCleanPath(std::string_view p) { return lib::IsCleanPath(p); }

// Works on the text alone, without asking the file system, so links are not followed.
// "/a/./b//../c" gives "/a/c", "a/.." gives ".", and "/../x" gives "/x".
std::string CleanPath(std::string_view path) {
  if (IsCleanPath(path)) return std::string(path);
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." takes back the name before it, but not an earlier ".." that was kept; above the
      // root there is nothing, so there it is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// Hands out the lookup by reference, so assigning to it replaces it for every caller. HOME comes
// first, then the account's entry in the user database; an empty value in either counts as
// missing.
HomeFunc& HomeLookup() {
  static HomeFunc f = []() -> std::optional<std::string> {
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
    return std::nullopt;
  };
  return f;
}

std::string Abs(std::string_view path, std::string_view cwd) {
  // The home lookup reads the environment; only a path spelt from home needs it.
  bool from_home = !path.empty() && (path[0] == '~' || path[0] == '$');
  if (!from_home && !path.empty() && path[0] != '/' && !cwd.empty()) {
    // The common case, a path below cwd, in one string.
    std::string joined;
    joined.reserve(cwd.size() + 1 + path.size());
    joined.append(cwd).append(1, '/').append(path);
    if (IsCleanPath(joined)) return joined;
    return CleanPath(joined);
  }
  std::string p(path);
  // Home is put in before the join with cwd, since an absolute result needs no join. Without a
  // known home the text stays as spelt.
  if (auto home = from_home ? HomeLookup()() : std::nullopt; home && !home->empty()) {
    for (std::string_view prefix : {"~", "$HOME", "${HOME}"}) {
      if (p == prefix) {
        p = *home;
        break;
      }
      // The prefix must end at a slash, so "$HOMEDIR/x" is left alone. The slash is kept: "~/x"
      // with home "/home/u" gives "/home/u" + "/x".
      if (p.size() > prefix.size() && p.starts_with(prefix) && p[prefix.size()] == '/') {
        p = *home + p.substr(prefix.size());
        break;
      }
    }
  }
  if ((p.empty() || p[0] != '/') && !cwd.empty()) {
    std::string joined;
    joined.reserve(cwd.size() + 1 + p.size());
    joined.append(cwd).append(1, '/').append(p);
    p = std::move(joined);
  }
  // /proc/self/cwd and /proc/self/root are the agent's folder and the root.
  if (IsCleanPath(p)) return ThroughProc(std::move(p), cwd);
  return ThroughProc(CleanPath(p), cwd);
}

std::string DirOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Without its trailing "/" the part is often clean already; cleaning drops it anyway.
  if (slash == 0) return "/";
  return CleanPath(path.substr(0, slash));
}

// Looked up once per process and then kept, even when the lookup fails and the list stays empty. A
// second entry appears when resolving links gives a different path.
const std::vector<std::string>& OwnExecutablePaths() {
  static std::once_flag once;
  static std::vector<std::string> paths;
  std::call_once(once, [] {
    char buf[PATH_MAX];
    // readlink adds no ending zero, so the returned length bounds the text.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return;
    std::string exe = CleanPath(std::string_view(buf, static_cast<std::size_t>(n)));
    paths.push_back(exe);
    if (char* real = realpath(exe.c_str(), nullptr)) {
      std::string r(real);
      std::free(real);
      if (r != exe) paths.push_back(r);
    }
  });
  return paths;
}

// Gives the last two parts of the path, so outer groups are cut: "host:a/b/tool.git" gives
// "b/tool". With fewer than two parts, what is left comes back whole.
std::string OwnerName(std::string_view url) {
  std::string u(url);
  if (u.size() > 3 && u.ends_with(".git")) u.resize(u.size() - 4);
  std::size_t colon = u.rfind(':');
  if (colon != std::string::npos && u.substr(0, colon).find("//") == std::string::npos) {
    u = u.substr(colon + 1);
  } else if (std::size_t sep = u.find("://"); sep != std::string::npos) {
    u = u.substr(sep + 3);
    if (std::size_t slash = u.find('/'); slash != std::string::npos) u = u.substr(slash + 1);
  }
  std::vector<std::string> parts;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = u.find('/', i);
    parts.push_back(u.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  if (parts.size() < 2) return u;
  return parts[parts.size() - 2] + "/" + parts.back();
}

// A repository that the resolver finds replaces one already in the action, whereas a branch
// already there is kept.
Action WithRepo(Action a, const RepoResolver& resolver, const std::string& dir) {
  if (!resolver) return a;
  auto [repo, branch] = resolver(dir);
  if (!repo.empty()) a.fields["repo"] = repo;
  if (!branch.empty() && a.Get("current_branch").empty()) a.fields["current_branch"] = branch;
  return a;
}

// Copies of the returned function share one cache. An answer, even an empty one, is not asked for
// again, so a later change of branch goes unseen. There is no lock, so copies must not run at once
// on several threads. An empty resolver comes back empty, which WithRepo tests for.
RepoResolver Cached(RepoResolver inner) {
  if (!inner) return inner;
  auto cache = std::make_shared<std::unordered_map<std::string, std::pair<std::string, std::string>>>();
  return [inner = std::move(inner), cache](const std::string& dir) {
    auto it = cache->find(dir);
    if (it != cache->end()) return it->second;
    auto answer = inner(dir);
    cache->emplace(dir, answer);
    return answer;
  };
}

namespace {

// The order of keys is the order of preference; a key that is missing, empty or not a string gives
// way to the next.
std::string FirstString(const lib::json::Value& input, std::initializer_list<const char*> keys) {
  if (!input.is_object()) return {};
  for (const char* k : keys) {
    auto it = input.find(k);
    if (it != input.end() && it->is_string()) {
      const std::string& s = it->get_ref<const std::string&>();
      if (!s.empty()) return s;
    }
  }
  return {};
}

}  // namespace

// The tool's name decides whether it writes, by a verb anywhere in it and in any letter case.
// "Move_File" with source "a" and destination "b" under "/w" gives two writes, "/w/a" and "/w/b",
// each with dir "/w".
std::vector<Action> MCPFileWrites(std::string_view tool, const lib::json::Value& input, const std::string& cwd) {
  std::string name;
  for (char c : tool) name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  bool writes = false;
  for (std::string_view verb : {"write", "edit", "move", "rename", "delete", "remove", "create", "copy", "patch",
                                "append", "replace", "save", "upload_file", "mkdir"}) {
    writes = writes || name.find(verb) != std::string::npos;
  }
  if (!writes || !input.is_object()) return {};
  std::vector<Action> out;
  auto add = [&](const lib::json::Value& v) {
    if (!v.is_string() || v.get_ref<const std::string&>().empty() || out.size() >= 64) return;
    std::string path = Abs(v.get_ref<const std::string&>(), cwd);
    out.push_back({"file.write", {{"path", path}, {"via", "mcp"}, {"dir", DirOf(path)}}});
  };
  // Both ends of a move are listed, since either place changes. Writes come out in this order, not
  // the input's, and a path named under two keys appears twice.
  for (const char* key : {"path", "file_path", "filePath", "filename", "file", "source", "destination", "target",
                          "target_file", "dest", "new_path", "old_path", "from", "to", "directory", "paths"}) {
    auto it = input.find(key);
    if (it == input.end()) continue;
    if (it->is_array()) {
      for (const auto& e : *it) add(e);
    } else {
      add(*it);
    }
  }
  return out;
}

// Turns one tool call into the actions it amounts to. For file and MCP tools the call's own action
// comes first and those derived from it follow. Tool names are matched exactly, and an unknown
// tool gives an empty list.
std::vector<Action> Canonicalize(std::string_view tool, const lib::json::Value& input, const std::string& cwd,
                                 const RepoResolver& resolver) {
  if (tool == "Bash") {
    std::string command = FirstString(input, {"command"});
    return FromShell(command, cwd, resolver);
  }
  if (tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit") {
    std::string p = FirstString(input, {"file_path", "notebook_path", "path"});
    if (p.empty()) return {};
    Action a{"file.write", {{"path", Abs(p, cwd)}}};
    a = WithRepo(std::move(a), resolver, DirOf(a.fields["path"]));
    std::vector<Action> out = {MarkHookSettings(std::move(a), tool, input)};
    auto home = HomeLookup()();
    // The action now lives in the list, so its path is read back from out[0]; an unknown home is
    // passed on as an empty string.
    for (Action& s : StartupFileWrites(out[0].Get("path"), home ? *home : std::string())) out.push_back(std::move(s));
    return out;
  }
  if (tool == "Read") {
    std::string p = FirstString(input, {"file_path"});
    if (p.empty()) return {};
    Action a{"file.read", {{"path", Abs(p, cwd)}}};
    // The folder is read out before the move takes the fields away.
    std::string dir = DirOf(a.fields["path"]);
    std::vector<Action> out = {WithRepo(std::move(a), resolver, dir)};
    if (ThroughOtherProcess(out[0].Get("path"))) out.push_back(UnparsedAction("a read through another process's folders", p));
    return out;
  }
  if (tool.size() >= 5 && tool.starts_with("mcp__")) {
    std::string_view rest = tool.substr(5);
    Action a{"mcp.call", {}};
    std::size_t sep = rest.find("__");
    // "mcp__files__write_file" splits into server "files" and tool "write_file". The first "__"
    // ends the server's name and later ones stay in the tool's; without one, the whole rest is the
    // server.
    a.fields["server"] = std::string(rest.substr(0, sep));
    if (sep != std::string_view::npos) a.fields["tool"] = std::string(rest.substr(sep + 2));
    // base and mcp_tool must be copied out before the action moves into the list, as the derived
    // actions below are built from them.
    Fields base;
    for (const auto& [k, v] : a.fields) {
      if (!v.empty()) base[k] = v;
    }
    std::string mcp_tool = a.Get("tool");
    std::vector<Action> out = {std::move(a)};
    // A file tool of an MCP server writes, moves or deletes the files it names.
    for (Action& w : MCPFileWrites(mcp_tool, input, cwd)) {
      std::string dir = w.Get("dir");
      out.push_back(WithRepo(std::move(w), resolver, dir));
    }
    for (Action& d : MCPDataActions(input, base)) out.push_back(std::move(d));
    // A tool that runs commands runs shell text, read as a Bash call's is.
    for (Action& s : MCPShellActions(mcp_tool, input, cwd, resolver)) out.push_back(std::move(s));
    return out;
  }
  // A search reads what it searches: the session stores are not to be searched either.
  if (tool == "Grep") {
    std::string p = FirstString(input, {"path"});
    if (p.empty()) return {};
    Action a{"file.read", {{"path", Abs(p, cwd)}, {"via", "grep"}}};
    std::string dir = DirOf(a.fields["path"]);
    return {WithRepo(std::move(a), resolver, dir)};
  }
  return {};
}

}  // namespace guard
