// Tessarin stream dashboard: connects to the stream's WebSocket, reads each message
// (a dashboard envelope or a raw payload) and shows the latest values, sparklines, a
// timeline and a table of recent messages. The message logic at the top has no DOM
// and is also run by the tests under node.
(function (root) {
  "use strict";

  var KEYS = ["hr", "hrv", "temp", "eda", "motion"];
  var DECIMALS = { hr: 0, hrv: 0, temp: 1, eda: 2, motion: 2 };
  var DEFAULT_URL = "ws://127.0.0.1:8790/ws";
  var PLACEHOLDER = "__WS_URL__";
  var SPARK_POINTS = 30;
  var CHART_POINTS = 240;
  var TABLE_ROWS = 300;

  function isObject(v) {
    return v !== null && typeof v === "object" && !Array.isArray(v);
  }
  function isNumber(v) {
    return typeof v === "number" && isFinite(v);
  }

  // The five signal values a payload carries, read from its known shapes.
  function valuesFromPayload(p) {
    var out = {};
    if (!isObject(p)) return out;
    if (isObject(p.signal) && typeof p.signal.name === "string" && isNumber(p.signal.value)) {
      var name = p.signal.name.toLowerCase();
      if (name.indexOf("hrv") >= 0) out.hrv = p.signal.value;
      else if (name.indexOf("hr") >= 0) out.hr = p.signal.value;
      else if (name.indexOf("temp") >= 0) out.temp = p.signal.value;
      else if (name.indexOf("eda") >= 0) out.eda = p.signal.value;
    }
    if (out.hr === undefined && isNumber(p.hr)) out.hr = p.hr;
    if (out.hr === undefined && isNumber(p.heart_rate)) out.hr = p.heart_rate;
    if (out.hrv === undefined && isNumber(p.hrv)) out.hrv = p.hrv;
    if (Array.isArray(p.recovery) && isObject(p.recovery[0]) && isObject(p.recovery[0].score)) {
      var s = p.recovery[0].score;
      if (out.hr === undefined && isNumber(s.resting_heart_rate)) out.hr = s.resting_heart_rate;
      if (out.hrv === undefined && isNumber(s.hrv_rmssd_milli)) out.hrv = s.hrv_rmssd_milli;
      if (out.temp === undefined && isNumber(s.skin_temp_celsius)) out.temp = s.skin_temp_celsius;
    }
    if (Array.isArray(p.dailies) && isObject(p.dailies[0])) {
      var d = p.dailies[0];
      if (out.hr === undefined && isNumber(d.restingHeartRate)) out.hr = d.restingHeartRate;
      if (out.hrv === undefined && isNumber(d.restingHeartRateHrv)) out.hrv = d.restingHeartRateHrv;
    }
    return out;
  }

  function valuesFromMetrics(m) {
    var out = {};
    if (!isObject(m)) return out;
    KEYS.forEach(function (k) {
      if (isNumber(m[k])) out[k] = m[k];
    });
    return out;
  }

  function topLevelHeartRate(p) {
    if (!isObject(p)) return undefined;
    if (isNumber(p.hr)) return p.hr;
    if (isNumber(p.heart_rate)) return p.heart_rate;
    return undefined;
  }

  // One message read: null for a message that is not JSON. `now` is the arrival time.
  function parseMessage(text, now) {
    var data;
    try {
      data = JSON.parse(text);
    } catch (e) {
      return null;
    }
    var msg = { stream: "wear", payload: data, ts: now, values: {}, metrics: null };
    if (isObject(data) && typeof data.source === "string" && data.source !== "" && "payload" in data) {
      msg.payload = data.payload;
      msg.stream = data.source.toLowerCase() === "zxi" ? "zxi" : "wear";
      msg.ts = typeof data.ts === "string" && data.ts !== "" ? data.ts : now;
      msg.metrics = isObject(data.metrics) ? data.metrics : null;
    } else if (isObject(data)) {
      var schema = typeof data.schema === "string" ? data.schema : "";
      msg.stream = schema.toLowerCase().indexOf("zxi") >= 0 ? "zxi" : "wear";
      if (typeof data.ts === "string" && data.ts !== "") msg.ts = data.ts;
      else if (data.timestamp !== undefined && data.timestamp !== null && data.timestamp !== "") msg.ts = data.timestamp;
    }
    var fromMetrics = valuesFromMetrics(msg.metrics);
    msg.values = Object.keys(fromMetrics).length > 0 ? fromMetrics : valuesFromPayload(msg.payload);

    var p = isObject(msg.payload) ? msg.payload : {};
    var sig = isObject(p.signal) ? p.signal : null;
    var hasSignal = sig && typeof sig.name === "string" && sig.name !== "" && sig.value !== undefined;
    var metricsHR = msg.metrics && isNumber(msg.metrics.hr) ? msg.metrics.hr
                  : isObject(p.metrics) && isNumber(p.metrics.hr) ? p.metrics.hr : undefined;
    var topHR = topLevelHeartRate(p);
    if (hasSignal) {
      msg.summary = sig.name + ": " + formatRaw(sig.value);
    } else if (metricsHR !== undefined || topHR !== undefined) {
      msg.summary = "HR: " + formatRaw(metricsHR !== undefined ? metricsHR : topHR);
    } else if (typeof p.event_type === "string" && p.event_type !== "") {
      msg.summary = "Event: " + p.event_type;
    } else if (typeof p.schema === "string" && p.schema !== "") {
      msg.summary = "Schema: " + p.schema;
    } else {
      msg.summary = "event";
    }
    msg.type = hasSignal ? sig.name : typeof p.event_type === "string" && p.event_type !== "" ? p.event_type : "—";

    if (isNumber(msg.values.hr)) msg.point = msg.values.hr;
    else if (sig && isNumber(sig.value)) msg.point = sig.value;
    else if (topHR !== undefined) msg.point = topHR;
    else if (metricsHR !== undefined) msg.point = metricsHR;
    return msg;
  }

  function formatRaw(v) {
    if (isNumber(v)) return String(Math.round(v * 100) / 100);
    if (typeof v === "string") return v;
    return JSON.stringify(v);
  }

  function formatValue(key, v) {
    if (!isNumber(v)) return "—";
    return v.toFixed(DECIMALS[key]);
  }

  // Messages per second over at least two seconds, and the time between messages.
  function RateMeter() {
    this.count = 0;
    this.since = null;
    this.rate = 0;
    this.last = null;
    this.latency = null;
  }
  RateMeter.prototype.add = function (nowMs) {
    if (this.since === null) this.since = nowMs;
    this.count++;
    if (this.last !== null) this.latency = nowMs - this.last;
    this.last = nowMs;
    var elapsed = nowMs - this.since;
    if (elapsed >= 2000) {
      this.rate = this.count / (elapsed / 1000);
      this.count = 0;
      this.since = nowMs;
    }
  };
  RateMeter.prototype.rateText = function () {
    return this.rate.toFixed(1) + " msg/s";
  };
  RateMeter.prototype.latencyText = function () {
    return this.latency === null ? "—" : Math.round(this.latency) + " ms";
  };

  // The stream URL: a page-level override, else what the server wrote into the
  // footer, else the relay's default address.
  function streamURL(override, footerText) {
    if (typeof override === "string" && override !== "") return override;
    var t = (footerText || "").trim();
    if (t !== "" && t !== PLACEHOLDER) return t;
    return DEFAULT_URL;
  }

  // Rows of the message table that pass the filter (case-insensitive, over stream,
  // type and summary).
  function filterRows(rows, text) {
    var q = (text || "").trim().toLowerCase();
    if (q === "") return rows;
    return rows.filter(function (r) {
      return (r.stream + " " + r.type + " " + r.summary).toLowerCase().indexOf(q) >= 0;
    });
  }

  function pushBounded(list, item, max) {
    list.push(item);
    while (list.length > max) list.shift();
  }

  var logic = {
    parseMessage: parseMessage,
    valuesFromPayload: valuesFromPayload,
    formatValue: formatValue,
    RateMeter: RateMeter,
    streamURL: streamURL,
    filterRows: filterRows,
    pushBounded: pushBounded,
    limits: { spark: SPARK_POINTS, chart: CHART_POINTS, table: TABLE_ROWS }
  };
  if (typeof module !== "undefined" && module.exports) {
    module.exports = logic;
    return;
  }
  root.TessarinDashboard = logic;

  // ---------------------------------------------------------------------------
  // The page

  var doc = root.document;
  function $(id) { return doc.getElementById(id); }

  var state = {
    selected: "wear",
    inspect: "wear",
    latest: { wear: {}, zxi: {} },
    lastPayload: { wear: null, zxi: null },
    spark: { hr: [], hrv: [], temp: [], eda: [], motion: [] },
    rows: [],
    wearCount: 0,
    meter: new RateMeter(),
    ws: null,
    wanted: true,
    retry: null,
    chart: null,
    chartPaused: false,
    dirty: false
  };

  var DESCRIPTIONS = {
    wear: "Raw vendor payloads from the mock stream.",
    zxi: "ZXI exports and local ingest batches."
  };

  function setConnection(text, cls) {
    var el = $("conn-state");
    el.textContent = text;
    el.className = "pill-value " + cls;
  }

  function pretty(v) {
    return v === null || v === undefined ? "{ }" : JSON.stringify(v, null, 2);
  }

  function renderSignals() {
    var vals = state.latest[state.selected];
    var cells = doc.querySelectorAll("[data-signal]");
    for (var i = 0; i < cells.length; i++) {
      var k = cells[i].getAttribute("data-signal");
      cells[i].textContent = formatValue(k, vals[k]);
    }
    $("stream-desc").textContent = DESCRIPTIONS[state.selected];
  }

  function renderCards() {
    KEYS.forEach(function (k) {
      var card = doc.querySelector('[data-card="' + k + '"]');
      var v = state.latest.wear[k] !== undefined ? state.latest.wear[k] : state.latest.zxi[k];
      card.querySelector(".v").textContent = formatValue(k, v);
      var pts = state.spark[k];
      var line = card.querySelector("polyline");
      if (pts.length < 2) {
        line.setAttribute("points", "");
        return;
      }
      var min = Math.min.apply(null, pts), max = Math.max.apply(null, pts);
      var span = max - min || 1;
      var step = 100 / (SPARK_POINTS - 1);
      var off = SPARK_POINTS - pts.length;
      line.setAttribute("points", pts.map(function (p, i) {
        return ((off + i) * step).toFixed(2) + "," + (26 - ((p - min) / span) * 24).toFixed(2);
      }).join(" "));
    });
  }

  function renderPayloads() {
    $("inspector").textContent = pretty(state.lastPayload[state.inspect]);
    $("wear-json").textContent = pretty(state.lastPayload.wear);
    $("wear-count").textContent = state.wearCount + (state.wearCount === 1 ? " message" : " messages");
    $("wear-hint").hidden = state.wearCount > 0;
  }

  function timeText(ts) {
    var d = new Date(typeof ts === "number" && ts < 1e12 ? ts * 1000 : ts);
    if (isNaN(d.getTime())) return String(ts);
    return d.toLocaleTimeString([], { hour12: false });
  }

  function renderTable() {
    var body = $("messages");
    var rows = filterRows(state.rows, $("filter").value);
    var frag = doc.createDocumentFragment();
    for (var i = rows.length - 1; i >= 0; i--) {
      var tr = doc.createElement("tr");
      [timeText(rows[i].ts), rows[i].stream, rows[i].type, rows[i].summary].forEach(function (t) {
        var td = doc.createElement("td");
        td.textContent = t;
        tr.appendChild(td);
      });
      frag.appendChild(tr);
    }
    body.textContent = "";
    body.appendChild(frag);
  }

  function render() {
    state.dirty = false;
    $("rate").textContent = state.meter.rateText();
    $("latency").textContent = state.meter.latencyText();
    renderSignals();
    renderCards();
    renderPayloads();
    renderTable();
    if (state.chart) state.chart.update("none");
  }

  function scheduleRender() {
    if (state.dirty) return;
    state.dirty = true;
    root.requestAnimationFrame(render);
  }

  function chartColors() {
    var css = root.getComputedStyle(doc.documentElement);
    return {
      text: css.getPropertyValue("--muted").trim() || "#888",
      grid: css.getPropertyValue("--border").trim() || "#ddd"
    };
  }

  function makeChart() {
    var canvas = $("chart");
    var chart = null;
    if (typeof root.Chart !== "undefined") {
      var c = chartColors();
      try {
        chart = new root.Chart(canvas, {
          type: "line",
          data: {
            labels: [],
            datasets: [
              { label: "Wear", data: [], borderColor: "#14b8a6", backgroundColor: "#14b8a6", pointRadius: 0, borderWidth: 1.6, spanGaps: true },
              { label: "ZXI", data: [], borderColor: "#4f46e5", backgroundColor: "#4f46e5", pointRadius: 0, borderWidth: 1.6, spanGaps: true }
            ]
          },
          options: {
            animation: false,
            responsive: true,
            maintainAspectRatio: false,
            scales: {
              x: { ticks: { color: c.text, maxTicksLimit: 8 }, grid: { color: c.grid } },
              y: { ticks: { color: c.text }, grid: { color: c.grid } }
            },
            plugins: { legend: { labels: { color: c.text } } }
          }
        });
        if (!chart.ctx) {
          chart.destroy();
          chart = null;
        }
      } catch (e) {
        chart = null;
      }
    }
    if (!chart) {
      canvas.hidden = true;
      $("chart-missing").hidden = false;
    }
    return chart;
  }

  // Axis, grid and legend colours after a change of colour scheme.
  function themeChart(chart) {
    var c = chartColors();
    var o = chart.options;
    o.scales.x.ticks.color = c.text;
    o.scales.y.ticks.color = c.text;
    o.scales.x.grid.color = c.grid;
    o.scales.y.grid.color = c.grid;
    o.plugins.legend.labels.color = c.text;
  }

  function addChartPoint(msg) {
    if (!state.chart || state.chartPaused || !isNumber(msg.point)) return;
    var data = state.chart.data;
    pushBounded(data.labels, timeText(msg.ts), CHART_POINTS);
    var wear = msg.stream === "wear" ? msg.point : null;
    var zxi = msg.stream === "zxi" ? msg.point : null;
    pushBounded(data.datasets[0].data, wear, CHART_POINTS);
    pushBounded(data.datasets[1].data, zxi, CHART_POINTS);
  }

  function onMessage(text) {
    var now = Date.now();
    state.meter.add(now);
    var msg = parseMessage(text, new Date(now).toISOString());
    if (!msg) {
      scheduleRender();
      return;
    }
    var latest = state.latest[msg.stream];
    KEYS.forEach(function (k) {
      if (isNumber(msg.values[k])) latest[k] = msg.values[k];
    });
    // The cards follow the Wear stream, and the ZXI stream for values Wear lacks.
    KEYS.forEach(function (k) {
      if (!isNumber(msg.values[k])) return;
      if (msg.stream === "wear" || state.latest.wear[k] === undefined) pushBounded(state.spark[k], msg.values[k], SPARK_POINTS);
    });
    state.lastPayload[msg.stream] = msg.payload;
    if (msg.stream === "wear") state.wearCount++;
    pushBounded(state.rows, { ts: msg.ts, stream: msg.stream, type: msg.type, summary: msg.summary }, TABLE_ROWS);
    addChartPoint(msg);
    scheduleRender();
  }

  function connect() {
    var url = streamURL(root.TESSARIN_WS_URL, $("stream-url").textContent);
    $("stream-url").textContent = url;
    setConnection("Connecting…", "state-connecting");
    var ws;
    try {
      ws = new root.WebSocket(url);
    } catch (e) {
      setConnection("Connection error", "state-error");
      retryLater();
      return;
    }
    state.ws = ws;
    ws.onopen = function () { setConnection("Connected", "state-connected"); };
    ws.onmessage = function (ev) { onMessage(typeof ev.data === "string" ? ev.data : ""); };
    ws.onerror = function () { setConnection("Connection error", "state-error"); };
    ws.onclose = function () {
      if (state.ws === ws) state.ws = null;
      setConnection("Disconnected", "state-disconnected");
      retryLater();
    };
  }

  function retryLater() {
    if (!state.wanted || state.retry) return;
    state.retry = root.setTimeout(function () {
      state.retry = null;
      if (state.wanted && !state.ws) connect();
    }, 3000);
  }

  function disconnect() {
    state.wanted = false;
    if (state.retry) {
      root.clearTimeout(state.retry);
      state.retry = null;
    }
    if (state.ws) state.ws.close();
    setConnection("Disconnected", "state-disconnected");
  }

  function wireTabs(group, key) {
    var buttons = doc.querySelectorAll('[data-tabs="' + group + '"] .tab');
    for (var i = 0; i < buttons.length; i++) {
      buttons[i].addEventListener("click", function (ev) {
        state[key] = ev.currentTarget.getAttribute("data-stream");
        for (var j = 0; j < buttons.length; j++) buttons[j].classList.toggle("active", buttons[j] === ev.currentTarget);
        render();
      });
    }
  }

  function start() {
    wireTabs("stream", "selected");
    wireTabs("inspect", "inspect");
    $("connect-btn").addEventListener("click", function () {
      if (state.wanted) {
        disconnect();
        this.textContent = "Connect";
      } else {
        state.wanted = true;
        this.textContent = "Disconnect";
        if (!state.ws) connect();
      }
    });
    $("theme-btn").addEventListener("click", function () {
      var next = doc.documentElement.getAttribute("data-theme") === "dark" ? "light" : "dark";
      doc.documentElement.setAttribute("data-theme", next);
      try { root.localStorage.setItem("tessarin-theme", next); } catch (e) {}
      if (state.chart) {
        themeChart(state.chart);
        state.chart.update("none");
      }
    });
    $("chart-pause").addEventListener("click", function () {
      state.chartPaused = !state.chartPaused;
      this.textContent = state.chartPaused ? "Resume" : "Pause";
    });
    $("chart-clear").addEventListener("click", function () {
      if (!state.chart) return;
      state.chart.data.labels.length = 0;
      state.chart.data.datasets.forEach(function (d) { d.data.length = 0; });
      state.chart.update("none");
    });
    $("filter").addEventListener("input", renderTable);
    state.chart = makeChart();
    render();
    connect();
  }

  if (doc.readyState === "loading") doc.addEventListener("DOMContentLoaded", start);
  else start();
})(typeof window !== "undefined" ? window : this);
