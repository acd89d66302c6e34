// The compression filter "ZLibCompression": every block is one filter byte and the payload, 0x01
// followed by one zlib stream (RFC 1950) or 0x02 followed by the payload unchanged. pako does the
// zlib work, so the same code runs on React Native, which has no zlib of its own.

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

/**
 * The payload of block. Only the first byte decides; a compressed block must hold exactly one
 * whole zlib stream that inflates to at most limit bytes, else GatewayError ("connection").
 */
export function decodeBlock(block: Uint8Array, limit: number): Uint8Array {
  if (block[0] !== COMPRESSED) return block.subarray(1);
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
    if (size > limit) throw refused(`it inflates to more than ${limit} bytes (maxFrameBytes)`);
    chunks.push(chunk);
  };
  inflater.onEnd = () => {};
  inflater.push(block.subarray(1), true);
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
