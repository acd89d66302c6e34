// The client: one connection to a gateway, logged in when connect() resolves, and the gateway's
// five methods as promises. Calls are sent at once and in order; the gateway answers them in the
// same order, and each answer is matched to its call by id. When the connection ends, every call
// still waiting is rejected with the reason.

import { decodeMessage, encodeCall, encodeConnect, type WireValue } from "./envelope.js";
import { GatewayError } from "./errors.js";
import { decodeBlock, DEFAULT_COMPRESS_MORE_THAN, encodeBlock } from "./filter.js";
import { DEFAULT_MAX_FRAME_BYTES, encodeFrame, FrameReader } from "./frame.js";
import { ChangeSet } from "./change_set.js";
import { parsePacket, type Packet } from "./packet.js";
import type { TlsOptions, Transport, TransportFactory } from "./transport.js";

export interface ConnectOptions {
  host: string;
  port: number;
  /** The gateway's [Gateway] UserName (zem unless changed). */
  user: string;
  /** The gateway's [Gateway] Password. */
  password: string;
  /** TLS to the gateway: true, or settings for the certificate check. */
  tls?: boolean | TlsOptions;
  /** Payloads longer than this are compressed, both ways (the gateway's default: 1024). */
  compressMoreThan?: number;
  /** The largest frame, and inflated payload, this client accepts (default 256 MiB). */
  maxFrameBytes?: number;
  /** How long connecting and logging in may take before connect() rejects (default 30000). */
  connectTimeoutMs?: number;
  /** The link; each entry point has its platform's default. */
  transport: TransportFactory;
}

// The options with every default filled in.
type Settings = Required<Omit<ConnectOptions, "tls">> & { tls: boolean | TlsOptions | undefined };

interface Pending {
  method: string;
  resolve(value: unknown): void;
  reject(error: GatewayError): void;
}

function connectionError(message: string, cause?: unknown): GatewayError {
  return new GatewayError(message, "connection", cause === undefined ? undefined : { cause });
}

export class GatewayClient {
  private readonly reader: FrameReader;
  private readonly pending = new Map<number, Pending>();
  private nextId = 1;
  private transport: Transport | undefined;
  // Set once the connection has ended or is being closed: why later calls fail.
  private ended: GatewayError | undefined;
  private closing = false;
  private loggedIn: Pending | undefined;
  private idle: (() => void) | undefined;

  private constructor(private readonly options: Settings) {
    this.reader = new FrameReader(options.maxFrameBytes);
  }

  /** Connects and logs in; rejects with the gateway's refusal (kind "server") or the link's failure. */
  static async connect(options: ConnectOptions): Promise<GatewayClient> {
    const compressMoreThan = options.compressMoreThan ?? DEFAULT_COMPRESS_MORE_THAN;
    if (!Number.isInteger(compressMoreThan) || compressMoreThan < 0 || compressMoreThan > 2147483647) {
      throw new RangeError("compressMoreThan must be an integer from 0 to 2147483647");
    }
    const client = new GatewayClient({
      host: options.host,
      port: options.port,
      user: options.user,
      password: options.password,
      tls: options.tls,
      compressMoreThan,
      maxFrameBytes: options.maxFrameBytes ?? DEFAULT_MAX_FRAME_BYTES,
      connectTimeoutMs: options.connectTimeoutMs ?? 30000,
      transport: options.transport,
    });
    await client.open();
    return client;
  }

