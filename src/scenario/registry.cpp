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

}  // namespace scenario
