// Loading scenarios into the registry: from the built-in file tree, a directory or
// one file. A later scenario with the same name replaces an earlier one.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "lib/files.h"
#include "scenario/scenario.h"

namespace scenario {

namespace {

namespace fs = std::filesystem;

bool IsScenarioFile(std::string_view name) { return name.ends_with(".yaml") || name.ends_with(".yml"); }

// The system's text for an error number, in lower case as messages continue it.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Scenarios are short YAML documents; a larger file is not one.
constexpr std::size_t kMaxScenarioBytes = 4 << 20;

lib::Result<std::string> ReadWholeFile(const std::string& path) {
  lib::FileText f = lib::ReadRegularFile(path, kMaxScenarioBytes);
  if (f.error) return lib::Fail(lib::WrapWith(fmt::format("{} {}", f.opened ? "read" : "open", path), f.error));
  return std::move(f.text);
}

}  // namespace

lib::Error Registry::LoadFromFile(const std::string& path) {
  auto data = ReadWholeFile(path);
  if (!data) return lib::WrapWith("failed to read scenario file", data.error());
  auto s = DecodeScenario(*data);
  if (!s) return lib::WrapWith("failed to parse scenario YAML", s.error());
  Add(std::move(*s));
  return {};
}

lib::Error Registry::LoadFromDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return lib::WrapWith("failed to read scenarios directory",
                         lib::Err(fmt::format("open {}: {}", dir, ErrnoText(ec.value()))));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A link is not entered as a directory: it is read as a file like any other.
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    return lib::WrapWith("failed to read scenarios directory",
                         lib::Err(fmt::format("readdir {}: {}", dir, ErrnoText(ec.value()))));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!IsScenarioFile(name)) continue;
    std::string path = (fs::path(dir) / name).string();
    if (lib::Error err = LoadFromFile(path)) {
      return lib::WrapWith(fmt::format("failed to load scenario from {}", path), err);
    }
  }
  return {};
}

lib::Error Registry::LoadFromEmbedded(FileTree tree, std::string_view dir) {
  std::string prefix = dir == "." || dir.empty() ? std::string() : std::string(dir) + "/";
  bool found = prefix.empty();
  std::vector<const EmbeddedFile*> files;
  for (const EmbeddedFile& f : tree) {
    if (!f.path.starts_with(prefix)) continue;
    found = true;
    std::string_view rest = f.path.substr(prefix.size());
    if (rest.find('/') != std::string_view::npos) continue;  // inside a subdirectory
    files.push_back(&f);
  }
  if (!found) {
    return lib::WrapWith("failed to read embedded scenarios",
                         lib::Err(fmt::format("open {}: file does not exist", dir)));
  }
  std::sort(files.begin(), files.end(), [](const EmbeddedFile* a, const EmbeddedFile* b) { return a->path < b->path; });
  for (const EmbeddedFile* f : files) {
    if (!IsScenarioFile(f->path)) continue;
    auto s = DecodeScenario(f->data);
    if (!s) return lib::WrapWith(fmt::format("failed to parse scenario YAML from {}", f->path), s.error());
    Add(std::move(*s));
  }
  return {};
}

lib::Error Registry::LoadBuiltins(FileTree tree) {
  for (const EmbeddedFile& f : tree) {
    if (!IsScenarioFile(f.path) || f.path.find('/') != std::string_view::npos) continue;
    auto header = BuiltinHeader(f.data);
    if (!header) {
      auto s = DecodeScenario(f.data);
      if (!s) return lib::WrapWith(fmt::format("failed to parse scenario YAML from {}", f.path), s.error());
      Add(std::move(*s));
      continue;
    }
    std::lock_guard lock(mu_);
    Entry& e = scenarios_[header->first];
    e.scenario = nullptr;
    e.description = std::move(header->second);
    e.source = f.data;
    e.origin = f.path;
  }
  return {};
}

namespace {

// A one-line value of the header that the decoder reads as the same text: plain words
// or a quoted text without escapes; nullopt for anything else.
std::optional<std::string> HeaderValue(std::string_view v) {
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  const char q = v.front();
  if (q == '"' || q == '\'') {
    if (v.size() < 2 || v.back() != q) return std::nullopt;
    std::string_view in = v.substr(1, v.size() - 2);
    if (in.find(q) != std::string_view::npos || (q == '"' && in.find('\\') != std::string_view::npos)) return std::nullopt;
    return std::string(in);
  }
  // Plain: only what no YAML rule turns into something else (a null, a tag, an anchor, a
  // comment, a nested key); numbers and booleans keep their text in a text field.
  if (v == "null" || v == "Null" || v == "NULL" || v == "~") return std::nullopt;
  if (v.front() == '-' || v.front() == '.') return std::nullopt;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == ' ';
    if (!ok) return std::nullopt;
  }
  return std::string(v);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> BuiltinHeader(std::string_view text) {
  if (text.find('\r') != std::string_view::npos || text.find('\t') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> name, description;
  bool after_header_key = false;  // the line before was `name` or `description`
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == ' ') {
      // A nested line: the value above may go on here (a plain text over two lines).
      if (after_header_key) return std::nullopt;
      continue;
    }
    after_header_key = false;
    // Only plain keys at the top: no document markers, directives, flow or block forms.
    const char c = line.front();
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return std::nullopt;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    if (!rest.empty() && rest.front() != ' ') return std::nullopt;
    std::optional<std::string>* slot = key == "name" ? &name : key == "description" ? &description : nullptr;
    if (slot == nullptr) continue;
    if (slot->has_value()) return std::nullopt;  // a second one: the decoder refuses the file
    *slot = HeaderValue(rest);
    if (!slot->has_value()) return std::nullopt;
    after_header_key = true;
  }
  if (!name || !description || name->empty()) return std::nullopt;
  return std::pair{std::move(*name), std::move(*description)};
}

}  // namespace scenario
