// Tests of the dashboard page's message logic, run with node: node app_test.js app.js
"use strict";
const assert = require("assert");
const path = require("path");
const d = require(path.resolve(process.argv[2]));

let failures = 0;
function test(name, fn) {
  try {
    fn();
    console.log("ok   " + name);
  } catch (e) {
    failures++;
    console.log("FAIL " + name + "\n     " + e.message);
  }
}
const NOW = "2026-01-01T00:00:00.000Z";

test("envelope metrics fill all five signals even for a daily-summary payload", () => {
  const env = {
    source: "wear",
    payload: { dailies: [{ restingHeartRate: 58, restingHeartRateHrv: 44 }] },
    metrics: { hr: 71.4, hrv: 52, eda: 1.234, temp: 33.12, motion: 0.05 },
    ts: "2026-02-03T04:05:06Z",
  };
  const m = d.parseMessage(JSON.stringify(env), NOW);
  assert.strictEqual(m.stream, "wear");
  assert.deepStrictEqual(m.values, { hr: 71.4, hrv: 52, temp: 33.12, eda: 1.234, motion: 0.05 });
  assert.strictEqual(m.ts, "2026-02-03T04:05:06Z");
  assert.deepStrictEqual(m.payload, env.payload);
  assert.strictEqual(m.summary, "HR: 71.4");
  assert.strictEqual(m.point, 71.4);
});

test("envelope without metrics reads the vendor payload", () => {
  const whoop = { source: "wear", payload: { recovery: [{ score: { resting_heart_rate: 61, hrv_rmssd_milli: 48.5, skin_temp_celsius: 33.4 } }] } };
  const m = d.parseMessage(JSON.stringify(whoop), NOW);
  assert.deepStrictEqual(m.values, { hr: 61, hrv: 48.5, temp: 33.4 });
  assert.strictEqual(m.ts, NOW, "no ts: the time of arrival");
  assert.strictEqual(m.point, 61);
  const garmin = { source: "wear", payload: { dailies: [{ restingHeartRate: 55, restingHeartRateHrv: 40 }] } };
  assert.deepStrictEqual(d.parseMessage(JSON.stringify(garmin), NOW).values, { hr: 55, hrv: 40 });
});

test("raw payloads: stream by schema, time from ts or timestamp", () => {
  const cases = [
    [{ schema: "ZXI.export.v1", ts: "t1" }, "zxi", "t1"],
    [{ schema: "tessarin.zxi.export.v1", timestamp: "t2" }, "zxi", "t2"],
    [{ schema: "zxi.input.v1", ts: "t3", timestamp: "t4" }, "zxi", "t3"],
    [{ schema: "whoop.v1" }, "wear", NOW],
    [{ recovery: [] }, "wear", NOW],
    [[1, 2, 3], "wear", NOW],
  ];
  for (const [payload, stream, ts] of cases) {
    const m = d.parseMessage(JSON.stringify(payload), NOW);
    assert.strictEqual(m.stream, stream, JSON.stringify(payload));
    assert.strictEqual(m.ts, ts, JSON.stringify(payload));
    assert.deepStrictEqual(m.payload, payload);
  }
});

test("an object with an empty source or without payload is not an envelope", () => {
  assert.strictEqual(d.parseMessage('{"source":"","payload":{"hr":1}}', NOW).payload.source, "");
  const m = d.parseMessage('{"source":"wear","hr":80}', NOW);
  assert.strictEqual(m.payload.hr, 80);
  assert.strictEqual(m.values.hr, 80);
});

test("signal names map to the five values", () => {
  const cases = [
    ["ppg.hrv_rmssd_ms", { hrv: 40 }],
    ["ppg.hr_bpm", { hr: 40 }],
    ["temp.skin_c", { temp: 40 }],
    ["eda.us", { eda: 40 }],
    ["accel.xyz_mps2", {}],
  ];
  for (const [name, want] of cases) {
    const m = d.parseMessage(JSON.stringify({ schema: "zxi.input.v1", signal: { name, value: 40 } }), NOW);
    assert.deepStrictEqual(m.values, want, name);
    assert.strictEqual(m.summary, name + ": 40");
    assert.strictEqual(m.type, name);
    assert.strictEqual(m.point, 40, "the signal's value is the chart point");
  }
});

