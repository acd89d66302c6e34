// The MessagePack envelope: each payload is one map with a string "type". This file turns the
// messages the client sends into bytes and checks the ones it reads, so that the client works
// with plain typed objects.

import { decode, encode } from "@msgpack/msgpack";

import { GatewayError } from "./errors.js";

export const SERVER_METHODS_CLASS = "TServerMethods1";
export const PROTOCOL_VERSION = 1;

/** An argument or result of a server method: text, bytes or an integer. */
export type WireValue = string | Uint8Array | number;

export type IncomingMessage =
  | { type: "connected" }
  | { type: "result"; id: number; value: unknown }
  | { type: "error"; id: number | undefined; message: string };

export function encodeConnect(
  user: string,
  password: string,
  filterParams: Record<string, string>,
): Uint8Array {
  // Keys in byte order, as the gateway writes its own maps: the bytes then match its documents.
  return encode({
    filters: [{ id: "ZLibCompression", params: filterParams }],
    properties: { DSAuthenticationPassword: password, DSAuthenticationUser: user },
    protocol: PROTOCOL_VERSION,
    type: "connect",
  });
}

export function encodeCall(id: number, method: string, args: readonly WireValue[]): Uint8Array {
  return encode({ args, class: SERVER_METHODS_CLASS, id, method, type: "call" });
}

function unreadable(why: string): GatewayError {
  return new GatewayError(`The gateway sent a message that cannot be read: ${why}`, "connection");
}

function isMap(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value) && !(value instanceof Uint8Array);
}

/**
 * The message in payload. Byte streams come back as views into payload, not copies. Throws
 * GatewayError ("connection") when the payload is not one of the gateway's messages.
 */
export function decodeMessage(payload: Uint8Array, limit: number): IncomingMessage {
  let value: unknown;
  try {
    value = decode(payload, { maxBinLength: limit, maxStrLength: limit });
  } catch (error) {
    throw unreadable(error instanceof Error ? error.message : String(error));
  }
  if (!isMap(value)) throw unreadable("it is not a map");
  const id = value["id"];
  if (id !== undefined && (typeof id !== "number" || !Number.isSafeInteger(id) || id < 0)) {
    throw unreadable('its "id" is not a call id');
  }
  switch (value["type"]) {
    case "connected":
      return { type: "connected" };
    case "result":
      if (id === undefined) throw unreadable('a "result" without "id"');
      if (!("value" in value)) throw unreadable('a "result" without "value"');
      return { type: "result", id, value: value["value"] };
    case "error": {
      const message = value["message"];
      if (typeof message !== "string") throw unreadable('an "error" without a text "message"');
      return { type: "error", id, message };
    }
    default:
      throw unreadable(`unknown message type ${JSON.stringify(value["type"])}`);
  }
}
