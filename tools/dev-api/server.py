#!/usr/bin/env python3
"""A development stand-in for the monitoring API, for trying the agent locally.

Listens on 127.0.0.1 only and answers:
  POST /agent/enroll   a JSON body whose enroll_token starts with "plmr_" gets
                       a fresh agent id, agent token and a "monitoring" module
                       pointing back at this server; anything else gets 401
  POST /ingest         a batch {"samples": [...]} with a bearer token this
                       server issued; prints one summary line per push
  GET  /               a self-contained page charting CPU, memory and disk use,
                       with the newest sample's figures in bytes beside the
                       percentages, load, swap, uptime and the last push
  GET  /api/samples    the kept samples as JSON, the newest one's figures as
                       text and when the last push arrived (the page polls it)

SIGUSR1 turns an outage on and off: while it lasts, every push is answered
503, so the agent keeps its samples pending (as across a real outage).
Samples are kept in memory only, at most --keep of them. Python standard
library only; nothing is fetched from anywhere.
"""

import argparse
import collections
import datetime
import hmac
import http.server
import json
import secrets
import signal
import ssl
import sys
import threading
import time

HOST = "127.0.0.1"
ENROLL_TOKEN_PREFIX = "plmr_"
# A batch holds at most 1440 samples of a few hundred bytes each.
MAX_BODY_BYTES = 8 * 1024 * 1024


def now_text():
    return datetime.datetime.now().strftime("%H:%M:%S")


def clock_text(at):
    return datetime.datetime.fromtimestamp(at).strftime("%H:%M:%S")


BYTE_UNITS = ["B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"]


def format_bytes(count):
    """A byte count for people: whole bytes below 1 KiB, else one decimal in
    the largest binary unit that keeps it at 1 or more."""
    if isinstance(count, bool) or not isinstance(count, (int, float)) or count < 0:
        return "?"
    value, unit = float(count), 0
    while value >= 1024 and unit < len(BYTE_UNITS) - 1:
        value /= 1024
        unit += 1
    return f"{int(value)} B" if unit == 0 else f"{value:.1f} {BYTE_UNITS[unit]}"


def format_duration(seconds):
    """Whole seconds as days, hours, minutes (and seconds below an hour)."""
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or seconds < 0:
        return "?"
    seconds = int(seconds)
    days, rest = divmod(seconds, 86400)
    hours, rest = divmod(rest, 3600)
    minutes, secs = divmod(rest, 60)
    if days:
        return f"{days} d {hours} h {minutes} min"
    if hours:
        return f"{hours} h {minutes} min"
    if minutes:
        return f"{minutes} min {secs} s"
    return f"{secs} s"


def format_share(used, total, pct):
    """ "used of total (pct %)", as the sample gives them."""
    share = f"{pct:.1f} %" if isinstance(pct, (int, float)) and not isinstance(pct, bool) else "? %"
    return f"{format_bytes(used)} of {format_bytes(total)} ({share})"


def figures(sample):
    """The figures of one sample as the page shows them: absolute beside the
    percentages, so they can be held against free and df."""
    metrics = sample.get("metrics") or {}
    loads = [metrics.get(name) for name in ("load1", "load5", "load15")]
    swap_total = metrics.get("swap_total")
    if swap_total == 0:
        swap = "none"
    else:
        swap_used = metrics.get("swap_used")
        pct = swap_used / swap_total * 100 if isinstance(swap_used, (int, float)) and swap_total else None
        swap = format_share(swap_used, swap_total, pct)
    disks = metrics.get("disks") if isinstance(metrics.get("disks"), list) else []
    return {
        "sampled_at": sample.get("sampled_at"),
        "cpu": f"{metrics['cpu_pct']:.1f} %" if isinstance(metrics.get("cpu_pct"), (int, float)) else "? %",
        "load": " ".join(f"{v:.2f}" if isinstance(v, (int, float)) else "?" for v in loads),
        "memory": format_share(metrics.get("mem_used"), metrics.get("mem_total"), metrics.get("mem_pct")),
        "swap": swap,
        "uptime": format_duration(metrics.get("uptime_s")),
        "disks": [{"mount": str(d.get("mount", "?")), "text": format_share(d.get("used"), d.get("total"), d.get("pct"))}
                  for d in disks if isinstance(d, dict)],
    }


