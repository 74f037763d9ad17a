// An agent's side of `tessarin mcp serve`: the official MCP SDK client starts the
// program over stdio, lists the tools and calls two, and prints what it got as one JSON
// line. The SDK is found through NODE_PATH (scripts/setup.sh installs it beside the
// tests).
//
//   node mcp_sdk_client.js /path/to/tessarin
'use strict';

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

async function main() {
  const transport = new StdioClientTransport({ command: process.argv[2], args: ['mcp', 'serve'], env: process.env });
  const client = new Client({ name: 'tessarin-e2e', version: '0' });
  await client.connect(transport);
  const listed = await client.listTools();
  const version = await client.callTool({ name: 'tessarin_version' });
  const refused = await client.callTool({ name: 'tessarin_env', arguments: { dri: '.' } });
  const out = {
    server: client.getServerVersion(),
    tools: listed.tools.map((t) => t.name),
    version,
    refused,
  };
  await client.close();
  process.stdout.write(JSON.stringify(out) + '\n');
}

main().catch((err) => {
  process.stderr.write(String(err && err.stack ? err.stack : err) + '\n');
  process.exit(1);
});
