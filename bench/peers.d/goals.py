#!/usr/bin/env python3
"""Prints the agent's footprint goals, each with its figures from one run of
bench/peers: reads http.json, https.json and outage.json from the run's
temporary directory (whichever exist) and optionally writes them all, with
the verdicts, to one JSON file.

Goals:
  - steady RSS over HTTPS at most 0.4 times collectd's and 1.25 times the
    floor's;
  - CPU per interval (exact schedstat time) at most 1.2 times the floor's
    over HTTP, 1.1 times over HTTPS;
  - a failing push (certificate not trusted, connection refused) at most
    1.5 times the CPU of a good one;
  - peak RSS with a full buffer (1440 pending samples, a failing push) at
    most 1 MiB above the steady RSS;
  - with --cpus, flat in the number of processors: on all of them, CPU per
    interval at most 10 % above and peak RSS at most 0.5 MiB above the
    figures on one processor (in each round and in the long outage).
"""

import argparse
import glob
import json
import os
import re
import sys

# Limits of the goals, in the order they are printed.
RSS_PER_COLLECTD = 0.4
RSS_PER_FLOOR = 1.25
CPU_PER_FLOOR = {"http": 1.2, "https": 1.1}
FAILING_PER_GOOD = 1.5
OUTAGE_PEAK_MIB = 1.0
FLAT_CPU = 1.1
FLAT_PEAK_MIB = 0.5

CPUS_ROW = re.compile(r"^agent on (\d+) cpus$")


def load(directory, name):
    path = os.path.join(directory, f"{name}.json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def cpu(row):
    return row["sched_ms_per_s"] if row.get("sched_ms_per_s") is not None else row["cpu_ms_per_s"]


def by_cpus(procs):
    """The rows of the agent run on 1, 2, 4, … processors, by count."""
    rows = {}
    for name, row in procs.items():
        found = CPUS_ROW.match(name)
        if found:
            rows[int(found.group(1))] = row
    return dict(sorted(rows.items()))


def outage_by_cpus(directory):
    rows = {}
    for path in glob.glob(os.path.join(directory, "outage-cpus-*.json")):
        found = re.search(r"outage-cpus-(\d+)\.json$", path)
        if found:
            with open(path) as f:
                rows[int(found.group(1))] = json.load(f)
    return dict(sorted(rows.items()))


def print_scaling(rounds, outages):
    """The agent's figures by the number of processors it may use."""
    if not any(by_cpus(data["processes"]) for data in rounds.values() if data) and not outages:
        return
    print("\nBy the number of processors (taskset):")
    print(f"  {'round':<8}{'cpus':>5}{'sched ms/s':>12}{'threads':>9}{'RSS MiB':>9}{'peak MiB':>10}")
    for transport, data in rounds.items():
        if not data:
            continue
        for count, row in by_cpus(data["processes"]).items():
            print(f"  {transport:<8}{count:>5}{cpu(row):>12.3f}{row['threads']:>9d}"
                  f"{row['rss_mib']:>9.2f}{row['peak_mib']:>10.2f}")
    for count, row in outages.items():
        print(f"  {'outage':<8}{count:>5}{'':>12}{'':>9}{row['steady_rss_mib']:>9.2f}{row['peak_rss_mib']:>10.2f}"
              f"  ({row['peak_rss_mib'] - row['steady_rss_mib']:+.2f} MiB over steady)")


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

    outages = outage_by_cpus(args.directory)
    print_scaling(rounds, outages)

    print("\nGoals (one run):")
    https = rounds["https"]["processes"] if rounds["https"] else {}
    if "pelmora-agent" in https and "collectd" in https:
        a, c = https["pelmora-agent"], https["collectd"]
        goal("RSS over HTTPS / collectd's", a["rss_mib"] / c["rss_mib"], RSS_PER_COLLECTD, "x")
    if "pelmora-agent" in https and "floor" in https:
        a, f = https["pelmora-agent"], https["floor"]
        goal("RSS over HTTPS / the floor's", a["rss_mib"] / f["rss_mib"], RSS_PER_FLOOR, "x")
    for transport, data in rounds.items():
        if not data:
            continue
        procs = data["processes"]
        if "pelmora-agent" in procs and "floor" in procs and cpu(procs["floor"]) > 0:
            goal(f"CPU per interval over {transport.upper()} / the floor's",
                 cpu(procs["pelmora-agent"]) / cpu(procs["floor"]), CPU_PER_FLOOR[transport], "x")
    if "pelmora-agent" in https:
        good = cpu(https["pelmora-agent"])
        for name in ("agent: TLS untrusted", "agent: refused"):
            if name in https and good > 0:
                goal(f"CPU per interval of a failing push ({name[7:]}) / a good one's",
                     cpu(https[name]) / good, FAILING_PER_GOOD, "x")
    if outage:
        goal("peak RSS with 1440 pending samples and a failing push, above steady",
             outage["peak_rss_mib"] - outage["steady_rss_mib"], OUTAGE_PEAK_MIB, " MiB")
    for transport, data in rounds.items():
        scaling = by_cpus(data["processes"]) if data else {}
        if len(scaling) < 2 or 1 not in scaling:
            continue
        one, most = scaling[1], scaling[max(scaling)]
        if cpu(one) > 0:
            goal(f"CPU per interval over {transport.upper()} on {max(scaling)} cpus / on 1",
                 cpu(most) / cpu(one), FLAT_CPU, "x")
        goal(f"peak RSS over {transport.upper()} on {max(scaling)} cpus, above 1 cpu's",
             most["peak_mib"] - one["peak_mib"], FLAT_PEAK_MIB, " MiB")
    if len(outages) >= 2 and 1 in outages:
        most = max(outages)
        goal(f"peak RSS of the long outage on {most} cpus, above 1 cpu's",
             outages[most]["peak_rss_mib"] - outages[1]["peak_rss_mib"], FLAT_PEAK_MIB, " MiB")
        for kind, ms in outage.get("failed_push_cpu_ms", {}).items():
            print(f"           CPU of one failed push of 1440 samples ({kind}): {ms:.2f} ms")
        if outage.get("good_push_cpu_ms") is not None:
            print(f"           CPU of one good push of 1440 samples: {outage['good_push_cpu_ms']:.2f} ms")

    if args.json:
        with open(args.json, "w") as f:
            json.dump({"rounds": rounds, "outage": outage, "outage_by_cpus": outages, "goals": goals}, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
