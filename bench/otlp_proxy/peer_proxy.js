// The peer of the OTLP proxy's throughput run: the plain forwarding proxy a developer
// would write with node's own http and https modules. It takes an export on loopback
// http, adds the token and posts it to the service over kept-alive TLS connections (one
// agent, at most 16 sockets, the CA file read once), and answers what the service
// answered. No filter: it is the floor of what forwarding costs.
//
//   node peer_proxy.js PORT UPSTREAM_BASE CA_FILE TOKEN
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const tls = require('tls');

const [port, upstream, caFile, token] = process.argv.slice(2);
const base = new URL(upstream);
const secureContext = tls.createSecureContext({ ca: fs.readFileSync(caFile) });
const agent = new https.Agent({ keepAlive: true, maxSockets: 16, secureContext });
const routes = { '/v1/logs': '/v1/otlp/v1/genai/logs', '/v1/metrics': '/v1/otlp/v1/genai/metrics' };

http
  .createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const path = routes[req.url];
      if (!path || req.method !== 'POST') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end('{}');
        return;
      }
      const body = Buffer.concat(chunks);
      const headers = {
        'Content-Type': req.headers['content-type'] || 'application/x-protobuf',
        Authorization: 'Bearer ' + token,
        'Content-Length': body.length,
      };
      if (req.headers['content-encoding']) headers['Content-Encoding'] = req.headers['content-encoding'];
      const up = https.request(
        { host: base.hostname, port: base.port, path: base.pathname.replace(/\/$/, '') + path, method: 'POST', agent, headers },
        (answer) => {
          const out = [];
          answer.on('data', (c) => out.push(c));
          answer.on('end', () => {
            res.writeHead(answer.statusCode, { 'Content-Type': 'application/json' });
            res.end(Buffer.concat(out));
          });
        },
      );
      up.on('error', () => {
        res.writeHead(502);
        res.end();
      });
      up.end(body);
    });
  })
  .listen(Number(port), '127.0.0.1');
