// The MCP benchmark's driver: the official SDK client against `tessarin mcp serve` and
// against peer.js (the same SDK's minimal server with the same fifteen tools), side by
// side in one run.
//
//   node driver.js TESSARIN [ROUNDS] [STARTS]
//
// 1. Round trips: ROUNDS (1000) times tools/list then tools/call tessarin_version in one
//    session with each server, three sessions each, alternating; per round trip: mean,
//    median and 95th percentile of one request and its answer.
// 2. Start-up: STARTS (30) times each, alternating: a server started through the SDK's
//    stdio transport until its initialize answer arrives, and `git --version` started
//    until it exits; medians, and tessarin's ratio to git.
// Prints a table and one JSON line; exits 1 when tessarin is slower per round trip than
// the peer or takes more than 3x git's time to its initialize answer.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { performance } = require('perf_hooks');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const tessarin = process.argv[2];
const rounds = Number(process.argv[3] || 1000);
const starts = Number(process.argv[4] || 30);

async function connect(command, args) {
  const t0 = performance.now();
  const client = new Client({ name: 'bench', version: '0' });
  await client.connect(new StdioClientTransport({ command, args, env: process.env, stderr: 'ignore' }));
  return { client, initMs: performance.now() - t0 };
}

function stats(ms) {
  const s = [...ms].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
  return { mean: ms.reduce((a, b) => a + b, 0) / ms.length, p50: at(0.5), p95: at(0.95) };
}

// Per request: each round is three requests (tools/list, the version call, the scenario
// list); the scenario list's own times are kept apart too.
async function roundTrips(command, args, listTimes) {
  const { client } = await connect(command, args);
  const per = [];
  for (let i = 0; i < rounds; i++) {
    const a = performance.now();
    await client.listTools();
    const b = performance.now();
    const r = await client.callTool({ name: 'tessarin_version' });
    const c = performance.now();
    const s = await client.callTool({ name: 'tessarin_mock_list_scenarios' });
    const d = performance.now();
    per.push(b - a, c - b, d - c);
    listTimes.push(d - c);
    if (r.isError) throw new Error(`${command}: tessarin_version failed`);
    if (s.isError) throw new Error(`${command}: tessarin_mock_list_scenarios failed`);
  }
  await client.close();
  return per;
}

function gitVersion() {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    const p = spawn('git', ['--version'], { stdio: ['ignore', 'ignore', 'ignore'] });
    p.on('error', reject);
    p.on('exit', () => resolve(performance.now() - t0));
  });
}

async function main() {
  // The peer serves what tessarin lists, so both answer the same bytes' worth of tools.
  const first = await connect(tessarin, ['mcp', 'serve']);
  const listed = await first.client.listTools();
  const scenarioList = await first.client.callTool({ name: 'tessarin_mock_list_scenarios' });
  await first.client.close();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mcp-bench-'));
  const toolsFile = path.join(dir, 'tools.json');
  const scenariosFile = path.join(dir, 'scenarios.json');
  fs.writeFileSync(toolsFile, JSON.stringify(listed.tools));
  fs.writeFileSync(scenariosFile, scenarioList.content[0].text);
  const servers = [
    { name: 'tessarin mcp serve', command: tessarin, args: ['mcp', 'serve'] },
    { name: 'SDK peer (node)', command: process.execPath, args: [path.join(__dirname, 'peer.js'), toolsFile, scenariosFile] },
  ];

  const trips = servers.map(() => []);
  const lists = servers.map(() => []);
  for (let session = 0; session < 3; session++) {
    for (let i = 0; i < servers.length; i++) {
      trips[i].push(...(await roundTrips(servers[i].command, servers[i].args, lists[i])));
    }
  }
  const init = servers.map(() => []);
  const git = [];
  for (let i = 0; i < starts; i++) {
    for (let k = 0; k < servers.length; k++) {
      const { client, initMs } = await connect(servers[k].command, servers[k].args);
      init[k].push(initMs);
      await client.close();
    }
    git.push(await gitVersion());
  }

  const rows = servers.map((s, i) => ({ name: s.name, trip: stats(trips[i]), list: stats(lists[i]), init: stats(init[i]).p50 }));
  const gitMs = stats(git).p50;
  const pad = (t, n) => String(t).padEnd(n);
  const num = (x) => x.toFixed(3);
  console.log(`${pad('server', 22)}${pad('request mean ms', 17)}${pad('p50 ms', 10)}${pad('p95 ms', 10)}initialize p50 ms`);
  for (const r of rows) {
    console.log(`${pad(r.name, 22)}${pad(num(r.trip.mean), 17)}${pad(num(r.trip.p50), 10)}${pad(num(r.trip.p95), 10)}${num(r.init)}`);
  }
  console.log(`${pad('git --version', 22)}${pad('', 37)}${num(gitMs)} (start to exit)`);
  for (const r of rows) {
    console.log(`${pad(r.name, 22)}scenario list: mean ${num(r.list.mean)} p50 ${num(r.list.p50)} p95 ${num(r.list.p95)} ms`);
  }
  const ratio = rows[0].init / gitMs;
  const faster = rows[0].trip.mean <= rows[1].trip.mean;
  const listOk = rows[0].list.p50 <= rows[1].list.p50;
  console.log(`tessarin per request ${faster ? 'at least as fast as' : 'SLOWER than'} the peer; scenario list p50 ` +
              `${listOk ? 'within' : 'OVER'} the peer's; initialize ${ratio.toFixed(2)}x git --version (limit 3x)`);
  console.log(JSON.stringify({ rounds, starts, servers: rows, git_ms: gitMs, init_ratio_to_git: ratio }));
  process.exit(faster && listOk && ratio <= 3 ? 0 : 1);
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(2);
});
