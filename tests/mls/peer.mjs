// An independent MLS peer for the interop test: ts-mls on Node, driven by one request per line on stdin,
// answering one line each on stdout. Byte strings travel as hex.
//
//   generate <identity>  ->  ok <MLSMessage(KeyPackage)>
//   validate <MLSMessage(KeyPackage)>  ->  ok <KeyPackageRef> | error <reason>
//
// One group per process, for a live session driven step by step:
//   create <group id> <identity>  ->  ok            the peer alone in a new group
//   add <MLSMessage(KeyPackage)>  ->  ok <commit> <welcome>   (applied at once, ratchet tree in the Welcome)
//   remove <leaf index>  ->  ok <commit>
//   propose-remove <leaf index>  ->  ok <proposal>   a PublicMessage, kept by the peer for the next commit
//   join <MLSMessage(Welcome)>  ->  ok <epoch>     with the key package of the last "generate"
//   send <plaintext>  ->  ok <MLSMessage(PrivateMessage)>
//   receive <MLSMessage>  ->  ok application <plaintext> | ok commit <epoch> | ok removed
//   export <label> <context>  ->  ok <32-byte exporter secret>
//
// Timings of ts-mls itself, in milliseconds, for side-by-side benchmarks:
//   bench-add <n>  ->  ok <commit adding n members> <processing that commit as a member>
//   bench-messages  ->  ok <encrypting and decrypting 1,000 messages of 1 KiB>
//
// "validate" adds the key package to a fresh ts-mls group through a commit, which runs ts-mls's own
// key package validation (suite, version, both signatures, lifetime, capabilities, distinct keys).
//
// Usage: node peer.mjs <folder holding node_modules with ts-mls>
import { createInterface } from "node:readline";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const peerDir = process.argv[2];
const mls = await import(pathToFileURL(join(peerDir, "node_modules/ts-mls/dist/src/index.js")).href);
const { makeKeyPackageRef } = await import(
  pathToFileURL(join(peerDir, "node_modules/ts-mls/dist/src/keyPackage.js")).href);

const suite = await mls.getCiphersuiteImpl(
  mls.getCiphersuiteFromName("MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519"));

const fromHex = (hex) => Uint8Array.from(Buffer.from(hex, "hex"));
const toHex = (bytes) => Buffer.from(bytes).toString("hex");

let state;
let lastPackage;

async function generate(identity) {
  const credential = { credentialType: "basic", identity };
  const kp = await mls.generateKeyPackage(credential, mls.defaultCapabilities(), mls.defaultLifetime, [], suite);
  lastPackage = kp;
  return mls.encodeMlsMessage({ version: "mls10", wireformat: "mls_key_package", keyPackage: kp.publicPackage });
}

async function validate(bytes) {
  const decoded = mls.decodeMlsMessage(bytes, 0);
  if (decoded === undefined || decoded[1] !== bytes.length || decoded[0].wireformat !== "mls_key_package")
    throw new Error("not exactly one key package message");
  const keyPackage = decoded[0].keyPackage;
  const creator = await mls.generateKeyPackage(
    { credentialType: "basic", identity: new TextEncoder().encode("peer-creator") },
    mls.defaultCapabilities(), mls.defaultLifetime, [], suite);
  const state = await mls.createGroup(new TextEncoder().encode("interop"), creator.publicPackage,
    creator.privatePackage, [], suite);
  await mls.createCommit({ state, cipherSuite: suite },
    { extraProposals: [{ proposalType: "add", add: { keyPackage } }] });
  return makeKeyPackageRef(keyPackage, suite.hash);
}

function decodeWhole(bytes) {
  const decoded = mls.decodeMlsMessage(bytes, 0);
  if (decoded === undefined || decoded[1] !== bytes.length) throw new Error("undecodable message");
  return decoded[0];
}

async function create(groupId, identity) {
  const kp = await mls.generateKeyPackage({ credentialType: "basic", identity }, mls.defaultCapabilities(),
    mls.defaultLifetime, [], suite);
  state = await mls.createGroup(groupId, kp.publicPackage, kp.privatePackage, [], suite);
  return "ok";
}

async function commit(proposal) {
  const result = await mls.createCommit({ state, cipherSuite: suite },
    { extraProposals: [proposal], ratchetTreeExtension: true });
  state = result.newState;
  const parts = [toHex(mls.encodeMlsMessage(result.commit))];
  if (result.welcome)
    parts.push(toHex(mls.encodeMlsMessage({ version: "mls10", wireformat: "mls_welcome", welcome: result.welcome })));
  return "ok " + parts.join(" ");
}

async function proposeRemove(leaf) {
  const result = await mls.createProposal(state, true, { proposalType: "remove", remove: { removed: leaf } }, suite);
  state = result.newState;
  return "ok " + toHex(mls.encodeMlsMessage(result.message));
}

