#include "lib/cleanpath.h"

#include <cstring>

namespace lib {

bool IsCleanPath(std::string_view p) {
  if (p.empty()) return false;
  if (p.size() == 1) return p[0] != '.';
  if (p.back() == '/') return false;
  // A leading "." or ".." element.
  if (p[0] == '.' && (p[1] == '/' || (p[1] == '.' && (p.size() == 2 || p[2] == '/')))) return false;
  // Every other element follows a "/": it may not be empty, "." or "..". The slashes
  // are found by memchr; no "/" is last, so a byte follows each.
  const char* end = p.data() + p.size();
  for (auto* at = static_cast<const char*>(std::memchr(p.data(), '/', p.size())); at != nullptr;
       at = static_cast<const char*>(std::memchr(at + 1, '/', static_cast<std::size_t>(end - at - 1)))) {
    const char* n = at + 1;
    if (*n == '/') return false;
    if (*n == '.') {
      if (n + 1 == end || n[1] == '/') return false;
      if (n[1] == '.' && (n + 2 == end || n[2] == '/')) return false;
    }
  }
  return true;
}

}  // namespace lib
