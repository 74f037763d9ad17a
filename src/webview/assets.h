// The dashboard's files, built into the program: the page template, its script and
// style sheet, the brand mark and the chart library, all under "static/".
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace webview {

namespace detail {
struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};
extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;
}  // namespace detail

// The file's bytes by its name ("static/app.js"), or empty when there is no such file.
std::optional<std::string_view> FindFile(std::string_view name);

// The Content-Type for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view name);

}  // namespace webview
