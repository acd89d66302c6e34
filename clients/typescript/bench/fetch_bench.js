// fetch_bench: getDataset of the packet benchmark's table (100,000 rows, ten columns; the same
// table and fill as bench/packet_table.cpp) through the real gateway, beside mysql2 fetching the
// same rows straight from the server, interleaved in one run. Reports the median and range of
// wall time and of this process's CPU time, the decode of the packet into typed rows on its own,
// and the peak memory of each way in a child process that does one fetch and nothing else.
//
//   node bench/fetch_bench.js [--rows N] [--repetitions N]
//
// Needs the ZEM_TEST_DB_* variables of scripts/test-db.sh and a built gateway
// (ZEM_GATEWAY_EXECUTABLE, default build/src/zem-gateway); bench/run.sh typescript sets both.

import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { performance } from "node:perf_hooks";

import mysql from "mysql2/promise";

import { connect, parsePacket } from "../dist/index.js";
import { GATEWAY_PASSWORD, GATEWAY_USER, skipReason, startGateway, testServer } from "../test/support/gateway.js";

const TIME_GOAL_RATIO = 2;

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 ? process.argv[at + 1] : fallback;
}

const rows = Number(option("rows", "100000"));
const repetitions = Number(option("repetitions", "7"));
const mode = option("mode", "both");
const table = `bench_packet_${rows}`;
const sql = `SELECT * FROM ${table}`;
const database = process.env.ZEM_TEST_DB_NAME ?? "zem_test";

async function ensureTable() {
  const link = await mysql.createConnection({ ...testServer(), database, charset: "utf8mb4" });
  try {
    const [[{ count }]] = await link.query(
      "SELECT COUNT(*) AS count FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
      [table],
    );
    if (count === 1) {
      const [[{ n }]] = await link.query(`SELECT COUNT(*) AS n FROM ${table}`);
      if (n === rows) return console.log(`table ${database}.${table}: ${rows} rows, kept from an earlier run`);
    }
    const start = performance.now();
    await link.query(`DROP TABLE IF EXISTS ${table}`);
    await link.query(
      `CREATE TABLE ${table} (id INT NOT NULL PRIMARY KEY, hn BIGINT NOT NULL, ward INT NULL, ` +
        "charge DECIMAL(12,2) NULL, visit_at DATETIME NOT NULL, birth_date DATE NULL, visit_code VARCHAR(30) NOT NULL, " +
        "patient_name VARCHAR(30) NULL, note TEXT NULL, score DOUBLE NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
    );
    await link.query(
      `INSERT INTO ${table} SELECT seq, 6400000000 + seq * 37, IF(seq % 7 = 0, NULL, seq % 40 + 1), ` +
        "IF(seq % 7 = 3, NULL, (seq * 7919 % 1000000) / 100), " +
        "TIMESTAMP('2020-01-01 08:00:00') + INTERVAL seq * 97 SECOND, " +
        "IF(seq % 7 = 0, NULL, DATE('1935-01-01') + INTERVAL seq % 30000 DAY), " +
        "CONCAT('OPD-', LPAD(seq, 8, '0'), '/', seq % 97), " +
        "IF(seq % 7 = 5, NULL, ELT(1 + seq % 5, 'สมชาย ใจดี', 'สมหญิง รักษ์ไทย', 'John O''Neil', 'วิไลวรรณ ศรีสุข', 'Anan & Sons')), " +
        "IF(seq % 7 = 0, NULL, CONCAT('Visit ', seq, ': ผู้ป่วยมีไข้สูง ไอ เจ็บคอ ปวดศีรษะมา ', seq % 9 + 1, " +
        "' วัน; BP 120/80 & HR ', 60 + seq % 40, ' <stable>; ', " +
        "REPEAT('Advised rest, fluids and paracetamol 500 mg every 6 hours. ', 3 + seq % 3), " +
        "'นัดติดตามอาการอีกครั้ง \"follow-up\"')), " +
        `IF(seq % 7 = 0, NULL, seq / 7e0 + 0.125) FROM seq_1_to_${rows}`,
    );
    console.log(`table ${database}.${table}: filled ${rows} rows in ${((performance.now() - start) / 1000).toFixed(1)} s`);
  } finally {
    await link.end();
  }
}