async function joinWelcome(bytes) {
  const message = decodeWhole(bytes);
  state = await mls.joinGroup(message.welcome, lastPackage.publicPackage, lastPackage.privatePackage,
    mls.emptyPskIndex, suite);
  return "ok " + state.groupContext.epoch;
}

async function send(plaintext) {
  const result = await mls.createApplicationMessage(state, plaintext, suite);
  state = result.newState;
  return "ok " + toHex(mls.encodeMlsMessage(
    { version: "mls10", wireformat: "mls_private_message", privateMessage: result.privateMessage }));
}

async function receive(bytes) {
  const result = await mls.processMessage(decodeWhole(bytes), state, mls.emptyPskIndex, mls.acceptAll, suite);
  state = result.newState;
  if (result.kind === "applicationMessage") return "ok application " + toHex(result.message);
  if (state.groupActiveState.kind === "removedFromGroup") return "ok removed";
  return "ok commit " + state.groupContext.epoch;
}

async function exporter(label, context) {
  const secret = await mls.mlsExporter(state.keySchedule.exporterSecret, new TextDecoder().decode(label), context,
    32, suite);
  return "ok " + toHex(secret);
}

async function pairGroup() {
  const make = (name) => mls.generateKeyPackage({ credentialType: "basic", identity: new TextEncoder().encode(name) },
    mls.defaultCapabilities(), mls.defaultLifetime, [], suite);
  const a = await make("device:1");
  const b = await make("device:2");
  let alice = await mls.createGroup(new TextEncoder().encode("chat:1"), a.publicPackage, a.privatePackage, [], suite);
  const added = await mls.createCommit({ state: alice, cipherSuite: suite },
    { extraProposals: [{ proposalType: "add", add: { keyPackage: b.publicPackage } }], ratchetTreeExtension: true });
  alice = added.newState;
  const bob = await mls.joinGroup(added.welcome, b.publicPackage, b.privatePackage, mls.emptyPskIndex, suite);
  return { alice, bob, make };
}

async function benchAdd(count) {
  const { alice, bob, make } = await pairGroup();
  const packages = [];
  for (let i = 0; i < count; ++i) packages.push((await make("device:" + (100 + i))).publicPackage);
  const proposals = packages.map((keyPackage) => ({ proposalType: "add", add: { keyPackage } }));
  const rounds = count >= 100 ? 3 : 10;
  let build = 0, process = 0;
  for (let r = 0; r < rounds; ++r) {
    let t = performance.now();
    const result = await mls.createCommit({ state: alice, cipherSuite: suite },
      { extraProposals: proposals, ratchetTreeExtension: true });
    build += performance.now() - t;
    t = performance.now();
    await mls.processMessage(result.commit, bob, mls.emptyPskIndex, mls.acceptAll, suite);
    process += performance.now() - t;
  }
  return "ok " + (build / rounds).toFixed(3) + " " + (process / rounds).toFixed(3);
}

async function benchMessages() {
  let { alice, bob } = await pairGroup();
  const text = new Uint8Array(1024).fill(120);
  const t = performance.now();
  for (let i = 0; i < 1000; ++i) {
    const sent = await mls.createApplicationMessage(alice, text, suite);
    alice = sent.newState;
    const message = { version: "mls10", wireformat: "mls_private_message", privateMessage: sent.privateMessage };
    bob = (await mls.processMessage(message, bob, mls.emptyPskIndex, mls.acceptAll, suite)).newState;
  }
  return "ok " + (performance.now() - t).toFixed(3);
}

async function answer(line) {
  const [command, argument = "", second = ""] = line.trim().split(/\s+/);
  try {
    if (command === "generate") return "ok " + toHex(await generate(fromHex(argument)));
    if (command === "validate") return "ok " + toHex(await validate(fromHex(argument)));
    if (command === "create") return await create(fromHex(argument), fromHex(second));
    if (command === "add") return await commit({ proposalType: "add", add: { keyPackage: decodeWhole(fromHex(argument)).keyPackage } });
    if (command === "remove") return await commit({ proposalType: "remove", remove: { removed: Number(argument) } });
    if (command === "propose-remove") return await proposeRemove(Number(argument));
    if (command === "join") return await joinWelcome(fromHex(argument));
    if (command === "send") return await send(fromHex(argument));
    if (command === "receive") return await receive(fromHex(argument));
    if (command === "bench-add") return await benchAdd(Number(argument));
    if (command === "bench-messages") return await benchMessages();
    if (command === "export") return await exporter(fromHex(argument), fromHex(second));
    return "error unknown command";
  } catch (e) {
    return "error " + String(e?.message ?? e).replace(/\s+/g, " ");
  }
}

for await (const line of createInterface({ input: process.stdin })) {
  if (line.trim() === "") continue;
  process.stdout.write((await answer(line)) + "\n");
}