class Store:
    """Issued agents and received samples, shared by the request threads."""

    def __init__(self, keep):
        self.lock = threading.Lock()
        self.agents = {}  # agent token -> agent record
        self.samples = collections.deque(maxlen=keep)
        self.pushes = 0
        self.last_push = None  # when the newest push arrived, and from whom
        self.outage = False

    def enroll(self, request):
        agent = {
            "agent_id": "dev-" + secrets.token_hex(4),
            "hostname": str(request.get("hostname", "")),
            "platform": str(request.get("platform", "")),
            "labels": request.get("labels") or {},
        }
        token = "devtok_" + secrets.token_urlsafe(24)
        with self.lock:
            self.agents[token] = agent
        return agent, token

    def agent_for(self, token):
        with self.lock:
            for issued, agent in self.agents.items():
                if hmac.compare_digest(issued.encode(), token.encode()):
                    return agent
        return None

    def add_push(self, agent, samples, arrived=None):
        arrived = time.time() if arrived is None else arrived
        with self.lock:
            self.pushes += 1
            self.last_push = {"at": arrived, "text": clock_text(arrived), "agent_id": agent["agent_id"],
                              "samples": len(samples)}
            for sample in samples:
                self.samples.append({"agent_id": agent["agent_id"], **sample})

    def snapshot(self, limit):
        with self.lock:
            samples = list(self.samples)[-limit:] if limit > 0 else []
            agents = [
                {"agent_id": a["agent_id"], "hostname": a["hostname"], "platform": a["platform"]}
                for a in self.agents.values()
            ]
            newest = max(self.samples, key=lambda s: s.get("sampled_at", 0)) if self.samples else None
            return {"pushes": self.pushes, "agents": agents, "samples": samples,
                    "last_push": self.last_push, "latest": figures(newest) if newest else None}


def summarise(samples):
    """One line for a push: count and the newest sample's figures."""
    latest = max(samples, key=lambda s: s.get("sampled_at", 0))
    metrics = latest.get("metrics") or {}

    def pct(name):
        value = metrics.get(name)
        return f"{value:5.1f} %" if isinstance(value, (int, float)) else "    ? %"

    disks = metrics.get("disks")
    disk_count = len(disks) if isinstance(disks, list) else 0
    return (f"{len(samples)} sample(s), cpu {pct('cpu_pct')}, mem {pct('mem_pct')}, "
            f"{disk_count} disk(s)")


def valid_batch(document):
    if not isinstance(document, dict) or not isinstance(document.get("samples"), list):
        return False
    return all(isinstance(s, dict) and isinstance(s.get("metrics"), dict) for s in document["samples"])


