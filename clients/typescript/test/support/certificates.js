// A throwaway certificate authority and a server certificate for 127.0.0.1 and localhost, made
// with the openssl command in a temporary folder for one test run; nothing of it is kept.

import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

function openssl(folder, args) {
  execFileSync("openssl", args, { cwd: folder, stdio: ["ignore", "ignore", "pipe"] });
}

export function makeCertificates() {
  const folder = mkdtempSync(join(tmpdir(), "zem-ts-tls-"));
  try {
    openssl(folder, ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=ZEM test CA",
      "-keyout", "ca.key", "-out", "ca.pem"]);
    openssl(folder, ["req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "server.key",
      "-out", "server.csr"]);
    writeFileSync(join(folder, "server.ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    openssl(folder, ["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
      "-days", "1", "-extfile", "server.ext", "-out", "server.pem"]);
    return {
      ca: readFileSync(join(folder, "ca.pem"), "utf8"),
      key: readFileSync(join(folder, "server.key"), "utf8"),
      cert: readFileSync(join(folder, "server.pem"), "utf8"),
    };
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}
