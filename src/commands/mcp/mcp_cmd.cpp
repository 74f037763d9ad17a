// tessarin mcp, tessarin mcp serve: the program's commands as MCP tools for coding
// agents, over standard input and output.
#include <unistd.h>

#include "buildinfo/buildinfo.h"
#include "cli/errors.h"
#include "cli/options.h"
#include "cli/render_error.h"
#include "commands/mcp/door.h"
#include "commands/mcp/mcp_tools.h"
#include "lib/strutil.h"
#include "lib/writer.h"
#include "mcp/lines.h"
#include "mcp/mcp_doc.h"
#include "mcp/server.h"
#include "ui/docs_util.h"
#include "ui/global.h"
#include "ui/table.h"

namespace mcpcmd {
using namespace cli;

namespace {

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
  return ui::renderDoc(mcpDoc());
}

lib::Error runMCPServe(lib::cmd::Command&, const lib::cmd::Args&) {
  mcp::Server server("tessarin", buildinfo::Get().version);
  std::shared_ptr<mcpSession> session = registerMCPTools(server);
  lib::Error err = server.Run({}, mcp::FdReader(STDIN_FILENO), lib::Stdout().Exact());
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

ui::Doc mcpDoc() {
  mcp::Server server("tessarin", buildinfo::Get().version);
  (void)registerMCPTools(server);  // listed only: its session never starts a stream
  return mcp::mcpDoc(server);
}

std::unique_ptr<lib::cmd::Command> newMCPCmd() {
  // The interface's MCP card lists the same tools without this group.
  mcp::setMCPTools([](mcp::Server& server) { (void)registerMCPTools(server); });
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
