// The React Native entry point: no Node module is imported, and the link is the app's
// react-native-tcp-socket, passed in through reactNativeTransport.

export { GatewayClient, type ConnectOptions } from "./client.js";
export { ChangeSet, type Changes } from "./change_set.js";
export { GatewayError, type GatewayErrorKind } from "./errors.js";
export { Packet, parsePacket, type Field, type Row } from "./packet.js";
export type { TlsOptions, Transport, TransportEvents, TransportFactory, TransportTarget } from "./transport.js";
export {
  reactNativeTransport,
  type ReactNativeConnectOptions,
  type ReactNativeSocket,
  type ReactNativeTcpSocketModule,
  type ReactNativeTransportOptions,
} from "./transport/react_native.js";
export type { FieldType, Value } from "./values.js";

import { GatewayClient, type ConnectOptions } from "./client.js";

/** Connects to a gateway and logs in; options.transport is reactNativeTransport(TcpSocket). */
export function connect(options: ConnectOptions): Promise<GatewayClient> {
  return GatewayClient.connect(options);
}
