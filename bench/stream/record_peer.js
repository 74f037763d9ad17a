// The recorder a developer would write instead of `tessarin mock record`, for record.sh
// to compare against: a timer at the tick rate; on every tick each of the fourteen
// signals whose period has passed becomes a sample (a crypto.randomUUID id, an ISO time
// stamp, a seeded value, a quality and a session seed); every ten samples become one
// Whoop-shaped summary made with JSON.stringify and written as one line through a
// buffered file stream.
//
//   node record_peer.js --out FILE --rate HZ --seconds S
//
// Prints {"lines":N} when the time is up.
'use strict';

const crypto = require('crypto');
const fs = require('fs');

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const rate = Number(args.rate || 1000);
const seconds = Number(args.seconds || 10);
const periodNs = BigInt(Math.floor(1e9 / rate));

const signals = [
  'ppg.hr_bpm', 'ppg.hrv_rmssd_ms', 'accel.xyz_mps2', 'gyro.xyz_rps', 'temp.skin_c', 'eda.us', 'screen.state',
  'app.activity', 'touch.tap', 'swipe.gesture', 'notification.received', 'call.received', 'motion.activity',
  'sleep.stages',
];
const runId = crypto.randomUUID();
const out = fs.createWriteStream(args.out);

// A small seeded source, as the generator's values depend on its seed.
let state = 42n;
function random() {
  state = (state * 6364136223846793005n + 1442695040888963407n) & 0xffffffffffffffffn;
  return Number(state >> 11n) / 2 ** 53;
}
function normal() {
  return Math.sqrt(-2 * Math.log(1 - random())) * Math.cos(2 * Math.PI * random());
}
function valueOf(name) {
  switch (name) {
    case 'ppg.hr_bpm': return 72 + 3 * normal();
    case 'ppg.hrv_rmssd_ms': return 50 + 8 * normal();
    case 'accel.xyz_mps2': return [0.05 * normal(), 0.05 * normal(), 9.81 + 0.05 * normal()];
    case 'gyro.xyz_rps': return [0.02 * normal(), 0.02 * normal(), 0.02 * normal()];
    case 'temp.skin_c': return 33 + 0.1 * normal();
    case 'eda.us': return 2 + 0.2 * normal();
    default: return random() < 0.5 ? 'on' : 'off';
  }
}

const secondsISO = (d) => d.toISOString().replace(/\.\d{3}Z$/, 'Z');
function whoop(hr, hrv) {
  const now = Date.now();
  const at = secondsISO(new Date(now));
  const halfDay = secondsISO(new Date(now - 12 * 3600e3));
  return JSON.stringify({
    sleep: [{
      end: halfDay, id: 1,
      score: {
        respiratory_rate: 14.5, sleep_performance_percentage: 85,
        stage_summary: {
          disturbance_count: 3, total_awake_time_milli: 1800000, total_in_bed_time_milli: 28800000,
          total_light_sleep_time_milli: 12600000, total_rem_sleep_time_milli: 7200000,
          total_sleep_time_milli: 27000000, total_slow_wave_sleep_time_milli: 7200000,
        },
      },
      start: secondsISO(new Date(now - 20 * 3600e3)),
    }],
    recovery: [{ created_at: at, cycle_id: 1, score: { hrv_rmssd_milli: hrv, recovery_score: 75, resting_heart_rate: hr } }],
    cycle: [{
      end: at, id: 1,
      score: { average_heart_rate: hr + 10, kilojoule: 8000, max_heart_rate: hr + 50, strain: 12.5 },
      start: halfDay,
    }],
  });
}

const last = new Map(signals.map((s) => [s, 0n]));
let sequence = 0;
let batch = [];
let lines = 0;
function tick() {
  const now = process.hrtime.bigint();
  for (const name of signals) {
    if (now - last.get(name) < periodNs) continue;
    last.set(name, now);
    batch.push({
      schema_version: 'zxi.input.v1',
      event_id: crypto.randomUUID(),
      ts: new Date().toISOString(),
      source: { type: 'wearable', id: 'mock-watch-01', side: 'left' },
      session: { run_id: runId, scenario: 'stream_bench', seed: Math.floor(random() * 2 ** 53) },
      signal: { name, unit: '', value: valueOf(name), quality: 0.9 + 0.1 * random() },
      meta: { sequence: ++sequence },
    });
    if (batch.length < 10) continue;
    let hr = 60, hrv = 50;
    for (const s of batch) {
      if (s.signal.name === 'ppg.hr_bpm') hr = s.signal.value;
      if (s.signal.name === 'ppg.hrv_rmssd_ms') hrv = s.signal.value;
    }
    batch = [];
    out.write(whoop(hr, hrv) + '\n');
    ++lines;
  }
}

const timer = setInterval(tick, 1000 / rate);
setTimeout(() => {
  clearInterval(timer);
  out.end(() => process.stdout.write(JSON.stringify({ lines }) + '\n'));
}, seconds * 1000);
