// Helpers the installers' files share inside the guard package (not a public door).
#pragma once

#include <string>
#include <string_view>

#include "guard/install.h"
#include "lib/error.h"
#include "lib/json.h"

namespace guard::install_internal {

// The settings text as a JSON object: an empty or blank text is an empty object;
// text that is not JSON, or whose top level is not an object, fails with
// "<invalid>: <reason>"; JSON null fails with null_text.
lib::Result<lib::json::Value> ParseObject(std::string_view text, std::string_view invalid, std::string_view null_text);
// The document encoded, and whether it differs in value from input.
lib::Result<Merged> Finish(std::string_view input, const lib::json::Value& document);
// The string member key of v, or "" when v is no object or the member no string.
std::string StringMember(const lib::json::Value& v, std::string_view key);
// {"type": "command", "command": ..., "timeout": ...}.
lib::json::Value CommandHook(std::string command, int timeout);

}  // namespace guard::install_internal
