// The transport over Node's net and tls modules.

import * as net from "node:net";
import * as tls from "node:tls";

import type { TlsOptions, Transport, TransportEvents, TransportTarget } from "../transport.js";

function tlsConnectOptions(target: TransportTarget, options: TlsOptions): tls.ConnectionOptions {
  const connect: tls.ConnectionOptions = { host: target.host, port: target.port };
  if (options.ca !== undefined) connect.ca = typeof options.ca === "string" ? options.ca : [...options.ca];
  // SNI may not carry an IP address; the certificate check still uses the host.
  const servername = options.servername ?? (net.isIP(target.host) ? undefined : target.host);
  if (servername !== undefined) connect.servername = servername;
  if (options.servername !== undefined) {
    const name = options.servername;
    connect.checkServerIdentity = (_host, certificate) => tls.checkServerIdentity(name, certificate);
  }
  if (options.rejectUnauthorized !== undefined) connect.rejectUnauthorized = options.rejectUnauthorized;
  return connect;
}

export function nodeTransport(target: TransportTarget, events: TransportEvents): Promise<Transport> {
  return new Promise((resolve, reject) => {
    const useTls = target.tls !== undefined && target.tls !== false;
    const socket: net.Socket = useTls
      ? tls.connect(tlsConnectOptions(target, target.tls === true ? {} : (target.tls as TlsOptions)))
      : net.connect({ host: target.host, port: target.port });
    let opened = false;
    let failure: Error | undefined;
    socket.setNoDelay(true);
    socket.on("error", (error: Error) => {
      if (!opened) reject(error);
      failure = error;
    });
    socket.on("close", () => {
      if (opened) events.closed(failure);
    });
    socket.on("data", (bytes: Buffer) => events.data(bytes));
    socket.once(useTls ? "secureConnect" : "connect", () => {
      opened = true;
      resolve({
        write: (bytes: Uint8Array) => {
          socket.write(bytes);
        },
        close: () => {
          socket.destroy();
        },
      });
    });
  });
}
