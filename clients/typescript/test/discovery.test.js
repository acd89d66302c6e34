// Discovery on loopback: beacons sent to the listener's own port from loopback addresses, and a
// real gateway holding its discovery port. No datagram leaves the machine.

import assert from "node:assert/strict";
import * as dgram from "node:dgram";
import { after, before, describe, test } from "node:test";

import { BEACON, discover, GatewayError } from "../dist/index.js";
import { freeUdpPort, skipReason, startFixture } from "./support/gateway.js";

function sender(address) {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket("udp4");
    socket.once("error", reject);
    socket.bind(0, address, () => resolve(socket));
  });
}

function send(socket, text, port) {
  return new Promise((resolve, reject) =>
    socket.send(Buffer.from(text, "latin1"), port, "127.0.0.1", (error) => (error ? reject(error) : resolve())),
  );
}

describe("discover", () => {
  test("lists each gateway heard once, by its address, and ignores every other datagram", async () => {
    const port = await freeUdpPort();
    const beaconing = [await sender("127.0.0.1"), await sender("127.0.0.2")];
    const noisy = await sender("127.0.0.3");
    const stop = new AbortController();
    const seen = new Set();
    const heard = discover({
      port,
      address: "127.0.0.1",
      timeoutMs: 20000,
      signal: stop.signal,
      onHeard: (gateway) => {
        seen.add(gateway.address);
        if (seen.size === beaconing.length) stop.abort();
      },
    });
    // Rounds until both beacons are heard, like a gateway that beacons again and again: the
    // listener may not hold its port yet when the first round goes. Loopback delivers in the order
    // sent, so the noise of a round arrives before its beacons.
    const noise = ["", "ZEM-DSNAP-SERVE", "ZEM-DSNAP-SERVERX", "zem-dsnap-server", "ZEM-DSNAP-SERVER\0", "x".repeat(9000)];
    for (let round = 0; !stop.signal.aborted && round < 500; ++round) {
      for (const text of noise) await send(noisy, text, port);
      for (const socket of beaconing) await send(socket, BEACON, port);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const gateways = await heard;
    for (const socket of [...beaconing, noisy]) socket.close();
    assert.deepEqual(
      gateways.map((g) => g.address).sort(),
      ["127.0.0.1", "127.0.0.2"],
    );
    for (const gateway of gateways) {
      assert.ok(gateway.beacons >= 1 && gateway.firstHeard instanceof Date, JSON.stringify(gateway));
    }
  });

  describe("beside a real gateway", { skip: skipReason() }, () => {
    let fixture;
    before(async () => {
      fixture = await startFixture();
    });
    after(async () => {
      await fixture?.stop();
    });

    test("the gateway's own discovery port cannot be listened on, and the error says why", async () => {
      await assert.rejects(
        discover({ port: fixture.gateway.discoveryPort, timeoutMs: 1000 }),
        (error) =>
          error instanceof GatewayError &&
          error.kind === "connection" &&
          error.message.startsWith(`Cannot listen on UDP port ${fixture.gateway.discoveryPort}:`) &&
          error.message.includes("EADDRINUSE") &&
          error.message.includes("holds the port"),
      );
    });
  });
});
