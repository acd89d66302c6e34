// Data packets from the real gateway: every column type decoded to its JavaScript value, a large
// result compressed on the wire, and edits applied back to the table through a delta.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { connect, nodeTransport } from "../dist/index.js";
import { skipReason, startFixture } from "./support/gateway.js";

// One column per case: its SQL type, the value stored, and what the client must make of it.
const COLUMNS = [
  { column: "tiny", sql: "TINYINT", stored: "-128", type: "i2", expected: -128 },
  { column: "small", sql: "SMALLINT", stored: "-32768", type: "i2", expected: -32768 },
  { column: "usmall", sql: "SMALLINT UNSIGNED", stored: "65535", type: "i4", expected: 65535 },
  { column: "medium", sql: "MEDIUMINT", stored: "-8388608", type: "i4", expected: -8388608 },
  { column: "int_min", sql: "INT", stored: "-2147483648", type: "i4", expected: -2147483648 },
  { column: "uint", sql: "INT UNSIGNED", stored: "4294967295", type: "i8", expected: 4294967295n },
  { column: "big_past_2_53", sql: "BIGINT", stored: "9007199254740993", type: "i8", expected: 9007199254740993n },
  { column: "big_min", sql: "BIGINT", stored: "-9223372036854775808", type: "i8", expected: -9223372036854775808n },
  { column: "ubig", sql: "BIGINT UNSIGNED", stored: "18446744073709551615", type: "fixedFMT", width: 20, decimals: 0,
    expected: "18446744073709551615" },
  { column: "yr", sql: "YEAR", stored: "2026", type: "i2", expected: 2026 },
  { column: "bits", sql: "BIT(10)", stored: "b'1000000001'", type: "i8", expected: 513n },
  { column: "flt", sql: "FLOAT", stored: "0.1", type: "r8", expected: 0.1 },
  { column: "dbl", sql: "DOUBLE", stored: "0.30000000000000004", type: "r8", expected: 0.30000000000000004 },
  { column: "dbl_exp", sql: "DOUBLE", stored: "-1e300", type: "r8", expected: -1e300 },
  { column: "charge", sql: "DECIMAL(12,2)", stored: "1234567890.10", type: "fixedFMT", width: 12, decimals: 2,
    expected: "1234567890.10" },
  { column: "dec_wide", sql: "DECIMAL(30,10)", stored: "'-12345678901234567890.0123456789'", type: "fixedFMT",
    width: 30, decimals: 10, expected: "-12345678901234567890.0123456789" },
  { column: "dt", sql: "DATE", stored: "'2026-12-16'", type: "date", expected: new Date(2026, 11, 16) },
  { column: "dt_year_1", sql: "DATE", stored: "'0001-02-03'", type: "date", expected: yearOne() },
  { column: "dtm", sql: "DATETIME(3)", stored: "'2026-12-16 21:05:09.123'", type: "dateTime",
    expected: new Date(2026, 11, 16, 21, 5, 9, 123) },
  { column: "dtm_plain", sql: "DATETIME", stored: "'2020-01-01 08:00:00'", type: "dateTime",
    expected: new Date(2020, 0, 1, 8, 0, 0, 0) },
  { column: "ts", sql: "TIMESTAMP(6) NULL", stored: "'2026-01-02 03:04:05.999999'", type: "dateTime",
    expected: new Date(2026, 0, 2, 3, 4, 5, 999) },
  { column: "tm", sql: "TIME(3)", stored: "'23:59:59.999'", type: "time", expected: "23:59:59.999" },
  { column: "tm_plain", sql: "TIME", stored: "'07:08:09'", type: "time", expected: "07:08:09.000" },
  { column: "visit_code", sql: "VARCHAR(30)", stored: "'OPD-00000001/1'", type: "string.uni", width: 30,
    expected: "OPD-00000001/1" },
  { column: "patient_name", sql: "VARCHAR(30)", stored: "'สมชาย ใจดี'", type: "string.uni", width: 30,
    expected: "สมชาย ใจดี" },
  { column: "quoted", sql: "CHAR(20)", stored: "'John O''Neil & <Sons>'", type: "string.uni", width: 20,
    expected: "John O'Neil & <Sons>" },
  { column: "empty_text", sql: "VARCHAR(5)", stored: "''", type: "string.uni", width: 5, expected: "" },
  { column: "note", sql: "TEXT", stored: "'ผู้ป่วยมีไข้สูง\\r\\nBP 120/80 & HR 72\\t<stable>\\Z'", type: "WideText",
    expected: "ผู้ป่วยมีไข้สูง\r\nBP 120/80 & HR 72\t<stable>\x1a" },
  { column: "long_varchar", sql: "VARCHAR(300)", stored: "'memo'", type: "WideText", expected: "memo" },
  { column: "choice", sql: "ENUM('a','bb')", stored: "'bb'", type: "string.uni", width: 2, expected: "bb" },
  { column: "photo", sql: "BLOB", stored: "x'00FF10894E47'", type: "Binary",
    expected: new Uint8Array([0x00, 0xff, 0x10, 0x89, 0x4e, 0x47]) },
  { column: "hash", sql: "VARBINARY(10)", stored: "x''", type: "Binary", expected: new Uint8Array(0) },
];

