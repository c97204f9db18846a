// Test peer for the frame-crypto tests: runs the livekit-client package's own E2EE worker under Node's
// WebCrypto and answers what it encrypts and decrypts. Reads one JSON request on stdin and writes one
// JSON answer on stdout. argv[2] is the folder holding node_modules/livekit-client.
//
// Request: {"ops": [op, ...]} where op is
//   {"op": "encrypt", "key": {"text": s} | {"hex": h}, "keyIndex": n, "ratchets": n,
//    "frames": [{"type": "key"|"delta"|"audio", "ssrc": n, "ts": n, "data": hex}]}
//   {"op": "decrypt", "key": ..., "keyIndex": n, "ratchets": n, "ratchetWindow": n,
//    "frames": [{"type", "data"}]}
// Answer: {"results": [{"frames": [hex or null, ...], "errors": [text, ...], "chainKeys": [hex, ...]}, ...]}
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const dir = process.argv[2];
const pkg = path.join(dir, 'node_modules/livekit-client/dist');
const lk = await import(pathToFileURL(path.join(pkg, 'livekit-client.esm.mjs')).href);

// The send counter of the IV starts at a random offset; pin it to 0 so the IVs are known.
Math.random = () => 0;

const hex = (buf) => Buffer.from(buf).toString('hex');
const unhex = (h) => new Uint8Array(Buffer.from(h, 'hex'));

class FakeAudioFrame {
  constructor(f) {
    this.data = unhex(f.data).buffer;
    this.timestamp = f.ts ?? 0;
    this.ssrc = f.ssrc ?? 0;
  }
  getMetadata() { return { synchronizationSource: this.ssrc, mimeType: 'audio/opus' }; }
}
class FakeVideoFrame extends FakeAudioFrame {
  constructor(f) { super(f); this.type = f.type; }
  getMetadata() { return { synchronizationSource: this.ssrc, payloadType: 96, mimeType: 'video/VP8' }; }
}
globalThis.RTCEncodedAudioFrame = FakeAudioFrame;
globalThis.RTCEncodedVideoFrame = FakeVideoFrame;
globalThis.self = globalThis;

let workerCount = 0;
let syncCount = 0;
async function freshWorker(options) {
  const messages = [];
  globalThis.postMessage = (m) => messages.push(m);
  globalThis.onmessage = null;
  await import(pathToFileURL(path.join(pkg, 'livekit-client.e2ee.worker.mjs')).href + '?w=' + ++workerCount);
  const handler = globalThis.onmessage;
  // The worker handles messages one after another and acknowledges "enable": a marker sent after a
  // message is acknowledged once that message is done (key derivations and ratchets included).
  const send = async (kind, data) => {
    handler({ data: { kind, data } });
    const marker = 'sync-' + ++syncCount;
    handler({ data: { kind: 'enable', data: { enabled: true, local: false, participantIdentity: marker } } });
    const deadline = Date.now() + 30000;
    while (!messages.some((m) => m.kind === 'enable' && m.data.participantIdentity === marker)) {
      if (Date.now() > deadline) throw new Error('the worker did not answer ' + kind);
      await new Promise((r) => setTimeout(r, 1));
    }
  };
  await send('init', { keyProviderOptions: options, loglevel: 'silent' });
  return { send, messages };
}

async function material(key) {
  const provider = new lk.ExternalE2EEKeyProvider();
  const got = new Promise((resolve) => provider.on(lk.KeyProviderEvent.SetKey, (info) => resolve(info.key)));
  await provider.setKey(key.text !== undefined ? key.text : unhex(key.hex).buffer);
  return { key: await got, options: provider.getOptions() };
}

async function pump(send, kind, frames, extra) {
  const out = [];
  const readable = new ReadableStream({
    start(c) { for (const f of frames) c.enqueue(f); c.close(); },
  });
  let done;
  const finished = new Promise((r) => (done = r));
  const writable = new WritableStream({
    write(f) { out.push(f); },
    close() { done(); },
  });
  await send(kind, {
    participantIdentity: 'peer', trackId: 'TR_' + kind, readableStream: readable, writableStream: writable,
    codec: 'vp8', ...extra,
  });
  // The transform closes the writable once the one frame has passed (or been dropped).
  await Promise.race([finished, new Promise((r) => setTimeout(r, 30000))]);
  return out;
}

async function run(op) {
  const { key, options } = await material(op.key);
  // The provider's options, with the key held for the one participant "peer" rather than as the shared
  // key: the frames are handled the same way, and the worker then reports each finished ratchet.
  const opts = { ...options, sharedKey: false, ratchetWindowSize: op.ratchetWindow ?? options.ratchetWindowSize };
  const { send, messages } = await freshWorker(opts);
  await send('setKey', { participantIdentity: 'peer', key, keyIndex: op.keyIndex ?? 0, updateCurrentKeyIndex: true });
  const chainKeys = [];
  for (let i = 0; i < (op.ratchets ?? 0); i++) {
    await send('ratchetRequest', { participantIdentity: 'peer', keyIndex: op.keyIndex ?? 0 });
    const deadline = Date.now() + 30000;
    while (messages.filter((m) => m.kind === 'ratchetKey').length <= i) {
      if (Date.now() > deadline) throw new Error('the ratchet did not finish');
      await new Promise((r) => setTimeout(r, 1));
    }
    chainKeys.push(hex(messages.filter((m) => m.kind === 'ratchetKey')[i].data.ratchetResult.chainKey));
  }
  const make = (f) => (f.type === 'audio' ? new FakeAudioFrame(f) : new FakeVideoFrame(f));
  let frames = [];
  if (op.op === 'encrypt') {
    await send('enable', { enabled: true, local: true, participantIdentity: 'peer' });
    // One frame per transform so that a dropped frame keeps its place in the answer.
    for (const f of op.frames) {
      const got = await pump(send, 'encode', [make(f)], {});
      frames.push(got.length ? hex(got[0].data) : null);
    }
  } else {
    for (const f of op.frames) {
      const got = await pump(send, 'decode', [make(f)], { encrypted: true });
      frames.push(got.length ? hex(got[0].data) : null);
    }
  }
  // The worker warns about a track whose transform ended; here every transform ends after its frame.
  const errors = messages
    .filter((m) => m.kind === 'error')
    .map((m) => String(m.data.error.message))
    .filter((e) => !e.includes('no active decrypt transform'));
  return { frames, errors, chainKeys };
}

let input = '';
for await (const chunk of process.stdin) input += chunk;
const request = JSON.parse(input);
const results = [];
for (const op of request.ops) {
  try {
    results.push(await run(op));
  } catch (e) {
    results.push({ frames: [], errors: ['peer: ' + e.message] });
  }
}
process.stdout.write(JSON.stringify({ results }) + '\n');
process.exit(0);
