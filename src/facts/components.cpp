// A repository's components.yaml: names it declares for path prefixes, so that facts can
// say which part of the code was edited without carrying a path.
#include "facts/derive.h"
#include "guard/guard.h"
#include "lib/files.h"
#include "lib/text.h"
#include "yaml/tree.h"

namespace facts {

namespace {

// A file of exactly 65,536 bytes is still read; one byte more makes the read fail, and then no
// component is loaded.
constexpr std::size_t kComponentsFileLimit = 64 * 1024;
// Counts name and prefix pairs, not entries of the file: three entries of 40 paths each stop at
// the 20th path of the third.
constexpr std::size_t kMaxComponents = 100;
constexpr yaml::Budget kComponentsBudget{kComponentsFileLimit, 20000, 16};

// 1 to 64 of a-z, 0-9, "_", "." and "-", starting with a letter or digit.
bool ValidName(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '_' && c != '.' && c != '-'))) return false;
  }
  return true;
}

// A mapping keeps its keys and values in one flat list, key then value, hence the step of two. The
// first matching key wins, and the pointer goes into the tree, so it must not outlive it.
const yaml::Node* Member(const yaml::Node& map, std::string_view key) {
  if (map.kind != yaml::Node::Kind::Mapping) return nullptr;
  for (std::size_t i = 0; i + 1 < map.items.size(); i += 2) {
    if (map.items[i].kind == yaml::Node::Kind::Scalar && map.items[i].text == key) return &map.items[i + 1];
  }
  return nullptr;
}

struct Entry {
  std::string name;
  std::vector<std::string> paths;
};

// The entries of the document, or nullopt when it does not have the expected shape (a
// decode error: no component at all).
std::optional<std::vector<Entry>> Decode(const yaml::Node& root) {
  std::vector<Entry> out;
  if (root.kind != yaml::Node::Kind::Mapping) return std::nullopt;
  const yaml::Node* list = Member(root, "components");
  if (!list || yaml::IsNull(list)) return out;
  if (list->kind != yaml::Node::Kind::Sequence) return std::nullopt;
  for (const yaml::Node& item : list->items) {
    if (yaml::IsNull(&item)) {
      // A null item becomes an entry with an empty name, which ValidName later drops, so it does
      // not cost the file its other components.
      out.emplace_back();
      continue;
    }
    if (item.kind != yaml::Node::Kind::Mapping) return std::nullopt;
    Entry e;
    if (const yaml::Node* n = Member(item, "name"); n && !yaml::IsNull(n)) {
      if (n->kind != yaml::Node::Kind::Scalar) return std::nullopt;
      e.name = n->text;
    }
    if (const yaml::Node* p = Member(item, "paths"); p && !yaml::IsNull(p)) {
      if (p->kind != yaml::Node::Kind::Sequence) return std::nullopt;
      for (const yaml::Node& s : p->items) {
        if (s.kind != yaml::Node::Kind::Scalar) return std::nullopt;
        e.paths.push_back(yaml::IsNull(&s) ? std::string() : s.text);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::optional<std::string> CleanComponentPath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string t(lib::TrimSpace(p));
  // The ".." test runs before cleaning, so "src/../x" is refused rather than collapsed to "x".
  if (t.empty() || t[0] == '/' || t.find("..") != std::string::npos) return std::nullopt;
  std::string clean = guard::CleanPath(t);
  // "./" cleans to ".", the whole repository, which is no prefix.
  if (clean == "." || clean.starts_with("../")) return std::nullopt;
  return clean + "/";
}

std::vector<Component> LoadComponents(const std::string& root) {
  if (root.empty()) return {};
  lib::FileText f = lib::ReadRegularFile(root + "/components.yaml", kComponentsFileLimit);
  if (f.error) return {};
  // ParseTree runs only when ParseSimple gives up, and under the same budget. Either may still
  // yield an empty root, which the check below turns into no components.
  std::optional<yaml::Root> doc = yaml::ParseSimple(f.text, kComponentsBudget);
  if (!doc) {
    auto full = yaml::ParseTree(f.text, kComponentsBudget);
    if (!full) return {};
    doc = std::move(*full);
  }
  if (!*doc) return {};
  auto entries = Decode(**doc);
  if (!entries) return {};
  std::vector<Component> out;
  for (const Entry& e : *entries) {
    // Bad names and bad paths are skipped one by one, unlike a wrong shape in Decode, which
    // discards the whole file.
    if (!ValidName(e.name)) continue;
    for (const std::string& p : e.paths) {
      auto prefix = CleanComponentPath(p);
      if (!prefix) continue;
      out.push_back({e.name, *prefix});
      if (out.size() == kMaxComponents) return out;
    }
  }
  return out;
}

}  // namespace facts