async function timed(work) {
  const cpu = process.cpuUsage();
  const start = performance.now();
  const result = await work();
  const seconds = (performance.now() - start) / 1000;
  const used = process.cpuUsage(cpu);
  return { seconds, cpu: (used.user + used.system) / 1e6, result };
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  const median = sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  return { median, min: sorted[0], max: sorted[sorted.length - 1] };
}

const format = ({ median, min, max }, unit = "s") =>
  `${median.toFixed(3)} ${unit} (range ${min.toFixed(3)}-${max.toFixed(3)})`;

async function mysql2Fetch(link) {
  const [result] = await link.query(sql);
  return result.length;
}

function mysql2Link() {
  return mysql.createConnection({ ...testServer(), database, charset: "utf8mb4", supportBigNumbers: true });
}

function gatewayClient(port) {
  return connect({ host: "127.0.0.1", port, user: GATEWAY_USER, password: GATEWAY_PASSWORD });
}

// One fetch in this process and its peak resident set: what an app holding the rows pays.
async function child(way, port) {
  if (way === "mysql2") {
    const link = await mysql2Link();
    const [result] = await link.query(sql);
    await link.end();
    console.log(JSON.stringify({ rows: result.length, maxRss: process.resourceUsage().maxRSS * 1024 }));
  } else {
    const client = await gatewayClient(port);
    const packet = await client.getDataset(sql);
    await client.close();
    console.log(JSON.stringify({ rows: packet.rows.length, maxRss: process.resourceUsage().maxRSS * 1024 }));
  }
}

function peakOf(way, port) {
  const output = execFileSync(process.execPath, [fileURLToPath(import.meta.url), "--rows", String(rows), "--mode", way,
    "--port", String(port)], { encoding: "utf8", env: process.env });
  return JSON.parse(output.trim().split("\n").pop());
}

async function main() {
  if (mode === "mysql2" || mode === "gateway") return child(mode, Number(option("port", "0")));
  const why = skipReason();
  if (why !== undefined) throw new Error(why);
  await ensureTable();
  const gateway = await startGateway(database);
  try {
    const link = await mysql2Link();
    const client = await gatewayClient(gateway.port);
    // One of each first, so that the server's caches and the JIT are warm for all timed runs.
    await mysql2Fetch(link);
    const packetBytes = (await client.getDatasetBytes(sql)).length;
    const runs = { mysql2: [], getDataset: [], decode: [] };
    for (let i = 0; i < repetitions; ++i) {
      runs.mysql2.push(await timed(() => mysql2Fetch(link)));
      runs.getDataset.push(await timed(() => client.getDataset(sql).then((p) => p.rows.length)));
      const bytes = await client.getDatasetBytes(sql);
      runs.decode.push(await timed(async () => parsePacket(bytes).rows.length));
    }
    await client.close();
    await link.end();
    for (const [name, list] of Object.entries(runs)) {
      if (list.some((run) => run.result !== rows)) throw new Error(`${name} did not give ${rows} rows`);
    }
    const wall = Object.fromEntries(Object.entries(runs).map(([k, v]) => [k, summary(v.map((r) => r.seconds))]));
    const cpu = Object.fromEntries(Object.entries(runs).map(([k, v]) => [k, summary(v.map((r) => r.cpu))]));
    console.log(`${rows} rows, packet ${(packetBytes / 1048576).toFixed(1)} MiB, ${repetitions} runs each, medians:`);
    for (const name of Object.keys(runs)) {
      console.log(`  ${name.padEnd(10)} wall ${format(wall[name])}, this process's CPU ${format(cpu[name])}`);
    }
    const ratio = wall.getDataset.median / wall.mysql2.median;
    const decodeRatio = wall.decode.median / wall.mysql2.median;
    console.log(`  getDataset / mysql2: ${ratio.toFixed(2)} (goal: at most ${TIME_GOAL_RATIO}) ` +
      `${ratio <= TIME_GOAL_RATIO ? "met" : "MISSED"}; decode alone / mysql2: ${decodeRatio.toFixed(2)}`);
    const peaks = { mysql2: peakOf("mysql2", gateway.port), getDataset: peakOf("gateway", gateway.port) };
    for (const [name, peak] of Object.entries(peaks)) {
      console.log(`  peak memory, one fetch in a fresh process: ${name.padEnd(10)} ${(peak.maxRss / 1048576).toFixed(0)} MiB`);
    }
  } finally {
    await gateway.stop();
  }
}

await main();
