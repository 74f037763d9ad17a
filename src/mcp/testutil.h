// Test inputs for the MCP server: a byte stream served from a string in chunks.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "mcp/lines.h"

namespace mcp::testing {

// Reads `text` at most `chunk` bytes a call, then reports the end of the input.
inline ReadFn StringReader(std::string text, std::size_t chunk = 1u << 20) {
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(text), 0);
  return [state, chunk](char* buf, std::size_t cap) -> lib::Result<std::size_t> {
    auto& [data, at] = *state;
    std::size_t n = std::min({cap, chunk, data.size() - at});
    std::memcpy(buf, data.data() + at, n);
    at += n;
    return n;
  };
}

}  // namespace mcp::testing
