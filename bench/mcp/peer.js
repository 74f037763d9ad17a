// The minimal stdio MCP server a developer would write with the official SDK, for the
// MCP benchmark to compare against `tessarin mcp serve`: the same fifteen tools (names,
// descriptions and schemas read from the file the driver wrote from tessarin's own
// tools/list), a tessarin_version that answers an object of eight keys as JSON text, and
// a tessarin_mock_list_scenarios that answers the scenario list tessarin gave (read once
// from SCENARIOS.json at start, as a server with a fixed list would hold it).
//
//   node peer.js TOOLS.json SCENARIOS.json
//
// The SDK is looked up through NODE_PATH (run.sh installs it outside the tracked files).
'use strict';

const fs = require('fs');
const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const { ListToolsRequestSchema, CallToolRequestSchema } = require('@modelcontextprotocol/sdk/types.js');

const tools = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const scenarios = process.argv[3] ? JSON.parse(fs.readFileSync(process.argv[3], 'utf8')) : { items: [] };
const version = {
  arch: process.arch,
  build_date: '',
  channel: 'latest',
  commit: '0'.repeat(40),
  gcc_version: process.versions.v8,
  name: 'tessarin',
  os: process.platform,
  version: '0.0.0',
};

const server = new Server({ name: 'peer', version: '0.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, async (req) => {
  if (req.params.name === 'tessarin_mock_list_scenarios') {
    return { content: [{ type: 'text', text: JSON.stringify(scenarios, null, 2) }] };
  }
  if (req.params.name !== 'tessarin_version') {
    return { content: [{ type: 'text', text: 'not in the benchmark' }], isError: true };
  }
  return { content: [{ type: 'text', text: JSON.stringify(version, null, 2) }] };
});
server.connect(new StdioServerTransport());
