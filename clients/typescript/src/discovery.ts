// Finding gateways: each gateway sends the 16-byte beacon "ZEM-DSNAP-SERVER" every two seconds
// from its discovery port (UDP 7755 unless set) to the broadcast address; the beacon's source
// address is the gateway's. Node only (dgram).

import * as dgram from "node:dgram";

import { GatewayError } from "./errors.js";

export const BEACON = "ZEM-DSNAP-SERVER";
export const DEFAULT_DISCOVERY_PORT = 7755;

export interface DiscoverOptions {
  /** UDP port to listen on: the gateways' [Discovery] Port (default 7755). */
  port?: number;
  /** How long to listen (default 10000 ms); a gateway beacons every 2000 ms. */
  timeoutMs?: number;
  /** The local address to listen on (default every address, "0.0.0.0"). */
  address?: string;
  /** Ends the listening early; the gateways heard so far are returned. */
  signal?: AbortSignal;
  /** Called on each beacon heard, with its gateway's entry as it now stands. */
  onHeard?: (gateway: DiscoveredGateway) => void;
}

export interface DiscoveredGateway {
  /** The gateway's IPv4 address: connect to it on its TCP port. */
  address: string;
  /** When its first beacon was heard. */
  firstHeard: Date;
  /** How many of its beacons were heard. */
  beacons: number;
}

/**
 * Listens for beacons and resolves with each gateway heard, in the order first heard. Rejects
 * with GatewayError ("connection") when the port cannot be bound, for example because a gateway
 * on this machine holds it.
 */
export function discover(options: DiscoverOptions = {}): Promise<DiscoveredGateway[]> {
  const port = options.port ?? DEFAULT_DISCOVERY_PORT;
  const timeoutMs = options.timeoutMs ?? 10000;
  const beacon = new TextEncoder().encode(BEACON);
  return new Promise((resolve, reject) => {
    const heard = new Map<string, DiscoveredGateway>();
    // No address reuse, as the gateway binds it: two listeners on one port would split the beacons.
    const socket = dgram.createSocket({ type: "udp4", reuseAddr: false });
    let timer: ReturnType<typeof setTimeout> | undefined;
    const finish = () => {
      clearTimeout(timer);
      options.signal?.removeEventListener("abort", finish);
      socket.close();
      resolve([...heard.values()]);
    };
    socket.on("message", (datagram: Buffer, sender: dgram.RemoteInfo) => {
      if (datagram.length !== beacon.length || !datagram.equals(beacon)) return;
      let gateway = heard.get(sender.address);
      if (gateway !== undefined) gateway.beacons += 1;
      else heard.set(sender.address, (gateway = { address: sender.address, firstHeard: new Date(), beacons: 1 }));
      options.onHeard?.(gateway);
    });
    socket.once("error", (error: Error) => {
      clearTimeout(timer);
      socket.close();
      const held = (error as NodeJS.ErrnoException).code === "EADDRINUSE";
      reject(
        new GatewayError(
          `Cannot listen on UDP port ${port}: ${error.message}` +
            (held ? ". A gateway (or another program) on this machine holds the port; listen from another machine." : ""),
          "connection",
          { cause: error },
        ),
      );
    });
    socket.bind({ port, address: options.address ?? "0.0.0.0", exclusive: true }, () => {
      if (options.signal?.aborted) return finish();
      options.signal?.addEventListener("abort", finish);
      timer = setTimeout(finish, timeoutMs);
    });
  });
}
