import { readFileSync } from "node:fs";

import { connect } from "zem-gateway-client";

const client = await connect({
  host: process.env.ZEM_GATEWAY_HOST ?? "127.0.0.1",
  port: Number(process.env.ZEM_GATEWAY_PORT ?? 211),
  user: "zem",
  password: process.env.ZEM_GATEWAY_PASSWORD,
  // Trust the authority that signed the gateway's certificate (leave ca out for the system's).
  tls: { ca: readFileSync(process.env.ZEM_GATEWAY_CA, "utf8") },
});
console.log(await client.echoString("over TLS"));
await client.close();