class Handler(http.server.BaseHTTPRequestHandler):
    # Keep-alive, as the agent reuses its connection between pushes.
    protocol_version = "HTTP/1.1"
    server_version = "pelmora-dev-api"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        # Requests are summarised by the handlers; the default access log
        # would only repeat them.
        pass

    # -- helpers ----------------------------------------------------------

    def send_json(self, status, document):
        body = json.dumps(document, separators=(",", ":")).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_empty(self, status):
        self.send_response(status)
        self.send_header("content-length", "0")
        self.end_headers()

    def read_body(self):
        """The raw request body, or None when a reply has been sent instead."""
        try:
            length = int(self.headers.get("content-length"))
        except (TypeError, ValueError):
            self.close_connection = True
            self.send_json(411, {"error": "content-length required"})
            return None
        if length < 0 or length > MAX_BODY_BYTES:
            # Unread bytes would make the close a reset; closing is still
            # cheaper than reading an oversized body.
            self.close_connection = True
            self.send_json(413, {"error": "body too large"})
            return None
        return self.rfile.read(length)

    def parse_json(self, raw):
        """`raw` parsed as JSON, or None when a 400 reply has been sent."""
        try:
            return json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            self.send_json(400, {"error": "body is not JSON"})
            return None

    # -- routes -----------------------------------------------------------

    def do_POST(self):  # noqa: N802 - the base class's name
        # The body is always read first, so the connection stays usable for
        # the next request whatever the answer.
        raw = self.read_body()
        if raw is None:
            return
        if self.path == "/agent/enroll":
            self.enroll(raw)
        elif self.path == "/ingest":
            self.ingest(raw)
        else:
            self.send_json(404, {"error": "not found"})

    def do_GET(self):  # noqa: N802 - the base class's name
        path, _, query = self.path.partition("?")
        if path == "/":
            body = PAGE.encode()
            self.send_response(200)
            self.send_header("content-type", "text/html; charset=utf-8")
            self.send_header("content-length", str(len(body)))
            self.send_header("cache-control", "no-store")
            self.end_headers()
            self.wfile.write(body)
        elif path == "/api/samples":
            limit = 2000
            for part in query.split("&"):
                name, _, value = part.partition("=")
                if name == "limit" and value.isdigit():
                    limit = int(value)
            self.send_json(200, self.server.store.snapshot(limit))
        else:
            self.send_json(404, {"error": "not found"})

    def enroll(self, raw):
        request = self.parse_json(raw)
        if request is None:
            return
        token = request.get("enroll_token") if isinstance(request, dict) else None
        if not isinstance(token, str) or not token.startswith(ENROLL_TOKEN_PREFIX):
            print(f"{now_text()}  enroll refused (token without {ENROLL_TOKEN_PREFIX!r})", flush=True)
            self.send_json(401, {"error": "invalid enrollment token"})
            return
        agent, agent_token = self.server.store.enroll(request)
        options = self.server.options
        labels = ", ".join(f"{k}={v}" for k, v in agent["labels"].items()) or "none"
        print(f"{now_text()}  enrolled {agent['agent_id']}: {agent['hostname']}, {agent['platform']}, "
              f"labels {labels}", flush=True)
        self.send_json(201, {
            "agent_id": agent["agent_id"],
            "agent_token": agent_token,
            "modules": {
                "monitoring": {
                    "ingest_url": self.server.base_url() + "/ingest",
                    "sample_interval_s": options.sample_interval,
                    "push_interval_s": options.push_interval,
                }
            },
        })

    def ingest(self, raw):
        scheme, _, token = (self.headers.get("authorization") or "").partition(" ")
        agent = self.server.store.agent_for(token) if scheme == "Bearer" else None
        if agent is None:
            print(f"{now_text()}  push refused (unknown bearer token)", flush=True)
            self.send_json(401, {"error": "unknown agent token"})
            return
        if self.server.store.outage:
            print(f"{now_text()}  push refused (outage)", flush=True)
            self.send_json(503, {"error": "outage"})
            return
        document = self.parse_json(raw)
        if document is None:
            return
        if not valid_batch(document) or not document["samples"]:
            self.send_json(400, {"error": "expected {\"samples\": [sample, ...]}"})
            return
        samples = document["samples"]
        self.server.store.add_push(agent, samples)
        print(f"{now_text()}  push from {agent['agent_id']}: {summarise(samples)}", flush=True)
        self.send_empty(204)


class DevServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, options):
        super().__init__((HOST, port), Handler)
        self.options = options
        self.store = Store(options.keep)
        self.tls = None
        if getattr(options, "tls_cert", None):
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(options.tls_cert, getattr(options, "tls_key", None))

    def get_request(self):
        connection, address = super().get_request()
        if self.tls is not None:
            # The handshake happens on the first read, in the request's own
            # thread, so a silent client holds up nobody else.
            connection = self.tls.wrap_socket(connection, server_side=True, do_handshake_on_connect=False)
        return connection, address

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        if isinstance(error, (ssl.SSLError, ConnectionError)):
            print(f"{now_text()}  connection from {client_address[0]} dropped: {error}", flush=True)
            return
        super().handle_error(request, client_address)

    def base_url(self):
        """The URL agents are sent back to: https with a certificate, and the
        host name the certificate names when one is given."""
        scheme = "https" if self.tls is not None else "http"
        host = getattr(self.options, "host_name", None) or HOST
        return f"{scheme}://{host}:{self.server_address[1]}"


PAGE = r"""<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>pelmora dev API</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
  :root { color-scheme: light dark; --fg: #1d2330; --muted: #6b7385; --bg: #f6f7f9; --card: #fff;
          --grid: #e3e6eb; --cpu: #d9480f; --mem: #1971c2; }
  @media (prefers-color-scheme: dark) {
    :root { --fg: #e6e8ec; --muted: #9aa1ad; --bg: #15181d; --card: #1e2229; --grid: #30353e; }
  }
  body { margin: 0; padding: 24px; font: 14px/1.4 system-ui, sans-serif; background: var(--bg); color: var(--fg); }
  h1 { font-size: 20px; margin: 0 0 4px; }
  #status { color: var(--muted); margin-bottom: 20px; }
  .card { background: var(--card); border-radius: 8px; padding: 16px 16px 8px; margin-bottom: 16px;
          box-shadow: 0 1px 2px rgba(0,0,0,.08); }
  .card h2 { font-size: 15px; margin: 0 0 8px; display: flex; justify-content: space-between; }
  .card h2 span { color: var(--muted); font-weight: normal; }
  svg { width: 100%; height: 200px; display: block; }
  .legend { display: flex; flex-wrap: wrap; gap: 4px 16px; color: var(--muted); font-size: 12px; padding: 4px 0 8px; }
  .legend i { display: inline-block; width: 10px; height: 10px; border-radius: 2px; margin-right: 5px; }
  .empty { color: var(--muted); padding: 60px 0; text-align: center; }
  table.now { border-collapse: collapse; margin-bottom: 8px; }
  table.now th { text-align: left; font-weight: normal; color: var(--muted); padding: 2px 16px 2px 0; }
  table.now td { padding: 2px 16px 2px 0; font-variant-numeric: tabular-nums; }
  .note { color: var(--muted); font-size: 12px; margin: 4px 0 8px; }
</style>
</head>
<body>
<h1>pelmora dev API</h1>
<div id="status">waiting for the first push…</div>
<div class="card"><h2>Newest sample <span id="sampled-at"></span></h2>
<table class="now">
  <tr><th>CPU</th><td id="now-cpu">–</td></tr>
  <tr><th>Load (1, 5, 15 min)</th><td id="now-load">–</td></tr>
  <tr><th>Memory used</th><td id="now-memory">–</td></tr>
  <tr><th>Swap used</th><td id="now-swap">–</td></tr>
  <tr><th>Uptime</th><td id="now-uptime">–</td></tr>
  <tr><th>Last push arrived</th><td id="now-push">none yet</td></tr>
</table>
<table class="now" id="now-disks"></table>
<p class="note">Memory used is total minus available, as <code>free</code> computes it. A disk's used
space is its total minus what is available to ordinary users, so the blocks the file system reserves
for root (5 % on ext4 by default) count as used here; <code>df</code> leaves them out of its "Used"
column and so shows less.</p>
</div>
<div class="card"><h2>CPU <span id="cpu-now"></span></h2><svg id="cpu"></svg></div>
<div class="card"><h2>Memory <span id="mem-now"></span></h2><svg id="mem"></svg></div>
<div class="card"><h2>Disks (use %)</h2><svg id="disks"></svg><div class="legend" id="disk-legend"></div></div>
<script>
"use strict";
const NS = "http://www.w3.org/2000/svg";
const DISK_COLOURS = ["#2f9e44", "#9c36b5", "#e67700", "#0c8599", "#c2255c", "#5c940d", "#364fc7", "#862e9c"];

function el(name, attrs, parent) {
  const node = document.createElementNS(NS, name);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  if (parent) parent.appendChild(node);
  return node;
}

function clock(t) { return new Date(t * 1000).toLocaleTimeString(); }

// Draws lines of [time, percent] points on a 0..100 % scale.
function plot(svg, series) {
  const w = svg.clientWidth || 800, h = svg.clientHeight || 200;
  const left = 36, right = 8, top = 8, bottom = 22;
  svg.setAttribute("viewBox", `0 0 ${w} ${h}`);
  svg.replaceChildren();
  const times = series.flatMap(s => s.points.map(p => p[0]));
  if (times.length === 0) {
    const t = el("text", {x: w / 2, y: h / 2, "text-anchor": "middle", fill: "currentColor", opacity: 0.5}, svg);
    t.textContent = "no samples yet";
    return;
  }
  let t0 = Math.min(...times), t1 = Math.max(...times);
  if (t1 === t0) { t0 -= 30; t1 += 30; }
  const x = t => left + (t - t0) / (t1 - t0) * (w - left - right);
  const y = v => top + (1 - Math.max(0, Math.min(100, v)) / 100) * (h - top - bottom);
  for (const v of [0, 25, 50, 75, 100]) {
    el("line", {x1: left, x2: w - right, y1: y(v), y2: y(v), stroke: "var(--grid)"}, svg);
    const label = el("text", {x: left - 6, y: y(v) + 4, "text-anchor": "end", "font-size": 11, fill: "var(--muted)"}, svg);
    label.textContent = v + "%";
  }
  for (const [t, anchor] of [[t0, "start"], [t1, "end"]]) {
    const label = el("text", {x: x(t), y: h - 6, "text-anchor": anchor, "font-size": 11, fill: "var(--muted)"}, svg);
    label.textContent = clock(t);
  }
  for (const s of series) {
    if (s.points.length === 0) continue;
    const d = s.points.map((p, i) => (i ? "L" : "M") + x(p[0]).toFixed(1) + " " + y(p[1]).toFixed(1)).join(" ");
    el("path", {d, fill: "none", stroke: s.colour, "stroke-width": 2, "stroke-linejoin": "round"}, svg);
    if (s.points.length === 1) {
      el("circle", {cx: x(s.points[0][0]), cy: y(s.points[0][1]), r: 3, fill: s.colour}, svg);
    }
  }
}

function cell(id, text) { document.getElementById(id).textContent = text; }

function renderNow(data) {
  const latest = data.latest;
  if (latest) {
    cell("sampled-at", clock(latest.sampled_at));
    cell("now-cpu", latest.cpu);
    cell("now-load", latest.load);
    cell("now-memory", latest.memory);
    cell("now-swap", latest.swap);
    cell("now-uptime", latest.uptime);
    const table = document.getElementById("now-disks");
    table.replaceChildren();
    for (const disk of latest.disks) {
      const row = table.insertRow();
      const name = document.createElement("th");
      name.textContent = disk.mount;
      row.appendChild(name);
      row.insertCell().textContent = disk.text;
    }
  }
  const push = data.last_push;
  if (push) {
    const ago = Math.max(0, Math.round(Date.now() / 1000 - push.at));
    cell("now-push", `${push.text} (${ago} s ago), ${push.samples} sample(s) from ${push.agent_id}`);
  }
}

function render(data) {
  renderNow(data);
  const samples = data.samples.slice().sort((a, b) => a.sampled_at - b.sampled_at);
  const status = document.getElementById("status");
  if (samples.length === 0) {
    status.textContent = `${data.agents.length} agent(s) enrolled, waiting for the first push…`;
  } else {
    const last = samples[samples.length - 1];
    const names = data.agents.map(a => `${a.agent_id} (${a.hostname})`).join(", ");
    status.textContent = `${names} — ${data.pushes} push(es), ${samples.length} sample(s) kept, ` +
                         `newest ${clock(last.sampled_at)}`;
    document.getElementById("cpu-now").textContent = last.metrics.cpu_pct.toFixed(1) + " %";
    document.getElementById("mem-now").textContent = last.metrics.mem_pct.toFixed(1) + " %";
  }
  const point = name => samples.map(s => [s.sampled_at, s.metrics[name]]);
  plot(document.getElementById("cpu"), [{colour: "var(--cpu)", points: point("cpu_pct")}]);
  plot(document.getElementById("mem"), [{colour: "var(--mem)", points: point("mem_pct")}]);

  const disks = new Map();
  for (const s of samples) {
    for (const d of s.metrics.disks || []) {
      if (!disks.has(d.mount)) disks.set(d.mount, []);
      disks.get(d.mount).push([s.sampled_at, d.pct]);
    }
  }
  const series = [...disks.entries()].map(([mount, points], i) =>
      ({mount, points, colour: DISK_COLOURS[i % DISK_COLOURS.length]}));
  plot(document.getElementById("disks"), series);
  const legend = document.getElementById("disk-legend");
  legend.replaceChildren();
  for (const s of series) {
    const item = document.createElement("span");
    const swatch = document.createElement("i");
    swatch.style.background = s.colour;
    item.append(swatch, `${s.mount} ${s.points[s.points.length - 1][1].toFixed(1)} %`);
    legend.appendChild(item);
  }
}

async function poll() {
  try {
    const reply = await fetch("/api/samples", {cache: "no-store"});
    if (reply.ok) render(await reply.json());
  } catch (e) {
    document.getElementById("status").textContent = "dev API not reachable: " + e;
  }
  setTimeout(poll, 2000);
}
poll();
</script>
</body>
</html>
"""


