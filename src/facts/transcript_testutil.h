// Claude Code transcript lines for the transcript and nudge tests (test code only).
#pragma once

#include <string>
#include <vector>

#include "facts/testutil.h"

namespace facts::testing {

// The defaults make a main-chain turn with 100 output tokens and no input, so a test names only
// the fields it is about.
struct AssistantTurn {
  std::string id;
  double at = 0;  // seconds after testing::At(0)
  long long input = 0, cache_read = 0, cache_write = 0, out = 100, one_hour = 0;
  std::string model = "claude-sonnet-4";
  std::vector<std::string> tools{};       // tool_use names
  std::vector<std::string> read_paths{};  // file_path of each Read, in order of the Read tools
  bool sidechain = false;
};

inline std::string Line(const AssistantTurn& t) {
  lib::json::Value content = lib::json::Value::array();
  // A part that is not a tool_use, which ParseTurn has to pass over.
  content.push_back({{"type", "text"}, {"text", "ok"}});
  std::size_t read = 0;
  for (const std::string& name : t.tools) {
    lib::json::Value part = {{"type", "tool_use"}, {"name", name}, {"id", "tu"}};
    // read moves on only when a path is used. A Read beyond the last path gets no input and so
    // yields no hash.
    if (name == "Read" && read < t.read_paths.size()) part["input"] = {{"file_path", t.read_paths[read++]}};
    content.push_back(part);
  }
  lib::json::Value usage = {{"input_tokens", t.input},
                            {"cache_read_input_tokens", t.cache_read},
                            {"cache_creation_input_tokens", t.cache_write},
                            {"output_tokens", t.out},
                            {"cache_creation", {{"ephemeral_1h_input_tokens", t.one_hour}}}};
  lib::json::Value v = {{"type", "assistant"},
                        {"isSidechain", t.sidechain},
                        {"timestamp", lib::FormatRFC3339(At(t.at), lib::TimeDigits::kMillis)},
                        {"message", {{"id", t.id}, {"model", t.model}, {"usage", usage}, {"content", content}}}};
  // The reader finds side chains and usage by text search, so the dump has to be compact, with no
  // space after a colon.
  return lib::json::Dump(v, {.escape_html = false}) + "\n";
}

inline std::string UserLine(const std::string& text) {
  lib::json::Value v = {{"type", "user"}, {"isSidechain", false}, {"message", {{"role", "user"}, {"content", text}}}};
  return lib::json::Dump(v, {.escape_html = false}) + "\n";
}

// size is the length of the whole line with its newline, the figure the reader compares.
inline std::string ToolResultLine(std::size_t size) {
  std::string line = R"({"type":"user","message":{"content":[{"type":"tool_result","content":")";
  // The 6 is the five closing characters added below plus the newline. A size smaller than the
  // fixed parts gives no padding and a line longer than asked for.
  line += std::string(size > line.size() + 6 ? size - line.size() - 6 : 0, 'x');
  line += R"("}]}})";
  return line + "\n";
}

}  // namespace facts::testing
