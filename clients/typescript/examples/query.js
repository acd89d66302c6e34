import { connect } from "zem-gateway-client";

const client = await connect({
  host: process.env.ZEM_GATEWAY_HOST ?? "127.0.0.1",
  port: Number(process.env.ZEM_GATEWAY_PORT ?? 211),
  user: "zem",
  password: process.env.ZEM_GATEWAY_PASSWORD,
});
try {
  const packet = await client.getDataset("SELECT hn, name, birth, weight, ref FROM patient ORDER BY hn");
  console.log(packet.fields.map((field) => `${field.name} ${field.type}`).join(", "));
  for (const row of packet.rows) {
    // hn: number, name: string, birth: Date or null, weight: string (every digit), ref: bigint
    console.log(row.hn, row.name, row.birth?.toDateString() ?? "-", row.weight, row.ref);
  }
} finally {
  await client.close();
}
