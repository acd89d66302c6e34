// The Node.js entry point: the client over Node's net and tls, and discovery over dgram.
// React Native apps import "zem-gateway-client/react-native" instead.

import { GatewayClient, type ConnectOptions } from "./client.js";
import { nodeTransport } from "./transport/node.js";

export { GatewayClient, type ConnectOptions } from "./client.js";
export { ChangeSet, type Changes } from "./change_set.js";
export { discover, BEACON, DEFAULT_DISCOVERY_PORT, type DiscoverOptions, type DiscoveredGateway } from "./discovery.js";
export { GatewayError, type GatewayErrorKind } from "./errors.js";
export { Packet, parsePacket, type Field, type Row } from "./packet.js";
export type { TlsOptions, Transport, TransportEvents, TransportFactory, TransportTarget } from "./transport.js";
export { nodeTransport } from "./transport/node.js";
export { reactNativeTransport, type ReactNativeTcpSocketModule } from "./transport/react_native.js";
export type { FieldType, Value } from "./values.js";

/** Connection settings; the transport defaults to Node's net (or tls, with the tls option). */
export type NodeConnectOptions = Omit<ConnectOptions, "transport"> & Partial<Pick<ConnectOptions, "transport">>;

/** Connects to a gateway and logs in. */
export function connect(options: NodeConnectOptions): Promise<GatewayClient> {
  return GatewayClient.connect({ ...options, transport: options.transport ?? nodeTransport });
}
