// The byte link under a client: a TCP connection, plain or TLS. The client needs only to write
// bytes, be told of bytes and of the end, and close; each platform supplies an adapter
// (transport/node.ts for Node's net and tls, transport/react_native.ts for
// react-native-tcp-socket).

/** TLS settings of a connection; `true` means TLS with the platform's trusted authorities. */
export interface TlsOptions {
  /** Authorities to trust instead of the platform's, PEM text. */
  ca?: string | readonly string[];
  /** The name the certificate must be for; the host by default. */
  servername?: string;
  /** false accepts any certificate: only for tests against a throwaway server. */
  rejectUnauthorized?: boolean;
}

export interface TransportTarget {
  host: string;
  port: number;
  tls?: boolean | TlsOptions | undefined;
}

/** What a transport reports to its client. Each is called on the platform's event loop. */
export interface TransportEvents {
  /** Bytes arrived, in order. The client does not keep a reference past the call's own use. */
  data(bytes: Uint8Array): void;
  /** The link ended (by either side, or broken with error). Called once, last. */
  closed(error?: Error): void;
}

export interface Transport {
  write(bytes: Uint8Array): void;
  /** Ends the link; `closed` follows. Calling it again does nothing. */
  close(): void;
}

/**
 * Opens a link to target and resolves once it is usable (for TLS: once the handshake is done),
 * or rejects with the reason it could not be opened.
 */
export type TransportFactory = (target: TransportTarget, events: TransportEvents) => Promise<Transport>;