function yearOne() {
  const date = new Date(2000, 1, 3);
  date.setFullYear(1);
  return date;
}

function comparable(value) {
  if (value instanceof Date) return `Date ${value.getFullYear()}-${value.getMonth() + 1}-${value.getDate()} ` +
    `${value.getHours()}:${value.getMinutes()}:${value.getSeconds()}.${value.getMilliseconds()}`;
  if (value instanceof Uint8Array) return `bytes ${[...value].join(",")}`;
  return value;
}

describe("data packets", { skip: skipReason() }, () => {
  let fixture;
  let client;
  before(async () => {
    fixture = await startFixture();
    client = await connect(fixture.connectOptions);
  });
  after(async () => {
    await client?.close();
    await fixture?.stop();
  });

  test("every column type is decoded to its JavaScript value, and NULL to null", async () => {
    const link = fixture.database.link;
    await link.query(
      `CREATE TABLE all_types (id INT PRIMARY KEY, ${COLUMNS.map((c) => `${c.column} ${c.sql}`).join(", ")})`,
    );
    await link.query(`INSERT INTO all_types VALUES (1, ${COLUMNS.map((c) => c.stored).join(", ")})`);
    await link.query(`INSERT INTO all_types (id) VALUES (2)`);
    const packet = await client.getDataset("SELECT * FROM all_types ORDER BY id");

    assert.equal(packet.fields.length, COLUMNS.length + 1);
    assert.equal(packet.rows.length, 2);
    for (const [i, c] of COLUMNS.entries()) {
      const field = packet.fields[i + 1];
      assert.deepEqual(
        { name: field.name, type: field.type, width: field.width, decimals: field.decimals },
        { name: c.column, type: c.type, width: c.width, decimals: c.decimals },
        `field of ${c.column}`,
      );
      const value = packet.rows[0][c.column];
      assert.equal(typeof value, typeof c.expected, `type of ${c.column}: ${value}`);
      assert.equal(Object.getPrototypeOf(value ?? 0), Object.getPrototypeOf(c.expected), `class of ${c.column}`);
      assert.deepEqual(comparable(value), comparable(c.expected), `value of ${c.column}`);
      assert.equal(packet.rows[1][c.column], null, `NULL ${c.column}`);
    }
  });

  test("columns that share a name are told apart by their keys", async () => {
    const packet = await client.getDataset("SELECT 1 AS a, 2 AS a, 3 AS `my col`, 4 AS `1st`");
    assert.deepEqual(
      packet.fields.map((f) => [f.name, f.attrname, f.key]),
      [["a", "a", "a"], ["a", "a_1", "a_1"], ["my col", "my_col", "my col"], ["1st", "_1st", "1st"]],
    );
    assert.deepEqual(packet.rows[0], { a: 1, a_1: 2, "my col": 3, "1st": 4 });
  });

  test("a large result arrives compressed and decodes row for row", async () => {
    let wireBytes = 0;
    const counting = (target, events) =>
      nodeTransport(target, { ...events, data: (bytes) => ((wireBytes += bytes.length), events.data(bytes)) });
    const counted = await connect({ ...fixture.connectOptions, transport: counting });
    const sql =
      "SELECT seq AS id, CONCAT('Visit ', seq, ': ผู้ป่วยมีไข้สูง ไอ เจ็บคอ ', REPEAT('rest and fluids. ', 3)) AS note " +
      "FROM seq_1_to_20000";
    const afterLogin = wireBytes;
    const bytes = await counted.getDatasetBytes(sql);
    const received = wireBytes - afterLogin;
    const packet = await counted.getDataset(sql);
    await counted.close();

    assert.ok(bytes.length > 2_000_000, `the packet is ${bytes.length} bytes`);
    assert.ok(received * 4 < bytes.length, `${received} bytes on the wire for a packet of ${bytes.length}`);
    assert.equal(packet.rows.length, 20000);
    // The sequence's seq is BIGINT UNSIGNED, a fixedFMT field: its values are decimal strings.
    // Every row: the long texts are copied out in batches, and a batch ends anywhere.
    for (let id = 1; id <= 20000; ++id) {
      assert.deepEqual(packet.rows[id - 1], {
        id: String(id),
        note: `Visit ${id}: ผู้ป่วยมีไข้สูง ไอ เจ็บคอ ${"rest and fluids. ".repeat(3)}`,
      });
    }
  });

  test("edits made with a change set land in the table, and a row that cannot apply is counted", async () => {
    const link = fixture.database.link;
    await link.query(
      "CREATE TABLE patient (hn INT UNSIGNED PRIMARY KEY, name VARCHAR(60), birth DATE, admitted DATETIME(3), " +
        "weight DECIMAL(5,2), note TEXT, photo BLOB, ref BIGINT, score DOUBLE, seen TIME)",
    );
    await link.query(
      "INSERT INTO patient VALUES " +
        "(1001, 'Somchai', '1980-04-01', '2026-12-16 08:30:15.250', 72.50, 'first', x'0102', 1, 0.1, '10:00:00')," +
        "(1002, 'Mary', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)," +
        "(1003, 'Niran', '1990-01-01', '2020-01-01 00:00:00', 60.00, 'to go', NULL, 3, 1e300, NULL)",
    );
    const sql = "SELECT * FROM patient ORDER BY hn";
    const fetched = await client.getDataset(sql);
    const changes = fetched.edit();
    changes.modify(0, {
      name: "สมชาย ใจดี",
      weight: "73.25",
      note: "Penicillin allergy\r\nsee <A&E> \"note\"\x07",
      photo: new Uint8Array([0xde, 0xad, 0xbe, 0xef]),
    });
    changes.modify(fetched.rows[1], { birth: new Date(1975, 5, 30), ref: 9007199254740993n, score: 0.30000000000000004 });
    changes.delete(2);
    changes.insert({
      hn: 2001,
      name: "New patient",
      admitted: new Date(2026, 11, 17, 9, 15, 0, 5),
      weight: "0.50",
      seen: "23:59:59.999",
      photo: new Uint8Array(0),
    });
    assert.equal(changes.size, 4);
    assert.equal(await client.updateDelta(changes, sql), 0);

    const [rows] = await link.query({
      sql:
        "SELECT hn, name, CAST(birth AS CHAR) birth, CAST(admitted AS CHAR) admitted, CAST(weight AS CHAR) weight, " +
        "note, HEX(photo) photo, CAST(ref AS CHAR) ref, CAST(score AS CHAR) score, CAST(seen AS CHAR) seen " +
        "FROM patient ORDER BY hn",
    });
    assert.deepEqual(rows.map((r) => ({ ...r })), [
      { hn: 1001, name: "สมชาย ใจดี", birth: "1980-04-01", admitted: "2026-12-16 08:30:15.250", weight: "73.25",
        note: "Penicillin allergy\r\nsee <A&E> \"note\"\x07", photo: "DEADBEEF", ref: "1", score: "0.1", seen: "10:00:00" },
      { hn: 1002, name: "Mary", birth: "1975-06-30", admitted: null, weight: null, note: null, photo: null,
        ref: "9007199254740993", score: "0.30000000000000004", seen: null },
      { hn: 2001, name: "New patient", birth: null, admitted: "2026-12-17 09:15:00.005", weight: "0.50", note: null,
        photo: "", ref: null, score: null, seen: "23:59:59" },
    ]);

    // Row 1003 is gone and 2001 exists now: both rows fail, and the count says so.
    const stale = fetched.edit().delete(2).insert({ hn: 2001, name: "again" });
    assert.equal(await client.updateDelta(stale, sql), 2);
  });

  test("a change set refuses values its field cannot take, naming the field", () => {
    const packetPromise = client.getDataset("SELECT 1 AS n, CAST('2026-01-01' AS DATE) AS d, 'x' AS t");
    return packetPromise.then((packet) => {
      const changes = packet.edit();
      const cases = [
        { changes: { n: 1.5 }, error: RangeError, message: /Field "n": 1\.5 is not an integer/ },
        { changes: { n: "ten" }, error: TypeError, message: /Field "n": string "ten" cannot be written to a field of type i\d/ },
        { changes: { d: "2026-01-01" }, error: TypeError, message: /Field "d": .* cannot be written to a field of type date/ },
        { changes: { t: 5 }, error: TypeError, message: /Field "t": number 5 cannot be written/ },
        { changes: { nope: 1 }, error: RangeError, message: /no field "nope"; its fields are "n", "d", "t"/ },
      ];
      for (const c of cases) {
        assert.throws(() => changes.modify(0, c.changes), (e) => e instanceof c.error && c.message.test(e.message), JSON.stringify(c.changes));
      }
      assert.throws(() => changes.delete(1), RangeError);
      assert.equal(changes.size, 0, "a refused edit records nothing");
    });
  });
});
