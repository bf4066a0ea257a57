#!/usr/bin/env python3
"""Measures running processes side by side for bench/peers.

After a warm-up it reads each process's CPU time (utime + stime from
/proc/PID/stat, and the exact run time of its threads from
/proc/PID/task/TID/schedstat) at the start and at the end of the measured
window, samples VmRSS once a second, and reads VmHWM, Threads and the RSS
breakdown from /proc/PID/status at the end. Bytes sent come from the sink's counters (for
processes that push) or from the sizes of the scrapes this script makes
itself, once a second, over loopback (for processes that are scraped).
Prints one table and exits non-zero when a process died or sent nothing.
"""

import argparse
import json
import os
import re
import socket
import ssl
import statistics
import sys
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
MIB = 1024 * 1024


def cpu_ticks(pid):
    """utime + stime of the whole process (all its threads), in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    # The command name may hold spaces and parentheses: split after the last ')'.
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])  # fields 14 and 15 of the full line


def thread_runtime(pid):
    """Nanoseconds on CPU per live thread, from /proc/PID/task/TID/schedstat.

    Exact where the clock ticks of /proc/PID/stat are coarse, but it only
    sees threads alive at the moment of reading."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                out[tid] = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return out


def status(pid):
    """The /proc/PID/status fields this script reports; sizes in bytes."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            value = value.split()
            if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "RssShmem", "VmData", "VmStk"):
                out[key] = int(value[0]) * 1024
            elif key == "Threads":
                out[key] = int(value[0])
    return out


def rollup(pid):
    """PSS (shared pages divided among the processes that map them) and USS
    (pages only this process maps), in bytes, from /proc/PID/smaps_rollup."""
    out = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("Pss", "Private_Clean", "Private_Dirty"):
                    out[key] = int(value.split()[0]) * 1024
    except OSError:
        return None, None
    return out.get("Pss"), out.get("Private_Clean", 0) + out.get("Private_Dirty", 0)


MAPPING = re.compile(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+ *(.*)$")


def pages(pid):
    """Resident KiB of each mapped file (by name) and of anonymous memory,
    private and shared counted alike, from /proc/PID/smaps."""
    out = {}
    exe = os.path.realpath(f"/proc/{pid}/exe")
    name = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                header = MAPPING.match(line)
                if header:
                    path = header.group(1).strip()
                    if path == exe:
                        name = "the binary"
                    elif path.startswith("/"):
                        name = os.path.basename(path)
                    else:
                        name = path or "anonymous"  # [heap], [stack], [vdso], …
                elif line.startswith("Rss:") and name is not None:
                    out[name] = out.get(name, 0) + int(line.split()[1])
    except OSError:
        return {}
    return out


def http_get(port, path, gzip_ok=False, tls=None):
    """One GET over a fresh loopback connection (TLS with the given context);
    returns the raw response bytes."""
    request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
               f"Accept-Encoding: {'gzip' if gzip_ok else 'identity'}\r\n"
               "Connection: close\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        conn = tls.wrap_socket(raw, server_hostname="127.0.0.1") if tls else raw
        conn.sendall(request)
        chunks = []
        while True:
            data = conn.recv(65536)
            if not data:
                break
            chunks.append(data)
    return b"".join(chunks)


SINK_TLS = None


def sink_stats(port):
    raw = http_get(port, "/stats", tls=SINK_TLS)
    head, _, body = raw.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        raise OSError(f"the sink answered {head.splitlines()[0]!r}")
    return json.loads(body)


class Scraper(threading.Thread):
    """Scrapes one endpoint once a second, as a monitoring server would."""

    def __init__(self, port, path, stop_at):
        super().__init__(daemon=True)
        self.port, self.path, self.stop_at = port, path, stop_at
        self.lock = threading.Lock()
        self.scrapes = 0
        self.bytes = 0
        self.errors = 0
        self.last_body = b""

    def snapshot(self):
        with self.lock:
            return self.scrapes, self.bytes

    def run(self):
        next_at = time.monotonic()
        while next_at < self.stop_at:
            try:
                raw = http_get(self.port, self.path)
                ok = raw.startswith(b"HTTP/1.1 200")
                with self.lock:
                    if ok:
                        self.scrapes += 1
                        self.bytes += len(raw)
                        self.last_body = raw
                    else:
                        self.errors += 1
            except OSError:
                with self.lock:
                    self.errors += 1
            next_at += 1.0
            time.sleep(max(0.0, next_at - time.monotonic()))


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][0] != "Z"
    except OSError:
        return False


def fmt_ratio(a, b):
    if a is None or not b:
        return "n/a"
    return f"{a / b:.2f}x"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--proc", action="append", default=[], metavar="NAME=PID",
                        help="a process to measure; the first one is the agent")
    parser.add_argument("--pushes", action="append", default=[], metavar="NAME=PATH",
                        help="NAME's bytes are the sink's counters for PATH")
    parser.add_argument("--scrape", action="append", default=[], metavar="NAME=PORT",
                        help="NAME's bytes are the sizes of once-a-second scrapes of /metrics")
    parser.add_argument("--sink-port", type=int, required=True)
    parser.add_argument("--warmup", type=float, default=5)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--title", default="", help="a line printed above the table")
    parser.add_argument("--expect-silent", action="append", default=[], metavar="NAME",
                        help="NAME's pushes are meant to fail: sending nothing is no error")
    parser.add_argument("--sink-ca", help="the sink speaks HTTPS with a certificate from this CA")
    parser.add_argument("--pages", action="append", default=[], metavar="NAME",
                        help="also show NAME's resident pages by mapping (the agent's are always shown)")
    args = parser.parse_args()
    if args.sink_ca:
        global SINK_TLS
        SINK_TLS = ssl.create_default_context(cafile=args.sink_ca)

    procs = [(name, int(pid)) for name, pid in (p.split("=", 1) for p in args.proc)]
    pushes = dict(p.split("=", 1) for p in args.pushes)
    scrape_ports = {name: int(port) for name, port in (s.split("=", 1) for s in args.scrape)}
    agent = procs[0][0]

    stop_at = time.monotonic() + args.warmup + args.seconds + 1
    scrapers = {name: Scraper(port, "/metrics", stop_at) for name, port in scrape_ports.items()}
    for scraper in scrapers.values():
        scraper.start()

    time.sleep(args.warmup)
    failures = []
    for name, pid in procs:
        if not alive(pid):
            failures.append(f"{name} (pid {pid}) is not running after the warm-up")
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 2

    t0 = time.monotonic()
    ticks0 = {name: cpu_ticks(pid) for name, pid in procs}
    sched0 = {name: thread_runtime(pid) for name, pid in procs}
    sink0 = sink_stats(args.sink_port)
    scrape0 = {name: s.snapshot() for name, s in scrapers.items()}
    rss = {name: [] for name, _ in procs}
    pss = {name: [] for name, _ in procs}
    uss = {name: [] for name, _ in procs}

    end = t0 + args.seconds
    next_at = t0
    while True:
        next_at += 1.0
        time.sleep(max(0.0, min(next_at, end) - time.monotonic()))
        for name, pid in procs:
            if alive(pid):
                rss[name].append(status(pid)["VmRSS"])
                p, u = rollup(pid)
                if p is not None:
                    pss[name].append(p)
                    uss[name].append(u)
        if time.monotonic() >= end - 0.01:
            break

    for name, pid in procs:
        if not alive(pid):
            failures.append(f"{name} (pid {pid}) exited during the measurement")
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 2

    ticks1 = {name: cpu_ticks(pid) for name, pid in procs}
    sched1 = {name: thread_runtime(pid) for name, pid in procs}
    elapsed = time.monotonic() - t0
    final = {name: status(pid) for name, pid in procs}
    pids = dict(procs)
    page_maps = {name: pages(pids[name]) for name in [agent] + [n for n in args.pages if n in pids and n != agent]}
    agent_pages = page_maps[agent]
    sink1 = sink_stats(args.sink_port)
    scrape1 = {name: s.snapshot() for name, s in scrapers.items()}

    rows = {}
    for name, pid in procs:
        row = {
            "pid": pid,
            "cpu_ms_per_s": (ticks1[name] - ticks0[name]) * 1000 / CLK_TCK / elapsed,
            "cpu_ticks": ticks1[name] - ticks0[name],
            # Threads alive at both readings only; a thread that came or went
            # in between is flagged, as its share is missing.
            "sched_ms_per_s": sum(ns - sched0[name].get(tid, ns) for tid, ns in sched1[name].items())
            / 1e6 / elapsed if sched0[name] else None,
            "threads_changed": set(sched0[name]) != set(sched1[name]),
            "rss_mib": statistics.median(rss[name]) / MIB,
            "pss_mib": statistics.median(pss[name]) / MIB if pss[name] else None,
            "uss_mib": statistics.median(uss[name]) / MIB if uss[name] else None,
            "peak_mib": final[name]["VmHWM"] / MIB,
            "threads": final[name]["Threads"],
            "anon_mib": final[name].get("RssAnon", 0) / MIB,
            "file_mib": final[name].get("RssFile", 0) / MIB,
            "requests_per_s": 0.0,
            "bytes_per_s": 0.0,
        }
        if name in pushes:
            path = pushes[name]
            before = sink0.get(path, {"requests": 0, "bytes": 0})
            after = sink1.get(path, {"requests": 0, "bytes": 0})
            row["requests_per_s"] = (after["requests"] - before["requests"]) / elapsed
            row["bytes_per_s"] = (after["bytes"] - before["bytes"]) / elapsed
        elif name in scrapers:
            (n0, b0), (n1, b1) = scrape0[name], scrape1[name]
            row["requests_per_s"] = (n1 - n0) / elapsed
            row["bytes_per_s"] = (b1 - b0) / elapsed
        rows[name] = row

    resolution = 1000 / CLK_TCK / elapsed
    if args.title:
        print(f"\n{args.title}")
    print(f"\nMeasured {elapsed:.1f} s after a {args.warmup:g} s warm-up; "
          f"CPU resolution {resolution:.2f} ms/s (one clock tick over the window).")
    header = (f"{'process':<22}{'CPU ms/s':>10}{'sched ms/s':>12}{'RSS MiB':>10}{'PSS MiB':>9}"
              f"{'USS MiB':>9}{'peak MiB':>10}{'anon MiB':>10}{'threads':>9}{'req/s':>7}{'bytes/s':>10}")
    print(header)
    print("-" * len(header))
    for name, row in rows.items():
        if row["sched_ms_per_s"] is None:
            sched = "n/a "
        else:
            sched = f"{row['sched_ms_per_s']:.3f}{'*' if row['threads_changed'] else ' '}"
        mib = lambda v: "n/a" if v is None else f"{v:.1f}"
        print(f"{name:<22}{row['cpu_ms_per_s']:>10.2f}{sched:>12}{row['rss_mib']:>10.1f}"
              f"{mib(row['pss_mib']):>9}{mib(row['uss_mib']):>9}{row['peak_mib']:>10.1f}{row['anon_mib']:>10.1f}{row['threads']:>9d}"
              f"{row['requests_per_s']:>7.2f}{row['bytes_per_s']:>10.0f}")
    if len(rows) > 1:
        print()
        a = rows[agent]
        for name, row in rows.items():
            if name == agent:
                continue
            print(f"{agent} / {name}: CPU {fmt_ratio(a['cpu_ms_per_s'], row['cpu_ms_per_s'])} "
                  f"(sched {fmt_ratio(a['sched_ms_per_s'], row['sched_ms_per_s'])}), "
                  f"RSS {fmt_ratio(a['rss_mib'], row['rss_mib'])} "
                  f"(PSS {fmt_ratio(a['pss_mib'], row['pss_mib'])}), "
                  f"bytes {fmt_ratio(a['bytes_per_s'], row['bytes_per_s'])}")
    for owner, owner_pages in page_maps.items():
        if not owner_pages:
            continue
        total = sum(owner_pages.values())
        shown = ", ".join(f"{name} {kib / 1024:.2f}" for name, kib in
                          sorted(owner_pages.items(), key=lambda item: -item[1]) if kib >= 64)
        print(f"{owner}'s resident pages at the end, MiB of {total / 1024:.2f}: {shown}")
    for name, scraper in scrapers.items():
        try:
            zipped = http_get(scraper.port, "/metrics", gzip_ok=True)
            print(f"{name}: a gzip-compressed scrape is {len(zipped)} bytes "
                  f"(plain {len(scraper.last_body)}); {scraper.errors} failed scrapes")
        except OSError:
            pass
    print("Per second = per 1 s sample/push interval. CPU: utime+stime; sched: the threads'\n"
          "schedstat run time, exact (* = a thread came or went, its share is missing).\n"
          "RSS: median VmRSS of 1 s samples; PSS, USS: medians from smaps_rollup (shared pages\n"
          "divided among their users; pages of this process alone); peak: VmHWM; anon: RssAnon.\n"
          "bytes: HTTP request bytes at the sink (push) or response bytes (scrape).")

    if args.json:
        with open(args.json, "w") as f:
            json.dump({"title": args.title, "seconds": elapsed, "warmup": args.warmup, "processes": rows,
                       "agent_pages_kib": agent_pages, "pages_kib": page_maps},
                      f, indent=2)

    silent = [name for name, row in rows.items()
              if row["bytes_per_s"] <= 0 and name not in args.expect_silent]
    if silent:
        print(f"sent nothing during the measurement: {', '.join(silent)}", file=sys.stderr)
        return 3
    return 0


if __name__ == "__main__":
    sys.exit(main())
