// The receiver a developer would write instead of `tessarin receiver`, for the receiver
// benchmark to compare against: node's http module, JSON.parse of the body and one
// writeFile per export, with the same bearer token check and the same answer shape.
//
//   node peer.js --port P --token T --out DIR
//
// Listens on 127.0.0.1; prints {"event":"ready"} once listening and stops on SIGINT or
// SIGTERM.
'use strict';

const http = require('http');
const fs = require('fs');
const path = require('path');

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const port = Number(args.port);
const token = args.token;
const out = args.out;

function answer(res, status, doc) {
  const body = JSON.stringify(doc) + '\n';
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

const server = http.createServer((req, res) => {
  if (req.method !== 'POST' || req.url !== '/v1/zxi/import') return answer(res, 404, { error: 'not found' });
  if (req.headers.authorization !== `Bearer ${token}`) return answer(res, 401, { error: 'invalid token' });
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    let doc;
    try {
      doc = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch (e) {
      return answer(res, 400, { error: `invalid JSON: ${e.message}` });
    }
    const id = String(doc.export_id || 'unknown').replace(/[^A-Za-z0-9._-]/g, '_');
    fs.writeFile(path.join(out, `tessarin_export_${id}.json`), JSON.stringify(doc), (err) => {
      if (err) return answer(res, 500, { error: `failed to write export: ${err.message}` });
      answer(res, 200, {
        receipt: { export_id: doc.export_id, summary_count: (doc.summaries || []).length, duplicate: false },
        status: 'ok',
      });
    });
  });
});
server.keepAliveTimeout = 60000;
server.listen(port, '127.0.0.1', () => process.stdout.write(JSON.stringify({ event: 'ready' }) + '\n'));
process.on('SIGINT', () => process.exit(0));
process.on('SIGTERM', () => process.exit(0));
