#include "guard/dirlook.h"

#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace guard {

namespace {

// A directory's listing: how many of its entries were asked about, and once listed,
// its names, each with whether it may be a link (a link, or of a type the listing does
// not tell); nullopt when not listed or not listed whole.
template <class V>
using ByName = std::unordered_map<std::string, V, ViewHash, std::equal_to<>>;

struct Listing {
  int asked = 0;
  std::optional<ByName<bool>> names;
};

struct Looks {
  ByName<bool> exists;
  ByName<Listing> listings;
};

// A plain pointer: nothing is made before a scope asks for it.
thread_local Looks* current = nullptr;

// A directory holding more entries is not read: its entries are looked at one by one.
constexpr std::size_t kMaxListed = 4096;

std::optional<ByName<bool>> List(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  ByName<bool> out;
  bool whole = true;
  while (dirent* e = ::readdir(d)) {
    if (out.size() >= kMaxListed) {
      whole = false;
      break;
    }
    out.emplace(e->d_name, e->d_type == DT_LNK || e->d_type == DT_UNKNOWN);
  }
  ::closedir(d);
  if (!whole) return std::nullopt;
  return out;
}

// The listing of path's directory, counted as one more entry asked about; null when
// there is none (outside a scope, the first entry asked about, a directory not listed
// whole, or a path whose last name is "", "." or "..", which name no entry of their own).
const ByName<bool>* ListingOf(std::string_view path, std::string_view* name) {
  std::size_t slash = path.rfind('/');
  if (!current || slash == std::string_view::npos) return nullptr;
  *name = path.substr(slash + 1);
  if (name->empty() || *name == "." || *name == "..") return nullptr;
  std::string_view dir = slash == 0 ? std::string_view("/") : path.substr(0, slash);
  auto it = current->listings.find(dir);
  if (it == current->listings.end()) it = current->listings.emplace(std::string(dir), Listing{}).first;
  Listing& l = it->second;
  // One entry of a directory is one look; a listing pays from the second on.
  if (++l.asked == 2) l.names = List(it->first);
  return l.names ? &*l.names : nullptr;
}

}  // namespace

DirLookScope::DirLookScope() {
  if (current) return;
  current = new Looks();
  owner_ = true;
}

DirLookScope::~DirLookScope() {
  if (!owner_) return;
  delete current;
  current = nullptr;
}

bool InDirLookScope() { return current != nullptr; }

bool PathExists(const std::string& path) {
  if (!current) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  if (auto it = current->exists.find(path); it != current->exists.end()) return it->second;
  std::string_view name;
  bool exists;
  if (const auto* names = ListingOf(path, &name)) {
    exists = names->contains(name);
  } else {
    struct stat st;
    exists = ::lstat(path.c_str(), &st) == 0;
  }
  current->exists.emplace(path, exists);
  return exists;
}

bool MayBeLink(const std::string& path) {
  std::string_view name;
  const auto* names = ListingOf(path, &name);
  if (!names) return true;
  auto it = names->find(name);
  return it != names->end() && it->second;
}

}  // namespace guard
