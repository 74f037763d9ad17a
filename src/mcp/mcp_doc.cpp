/*
 * Builds the help page that lists the MCP server's tools. A filler is registered through
 * setMCPTools; programMCPDoc runs it on a server made just for the listing, and mcpDoc turns that
 * server's tools into a table. The registered filler is the only shared state and is kept behind a
 * mutex.
 */
#include "mcp/mcp_doc.h"

#include <mutex>
#include <utility>

#include "buildinfo/buildinfo.h"
#include "lib/strutil.h"
#include "ui/table.h"

namespace mcp {

namespace {

// Keyed by the tool name without its "tessarin_" prefix. A tool with no entry here still gets a
// row, with text taken from its own description.
constexpr std::pair<std::string_view, std::string_view> kMCPToolTexts[] = {
    {"init", "Set up an app project (.tessarin/config.yaml)"},
    {"doctor", "Diagnose the setup, with a fix per check"},
    {"env", "Paths, project type, account and runtime"},
    {"connect_info", "Mock endpoints and client snippets"},
    {"explain", "Plain-language primers on Tessarin concepts"},
    {"config_show", "The resolved project configuration"},
    {"auth_status", "Where credentials load from and when they expire"},
    {"whoami", "The signed-in user"},
    {"mock_list_scenarios", "The mock scenarios available"},
    {"list_scenarios", "Deprecated name of mock_list_scenarios"},
    {"mock_describe", "One scenario's signals and phases"},
    {"mock_start", "Start a mock stream in the background"},
    {"mock_status", "The mock stream's endpoints, events and clients"},
    {"mock_stop", "Stop the mock stream"},
    {"version", "CLI version and build"},
};

// Set while the tree is built, read by the interface's threads.
struct mcpToolsSlot {
  // Guards fill, for writing and for copying it out.
  std::mutex mu;
  mcpToolsFiller fill;
};
mcpToolsSlot& mcpTools() {
  // Created on first use, which C++ makes thread-safe.
  static mcpToolsSlot s;
  return s;
}

}  // namespace

void setMCPTools(mcpToolsFiller fill) {
  mcpToolsSlot& s = mcpTools();
  std::lock_guard lock(s.mu);
  s.fill = std::move(fill);
}

// "Start a stream. Returns URLs." gives "Start a stream". A dot without a space after it does not
// end the sentence, so "Show 1.2 data." loses only its last dot.
std::string firstSentence(std::string_view text) {
  std::string t = lib::Trim(text);
  std::size_t stop = t.find(". ");
  if (stop != std::string::npos && stop != 0) t.resize(stop);
  if (t.ends_with('.')) t.pop_back();
  return t;
}

ui::Doc mcpDoc(const mcp::Server& server) {
  ui::Table table{.title = "Tools",
                  .columns = {ui::Column{.title = "Tool", .min = 12}, ui::Column{.title = "What it returns", .min = 24}},
                  .footer = "Add it in your client's MCP settings, then restart the client."};
  for (const mcp::Tool* t : server.Tools()) {
    // 9 is the length of "tessarin_": "tessarin_mock_start" becomes "mock_start".
    std::string name = t->name.starts_with("tessarin_") ? t->name.substr(9) : t->name;
    std::string text;
    for (const auto& [key, value] : kMCPToolTexts) {
      if (key == name) text = value;
    }
    if (text.empty()) text = firstSentence(t->description);
    table.rows.push_back({std::move(name), std::move(text)});
  }
  table.count = std::to_string(table.rows.size());
  ui::Doc doc;
  doc.Add(ui::Status{.level = ui::Level::Info, .state = "MCP server", .detail = "for Cursor, Claude Code and Claude Desktop"});
  doc.Add(ui::Prose{.text = "Add this command to your agent's list of MCP servers. The agent can then call the tools "
                            "below. Each one says whether it is safe to call unprompted; none signs in, opens a browser "
                            "or prompts.",
                    .max_width = 80});
  doc.Add(ui::CodeBlock{.lines = {"tessarin mcp serve"}});
  doc.Add(std::move(table));
  return doc;
}

// Returns nullopt until a filler has been set.
std::optional<ui::Doc> programMCPDoc() {
  mcpToolsFiller fill;
  {
    mcpToolsSlot& s = mcpTools();
    std::lock_guard lock(s.mu);
    // The filler is copied so that it runs without the lock; one that called setMCPTools would
    // otherwise deadlock.
    fill = s.fill;
  }
  if (!fill) return std::nullopt;
  mcp::Server server("tessarin", buildinfo::Get().version);
  fill(server);
  return mcpDoc(server);
}

}  // namespace mcp
