import { discover } from "zem-gateway-client";

const gateways = await discover({
  port: Number(process.env.ZEM_DISCOVERY_PORT ?? 7755),
  timeoutMs: Number(process.env.ZEM_DISCOVERY_TIMEOUT_MS ?? 10000),
});
for (const gateway of gateways) console.log(`${gateway.address} (${gateway.beacons} beacons)`);
if (gateways.length === 0) console.log("no gateway heard");
