// The document of `tessarin mcp`: how to add the program's MCP server to an agent and
// what each of its tools returns. The mcp command prints it and the full-screen
// interface's MCP card shows it. The tools themselves belong to the mcp command group,
// which hands this document a way to list them when it builds its commands.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/server.h"
#include "ui/blocks.h"

namespace mcp {

// Adds the program's MCP tools to a server's table.
using mcpToolsFiller = std::function<void(mcp::Server&)>;
// Set by the mcp command group; an empty filler takes it back.
void setMCPTools(mcpToolsFiller fill);

// The document of a server's tools (listed only; nothing is started).
ui::Doc mcpDoc(const mcp::Server& server);
// The document of the program's tools; nothing when no group has set them.
std::optional<ui::Doc> programMCPDoc();

// The first sentence of a text without its full stop.
std::string firstSentence(std::string_view text);

}  // namespace mcp
