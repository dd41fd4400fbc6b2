// A stand-in for Quorvel, the outside service that `serve` notifies after updates, for the
// local trial and the browser tests. Plain Node, no packages.
//
// Settings (environment):
//   QUORVEL_STANDIN_ADDRESS  host:port to listen on; default 127.0.0.1:0 (a free port)
//   QUORVEL_STANDIN_STATUS   status of every answer; default 202
//   QUORVEL_STANDIN_RECORD   file that gets one line per request: method, path, body
//
// Once it listens it prints "QUORVEL_STANDIN_READY http://host:port".
import fs from 'node:fs';
import http from 'node:http';

const address = process.env.QUORVEL_STANDIN_ADDRESS || '127.0.0.1:0';
const status = Number(process.env.QUORVEL_STANDIN_STATUS || 202);
const record = process.env.QUORVEL_STANDIN_RECORD;
const split = address.lastIndexOf(':');
const host = address.slice(0, split) || '127.0.0.1';
const port = Number(address.slice(split + 1));

const server = http.createServer(async (req, res) => {
  let body = '';
  for await (const chunk of req) {
    if (body.length < 64 * 1024) body += chunk;
  }
  if (record) fs.appendFileSync(record, `${req.method} ${req.url} ${body.replace(/\n+$/, '')}\n`);
  res.writeHead(status, { 'content-length': 0 });
  res.end();
});
server.listen(port, host, () => {
  const { port: actual } = server.address();
  console.log(`QUORVEL_STANDIN_READY http://${host.includes(':') ? `[${host}]` : host}:${actual}`);
});
const stop = () => process.exit(0);
process.on('SIGTERM', stop);
