// The protocol's outer layers on their own: frames split anywhere, the compression filter's
// refusals, and the byte-exact session of the protocol document.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { deflateRawSync, deflateSync, gzipSync } from "node:zlib";
import { test } from "node:test";

import { encodeCall, encodeConnect } from "../dist/envelope.js";
import { decodeBlock, encodeBlock, inflateWithNodeZlib, inflateWithPako } from "../dist/filter.js";
import { encodeFrame, FrameReader } from "../dist/frame.js";
import { GatewayError } from "../dist/index.js";
import { repositoryRoot } from "./support/gateway.js";

const bytes = (text) => new TextEncoder().encode(text);

test("frames are found however the stream is cut, and a length out of range is refused", () => {
  const blocks = [bytes("\x02a"), bytes("\x02" + "b".repeat(70000)), bytes("\x02")];
  const stream = Buffer.concat(blocks.map(encodeFrame));
  for (const cut of [1, 3, 4, 5, 7, 4096, stream.length]) {
    const reader = new FrameReader(1 << 20);
    const found = [];
    for (let at = 0; at < stream.length; at += cut) found.push(...reader.push(stream.subarray(at, at + cut)));
    assert.deepEqual(found.map((b) => Buffer.from(b).toString()), blocks.map((b) => Buffer.from(b).toString()), `cut ${cut}`);
    assert.equal(reader.midFrame, false);
  }
  const cases = [
    { name: "length 0", header: [0, 0, 0, 0], message: /frame of 0 bytes/ },
    { name: "above the limit", header: [0, 0, 0x10, 1], message: /frame of 4097 bytes, larger than this client's limit of 4096/ },
  ];
  for (const c of cases) {
    assert.throws(() => new FrameReader(4096).push(new Uint8Array(c.header)), (e) => e instanceof GatewayError && c.message.test(e.message), c.name);
  }
});

test("the filter compresses above the threshold only and reads back what it wrote", () => {
  const cases = [
    { length: 0, threshold: 1024, filter: 0x02 },
    { length: 1024, threshold: 1024, filter: 0x02 },
    { length: 1025, threshold: 1024, filter: 0x01 },
    { length: 1, threshold: 0, filter: 0x01 },
  ];
  for (const c of cases) {
    const payload = bytes("z".repeat(c.length));
    const block = encodeBlock(payload, c.threshold);
    assert.equal(block[0], c.filter, `${c.length} bytes over ${c.threshold}`);
    if (c.filter === 0x01) assert.deepEqual([...block.subarray(1, 3)], [0x78, 0x01], "zlib at level 1");
    assert.deepEqual(decodeBlock(block, 1 << 20), payload);
  }
});

// decodeBlock inflates with Node's zlib here and with pako on React Native: both must refuse alike.
for (const [engine, inflate] of [["Node's zlib", inflateWithNodeZlib], ["pako", inflateWithPako]]) {
  test(`a compressed block that is not exactly one zlib stream within the limit is refused (${engine})`, () => {
    const payload = bytes("ข้อมูล ".repeat(1000));
    const zlib = deflateSync(payload);
    const withDictionary = deflateSync(payload, { dictionary: Buffer.from("ข้อมูล") });
    const cases = [
      { name: "gzip", stream: gzipSync(payload), message: /incorrect header check/ },
      { name: "raw deflate", stream: deflateRawSync(payload), message: /incorrect header check|invalid/ },
      { name: "cut short", stream: zlib.subarray(0, zlib.length - 3), message: /buffer error|unexpected end/i },
      { name: "bytes after the stream", stream: Buffer.concat([zlib, Buffer.from([0])]), message: /further bytes/ },
      { name: "a preset dictionary", stream: withDictionary, message: /dictionary/i },
      { name: "more than the limit", stream: zlib, limit: payload.length - 1, message: /inflates to more than/ },
    ];
    for (const c of cases) {
      assert.throws(
        () => inflate(c.stream, c.limit ?? 1 << 20),
        (e) => e instanceof GatewayError && e.kind === "connection" && c.message.test(e.message),
        c.name,
      );
    }
    assert.deepEqual(inflate(deflateSync(payload, { level: 9 }), payload.length), payload, "exactly the limit");
    const large = bytes("x".repeat(3 << 20));
    assert.deepEqual(inflate(deflateSync(large, { level: 1 }), large.length), large, "several chunks");
  });
}

test("the connect and call messages match the protocol document's session dump byte for byte", () => {
  const doc = readFileSync(join(repositoryRoot, "docs/protocol.md"), "utf8");
  const dump = (title) => {
    const section = doc.split(`${title}\n\n`)[1].split("\n\n")[0];
    const hex = section.split("\n").map((line) => line.slice(4, 52)).join(" ");
    return Buffer.from(hex.replace(/\s+/g, ""), "hex");
  };
  const frame = (payload) => Buffer.from(encodeFrame(encodeBlock(payload, 1024)));
  const cases = [
    { title: "Client to server: connect", ours: frame(encodeConnect("zem", "example-password", { CompressMoreThan: "1024" })) },
    { title: 'Client to server: call EchoString("Hello, ZEM")', ours: frame(encodeCall(1, "EchoString", ["Hello, ZEM"])) },
  ];
  for (const c of cases) {
    const theirs = dump(c.title);
    assert.ok(theirs.length > 20, `${c.title}: found in the document`);
    assert.equal(c.ours.toString("hex"), theirs.toString("hex"), c.title);
  }
});
