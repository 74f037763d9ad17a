// The broadcast server a developer would write instead of `tessarin mock start`, for the
// stream benchmark to compare against: npm's `ws` for WebSocket on P (/zxi), node's http
// module for the event stream on P+1 (/zxi/sse) and dgram for UDP on P+2 ("subscribe").
// It answers the same control requests the driver sends (pause, resume, status), and
// makes payloads of the given size at the given rate with JSON.stringify, as a node
// writer would.
//
//   node peer.js --port P --rate PAYLOADS_PER_SECOND --size BYTES
//
// `ws` is looked up through NODE_PATH (run.sh installs it outside the repository's
// tracked files). Everything listens on 127.0.0.1. Prints {"event":"ready"} once all three
// listen and stops on SIGINT or SIGTERM with {"event":"done"}.
'use strict';

const http = require('http');
const dgram = require('dgram');
const { WebSocketServer, WebSocket } = require('ws');

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const port = Number(args.port);
const rate = Number(args.rate || 1000);
const size = Number(args.size || 850);
// The same bound per client as the stream's: a client whose queue is full loses the
// payload (ws has no bound of its own, so a stalled client would grow without end).
const queueBytes = 256 * size;

let paused = false;
let payloads = 0;

// A payload shaped like the stream's, padded to the size asked for.
function makePayload(n) {
  const now = new Date();
  const doc = {
    sleep: [{ end: now.toISOString(), id: 1, score: { respiratory_rate: 14.5, sleep_performance_percentage: 85 } }],
    recovery: [{ created_at: now.toISOString(), cycle_id: 1, score: { hrv_rmssd_milli: 41.25 + (n % 7), recovery_score: 75 } }],
    cycle: [{ end: now.toISOString(), id: 1, score: { average_heart_rate: 72.9 + (n % 11), strain: 12.5 } }],
    pad: '',
  };
  const base = JSON.stringify(doc).length;
  doc.pad = 'x'.repeat(Math.max(0, size - base));
  return JSON.stringify(doc);
}

const sseClients = new Set();
const udpClients = new Map();
const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });

const control = http.createServer((req, res) => {
  if (req.url === '/control/pause' && req.method === 'POST') paused = true;
  else if (req.url === '/control/resume' && req.method === 'POST') paused = false;
  else if (req.url !== '/control/status') {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, { 'Content-Type': 'application/json' });
  // "events" counts samples as the stream's does: ten per payload.
  res.end(JSON.stringify({ ws: wss.clients.size, sse: sseClients.size, udp: udpClients.size, events: payloads * 10 }));
});
control.on('upgrade', (req, socket, head) => {
  if (req.url !== '/zxi') return socket.destroy();
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
});
wss.on('connection', (ws) => ws.on('error', () => {}));

const sse = http.createServer((req, res) => {
  if (req.url !== '/zxi/sse') {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
  sseClients.add(res);
  req.on('close', () => sseClients.delete(res));
});

const udp = dgram.createSocket('udp4');
udp.on('message', (msg, rinfo) => {
  const key = `${rinfo.address}:${rinfo.port}`;
  if (msg.toString() === 'subscribe') udpClients.set(key, rinfo);
  else if (msg.toString() === 'unsubscribe') udpClients.delete(key);
});

function broadcast(p) {
  for (const ws of wss.clients) {
    if (ws.readyState === WebSocket.OPEN && ws.bufferedAmount < queueBytes) ws.send(p);
  }
  const event = `data: ${p}\n\n`;
  for (const res of sseClients) {
    if (res.writableLength < queueBytes) res.write(event);
  }
  for (const r of udpClients.values()) udp.send(p, r.port, r.address);
}

// Payloads at the rate asked for: the clock decides how many are due, so a late timer
// sends the ones it owes at once, as a tick source that catches up would.
const start = process.hrtime.bigint();
let due = 0;
function tick() {
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  const should = Math.floor(elapsed * rate);
  while (due < should) {
    due++;
    if (paused) continue;
    broadcast(makePayload(payloads));
    payloads++;
  }
  setTimeout(tick, 1);
}

let listening = 0;
function up() {
  if (++listening === 3) {
    process.stdout.write(JSON.stringify({ event: 'ready' }) + '\n');
    tick();
  }
}
control.listen(port, '127.0.0.1', up);
sse.listen(port + 1, '127.0.0.1', up);
udp.bind(port + 2, '127.0.0.1', up);

function stop() {
  process.stdout.write(JSON.stringify({ event: 'done', payloads }) + '\n');
  process.exit(0);
}
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
