#!/usr/bin/env python3
"""Prints the agent's footprint goals, each with its figures from one run of
bench/peers: reads http.json, https.json and outage.json from the run's
temporary directory (whichever exist) and optionally writes them all, with
the verdicts, to one JSON file.

Goals:
  - steady RSS over HTTPS at most half of collectd's;
  - CPU per interval (exact schedstat time) at most 1.5 times the floor's,
    over HTTP and over HTTPS;
  - a failing push (certificate not trusted, connection refused) at most
    twice the CPU of a good one;
  - peak RSS with a full buffer (1440 pending samples, a failing push) at
    most 1 MiB above the steady RSS.
"""

import argparse
import json
import os
import sys


def load(directory, name):
    path = os.path.join(directory, f"{name}.json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def cpu(row):
    return row["sched_ms_per_s"] if row.get("sched_ms_per_s") is not None else row["cpu_ms_per_s"]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("directory")
    parser.add_argument("--json")
    args = parser.parse_args()

    rounds = {t: load(args.directory, t) for t in ("http", "https")}
    outage = load(args.directory, "outage")
    goals = []

    def goal(text, value, limit, unit=""):
        met = value is not None and value <= limit
        goals.append({"goal": text, "value": value, "limit": limit, "met": met})
        shown = "n/a" if value is None else f"{value:.2f}{unit}"
        print(f"  {'met    ' if met else 'NOT MET'}  {text}: {shown} (limit {limit:g}{unit})")

    print("\nGoals (one run):")
    https = rounds["https"]["processes"] if rounds["https"] else {}
    if "pelmora-agent" in https and "collectd" in https:
        a, c = https["pelmora-agent"], https["collectd"]
        goal("RSS over HTTPS / collectd's", a["rss_mib"] / c["rss_mib"], 0.5, "x")
    for transport, data in rounds.items():
        if not data:
            continue
        procs = data["processes"]
        if "pelmora-agent" in procs and "floor" in procs and cpu(procs["floor"]) > 0:
            goal(f"CPU per interval over {transport.upper()} / the floor's",
                 cpu(procs["pelmora-agent"]) / cpu(procs["floor"]), 1.5, "x")
    if "pelmora-agent" in https:
        good = cpu(https["pelmora-agent"])
        for name in ("agent: TLS untrusted", "agent: refused"):
            if name in https and good > 0:
                goal(f"CPU per interval of a failing push ({name[7:]}) / a good one's",
                     cpu(https[name]) / good, 2.0, "x")
    if outage:
        goal("peak RSS with 1440 pending samples and a failing push, above steady",
             outage["peak_rss_mib"] - outage["steady_rss_mib"], 1.0, " MiB")
        for kind, ms in outage.get("failed_push_cpu_ms", {}).items():
            print(f"           CPU of one failed push of 1440 samples ({kind}): {ms:.2f} ms")
        if outage.get("good_push_cpu_ms") is not None:
            print(f"           CPU of one good push of 1440 samples: {outage['good_push_cpu_ms']:.2f} ms")

    if args.json:
        with open(args.json, "w") as f:
            json.dump({"rounds": rounds, "outage": outage, "goals": goals}, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
