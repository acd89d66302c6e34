import { connect } from "zem-gateway-client";

const client = await connect({
  host: process.env.ZEM_GATEWAY_HOST ?? "127.0.0.1",
  port: Number(process.env.ZEM_GATEWAY_PORT ?? 211),
  user: "zem",
  password: process.env.ZEM_GATEWAY_PASSWORD,
});
try {
  const sql = "SELECT hn, name, birth, weight, ref FROM patient ORDER BY hn";
  const packet = await client.getDataset(sql);
  const changes = packet.edit();
  changes.modify(0, { name: "สมชาย ใจดี", weight: "73.25" });
  changes.delete(packet.rows[1]);
  changes.insert({ hn: 1003, name: "New patient", birth: new Date(2001, 0, 31), ref: 2n ** 60n });
  const failed = await client.updateDelta(changes, sql);
  console.log(`${changes.size} changes sent, ${failed} failed`);
} finally {
  await client.close();
}
