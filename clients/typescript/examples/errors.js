import { connect, GatewayError } from "zem-gateway-client";

const client = await connect({
  host: process.env.ZEM_GATEWAY_HOST ?? "127.0.0.1",
  port: Number(process.env.ZEM_GATEWAY_PORT ?? 211),
  user: "zem",
  password: process.env.ZEM_GATEWAY_PASSWORD,
});
try {
  await client.getDataset("SELECT * FROM no_such_table");
} catch (error) {
  if (!(error instanceof GatewayError)) throw error;
  // kind "server": the gateway's (here the database's) own words; "connection": the link failed.
  console.log(`${error.kind}: ${error.message}`);
} finally {
  await client.close();
}
