// Helpers the installers' files share inside the guard package (not a public door).
#pragma once

#include <string>
#include <string_view>

#include "guard/install.h"
#include "lib/error.h"
#include "lib/json.h"

namespace guard::install_internal {

// The shared readers of install.h under the names the guard's installers use.
inline lib::Result<lib::json::Value> ParseObject(std::string_view text, std::string_view invalid,
                                                std::string_view null_text) {
  return ParseSettingsObject(text, invalid, null_text);
}
inline lib::Result<Merged> Finish(std::string_view input, const lib::json::Value& document) {
  return FinishSettings(input, document);
}
// The string member key of v, or "" when v is no object or the member no string.
std::string StringMember(const lib::json::Value& v, std::string_view key);
// {"type": "command", "command": ..., "timeout": ...}.
lib::json::Value CommandHook(std::string command, int timeout);

}  // namespace guard::install_internal