def main(argv=None):
    parser = argparse.ArgumentParser(description="Development stand-in for the monitoring API (127.0.0.1 only).")
    parser.add_argument("--port", type=int, default=8470, help="port on 127.0.0.1; 0 picks a free one (default 8470)")
    parser.add_argument("--sample-interval", type=int, default=5, metavar="S",
                        help="sample_interval_s handed to enrolled agents (default 5)")
    parser.add_argument("--push-interval", type=int, default=15, metavar="S",
                        help="push_interval_s handed to enrolled agents (default 15)")
    parser.add_argument("--keep", type=int, default=20000, metavar="N",
                        help="most samples kept in memory (default 20000)")
    parser.add_argument("--tls-cert", metavar="FILE",
                        help="serve HTTPS with this PEM certificate chain (and the key, unless --tls-key names it)")
    parser.add_argument("--tls-key", metavar="FILE", help="the PEM private key of --tls-cert")
    parser.add_argument("--host-name", metavar="NAME",
                        help="host name in the URLs handed to agents, for example the one the certificate names "
                             "(default 127.0.0.1; the server still listens on 127.0.0.1 only)")
    options = parser.parse_args(argv)
    if options.sample_interval < 0 or options.push_interval < 0 or options.keep < 1:
        parser.error("intervals must be >= 0 and --keep >= 1")

    server = DevServer(options.port, options)

    def toggle_outage(_signal, _frame):
        server.store.outage = not server.store.outage
        print(f"{now_text()}  outage {'begins' if server.store.outage else 'ends'}", flush=True)

    signal.signal(signal.SIGUSR1, toggle_outage)
    # The first line tells scripts where the server listens.
    print(f"dev-api listening on {server.base_url()}/", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
