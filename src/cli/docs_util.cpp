/*
 * Joins text parts for display, skipping blank ones.
 */
#include "cli/docs_util.h"

#include "lib/text.h"

namespace cli {

std::string joinNonEmpty(std::string_view sep, const std::vector<std::string>& parts) {
  std::string out;
  bool first = true;
  for (const std::string& p : parts) {
    std::string_view t = lib::TrimSpace(p);
    if (t.empty()) continue;
    // Parts "a", " " and "b" with ", " give "a, b".
    if (!first) out += sep;
    out += t;
    first = false;
  }
  return out;
}

}  // namespace cli
