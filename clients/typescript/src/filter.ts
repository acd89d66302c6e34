// The compression filter "ZLibCompression": every block is one filter byte and the payload, 0x01
// followed by one zlib stream (RFC 1950) or 0x02 followed by the payload unchanged. Node's zlib
// inflates where it can be loaded, pako elsewhere (React Native has no zlib) and for deflating.

import { Inflate, deflate, type ZStream } from "pako";

import { GatewayError } from "./errors.js";

export const FILTER_ID = "ZLibCompression";
/** The gateway's default threshold: payloads longer than this are compressed. */
export const DEFAULT_COMPRESS_MORE_THAN = 1024;

const COMPRESSED = 0x01;
const PLAIN = 0x02;

/** The block for payload: compressed when it is longer than compressMoreThan bytes. */
export function encodeBlock(payload: Uint8Array, compressMoreThan: number): Uint8Array {
  if (payload.length > compressMoreThan) {
    // Level 1, as the gateway writes: the link is fast and the payloads are mostly small.
    const stream = deflate(payload, { level: 1 });
    const block = new Uint8Array(1 + stream.length);
    block[0] = COMPRESSED;
    block.set(stream, 1);
    return block;
  }
  const block = new Uint8Array(1 + payload.length);
  block[0] = PLAIN;
  block.set(payload, 1);
  return block;
}

function refused(why: string): GatewayError {
  return new GatewayError(`The gateway sent a compressed block that cannot be read: ${why}`, "connection");
}

// Node's own zlib inflates about twice as fast as pako; React Native has none, and Node before
// 20.16 has no synchronous way for an ES module to load it, so pako stands in there.
interface NodeZlib {
  inflateSync(
    stream: Uint8Array,
    options: { maxOutputLength: number; chunkSize: number; info: true },
  ): { buffer: Uint8Array; engine: { bytesWritten: number } };
}
const nodeZlib = (
  globalThis as unknown as { process?: { getBuiltinModule?: (id: string) => unknown } }
).process?.getBuiltinModule?.("node:zlib") as NodeZlib | undefined;

function tooLarge(limit: number): GatewayError {
  return refused(`it inflates to more than ${limit} bytes (maxFrameBytes)`);
}

// Node's zlib gathers its output in chunks and joins them at the end: with its default of 16 KiB a
// packet of 60 MiB is copied once more, and on a virtual machine faulting in the fresh pages of
// that copy costs more than the inflate. One chunk large enough for the usual text packet (which
// compresses about ten to one) makes the join unnecessary; pages of it never written are never
// touched.
function outputGuess(stream: Uint8Array, limit: number): number {
  return Math.max(64 * 1024, Math.min(limit, stream.length * 16));
}

/** The inflate of decodeBlock by Node's zlib; exported for the tests. */
export function inflateWithNodeZlib(stream: Uint8Array, limit: number): Uint8Array {
  if (nodeZlib === undefined) throw new Error("Node's zlib is not available here");
  let result: ReturnType<NodeZlib["inflateSync"]>;
  try {
    // maxOutputLength stops the inflate at the limit, so that a small block cannot make this
    // client allocate gigabytes.
    result = nodeZlib.inflateSync(stream, {
      maxOutputLength: limit,
      chunkSize: outputGuess(stream, limit),
      info: true,
    });
  } catch (error) {
    if ((error as { code?: string }).code === "ERR_BUFFER_TOO_LARGE") throw tooLarge(limit);
    throw refused((error as Error).message);
  }
  if (result.engine.bytesWritten < stream.length) throw refused("further bytes follow the end of its zlib stream");
  // A plain Uint8Array, as from pako, rather than Node's Buffer subclass.
  const { buffer, byteOffset, length } = result.buffer;
  return new Uint8Array(buffer, byteOffset, length);
}

/** The inflate of decodeBlock by pako; exported for the tests. */
export function inflateWithPako(compressed: Uint8Array, limit: number): Uint8Array {
  // windowBits given explicitly: zlib only, no gzip detection, as the protocol asks.
  const inflater = new Inflate({ windowBits: 15, chunkSize: 1 << 20 });
  let stream: ZStream | undefined;
  let size = 0;
  inflater.onStart = (started: ZStream) => {
    stream = started;
  };
  const chunks: Uint8Array[] = [];
  // Stops at the limit, so that a small block cannot make this client allocate gigabytes.
  inflater.onData = (chunk: Uint8Array) => {
    size += chunk.length;
    if (size > limit) throw tooLarge(limit);
    chunks.push(chunk);
  };
  inflater.onEnd = () => {};
  inflater.push(compressed, true);
  if (inflater.err !== 0) throw refused(inflater.msg || `zlib status ${inflater.err}`);
  if (stream !== undefined && stream.avail_in > 0) {
    throw refused("further bytes follow the end of its zlib stream");
  }
  if (chunks.length === 1) return chunks[0]!;
  const payload = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    payload.set(chunk, at);
    at += chunk.length;
  }
  return payload;
}

/**
 * The payload of block. Only the first byte decides; a compressed block must hold exactly one
 * whole zlib stream that inflates to at most limit bytes, else GatewayError ("connection").
 */
export function decodeBlock(block: Uint8Array, limit: number): Uint8Array {
  if (block[0] !== COMPRESSED) return block.subarray(1);
  const stream = block.subarray(1);
  return nodeZlib !== undefined ? inflateWithNodeZlib(stream, limit) : inflateWithPako(stream, limit);
}
