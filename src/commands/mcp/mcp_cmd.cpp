// tessarin mcp, tessarin mcp serve: the program's commands as MCP tools for coding
// agents, over standard input and output.
#include <unistd.h>

#include "buildinfo/buildinfo.h"
#include "cli/docs_util.h"
#include "cli/errors.h"
#include "cli/options.h"
#include "cli/render_error.h"
#include "cli/strutil.h"
#include "commands/mcp/door.h"
#include "commands/mcp/mcp_tools.h"
#include "lib/writer.h"
#include "mcp/lines.h"
#include "mcp/server.h"
#include "ui/global.h"
#include "ui/table.h"

namespace mcpcmd {
using namespace cli;

namespace {

constexpr std::pair<std::string_view, std::string_view> kToolTexts[] = {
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

constexpr std::string_view kExample =
    "  # Start the server (your agent's MCP client runs this)\n"
    "  tessarin mcp serve\n\n"
    "  # {}\n"
    "  echo '{{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}}' | tessarin mcp serve";

lib::Error runMCP(lib::cmd::Command& c, const lib::cmd::Args&) {
  if (Opts().format == "json" || !ui::Current()) {
    c.Help();
    return {};
  }
  return renderDoc(mcpDoc());
}

lib::Error runMCPServe(lib::cmd::Command&, const lib::cmd::Args&) {
  mcp::Server server("tessarin", buildinfo::Get().version);
  std::shared_ptr<mcpSession> session = registerMCPTools(server);
  lib::Error err = server.Run({}, mcp::FdReader(STDIN_FILENO), lib::Stdout());
  // The stream the tools started ends with the server, within its stop limit.
  session->close();
  if (!err) return {};
  err = lib::WrapWith("read standard input", err);
  // Standard output belongs to the client: the error that ends the server is shown on
  // standard error in every output format, and the frame adds nothing.
  ui::UI on_stderr(lib::Stderr(), lib::Stderr(), Opts().no_color, false, false);
  renderError(&on_stderr, err);
  return SilentWith(err);
}

}  // namespace

std::string firstSentence(std::string_view text) {
  std::string t = Trim(text);
  std::size_t stop = t.find(". ");
  if (stop != std::string::npos && stop != 0) t.resize(stop);
  if (t.ends_with('.')) t.pop_back();
  return t;
}

ui::Doc mcpDoc() {
  mcp::Server server("tessarin", buildinfo::Get().version);
  (void)registerMCPTools(server);  // listed only: its session never starts a stream
  ui::Table table{.title = "Tools",
                  .columns = {ui::Column{.title = "Tool", .min = 12}, ui::Column{.title = "What it returns", .min = 24}},
                  .footer = "Add it in your client's MCP settings, then restart the client."};
  for (const mcp::Tool* t : server.Tools()) {
    std::string name = t->name.starts_with("tessarin_") ? t->name.substr(9) : t->name;
    std::string text;
    for (const auto& [key, value] : kToolTexts) {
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

std::unique_ptr<lib::cmd::Command> newMCPCmd() {
  auto c = std::make_unique<lib::cmd::Command>("mcp", "Connect AI agents through the MCP server");
  c->long_help =
      "Exposes the Tessarin CLI to AI agents (Claude Code, Cursor, Claude Desktop)\n"
      "through the Model Context Protocol, so they can call its commands as tools:\n"
      "set up an app project, check it, stream mock data and get connection snippets.\n"
      "Each tool says whether it is safe to call unprompted. On its own, tessarin\n"
      "mcp prints this help.\n\n"
      "Add tessarin mcp serve to your agent's MCP server list to use it. See\n"
      "docs/cli-mcp.md for the setup of each client.";
  c->example = fmt::format(kExample, "Check it responds, without an agent");
  c->args = lib::cmd::NoArgs();
  c->run = runMCP;

  auto serve = std::make_unique<lib::cmd::Command>("serve", "Run the MCP server on stdin and stdout");
  serve->long_help =
      "Reads JSON-RPC 2.0 messages from stdin, one per line, and writes responses\n"
      "to stdout. Its tools mirror init, doctor, env, explain, config show, auth\n"
      "status, whoami, version and the mock commands; tessarin_mock_start runs the\n"
      "stream inside this process until tessarin_mock_stop or the client\n"
      "disconnects. Nothing signs in, opens a browser or prompts: login, guard allow\n"
      "and update stay with the person at the terminal.\n\n"
      "An MCP client starts this command; it prints nothing until the client sends a\n"
      "request. Needs no network of its own.";
  serve->example = fmt::format(kExample, "List its tools from a shell");
  serve->args = lib::cmd::NoArgs();
  serve->run = runMCPServe;
  c->Add(std::move(serve));
  return c;
}

}  // namespace mcpcmd
