// The one error class of the library. A gateway's error answer (a refused login, a statement the
// database refused) carries the server's message unchanged; a connection that cannot be made,
// breaks, or carries bytes that are not the gateway's protocol carries a message of this library.

/** Where the error comes from: the gateway's own answer, or the connection to it. */
export type GatewayErrorKind = "server" | "connection";

export class GatewayError extends Error {
  /**
   * "server": `message` is the gateway's text exactly as it sent it (for a failed statement the
   * database's own words), fit to show to the user. "connection": the link could not be opened,
   * broke, was closed, or the peer did not speak the protocol.
   */
  readonly kind: GatewayErrorKind;

  constructor(message: string, kind: GatewayErrorKind, options?: { cause?: unknown }) {
    super(message, options);
    this.name = "GatewayError";
    this.kind = kind;
  }
}
