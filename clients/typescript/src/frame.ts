// Frames: a 4-byte big-endian length N, then N bytes (one block). The reader takes the byte stream
// in whatever pieces the transport delivers and hands out whole blocks; a length of 0 or above the
// limit means the stream is out of step, and the reader refuses it before allocating anything.

import { GatewayError } from "./errors.js";

/** The gateway's default frame limit, [Gateway] MaxFrameBytes: 256 MiB. */
export const DEFAULT_MAX_FRAME_BYTES = 268435456;

export function encodeFrame(block: Uint8Array): Uint8Array {
  const frame = new Uint8Array(4 + block.length);
  new DataView(frame.buffer).setUint32(0, block.length, false);
  frame.set(block, 4);
  return frame;
}

export class FrameReader {
  // The pieces received and not yet handed out. A large block arrives in many pieces; they are
  // copied once, into the block, when its last byte is there.
  private pieces: Uint8Array[] = [];
  private head = 0; // pieces before this index are used up
  private buffered = 0;
  private announced = -1;

  constructor(private readonly maxFrameBytes: number) {}

  /** Takes the next piece of the stream and returns the blocks it completes, in order. */
  push(piece: Uint8Array): Uint8Array[] {
    if (piece.length > 0) {
      this.pieces.push(piece);
      this.buffered += piece.length;
    }
    const blocks: Uint8Array[] = [];
    for (;;) {
      if (this.announced < 0) {
        if (this.buffered < 4) break;
        const header = this.take(4);
        const length = new DataView(header.buffer, header.byteOffset, 4).getUint32(0, false);
        if (length === 0 || length > this.maxFrameBytes) {
          throw new GatewayError(
            length === 0
              ? "The gateway sent a frame of 0 bytes, so the stream is out of step; the connection is closed."
              : `The gateway sent a frame of ${length} bytes, larger than this client's limit of ` +
                  `${this.maxFrameBytes} bytes (maxFrameBytes); the connection is closed.`,
            "connection",
          );
        }
        this.announced = length;
      }
      if (this.buffered < this.announced) break;
      blocks.push(this.take(this.announced));
      this.announced = -1;
    }
    return blocks;
  }

  /** Whether the stream stopped inside a frame. */
  get midFrame(): boolean {
    return this.buffered > 0 || this.announced >= 0;
  }

  private take(count: number): Uint8Array {
    const first = this.pieces[this.head]!;
    let out: Uint8Array;
    if (first.length >= count) {
      out = first.subarray(0, count);
      this.consume(first, count);
    } else {
      out = new Uint8Array(count);
      let filled = 0;
      while (filled < count) {
        const piece = this.pieces[this.head]!;
        const used = Math.min(piece.length, count - filled);
        out.set(piece.subarray(0, used), filled);
        filled += used;
        this.consume(piece, used);
      }
    }
    this.buffered -= count;
    return out;
  }

  // Uses count bytes of the head piece. An index rather than shift(), so that a block of many
  // small pieces costs linear time.
  private consume(piece: Uint8Array, count: number): void {
    if (count < piece.length) {
      this.pieces[this.head] = piece.subarray(count);
      return;
    }
    this.head += 1;
    if (this.head === this.pieces.length) {
      this.pieces = [];
      this.head = 0;
    } else if (this.head > 1024 && this.head * 2 > this.pieces.length) {
      this.pieces = this.pieces.slice(this.head);
      this.head = 0;
    }
  }
}
