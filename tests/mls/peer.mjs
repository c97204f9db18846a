// An independent MLS peer for the interop test: ts-mls on Node, driven by one request per line on stdin,
// answering one line each on stdout. Byte strings travel as hex.
//
//   generate <identity>  ->  ok <MLSMessage(KeyPackage)>
//   validate <MLSMessage(KeyPackage)>  ->  ok <KeyPackageRef> | error <reason>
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

async function generate(identity) {
  const credential = { credentialType: "basic", identity };
  const kp = await mls.generateKeyPackage(credential, mls.defaultCapabilities(), mls.defaultLifetime, [], suite);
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

async function answer(line) {
  const [command, argument = ""] = line.trim().split(/\s+/);
  try {
    if (command === "generate") return "ok " + toHex(await generate(fromHex(argument)));
    if (command === "validate") return "ok " + toHex(await validate(fromHex(argument)));
    return "error unknown command";
  } catch (e) {
    return "error " + String(e?.message ?? e).replace(/\s+/g, " ");
  }
}

for await (const line of createInterface({ input: process.stdin })) {
  if (line.trim() === "") continue;
  process.stdout.write((await answer(line)) + "\n");
}
