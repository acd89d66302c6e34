// Test support: the real gateway program and the real MariaDB server that scripts/test-db.sh
// starts (its ZEM_TEST_DB_* exports). Each suite gets a scratch database of its own and a
// gateway on a free loopback port whose every datagram stays on loopback; both are removed when
// the suite ends. Suites skip, saying why, when the server or the built gateway is missing.

import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import * as dgram from "node:dgram";
import * as net from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import mysql from "mysql2/promise";

const here = dirname(fileURLToPath(import.meta.url));
export const repositoryRoot = resolve(here, "../../../..");

export const GATEWAY_USER = "zem";
export const GATEWAY_PASSWORD = "ts-client-test-password";

/** The test server from the environment, or undefined when scripts/test-db.sh did not run. */
export function testServer() {
  const env = process.env;
  if (!env.ZEM_TEST_DB_HOST || !env.ZEM_TEST_DB_PORT || !env.ZEM_TEST_DB_USER) return undefined;
  return {
    host: env.ZEM_TEST_DB_HOST,
    port: Number(env.ZEM_TEST_DB_PORT),
    user: env.ZEM_TEST_DB_USER,
    password: env.ZEM_TEST_DB_PASSWORD ?? "",
  };
}

export function gatewayExecutable() {
  return process.env.ZEM_GATEWAY_EXECUTABLE ?? join(process.env.ZEM_SOURCE_DIR ?? repositoryRoot, "build/src/zem-gateway");
}

/** Why the integration suites cannot run here, or undefined when they can. */
export function skipReason() {
  if (testServer() === undefined) {
    return "no test database: run scripts/test-db.sh start --dir DIR and eval its ZEM_TEST_DB_* exports";
  }
  if (!existsSync(gatewayExecutable())) {
    return `no gateway program at ${gatewayExecutable()}: build it (cmake --build build) or set ZEM_GATEWAY_EXECUTABLE`;
  }
  return undefined;
}

export function freeTcpPort() {
  return new Promise((resolvePort, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

export function freeUdpPort() {
  return new Promise((resolvePort, reject) => {
    const socket = dgram.createSocket("udp4");
    socket.once("error", reject);
    socket.bind(0, "127.0.0.1", () => {
      const { port } = socket.address();
      socket.close(() => resolvePort(port));
    });
  });
}

let scratchCounter = 0;

/** A database of its own on the test server, with a mysql2 link to it for setup and checks. */
export async function scratchDatabase() {
  const server = testServer();
  const name = `zem_test_ts_${process.pid}_${scratchCounter++}`;
  const admin = await mysql.createConnection({ ...server, charset: "utf8mb4", multipleStatements: true });
  await admin.query(`DROP DATABASE IF EXISTS \`${name}\``);
  await admin.query(`CREATE DATABASE \`${name}\` CHARACTER SET utf8mb4`);
  await admin.query(`USE \`${name}\``);
  return {
    name,
    link: admin,
    async drop() {
      await admin.query(`DROP DATABASE IF EXISTS \`${name}\``);
      await admin.end();
    },
  };
}

/**
 * Starts build/src/zem-gateway --headless on a free port against database, and resolves once it
 * logs that it listens. stop() ends it by its pid.
 */
export async function startGateway(database, { password = GATEWAY_PASSWORD, gatewayExtra = "" } = {}) {
  const server = testServer();
  const port = await freeTcpPort();
  const discoveryPort = await freeUdpPort();
  const folder = mkdtempSync(join(tmpdir(), "zem-ts-gateway-"));
  const config = join(folder, "zem-gateway.ini");
  writeFileSync(
    config,
    `[DB]\nIP_ADDRESS=${server.host}\nDATABASE=${database}\nUSERNAME=${server.user}\nPASSWORD=${server.password}\n` +
      `PORT=${server.port}\n\n[Gateway]\nPort=${port}\nUserName=${GATEWAY_USER}\nPassword=${password}\n${gatewayExtra}\n` +
      // Every datagram stays on this machine: the remote log to 127.0.0.1, the beacon to
      // loopback's broadcast address.
      `[RemoteLog]\nHost=127.0.0.1\n\n[Discovery]\nPort=${discoveryPort}\nBroadcastAddress=127.255.255.255\n`,
  );
  const environment = { ...process.env, XDG_CONFIG_HOME: join(folder, "config") };
  delete environment.DISPLAY;
  delete environment.WAYLAND_DISPLAY;
  delete environment.QT_QPA_PLATFORM;
  const child = spawn(gatewayExecutable(), ["--headless", "--config", config], {
    env: environment,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (bytes) => (output += bytes));
  child.stderr.on("data", (bytes) => (output += bytes));
  const exited = new Promise((resolveExit) => child.once("exit", (code, signal) => resolveExit({ code, signal })));

  const listening = `Gateway listening on port ${port}`;
  await new Promise((resolveListening, reject) => {
    const limit = setTimeout(() => {
      finish();
      reject(new Error(`the gateway did not listen within 30 s:\n${output}`));
    }, 30000);
    const check = () => {
      if (output.includes(listening)) {
        finish();
        resolveListening();
      }
    };
    const early = ({ code, signal }) => {
      finish();
      reject(new Error(`the gateway ended (${code ?? signal}) before it listened:\n${output}`));
    };
    const finish = () => {
      clearTimeout(limit);
      child.stdout.off("data", check);
      child.off("exit", early);
    };
    child.stdout.on("data", check);
    child.once("exit", early);
    check();
  });

  return {
    port,
    discoveryPort,
    output: () => output,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        process.kill(child.pid, "SIGTERM");
        const forced = setTimeout(() => child.exitCode === null && process.kill(child.pid, "SIGKILL"), 10000);
        await exited;
        clearTimeout(forced);
      }
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

/** A scratch database and a gateway on it, for a suite's before/after hooks. */
export async function startFixture(options) {
  const database = await scratchDatabase();
  try {
    const gateway = await startGateway(database.name, options);
    return {
      database,
      gateway,
      connectOptions: { host: "127.0.0.1", port: gateway.port, user: GATEWAY_USER, password: GATEWAY_PASSWORD },
      async stop() {
        await gateway.stop();
        await database.drop();
      },
    };
  } catch (error) {
    await database.drop();
    throw error;
  }
}
