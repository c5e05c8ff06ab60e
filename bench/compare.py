#!/usr/bin/env python3
"""Compares two result folders of scripts/bench.sh (sync.json and micro.json in each).

    python3 bench/compare.py BASE NEW [--threshold PCT] [--fail] [--markdown]

A folder may instead hold several sync-*.json files, the repetitions of one side measured in turn
with the other (bench_sync --json); each figure is then their median.

Prints every figure of both runs, the ratio new / base and the change in percent; changes for the
worse beyond the threshold (default 10 %) are marked "worse", and with --fail make the exit
status 1. A figure that only one of the two files has (an older file lacks the newer figures)
is listed as "only one". With --markdown, the sync figures are printed instead as a Markdown
table, one row per run, each cell "base → new (new/base)", for bench/RESULTS.md.
"""
import argparse
import glob
import json
import os
import re
import statistics
import sys

# Sync figures, and whether a smaller value is better.
SYNC_FIGURES = [
    ("wall_s", True),
    ("overhead_ratio", True),
    ("cpu_us_per_employee", True),
    ("peak_rss_mb", True),
    ("peak_per_list", True),
    ("requests", True),
    ("requests_per_employee", True),
    ("instructions_per_employee", True),
]


def load(folder, name):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def sync_rows(doc):
    rows = {}
    for run in (doc or {}).get("runs", []):
        for key, _ in SYNC_FIGURES:
            if key in run:
                rows[(run["name"], key)] = float(run[key])
    return rows


def sync_rows_of(folder):
    """The sync figures of a folder: its sync.json, or the medians of its sync-*.json."""
    repetitions = sorted(glob.glob(os.path.join(folder, "sync-*.json")))
    if not repetitions:
        return sync_rows(load(folder, "sync.json"))
    values = {}
    for path in repetitions:
        with open(path, encoding="utf-8") as f:
            for key, value in sync_rows(json.load(f)).items():
                values.setdefault(key, []).append(value)
    return {key: statistics.median(v) for key, v in values.items()}


def micro_rows(doc):
    """Real time per iteration in microseconds; the median of the repetitions when there are some."""
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
    benchmarks = (doc or {}).get("benchmarks", [])
    medians = [b for b in benchmarks if b.get("aggregate_name") == "median"]
    rows = {}
    for b in medians or [b for b in benchmarks if b.get("run_type", "iteration") == "iteration"]:
        name = b.get("run_name", b["name"])
        rows[(name, "real_us")] = float(b["real_time"]) * scale[b.get("time_unit", "ns")]
    return rows


# The columns of --markdown: figure, heading, digits.
MARKDOWN_COLUMNS = [
    ("wall_s", "wall s", 2),
    ("cpu_us_per_employee", "CPU µs/employee", 1),
    ("instructions_per_employee", "instructions/employee", 0),
    ("requests_per_employee", "requests/employee", 3),
    ("peak_rss_mb", "peak MB", 1),
]


def markdown(base, new):
    def natural(name):  # 2000x10 before 10000x10, a case's runs in the order they ran
        return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", name.replace("-wu0", "~wu0"))]

    names = sorted({name for name, _ in base} & {name for name, _ in new}, key=natural)
    columns = [c for c in MARKDOWN_COLUMNS if any((n, c[0]) in base and (n, c[0]) in new for n in names)]
    lines = ["| run | " + " | ".join(c[1] for c in columns) + " |",
             "|---|" + "---:|" * len(columns)]
    for name in names:
        cells = []
        for figure, _, digits in columns:
            b, n = base.get((name, figure)), new.get((name, figure))
            if b is None or n is None:
                cells.append("-")
                continue
            ratio = " (%.2f)" % (n / b) if b else ""
            cells.append("{:,.{d}f} → {:,.{d}f}{}".format(b, n, ratio, d=digits))
        lines.append("| %s | %s |" % (name.replace("sync/", ""), " | ".join(cells)))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("base")
    ap.add_argument("new")
    ap.add_argument("--threshold", type=float, default=10.0, help="percent (default 10)")
    ap.add_argument("--fail", action="store_true", help="exit 1 when a figure got worse beyond the threshold")
    ap.add_argument("--markdown", action="store_true", help="the sync figures as a Markdown table")
    args = ap.parse_args()

    base = {**sync_rows_of(args.base), **micro_rows(load(args.base, "micro.json"))}
    new = {**sync_rows_of(args.new), **micro_rows(load(args.new, "micro.json"))}
    if not base or not new:
        print("compare.py: no results in %s" % (args.base if not base else args.new), file=sys.stderr)
        return 2
    if args.markdown:
        print(markdown(base, new))
        return 0

    worse = 0
    print("%-44s %-22s %14s %14s %9s %9s" % ("benchmark", "figure", "base", "new", "new/base", "change"))
    for key in sorted(set(base) | set(new)):
        name, figure = key
        b, n = base.get(key), new.get(key)
        if b is None or n is None:
            print("%-44s %-22s %14s %14s %9s %9s" % (name, figure, b if b is not None else "-",
                                                     n if n is not None else "-", "-", "only one"))
            continue
        ratio = "%.3f" % (n / b) if b else "-"
        change = (n - b) / b * 100.0 if b else 0.0
        mark = ""
        if change > args.threshold:
            mark = "  worse"
            worse += 1
        elif change < -args.threshold:
            mark = "  better"
        print("%-44s %-22s %14.3f %14.3f %9s %+8.1f%%%s" % (name, figure, b, n, ratio, change, mark))
    if worse:
        print("compare.py: %d figure(s) worse by more than %.0f %%" % (worse, args.threshold))
    return 1 if (worse and args.fail) else 0


if __name__ == "__main__":
    sys.exit(main())
