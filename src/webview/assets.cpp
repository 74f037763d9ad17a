/*
 * Looks up the built-in files by exact name in a linear scan and picks a Content-Type from a
 * name's ending.
 */
#include "webview/assets.h"

namespace webview {

std::optional<std::string_view> FindFile(std::string_view name) {
  for (std::size_t i = 0; i < detail::kFileCount; ++i) {
    if (detail::kFiles[i].name == name) return detail::kFiles[i].data;
  }
  return std::nullopt;
}

std::string_view ContentTypeFor(std::string_view name) {
  auto ends = [&](std::string_view ext) { return name.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".json") || ends(".map")) return "application/json";
  // The endings are compared with case, so "app.JS" lands here as well as names without an
  // extension.
  return "application/octet-stream";
}

}  // namespace webview
