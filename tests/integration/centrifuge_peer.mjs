// An independent real-time client for the devserver interop test: the centrifuge npm package's protobuf
// build over the ws package. Usage: node centrifuge_peer.mjs <peer dir> <url> <token>
// Prints one JSON line per event ("connected", "publication", "disconnected", "timeout") and exits 0 after
// the first publication, non-zero when the connection ends or nothing arrives within 15 s.
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [peerDir, url, token] = process.argv.slice(2);
const require = createRequire(join(peerDir, 'package.json'));
const { Centrifuge } = require('centrifuge/build/protobuf');
const WebSocket = require('ws');

const say = (event) => console.log(JSON.stringify(event));
let received = false;
const client = new Centrifuge(url, { websocket: WebSocket, token, timeout: 5000 });

client.on('connected', (ctx) => say({ event: 'connected', client: ctx.client, transport: ctx.transport }));
client.on('publication', (ctx) => {
  say({ event: 'publication', channel: ctx.channel, data: new TextDecoder().decode(ctx.data) });
  received = true;
  client.disconnect();
});
client.on('disconnected', (ctx) => {
  if (received) process.exit(0);
  say({ event: 'disconnected', code: ctx.code, reason: ctx.reason });
  process.exit(1);
});
setTimeout(() => {
  say({ event: 'timeout' });
  process.exit(2);
}, 15000);
client.connect();
