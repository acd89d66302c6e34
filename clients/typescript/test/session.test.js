// Logging in, the five methods, error answers and the end of a connection, against the real
// gateway program and MariaDB.

import assert from "node:assert/strict";
import * as net from "node:net";
import * as tls from "node:tls";
import { after, before, describe, test } from "node:test";

import { connect, GatewayError, reactNativeTransport } from "../dist/index.js";
import { makeCertificates } from "./support/certificates.js";
import { GATEWAY_PASSWORD, GATEWAY_USER, skipReason, startFixture } from "./support/gateway.js";
import { startProxy } from "./support/proxy.js";

const REFUSED =
  "Authentication manager rejected user credentials. This may due to invalid combination of DS user name and password";

function isGatewayError(kind, message) {
  return (error) => {
    assert.ok(error instanceof GatewayError, `not a GatewayError: ${error}`);
    assert.equal(error.kind, kind, error.message);
    if (message instanceof RegExp) assert.match(error.message, message);
    else if (message !== undefined) assert.equal(error.message, message);
    return true;
  };
}

describe("a session with the gateway", { skip: skipReason() }, () => {
  let fixture;
  before(async () => {
    fixture = await startFixture();
  });
  after(async () => {
    await fixture?.stop();
  });

  test("a login is refused with the gateway's own message unless user and password both match", async () => {
    const cases = [
      { name: "wrong password", user: GATEWAY_USER, password: "not-the-password" },
      { name: "password in another letter case", user: GATEWAY_USER, password: GATEWAY_PASSWORD.toUpperCase() },
      { name: "wrong user", user: "zemx", password: GATEWAY_PASSWORD },
      { name: "empty password", user: GATEWAY_USER, password: "" },
    ];
    for (const c of cases) {
      await assert.rejects(
        connect({ ...fixture.connectOptions, user: c.user, password: c.password }),
        isGatewayError("server", REFUSED),
        c.name,
      );
    }
  });

  test("a login with the right user and password is accepted", async () => {
    const client = await connect(fixture.connectOptions);
    assert.equal(await client.echoString("logged in"), "logged in");
    await client.close();
  });

  test("a port where nothing listens rejects connect with a connection error", async () => {
    const closed = await new Promise((resolve) => {
      const server = net.createServer().listen(0, "127.0.0.1", () => {
        const { port } = server.address();
        server.close(() => resolve(port));
      });
    });
    await assert.rejects(
      connect({ ...fixture.connectOptions, port: closed }),
      isGatewayError("connection", new RegExp(`^Cannot connect to the gateway at 127\\.0\\.0\\.1 port ${closed}: .*ECONNREFUSED`)),
    );
  });

  test("the text methods answer as the gateway defines them", async () => {
    const client = await connect(fixture.connectOptions);
    const cases = [
      { method: "echoString", input: "Hello, ZEM", expected: "Hello, ZEM" },
      { method: "echoString", input: "สมชาย ใจดี \u{1F600} <&>", expected: "สมชาย ใจดี \u{1F600} <&>" },
      { method: "echoString", input: "", expected: "" },
      { method: "echoString", input: "x".repeat(5000), expected: "x".repeat(5000) },
      { method: "reverseString", input: "stressed", expected: "desserts" },
      { method: "reverseString", input: "", expected: "" },
    ];
    for (const c of cases) {
      assert.equal(await client[c.method](c.input), c.expected, `${c.method}(${c.input.slice(0, 20)})`);
    }
    const header = await client.getEncryptionText("");
    assert.match(header, /^[0-9A-F]{64}$/);
    const hello = await client.getEncryptionText("hello");
    assert.match(hello, /^[0-9A-F]{74}$/, "a 32-byte header and one byte per character, in upper-case hex");
    assert.ok(hello.startsWith(header), "every text of one passphrase begins with the same header");
    assert.equal(await client.getEncryptionText("hello"), hello, "deterministic");
    await client.close();
  });

  test("getDataset of a command gives an empty packet and updateDelta of an empty delta fails no row", async () => {
    const client = await connect(fixture.connectOptions);
    const packet = await client.getDataset("CREATE TABLE command_check (id INT PRIMARY KEY, name VARCHAR(20))");
    assert.deepEqual([packet.fields.length, packet.rows.length], [0, 0]);
    const fetched = await client.getDataset("SELECT id, name FROM command_check");
    assert.deepEqual(
      fetched.fields.map((f) => [f.name, f.type, f.width]),
      [["id", "i4", undefined], ["name", "string.uni", 20]],
    );
    assert.equal(await client.updateDelta(fetched.edit(), "SELECT id, name FROM command_check"), 0);
    await client.close();
  });

  test("calls made without waiting are answered in the order they were made", async () => {
    const client = await connect(fixture.connectOptions);
    const answers = await Promise.all([
      client.echoString("one"),
      client.getDataset("SELECT 2 AS n"),
      client.reverseString("eerht"),
      client.getDataset("SELECT 'four' AS word"),
      client.echoString("five"),
    ]);
    assert.deepEqual(
      [answers[0], answers[1].rows[0].n, answers[2], answers[3].rows[0].word, answers[4]],
      ["one", 2, "three", "four", "five"],
    );
    await client.close();
  });

  test("a failed statement rejects with the database's message and the connection goes on", async () => {
    const client = await connect(fixture.connectOptions);
    const cases = [
      { sql: "SELECT * FROM no_such_table", message: `Table '${fixture.database.name}.no_such_table' doesn't exist` },
      { sql: "SELEKT 1", message: /^You have an error in your SQL syntax; .* near 'SELEKT 1' at line 1$/ },
    ];
    for (const c of cases) {
      await assert.rejects(client.getDataset(c.sql), isGatewayError("server", c.message), c.sql);
    }
    await assert.rejects(
      client.updateDelta("<not a delta", "SELECT 1"),
      isGatewayError("server", /^The delta cannot be read: The data packet is not well-formed XML/),
    );
    assert.equal(await client.echoString("still here"), "still here");
    await client.close();
  });

  test("a dropped connection rejects every pending call and every later one", async () => {
    const proxy = await startProxy(fixture.gateway.port);
    try {
      const client = await connect({ ...fixture.connectOptions, port: proxy.port });
      // The first call keeps the gateway busy, so the ones behind it are still waiting when the
      // link goes.
      const pending = [client.getDataset("SELECT SLEEP(2)"), client.echoString("queued"), client.reverseString("queued")];
      const settled = Promise.allSettled(pending);
      proxy.dropAll();
      for (const outcome of await settled) {
        assert.equal(outcome.status, "rejected");
        isGatewayError("connection", /^The (gateway closed the connection|connection to the gateway broke)/)(outcome.reason);
      }
      await assert.rejects(client.echoString("after"), isGatewayError("connection"));
    } finally {
      await proxy.close();
    }
  });

  test("close waits for the calls already made, then later calls reject", async () => {
    const client = await connect(fixture.connectOptions);
    const answer = client.echoString("before close");
    await client.close();
    assert.equal(await answer, "before close");
    await assert.rejects(client.echoString("after close"), isGatewayError("connection", "The connection to the gateway is closed."));
  });

  describe("over TLS, through a TLS forwarder with a certificate made for this run", () => {
    let certificates;
    let proxy;
    before(async () => {
      certificates = makeCertificates();
      proxy = await startProxy(fixture.gateway.port, { key: certificates.key, cert: certificates.cert });
    });
    after(async () => {
      await proxy?.close();
    });

    test("a certificate from the given authority is accepted, for the address and for the name", async () => {
      for (const tlsOptions of [{ ca: certificates.ca }, { ca: certificates.ca, servername: "localhost" }]) {
        const client = await connect({ ...fixture.connectOptions, port: proxy.port, tls: tlsOptions });
        assert.equal(await client.echoString("over TLS"), "over TLS");
        const packet = await client.getDataset("SELECT REPEAT('ข', 3000) AS long_text");
        assert.equal(packet.rows[0].long_text, "ข".repeat(3000));
        await client.close();
      }
    });

    test("an untrusted certificate or a wrong name is refused before logging in", async () => {
      const cases = [
        { name: "authorities of the system", tls: true, message: /self.signed|unable to verify|unable to get local issuer/i },
        { name: "wrong name", tls: { ca: certificates.ca, servername: "gateway.example" }, message: /gateway\.example/ },
      ];
      for (const c of cases) {
        await assert.rejects(
          connect({ ...fixture.connectOptions, port: proxy.port, tls: c.tls }),
          isGatewayError("connection", c.message),
          c.name,
        );
      }
    });

    test("plain TCP to a TLS port does not pass for a login", async () => {
      await assert.rejects(
        connect({ ...fixture.connectOptions, port: proxy.port, connectTimeoutMs: 5000 }),
        isGatewayError("connection"),
      );
    });
  });

  describe("over the React Native transport, given a module of react-native-tcp-socket's shape", () => {
    // Node's net and tls have the shape of react-native-tcp-socket's createConnection and
    // connectTLS, so the adapter runs here over real sockets.
    const module = {
      createConnection: (options, listener) => net.createConnection(options, listener),
      connectTLS: (options, listener) =>
        tls.connect(
          { host: options.host, port: options.port, ca: options.ca, rejectUnauthorized: options.tlsCheckValidity !== false },
          listener,
        ),
    };

    test("logs in, calls and reports a refusal", async () => {
      const transport = reactNativeTransport(module);
      const client = await connect({ ...fixture.connectOptions, transport });
      assert.equal(await client.echoString("ผ่าน React Native"), "ผ่าน React Native");
      assert.equal((await client.getDataset("SELECT 7 AS seven")).rows[0].seven, 7);
      await client.close();
      await assert.rejects(
        connect({ ...fixture.connectOptions, password: "wrong", transport }),
        isGatewayError("server", REFUSED),
      );
    });

    test("connects with connectTLS and the app's authority", async () => {
      const certificates = makeCertificates();
      const proxy = await startProxy(fixture.gateway.port, { key: certificates.key, cert: certificates.cert });
      try {
        const transport = reactNativeTransport(module, { ca: certificates.ca });
        const client = await connect({ ...fixture.connectOptions, port: proxy.port, tls: true, transport });
        assert.equal(await client.echoString("TLS"), "TLS");
        await client.close();
      } finally {
        await proxy.close();
      }
    });
  });
});
