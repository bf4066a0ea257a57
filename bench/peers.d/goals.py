#!/usr/bin/env python3
"""Prints the agent's footprint goals, each with its figures from one run of
bench/peers: reads http.json, https.json, outage.json (and with --static
static-outage.json) from the run's temporary directory (whichever exist) and
optionally writes them all, with the verdicts, to one JSON file. Every goal
is printed for each build measured: the agent's rows, and the static agent's
("static", "static: refused", "static on 2 cpus", …) labelled "(static)".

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

# The agent builds bench/peers may measure: the name of the main row, the
# prefix of its other rows ("agent: refused", "agent on 2 cpus"), the prefix
# of its long-outage files and the label its goal lines carry.
KINDS = (
    ("pelmora-agent", "agent", "", ""),
    ("static", "static", "static-", " (static)"),
)


def load(directory, name):
    path = os.path.join(directory, f"{name}.json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def cpu(row):
    return row["sched_ms_per_s"] if row.get("sched_ms_per_s") is not None else row["cpu_ms_per_s"]


def by_cpus(procs, prefix):
    """The rows of the agent run on 1, 2, 4, … processors, by count."""
    pattern = re.compile(rf"^{re.escape(prefix)} on (\d+) cpus$")
    rows = {}
    for name, row in procs.items():
        found = pattern.match(name)
        if found:
            rows[int(found.group(1))] = row
    return dict(sorted(rows.items()))


def outage_by_cpus(directory, file_prefix):
    rows = {}
    for path in glob.glob(os.path.join(directory, f"{file_prefix}outage-cpus-*.json")):
        found = re.search(r"outage-cpus-(\d+)\.json$", path)
        if found:
            with open(path) as f:
                rows[int(found.group(1))] = json.load(f)
    return dict(sorted(rows.items()))


def print_scaling(rounds, outages):
    """The agent's figures by the number of processors it may use, for each
    build measured."""
    lines = []
    for main, prefix, file_prefix, label in KINDS:
        for transport, data in rounds.items():
            if not data:
                continue
            for count, row in by_cpus(data["processes"], prefix).items():
                lines.append(f"  {main:<15}{transport:<8}{count:>5}{cpu(row):>12.3f}{row['threads']:>9d}"
                             f"{row['rss_mib']:>9.2f}{row['peak_mib']:>10.2f}")
        for count, row in outages.get(main, {}).items():
            lines.append(f"  {main:<15}{'outage':<8}{count:>5}{'':>12}{'':>9}{row['steady_rss_mib']:>9.2f}"
                         f"{row['peak_rss_mib']:>10.2f}  ({row['peak_rss_mib'] - row['steady_rss_mib']:+.2f} MiB over steady)")
    if not lines:
        return
    print("\nBy the number of processors (taskset):")
    print(f"  {'agent':<15}{'round':<8}{'cpus':>5}{'sched ms/s':>12}{'threads':>9}{'RSS MiB':>9}{'peak MiB':>10}")
    print("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("directory")
    parser.add_argument("--json")
    args = parser.parse_args()

    rounds = {t: load(args.directory, t) for t in ("http", "https")}
    outage = {main: load(args.directory, f"{file_prefix}outage") for main, _, file_prefix, _ in KINDS}
    outages = {main: outage_by_cpus(args.directory, file_prefix) for main, _, file_prefix, _ in KINDS}
    goals = []

    def goal(text, value, limit, unit=""):
        met = value is not None and value <= limit
        goals.append({"goal": text, "value": value, "limit": limit, "met": met})
        shown = "n/a" if value is None else f"{value:.2f}{unit}"
        print(f"  {'met    ' if met else 'NOT MET'}  {text}: {shown} (limit {limit:g}{unit})")

    print_scaling(rounds, outages)

    print("\nGoals (one run):")
    https = rounds["https"]["processes"] if rounds["https"] else {}
    for main, prefix, file_prefix, label in KINDS:
        if not any(data and main in data["processes"] for data in rounds.values()) and not outage[main]:
            continue
        kind_goals(goal, rounds, https, outage[main], outages[main], main, prefix, label)

    if args.json:
        with open(args.json, "w") as f:
            json.dump({"rounds": rounds, "outage": outage["pelmora-agent"], "outage_by_cpus": outages["pelmora-agent"],
                       "static_outage": outage["static"], "static_outage_by_cpus": outages["static"],
                       "goals": goals}, f, indent=2)
    return 0


def kind_goals(goal, rounds, https, outage, outages, main, prefix, label):
    """Every goal for one build of the agent."""
    if main in https and "collectd" in https:
        a, c = https[main], https["collectd"]
        goal(f"RSS over HTTPS / collectd's{label}", a["rss_mib"] / c["rss_mib"], RSS_PER_COLLECTD, "x")
    if main in https and "floor" in https:
        a, f = https[main], https["floor"]
        goal(f"RSS over HTTPS / the floor's{label}", a["rss_mib"] / f["rss_mib"], RSS_PER_FLOOR, "x")
    for transport, data in rounds.items():
        if not data:
            continue
        procs = data["processes"]
        if main in procs and "floor" in procs and cpu(procs["floor"]) > 0:
            goal(f"CPU per interval over {transport.upper()} / the floor's{label}",
                 cpu(procs[main]) / cpu(procs["floor"]), CPU_PER_FLOOR[transport], "x")
    if main in https:
        good = cpu(https[main])
        for failure in ("TLS untrusted", "refused"):
            name = f"{prefix}: {failure}"
            if name in https and good > 0:
                goal(f"CPU per interval of a failing push ({failure}) / a good one's{label}",
                     cpu(https[name]) / good, FAILING_PER_GOOD, "x")
    if outage:
        goal(f"peak RSS with 1440 pending samples and a failing push, above steady{label}",
             outage["peak_rss_mib"] - outage["steady_rss_mib"], OUTAGE_PEAK_MIB, " MiB")
    for transport, data in rounds.items():
        scaling = by_cpus(data["processes"], prefix) if data else {}
        if len(scaling) < 2 or 1 not in scaling:
            continue
        one, most = scaling[1], scaling[max(scaling)]
        if cpu(one) > 0:
            goal(f"CPU per interval over {transport.upper()} on {max(scaling)} cpus / on 1{label}",
                 cpu(most) / cpu(one), FLAT_CPU, "x")
        goal(f"peak RSS over {transport.upper()} on {max(scaling)} cpus, above 1 cpu's{label}",
             most["peak_mib"] - one["peak_mib"], FLAT_PEAK_MIB, " MiB")
    if len(outages) >= 2 and 1 in outages:
        most = max(outages)
        goal(f"peak RSS of the long outage on {most} cpus, above 1 cpu's{label}",
             outages[most]["peak_rss_mib"] - outages[1]["peak_rss_mib"], FLAT_PEAK_MIB, " MiB")
    if outage:
        for kind, ms in outage.get("failed_push_cpu_ms", {}).items():
            print(f"           CPU of one failed push of 1440 samples ({kind}){label}: {ms:.2f} ms")
        if outage.get("good_push_cpu_ms") is not None:
            print(f"           CPU of one good push of 1440 samples{label}: {outage['good_push_cpu_ms']:.2f} ms")


if __name__ == "__main__":
    sys.exit(main())