  private async open(): Promise<void> {
    const { host, port, connectTimeoutMs } = this.options;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<never>((_, reject) => {
      timer = setTimeout(() => {
        const error = connectionError(`No answer from the gateway at ${host} port ${port} within ${connectTimeoutMs} ms.`);
        this.fail(error);
        reject(error);
      }, connectTimeoutMs);
    });
    try {
      await Promise.race([this.openAndLogIn(), timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  private async openAndLogIn(): Promise<void> {
    const { host, port, tls, user, password, compressMoreThan } = this.options;
    try {
      this.transport = await this.options.transport(
        { host, port, tls },
        { data: (bytes) => this.received(bytes), closed: (error) => this.closed(error) },
      );
    } catch (error) {
      throw connectionError(
        `Cannot connect to the gateway at ${host} port ${port}: ${(error as Error).message ?? String(error)}`,
        error,
      );
    }
    if (this.ended !== undefined) {
      this.transport.close();
      throw this.ended;
    }
    const answered = new Promise<unknown>((resolve, reject) => {
      this.loggedIn = { method: "connect", resolve, reject };
    });
    this.send(encodeConnect(user, password, { CompressMoreThan: String(compressMoreThan) }));
    await answered;
  }

  /** EchoString: value unchanged, a link test. */
  echoString(value: string): Promise<string> {
    return this.call("EchoString", [value]).then((result) => this.text("EchoString", result));
  }

  /** ReverseString: value reversed, a link test (for plain text). */
  reverseString(value: string): Promise<string> {
    return this.call("ReverseString", [value]).then((result) => this.text("ReverseString", result));
  }

  /** GetEncryptionText: text encrypted, in upper-case hexadecimal. */
  getEncryptionText(text: string): Promise<string> {
    return this.call("GetEncryptionText", [text]).then((result) => this.text("GetEncryptionText", result));
  }

  /**
   * Kelto_GetDataset: the statement's rows with their fields. A statement without rows (a
   * command) gives a packet with no fields and no rows. A failed statement rejects with the
   * database's own message (kind "server").
   */
  async getDataset(sql: string): Promise<Packet> {
    return parsePacket(await this.getDatasetBytes(sql));
  }

  /** Kelto_GetDataset as the packet's XML bytes, unparsed. */
  async getDatasetBytes(sql: string): Promise<Uint8Array> {
    const result = await this.call("Kelto_GetDataset", [sql]);
    if (!(result instanceof Uint8Array)) throw this.unexpected("Kelto_GetDataset", "a byte stream");
    return result;
  }

  /**
   * Kelto_UpdateDelta: applies the edits (a ChangeSet, or a delta packet's bytes or text) to the
   * rows of sql, the statement they were fetched with. Resolves to the number of rows that failed
   * to apply, 0 when all were applied.
   */
  async updateDelta(delta: ChangeSet | Uint8Array | string, sql: string): Promise<number> {
    const bytes =
      delta instanceof ChangeSet ? delta.toDelta() : typeof delta === "string" ? new TextEncoder().encode(delta) : delta;
    const result = await this.call("Kelto_UpdateDelta", [bytes, sql]);
    if (typeof result !== "number" || !Number.isInteger(result)) throw this.unexpected("Kelto_UpdateDelta", "an integer");
    return result;
  }

  /**
   * Closes the connection once the calls already made are answered; later calls reject. Resolves
   * when the link is closed.
   */
  async close(): Promise<void> {
    if (this.ended === undefined) {
      this.closing = true;
      if (this.pending.size > 0) await new Promise<void>((resolve) => (this.idle = resolve));
      this.fail(connectionError("The connection to the gateway is closed."));
    }
  }

  /** Closes the connection at once; calls waiting for an answer reject. */
  destroy(): void {
    this.fail(connectionError("The connection to the gateway was closed before the answer came."));
  }

  private call(method: string, args: WireValue[]): Promise<unknown> {
    if (this.ended !== undefined) return Promise.reject(this.ended);
    if (this.closing) return Promise.reject(connectionError("The connection to the gateway is being closed."));
    const id = this.nextId++;
    const answer = new Promise<unknown>((resolve, reject) => this.pending.set(id, { method, resolve, reject }));
    this.send(encodeCall(id, method, args));
    return answer;
  }

  private send(payload: Uint8Array): void {
    const block = encodeBlock(payload, this.options.compressMoreThan);
    this.transport!.write(encodeFrame(block));
  }

  private received(bytes: Uint8Array): void {
    if (this.ended !== undefined) return;
    try {
      for (const block of this.reader.push(bytes)) {
        this.dispatch(decodeMessage(decodeBlock(block, this.options.maxFrameBytes), this.options.maxFrameBytes));
        if (this.ended !== undefined) return;
      }
    } catch (error) {
      this.fail(error instanceof GatewayError ? error : connectionError(String(error), error));
    }
  }

  private dispatch(message: ReturnType<typeof decodeMessage>): void {
    if (this.loggedIn !== undefined) {
      const login = this.loggedIn;
      this.loggedIn = undefined;
      if (message.type === "connected") login.resolve(undefined);
      else if (message.type === "error") this.fail(new GatewayError(message.message, "server"), login);
      else this.fail(connectionError('The gateway answered the connect message with another message than "connected".'), login);
      return;
    }
    if (message.type === "connected") {
      this.fail(connectionError('The gateway sent "connected" again in the middle of the session.'));
      return;
    }
    if (message.type === "error" && message.id === undefined) {
      // The gateway cannot go on with this connection and closes it.
      this.fail(new GatewayError(message.message, "server"));
      return;
    }
    const waiting = this.pending.get(message.id!);
    if (waiting === undefined) {
      this.fail(connectionError(`The gateway answered call ${message.id}, which this client is not waiting for.`));
      return;
    }
    this.pending.delete(message.id!);
    if (message.type === "result") waiting.resolve(message.value);
    else waiting.reject(new GatewayError(message.message, "server"));
    if (this.pending.size === 0) this.idle?.();
  }

  private closed(error?: Error): void {
    const why = this.reader.midFrame ? "in the middle of a message" : "";
    this.fail(
      error !== undefined
        ? connectionError(`The connection to the gateway broke: ${error.message}`, error)
        : connectionError(`The gateway closed the connection${why ? " " + why : ""}.`),
    );
  }

  // Ends the connection with reason: the login (when waiting) and every pending call reject with
  // it, and so does every later call.
  private fail(reason: GatewayError, login: Pending | undefined = this.loggedIn): void {
    if (this.ended !== undefined) return;
    this.ended = reason;
    this.loggedIn = undefined;
    login?.reject(reason);
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const call of waiting) call.reject(reason);
    this.idle?.();
    this.transport?.close();
  }

  private text(method: string, result: unknown): string {
    if (typeof result !== "string") throw this.unexpected(method, "a text");
    return result;
  }

  private unexpected(method: string, what: string): GatewayError {
    return connectionError(`The gateway answered ${method} with a value that is not ${what}.`);
  }
}
