// The provenance seen store: its file, the recording of finished MCP calls, the
// filtering of new calls' findings, and the directory's atomic writer and pruning that
// the approval store shares.
#include "guard/seen.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <set>
#include <thread>
#include <tuple>

#include "guard/approve.h"
#include "guard/data.h"
#include "guard/detect.h"
#include "lib/digest.h"
#include "lib/files.h"
#include "lib/text.h"
#include "secretfile/secretfile.h"

namespace guard {
namespace {

// A full store (20000 entries) takes about 1 MB; anything far beyond is not ours.
constexpr std::size_t kSeenFileLimit = 4u << 20;

std::string ParentDirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAllBytes(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct Noted {
  std::string scope;
  std::string token;
  bool operator<(const Noted& o) const { return std::tie(scope, token) < std::tie(o.scope, o.token); }
};

struct Item {
  std::string scope;
  const lib::json::Value* value;
};

void Remember(const std::string& home, const std::string& session, const lib::Time& now,
              const std::vector<Item>& items) {
  std::string path = SeenPath(home, session);
  if (path.empty()) return;
  // Every call's tokens beyond the store's cap would be pruned again at once (they all
  // carry the same time), so noting stops there.
  std::set<Noted> noted;
  std::size_t budget = kSeenSearchBudget;
  for (const Item& item : items) {
    WalkStrings(*item.value, "", [&](const std::string&, const std::string& leaf) {
      if (budget == 0 || noted.size() >= kMaxSeenEntries) return;
      std::string_view cut = std::string_view(leaf).substr(0, budget);
      budget -= cut.size();
      for (const Finding& f : HighEntropy(cut)) {
        if (noted.size() >= kMaxSeenEntries) break;
        noted.insert({item.scope, f.text});
      }
    });
  }
  if (noted.empty()) return;
  StoreLock lock(home, session);
  auto store = SeenStore::Load(path);
  if (!store) {
    store = SeenStore::New();
    if (!store) return;
    PruneSeenFiles(home, now);
  }
  std::int64_t t = now.UnixSeconds();
  for (auto it = store->seen.begin(); it != store->seen.end();) {
    it = it->second < t - kSeenTTLSeconds ? store->seen.erase(it) : std::next(it);
  }
  for (const Noted& n : noted) store->seen[store->Mac(n.scope, n.token)] = t;
  if (store->seen.size() > kMaxSeenEntries) {
    std::vector<std::pair<std::int64_t, std::string>> order;
    order.reserve(store->seen.size());
    for (const auto& [digest, when] : store->seen) order.emplace_back(when, digest);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t extra = store->seen.size() - kMaxSeenEntries;
    for (std::size_t i = 0; i < extra; ++i) store->seen.erase(order[i].second);
  }
  WriteStore(path, store->ToJSON());
}

}  // namespace

bool SafeSessionID(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string SeenDir(const std::string& home) { return home + "/.tessarin/guard/seen"; }

std::string SeenPath(const std::string& home, const std::string& session) {
  if (!SafeSessionID(session)) return {};
  return SeenDir(home) + "/" + session + ".json";
}

std::string ToolScope(const std::string& server, const std::string& tool) {
  std::string s = server;
  s += '\0';
  s += "tool";
  s += '\0';
  s += tool;
  return s;
}

std::pair<std::string, std::string> SplitMCP(const std::string& tool) {
  if (!tool.starts_with("mcp__")) return {};
  std::string rest = tool.substr(5);
  std::size_t cut = rest.find("__");
  if (cut == std::string::npos) return {rest, ""};
  return {rest.substr(0, cut), rest.substr(cut + 2)};
}

std::optional<KeyedFile> ReadKeyedFile(const std::string& path, std::size_t limit) {
  if (path.empty()) return std::nullopt;
  lib::FileText f = lib::ReadRegularFile(path, limit, /*no_links=*/true);
  if (f.error) return std::nullopt;
  auto parsed = lib::json::Parse(f.text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  KeyedFile out;
  out.doc = std::move(*parsed);
  auto key = out.doc.find("key");
  if (key == out.doc.end() || !key->is_string()) return std::nullopt;
  out.key_hex = key->get<std::string>();
  if (!lib::DecodeHex(out.key_hex, out.key)) return std::nullopt;
  return out;
}

std::optional<SeenStore> SeenStore::Load(const std::string& path) {
  std::optional<KeyedFile> file = ReadKeyedFile(path, kSeenFileLimit);
  if (!file) return std::nullopt;
  const lib::json::Value& v = file->doc;
  SeenStore s;
  s.key_hex = std::move(file->key_hex);
  s.key = file->key;
  auto seen = v.find("seen");
  if (seen == v.end() || !seen->is_object()) return std::nullopt;
  for (auto it = seen->begin(); it != seen->end(); ++it) {
    const lib::json::Value& when = it.value();
    if (when.is_number_integer()) {
      s.seen[it.key()] = when.get<std::int64_t>();
    } else {
      return std::nullopt;
    }
  }
  return s;
}

std::optional<SeenStore> SeenStore::New() {
  SeenStore s;
  if (!lib::SystemRandom(s.key.data(), s.key.size())) return std::nullopt;
  s.key_hex = lib::HexLower(s.key.data(), s.key.size());
  return s;
}

std::string SeenStore::Mac(const std::string& scope, const std::string& token) const {
  std::string data = scope;
  data += '\0';
  data += token;
  return lib::HmacSha256Hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), data, 16);
}

bool SeenStore::Has(const std::string& scope, const std::string& token, const lib::Time& now) const {
  auto it = seen.find(Mac(scope, token));
  return it != seen.end() && now.UnixSeconds() - it->second < kSeenTTLSeconds;
}

lib::json::Value SeenStore::ToJSON() const {
  lib::json::Value o = lib::json::Value::object();
  o["key"] = key_hex;
  lib::json::Value s = lib::json::Value::object();
  for (const auto& [digest, when] : seen) s[digest] = when;  // std::map: ascending keys
  o["seen"] = std::move(s);
  return o;
}

bool WriteStore(const std::string& path, const lib::json::Value& value) {
  if (path.empty()) return false;
  std::string dir = ParentDirOf(path);
  if (!secretfile::MkdirAllPrivate(dir)) return false;
  auto text = lib::json::Write(value, lib::json::kCompact);
  if (!text) return false;
  std::string tmp = dir + "/.seen-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = WriteAllBytes(fd, *text) && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The new name lasts only once the directory is synced too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

void PruneSeenFiles(const std::string& home, const lib::Time& now) {
  PruneOlderThan(SeenDir(home), now.Add(-std::chrono::seconds(kSeenTTLSeconds)));
}

void PruneOlderThan(const std::string& dir, const lib::Time& cutoff) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    lib::Time changed = lib::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (changed < cutoff) (void)::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

void RememberCall(const std::string& home, const std::string& session, const std::string& server,
                  const std::string& tool, const lib::json::Value& arguments, const std::string& response,
                  const lib::Time& now) {
  if (server.empty()) return;
  std::optional<lib::json::Value> answer;
  if (!response.empty()) {
    if (auto v = lib::json::Parse(response)) {
      answer = std::move(*v);
      // An answer serialised twice: the string's content is the JSON.
      if (answer->is_string()) {
        if (auto inner = lib::json::Parse(answer->get_ref<const std::string&>())) answer = std::move(*inner);
      }
    }
  }
  std::vector<Item> items;
  if (answer) items.push_back({server, &*answer});
  bool has_arguments = arguments.is_object() ? !arguments.empty() : !arguments.is_null();
  if (has_arguments && !tool.empty()) items.push_back({ToolScope(server, tool), &arguments});
  if (items.empty()) return;
  Remember(home, session, now, items);
}

std::vector<Action> DropSeen(const std::string& home, const std::string& session, std::vector<Action> actions,
                             const lib::Time& now) {
  bool any = std::any_of(actions.begin(), actions.end(), [](const Action& a) {
    return a.kind == "data.secret" && a.Get("via") == "mcp" && a.Get("kind") == "high_entropy";
  });
  if (!any) return actions;
  auto store = SeenStore::Load(SeenPath(home, session));
  if (!store) return actions;
  return FilterFound(std::move(actions), [&](const Action& a, const Located& l) {
    if (a.Get("via") != "mcp" || l.finding.Kind != "high_entropy") return false;
    std::string server = a.Get("server");
    std::string tool = a.Get("tool");
    if (store->Has(server, l.finding.text, now)) return true;
    return !tool.empty() && store->Has(ToolScope(server, tool), l.finding.text, now);
  });
}

StoreLock::StoreLock(const std::string& home, const std::string& session) {
  std::string path = SeenPath(home, session);
  if (path.empty()) return;
  std::string dir = SeenDir(home);
  if (!secretfile::MkdirAllPrivate(dir)) return;
  // The directory itself is the lock: it is never pruned or replaced, whatever the
  // stores in it go through.
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) return;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);
}

void ForgetSession(const std::string& home, const std::string& session) {
  std::string path = SeenPath(home, session);
  if (path.empty()) return;
  (void)::unlink(path.c_str());
  std::string approvals = ApprovalPath(home, session);
  if (!approvals.empty()) (void)::unlink(approvals.c_str());
}

}  // namespace guard