test("summary falls back through heart rate, event type, schema and event", () => {
  const cases = [
    [{ heart_rate: 72 }, "HR: 72", "—", 72],
    [{ metrics: { hr: 66 } }, "HR: 66", "—", 66],
    [{ event_type: "consent.granted", schema: "s" }, "Event: consent.granted", "consent.granted", undefined],
    [{ schema: "tessarin.zxi.export.v1" }, "Schema: tessarin.zxi.export.v1", "—", undefined],
    [{}, "event", "—", undefined],
    ["just text", "event", "—", undefined],
  ];
  for (const [payload, summary, type, point] of cases) {
    const m = d.parseMessage(JSON.stringify(payload), NOW);
    assert.strictEqual(m.summary, summary, JSON.stringify(payload));
    assert.strictEqual(m.type, type, JSON.stringify(payload));
    assert.strictEqual(m.point, point, JSON.stringify(payload));
  }
});

test("a message that is not JSON is ignored", () => {
  assert.strictEqual(d.parseMessage("not json", NOW), null);
  assert.strictEqual(d.parseMessage("", NOW), null);
});

test("values are shown with fixed decimals", () => {
  assert.strictEqual(d.formatValue("hr", 71.6), "72");
  assert.strictEqual(d.formatValue("hrv", 52.2), "52");
  assert.strictEqual(d.formatValue("temp", 33.26), "33.3");
  assert.strictEqual(d.formatValue("eda", 1.2), "1.20");
  assert.strictEqual(d.formatValue("motion", 0.456), "0.46");
  assert.strictEqual(d.formatValue("hr", undefined), "—");
  assert.strictEqual(d.formatValue("hr", NaN), "—");
});

test("rate is recomputed once two seconds have passed; latency needs two messages", () => {
  const r = new d.RateMeter();
  r.add(0);
  assert.strictEqual(r.latencyText(), "—");
  assert.strictEqual(r.rateText(), "0.0 msg/s");
  for (let t = 100; t < 2000; t += 100) r.add(t);
  assert.strictEqual(r.rateText(), "0.0 msg/s", "not yet two seconds");
  assert.strictEqual(r.latencyText(), "100 ms");
  r.add(2000);
  assert.strictEqual(r.rateText(), "10.5 msg/s");
  r.add(2250);
  assert.strictEqual(r.latencyText(), "250 ms");
});

test("stream URL: override, then the footer once filled in, then the default", () => {
  assert.strictEqual(d.streamURL("ws://a/ws", "ws://b/ws"), "ws://a/ws");
  assert.strictEqual(d.streamURL(undefined, " ws://b:1/zxi "), "ws://b:1/zxi");
  assert.strictEqual(d.streamURL(undefined, "__WS_URL__"), "ws://127.0.0.1:8790/ws");
  assert.strictEqual(d.streamURL("", ""), "ws://127.0.0.1:8790/ws");
});

test("table filter is case-insensitive over stream, type and summary", () => {
  const rows = [
    { stream: "wear", type: "—", summary: "HR: 70" },
    { stream: "zxi", type: "ppg.hr_bpm", summary: "ppg.hr_bpm: 71" },
    { stream: "zxi", type: "consent", summary: "Event: consent" },
  ];
  assert.strictEqual(d.filterRows(rows, "ZXI").length, 2);
  assert.strictEqual(d.filterRows(rows, "hr").length, 2);
  assert.strictEqual(d.filterRows(rows, "  ").length, 3);
  assert.strictEqual(d.filterRows(rows, "EVENT: C").length, 1);
});

test("bounded lists keep the newest entries", () => {
  const l = [];
  for (let i = 0; i < 305; i++) d.pushBounded(l, i, d.limits.table);
  assert.strictEqual(l.length, 300);
  assert.strictEqual(l[0], 5);
  assert.strictEqual(d.limits.chart, 240);
  assert.strictEqual(d.limits.spark, 30);
});

if (failures > 0) {
  console.log(failures + " failed");
  process.exit(1);
}
