// The README's examples: each file under examples/ appears in the README verbatim, and runs
// against the real gateway with the output the README promises.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFileSync, rmSync, writeFileSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { makeCertificates } from "./support/certificates.js";
import { freeUdpPort, GATEWAY_PASSWORD, skipReason, startFixture } from "./support/gateway.js";
import { startProxy } from "./support/proxy.js";

const packageRoot = join(dirname(fileURLToPath(import.meta.url)), "..");
const readme = readFileSync(join(packageRoot, "README.md"), "utf8");

function example(name) {
  return readFileSync(join(packageRoot, "examples", name), "utf8");
}

async function run(name, environment) {
  const { stdout } = await promisify(execFile)(process.execPath, [join(packageRoot, "examples", name)], {
    env: { ...process.env, ...environment },
    timeout: 60000,
  });
  return stdout;
}

test("the README shows every example file as it is", () => {
  for (const name of ["query.js", "edit.js", "errors.js", "tls.js", "discover.js"]) {
    assert.ok(readme.includes("```js\n" + example(name) + "```"), `${name} is not in the README as it is`);
  }
});

test("the discovery example says when no gateway is heard", async () => {
  const output = await run("discover.js", { ZEM_DISCOVERY_PORT: String(await freeUdpPort()), ZEM_DISCOVERY_TIMEOUT_MS: "300" });
  assert.equal(output, "no gateway heard\n");
});

describe("the examples against a gateway", { skip: skipReason() }, () => {
  let fixture;
  let environment;
  before(async () => {
    fixture = await startFixture();
    await fixture.database.link.query(
      "CREATE TABLE patient (hn INT PRIMARY KEY, name VARCHAR(60), birth DATE, weight DECIMAL(5,2), ref BIGINT)",
    );
    await fixture.database.link.query(
      "INSERT INTO patient VALUES (1001, 'Somchai', '1980-04-01', 72.50, 9007199254740993), (1002, 'Mary', NULL, NULL, NULL)",
    );
    environment = {
      ZEM_GATEWAY_HOST: "127.0.0.1",
      ZEM_GATEWAY_PORT: String(fixture.gateway.port),
      ZEM_GATEWAY_PASSWORD: GATEWAY_PASSWORD,
    };
  });
  after(async () => {
    await fixture?.stop();
  });

  test("query, edit, query again, and an error", async () => {
    assert.equal(
      await run("query.js", environment),
      "hn i4, name string.uni, birth date, weight fixedFMT, ref i8\n" +
        "1001 Somchai Tue Apr 01 1980 72.50 9007199254740993n\n" +
        "1002 Mary - null null\n",
    );
    assert.equal(await run("edit.js", environment), "3 changes sent, 0 failed\n");
    assert.equal(
      await run("query.js", environment),
      "hn i4, name string.uni, birth date, weight fixedFMT, ref i8\n" +
        "1001 สมชาย ใจดี Tue Apr 01 1980 73.25 9007199254740993n\n" +
        "1003 New patient Wed Jan 31 2001 null 1152921504606846976n\n",
    );
    assert.equal(
      await run("errors.js", environment),
      `server: Table '${fixture.database.name}.no_such_table' doesn't exist\n`,
    );
  });

  test("TLS with the gateway's authority", async () => {
    const certificates = makeCertificates();
    const proxy = await startProxy(fixture.gateway.port, { key: certificates.key, cert: certificates.cert });
    const folder = mkdtempSync(join(tmpdir(), "zem-ts-ca-"));
    try {
      writeFileSync(join(folder, "ca.pem"), certificates.ca);
      const output = await run("tls.js", { ...environment, ZEM_GATEWAY_PORT: String(proxy.port), ZEM_GATEWAY_CA: join(folder, "ca.pem") });
      assert.equal(output, "over TLS\n");
    } finally {
      rmSync(folder, { recursive: true, force: true });
      await proxy.close();
    }
  });
});
