// The dashboard of itemctl serve: the history primes the charts, then every poll arrives as a
// server-sent event and moves the charts and the table on.
"use strict";

const KINDS = [
  { key: "temperatures", unit: "°C" },
  { key: "fans", unit: "RPM" },
  { key: "voltages", unit: "V" },
];
const WINDOW_MS = 10 * 60 * 1000;
const COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2",
                 "#7f7f7f", "#bcbd22", "#17becf"];

const charts = {};   // kind key -> Chart
const series = {};   // item id -> { kind, dataset }
let polls = 0;

function kindOf(item) {
  const entry = KINDS.find((k) => k.unit === item.unit);
  return entry ? entry.key : null;
}

function makeChart(key) {
  const canvas = document.getElementById("chart-" + key);
  charts[key] = new Chart(canvas, {
    type: "line",
    data: { datasets: [] },
    options: {
      animation: false,
      maintainAspectRatio: false,
      parsing: false,
      normalized: true,
      elements: { point: { radius: 0 }, line: { borderWidth: 1.5 } },
      scales: {
        x: { type: "linear", title: { display: true, text: "board time (s)" } },
        y: { beginAtZero: false },
      },
      plugins: { legend: { position: "bottom", labels: { boxWidth: 12 } } },
    },
  });
}

function seriesFor(item) {
  let entry = series[item.id];
  if (entry) return entry;
  const kind = kindOf(item);
  if (!kind) return null;
  const chart = charts[kind];
  const dataset = {
    label: item.name || item.id,
    data: [],
    borderColor: COLOURS[chart.data.datasets.length % COLOURS.length],
  };
  chart.data.datasets.push(dataset);
  entry = series[item.id] = { kind, dataset };
  return entry;
}

function addPoint(entry, timeMs, reading) {
  const data = entry.dataset.data;
  if (data.length && data[data.length - 1].x >= timeMs / 1000) return;
  data.push({ x: timeMs / 1000, y: reading });
  while (data.length && data[0].x < (timeMs - WINDOW_MS) / 1000) data.shift();
}

function text(value) {
  return value === null || value === undefined ? "" : String(value);
}

function renderTable(doc) {
  const body = document.querySelector("#items tbody");
  const rows = [];
  for (const group of doc.groups) {
    rows.push(`<tr class="group"><th colspan="5">${escapeHtml(text(group.name) || "Group " + group.group)} (${group.group})</th></tr>`);
    for (const item of group.items) {
      if (item.name === null) continue;
      const failed = !(item.status === 1 || item.status === 33);
      const reading = item.reading === null ? "" : `${item.reading} ${item.unit}`;
      const classes = [failed ? "failed" : "", item.hidden ? "hidden" : ""].join(" ");
      const value = item.payload ? item.payload.join(",") : item.value;
      rows.push(`<tr class="${classes}" id="item-${item.id}"><td>${item.id}</td>` +
                `<td>${escapeHtml(item.name)}</td><td class="num value">${escapeHtml(text(value))}</td>` +
                `<td class="num">${escapeHtml(reading)}</td><td class="status">${escapeHtml(item.statusText)}</td></tr>`);
    }
  }
  body.innerHTML = rows.join("");
}

function escapeHtml(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

function applyPoll(doc) {
  polls += 1;
  for (const group of doc.groups) {
    for (const item of group.items) {
      if (item.reading === null || item.hidden) continue;
      const entry = seriesFor(item);
      if (entry) addPoint(entry, doc.time, item.reading);
    }
  }
  for (const key of Object.keys(charts)) {
    charts[key].update("none");
    const points = charts[key].data.datasets.reduce((n, d) => n + d.data.length, 0);
    charts[key].canvas.dataset.points = String(points);
  }
  renderTable(doc);
  document.body.dataset.polls = String(polls);
  document.body.dataset.boardTime = String(doc.time);
  document.getElementById("status").textContent =
    `board time ${(doc.time / 1000).toFixed(1)} s · poll ${doc.poll.number} · ` +
    `${doc.poll.pluginCalls} plug-in calls, ${doc.poll.driverCalls} driver calls`;
}

async function start() {
  for (const kind of KINDS) makeChart(kind.key);
  try {
    const first = await (await fetch("/data.json")).json();
    for (const group of first.groups) for (const item of group.items) {
      if (item.reading !== null && !item.hidden) seriesFor(item);
    }
    const history = await (await fetch("/history.json")).json();
    for (const point of history.points) {
      for (const [id, reading] of Object.entries(point.readings)) {
        if (series[id]) addPoint(series[id], point.time, reading);
      }
    }
    applyPoll(first);
  } catch (error) {
    document.getElementById("status").textContent = "cannot reach the server: " + error;
  }
  const events = new EventSource("/events");
  events.addEventListener("poll", (event) => applyPoll(JSON.parse(event.data)));
  events.onerror = () => { document.getElementById("status").textContent += " (reconnecting…)"; };
}

start();
