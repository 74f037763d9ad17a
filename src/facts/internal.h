// Helpers that several files of the facts package share (one copy each: the package's
// files are compiled in batches).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/digest.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/timefmt.h"

namespace facts {

// The "command" string of a tool input, "" when missing or not a string.
std::string CommandOf(const lib::json::Value& input);

// What a prompt's text says, before hashing: its label, flag bits (but the length bit)
// and the number of file references (at most 1,000).
struct PromptTraits {
  std::string label;
  std::int64_t flags = 0;
  std::int64_t file_refs = 0;
};
PromptTraits ReadPrompt(std::string_view text);

// text split at "\n" (a final empty piece included).
std::vector<std::string_view> SplitLines(std::string_view text);

using lib::HmacSha256;
using lib::Sha256;

// n bytes from the system's random source, as 2n lower-case hex digits; nullopt when
// the source fails.
std::optional<std::string> RandomHex(std::size_t n);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped.
void AppendTime(std::string& out, const lib::Time& t);

// Creates dir and its missing parents with mode 0700 (exactly, whatever the umask, for
// the directories it creates).
lib::Error EnsurePrivateDir(const std::string& dir);

// The file's bytes, at most limit of them, without following a symbolic link at path
// and only from a regular file; nullopt when it cannot be read.
std::optional<std::string> ReadNoFollow(const std::string& path, std::size_t limit);

// Whether an id may name a session file: 1 to 128 ASCII letters, digits, "_" and "-".
bool ValidSessionID(std::string_view id);

}  // namespace facts
