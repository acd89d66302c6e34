// The transport over react-native-tcp-socket. The library does not depend on that package: the
// app passes its module in, and the few members used here are declared below, so the same code
// builds for Node (where the tests run it over an object of the same shape) and for React Native.
//
//   import TcpSocket from "react-native-tcp-socket";
//   import { connect, reactNativeTransport } from "zem-gateway-client/react-native";
//   const client = await connect({ host, port, user, password,
//                                  transport: reactNativeTransport(TcpSocket) });

import type { Transport, TransportEvents, TransportFactory, TransportTarget } from "../transport.js";

/** The part of react-native-tcp-socket's Socket this adapter uses. */
export interface ReactNativeSocket {
  write(data: Uint8Array): boolean;
  destroy(): void;
  setNoDelay?(noDelay?: boolean): unknown;
  on(event: "data", listener: (data: Uint8Array | string) => void): unknown;
  on(event: "error", listener: (error: Error) => void): unknown;
  on(event: "close", listener: (hadError: boolean) => void): unknown;
}

/** The options of createConnection and connectTLS this adapter sets. */
export interface ReactNativeConnectOptions {
  host: string;
  port: number;
  /** connectTLS: a trusted authority (the app's bundled certificate asset, or PEM text). */
  ca?: unknown;
  /** connectTLS: false skips the certificate check (tests only). */
  tlsCheckValidity?: boolean;
}

/** The part of react-native-tcp-socket's default export this adapter uses. */
export interface ReactNativeTcpSocketModule {
  createConnection(options: ReactNativeConnectOptions, connectionListener?: () => void): ReactNativeSocket;
  connectTLS?(options: ReactNativeConnectOptions, connectionListener?: () => void): ReactNativeSocket;
}

export interface ReactNativeTransportOptions {
  /** Passed as connectTLS's `ca` (for example `require("./gateway-ca.pem")`). */
  ca?: unknown;
}

export function reactNativeTransport(
  module: ReactNativeTcpSocketModule,
  options: ReactNativeTransportOptions = {},
): TransportFactory {
  return (target: TransportTarget, events: TransportEvents) =>
    new Promise<Transport>((resolve, reject) => {
      const useTls = target.tls !== undefined && target.tls !== false;
      const connectOptions: ReactNativeConnectOptions = { host: target.host, port: target.port };
      if (useTls) {
        if (module.connectTLS === undefined) {
          reject(new Error("This react-native-tcp-socket has no connectTLS; TLS needs version 5 or later."));
          return;
        }
        const tlsOptions = target.tls === true ? {} : target.tls!;
        const ca = options.ca ?? (typeof tlsOptions === "object" ? tlsOptions.ca : undefined);
        if (ca !== undefined) connectOptions.ca = ca;
        if (typeof tlsOptions === "object" && tlsOptions.rejectUnauthorized === false) {
          connectOptions.tlsCheckValidity = false;
        }
      }
      let opened = false;
      let failure: Error | undefined;
      const onOpen = () => {
        opened = true;
        socket.setNoDelay?.(true);
        resolve({ write: (bytes) => void socket.write(bytes), close: () => socket.destroy() });
      };
      const socket = useTls
        ? module.connectTLS!(connectOptions, onOpen)
        : module.createConnection(connectOptions, onOpen);
      socket.on("error", (error: Error) => {
        if (!opened) reject(error);
        failure = error;
      });
      socket.on("close", () => {
        if (opened) events.closed(failure);
        else reject(failure ?? new Error("The connection closed before it opened."));
      });
      socket.on("data", (data: Uint8Array | string) => {
        // The socket delivers bytes unless an encoding was set on it; this adapter sets none.
        events.data(typeof data === "string" ? new TextEncoder().encode(data) : data);
      });
    });
}
