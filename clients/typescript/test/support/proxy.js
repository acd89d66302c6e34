// A TCP forwarder on a free loopback port in front of the gateway: plain, or TLS with a
// certificate the test made. dropAll() cuts every link at once, as a broken network would.

import * as net from "node:net";
import * as tls from "node:tls";

export async function startProxy(targetPort, tlsServerOptions) {
  const links = new Set();
  const onClient = (client) => {
    const upstream = net.connect({ host: "127.0.0.1", port: targetPort });
    const link = { client, upstream };
    links.add(link);
    const end = () => {
      client.destroy();
      upstream.destroy();
      links.delete(link);
    };
    client.on("error", end).on("close", end);
    upstream.on("error", end).on("close", end);
    client.pipe(upstream);
    upstream.pipe(client);
  };
  const server = tlsServerOptions ? tls.createServer(tlsServerOptions, onClient) : net.createServer(onClient);
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  return {
    port: server.address().port,
    /** How many links are open now. */
    get links() {
      return links.size;
    },
    dropAll() {
      for (const { client, upstream } of links) {
        client.destroy();
        upstream.destroy();
      }
      links.clear();
    },
    async close() {
      this.dropAll();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
