#!/usr/bin/env python3
"""bench/report.py [--targets FILE] [CSV or DIR ...]: the report of stored runs.

Reads the run files bench/harness.py writes (default: every CSV of the newest
directory under bench/runs/), takes each case's medians over its runs, and
prints in markdown a table per group of cases compared together and the
verdict of every figure in bench/targets.csv whose cases are in the files.

    bench/report.py --self-test   checks the medians, ratios and verdicts on
                                  a small made-up run file
"""

import csv
import glob
import io
import os
import statistics
import sys

BENCH = os.path.dirname(os.path.abspath(__file__))

# What a figure measures, and how its two cases' medians make it.
#   wall, cpu, size: numerator over denominator (a ratio)
#   rss: numerator less denominator, KiB
#   instructions: numerator less denominator over their rows' difference
MEASURES = {"wall", "cpu", "rss", "size", "instructions"}


def median(values):
    """The middle value, or the mean of the two middle ones for an even count."""
    return statistics.median(values) if values else None


def load(paths):
    rows = []
    for p in paths:
        with open(p, newline="") as f:
            rows.extend(csv.DictReader(f))
    return rows


def number(s):
    return float(s) if s not in ("", None) else None


def summarize(rows):
    """Per case: its medians and what the runs had in common, in file order."""
    cases = {}
    for r in rows:
        c = cases.setdefault(r["case"], dict(row=r, wall=[], cpu=[], rss=[], size=[], instructions=[], runs=0,
                                             failed=0, tables=set()))
        c["tables"].add((r["table"], r["rows"]))
        if r["status"] != "0":
            c["failed"] += 1
            continue
        c["runs"] += 1
        c["wall"].append(float(r["wall_s"]))
        c["cpu"].append(float(r["user_s"]) + float(r["sys_s"]))
        c["rss"].append(float(r["maxrss_kib"]))
        for key, col in (("size", "out_bytes"), ("instructions", "instructions")):
            v = number(r.get(col))
            if v is not None:
                c[key].append(v)
    for c in cases.values():
        c["med"] = {k: median(c[k]) for k in MEASURES}
    return cases


def figure(measure, num, den):
    """The figure of a target from the two cases' summaries; None when a
    median is missing or the ratio has nothing to divide by."""
    a, b = num["med"][measure], den["med"][measure]
    if a is None or b is None:
        return None
    if measure == "rss":
        return a - b
    if measure == "instructions":
        rows = int(num["row"]["rows"]) - int(den["row"]["rows"])
        return (a - b) / rows if rows else None
    return a / b if b else None


def verdict(value, comparison, threshold):
    if comparison == "info":
        return "info"
    if value is None:
        return "n/a"
    t = float(threshold)
    ok = value <= t if comparison == "<=" else value >= t
    return "met" if ok else "NOT MET"


def shown(measure, value):
    if value is None:
        return "n/a"
    if measure == "rss":
        return "%+.0f KiB" % value
    if measure == "instructions":
        return "%.1f" % value
    return "%.3f×" % value if measure == "size" else "%.2f×" % value


def load_targets(path):
    with open(path, newline="") as f:
        return [t for t in csv.DictReader(f) if t["id"] and not t["id"].startswith("#")]


def report(rows, targets, out, files=()):
    if not rows:
        out.write("no runs\n")
        return
    cases = summarize(rows)
    w = out.write

    def distinct(col):
        return sorted({r[col] for r in rows})

    w("# Tarnivel benchmark\n\n")
    if files:
        w("- runs: %s\n" % ", ".join(os.path.relpath(f, os.path.dirname(BENCH)) for f in files))
    w("- commit: %s\n- host: %s, nproc %s, %s\n" % (
        ", ".join(distinct("commit")), ", ".join(distinct("host")), ", ".join(distinct("nproc")),
        ", ".join(distinct("cpu"))))
    order = ["plain", "compressed", "cores"]
    sections = sorted({r["section"] for r in rows}, key=lambda s: (order.index(s) if s in order else len(order), s))
    for s in sections:
        sr = [r for r in rows if r["section"] == s]
        rounds = {}
        for r in sr:
            rounds[r["group"]] = max(rounds.get(r["group"], 0), int(r["round"]) + 1)
        loads = sorted(float(r["loadavg1"]) for r in sr)
        w("- %s: %s to %s UTC, %d runs, rounds per group %s, load average (1 min) %.2f to %.2f\n" % (
            s, sr[0]["datetime_utc"], sr[-1]["datetime_utc"], len(sr),
            "/".join(str(n) for n in sorted(set(rounds.values()), reverse=True)), loads[0], loads[-1]))
        if s == "cores" and max(rounds.values()) < 7:
            w("  - NOTE: fewer than the 7 rounds the cores targets are medians of: a smoke run, not figures "
              "to quote\n")
    mixed = [name for name, c in cases.items() if len(c["tables"]) > 1]
    if mixed:
        w("- WARNING: these files time %s on more than one table; their medians mix them\n" % ", ".join(mixed))

    for s in sections:
        w("\n## %s\n" % s)
        groups = {}
        for name, c in cases.items():
            if c["row"]["section"] == s:
                groups.setdefault(c["row"]["group"], []).append(c)
        for g, members in groups.items():
            base = members[0]
            w("\n%s (×: over the first row)\n\n" % g)
            w("| case | tool | table | threads | pin | out | runs | wall s | cpu s | × wall | × cpu | peak RSS KiB "
              "| bytes | instructions |\n")
            w("| --- | --- | --- | --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n")
            for c in members:
                r, m = c["row"], c["med"]
                copies = " ×%s" % r["copies"] if r["copies"] not in ("", "1") else ""
                w(row([r["case"], r["tool"] + copies, r["table"], r["threads"], r["pin"], r["out"],
                       "%d%s" % (c["runs"], " (%d failed)" % c["failed"] if c["failed"] else ""),
                       fmt(m["wall"], 4), fmt(m["cpu"], 3), shown("wall", figure("wall", c, base)),
                       shown("cpu", figure("cpu", c, base)), fmt(m["rss"], 0), fmt(m["size"], 0),
                       fmt(m["instructions"], 0)]))

    w("\n## targets\n\n")
    w("| id | figure | value | target | verdict | numerator | denominator |\n")
    w("| --- | --- | ---: | --- | --- | --- | --- |\n")
    missing = 0
    for t in targets:
        num, den = cases.get(t["numerator"]), cases.get(t["denominator"])
        if num is None or den is None:
            missing += 1
            continue
        m = t["measure"]
        v = figure(m, num, den)
        target = "(none)" if t["comparison"] == "info" else "%s %s" % (t["comparison"], t["threshold"])
        w(row([t["id"], t["description"], shown(m, v), target, verdict(v, t["comparison"], t["threshold"]),
               detail(m, num), detail(m, den)]))
    if missing:
        w("\n(%d figures of the targets file have cases not in these runs)\n" % missing)


def row(cells):
    """A markdown table row; a | inside a cell (a pipeline) is escaped."""
    return "| " + " | ".join(str(x).replace("|", "\\|") for x in cells) + " |\n"


def fmt(v, places):
    return "" if v is None else "%.*f" % (places, v)


def detail(measure, c):
    v = c["med"][measure]
    unit = {"wall": " s", "cpu": " s cpu", "rss": " KiB", "size": " B", "instructions": " Ir"}[measure]
    places = {"wall": 4, "cpu": 3}.get(measure, 0)
    return "%s %s%s" % (c["row"]["case"], fmt(v, places), unit)


def newest_run_files():
    """The newest file of each section in the newest run directory: one
    directory holds a day's runs on a host, which may be of other sizes."""
    dirs = [d for d in glob.glob(os.path.join(BENCH, "runs", "*")) if os.path.isdir(d)]
    if not dirs:
        sys.exit("bench/report.py: no runs under bench/runs/")
    newest = max(dirs, key=os.path.getmtime)
    latest = {}
    for f in sorted(glob.glob(os.path.join(newest, "*.csv"))):   # <section>-<HHMMSS>.csv
        latest[os.path.basename(f).rsplit("-", 1)[0]] = f
    return sorted(latest.values())


def self_test():
    """The parts a wrong report would quietly get wrong."""
    head = "section,group,case,tool,table,rows,threads,pin,out,copies,round,wall_s,user_s,sys_s,maxrss_kib," \
           "status,out_bytes,instructions,loadavg1,commit,host,nproc,cpu,datetime_utc\n"
    body = ""
    # a: walls 1, 2, 3, 10 (median 2.5: the mean of the middle two); b: 1, 1
    # and one failed run that must not count; rss of a: 100..400.
    for i, (wall, rss) in enumerate([(1, 100), (3, 200), (10, 300), (2, 400)]):
        body += "s,g,a,t,x,1001,1,none,file,1,%d,%s,%s,0,%s,0,%d,5000,0,c,h,1,p,d\n" % (i, wall, wall / 2, rss,
                                                                                        wall * 10)
    for i, wall in enumerate([1, 1, 99]):
        body += "s,g,b,t,x,1,1,none,file,1,%d,%s,0.5,0,50,%s,%d,1000,0,c,h,1,p,d\n" % (
            i, wall, "0" if wall != 99 else "1", 10)
    cases = summarize(list(csv.DictReader(io.StringIO(head + body))))
    a, b = cases["a"], cases["b"]
    checks = [
        ("median of an even count", a["med"]["wall"], 2.5),
        ("a failed run is left out", b["runs"], 2),
        ("wall ratio is numerator over denominator", figure("wall", a, b), 2.5),
        ("cpu is user plus system", a["med"]["cpu"], 1.25),
        ("cpu ratio", figure("cpu", a, b), 2.5),
        ("rss is a difference", figure("rss", a, b), 200.0),
        ("size ratio", figure("size", a, b), 2.5),
        ("instructions per row", figure("instructions", a, b), 4.0),
        ("<= met at the limit", verdict(2.5, "<=", "2.5"), "met"),
        ("<= not met above it", verdict(2.51, "<=", "2.5"), "NOT MET"),
        (">= met at the limit", verdict(8, ">=", "8"), "met"),
        (">= not met below it", verdict(7.9, ">=", "8"), "NOT MET"),
        ("info is no verdict", verdict(100, "info", ""), "info"),
        ("a missing figure is n/a", verdict(None, "<=", "1"), "n/a"),
    ]
    bad = [(what, got, want) for what, got, want in checks if got != want]
    for what, got, want in bad:
        print("self-test: %s: got %r, want %r" % (what, got, want))
    # Every target names a measure, a comparison and a threshold the report knows.
    for t in load_targets(os.path.join(BENCH, "targets.csv")):
        if t["measure"] not in MEASURES or t["comparison"] not in ("<=", ">=", "info") or (
                t["comparison"] != "info" and not is_number(t["threshold"])):
            bad.append(t["id"])
            print("self-test: targets.csv line %s is not one the report can judge" % t["id"])
    print("self-test: %s" % ("failed" if bad else "passed"))
    return 1 if bad else 0


def is_number(s):
    try:
        float(s)
        return True
    except ValueError:
        return False


def main(argv):
    if argv[:1] == ["--self-test"]:
        return self_test()
    targets = os.path.join(BENCH, "targets.csv")
    if argv[:1] == ["--targets"]:
        targets, argv = argv[1], argv[2:]
    paths = []
    for a in argv:
        paths += sorted(glob.glob(os.path.join(a, "*.csv"))) if os.path.isdir(a) else [a]
    paths = paths or newest_run_files()
    report(load(paths), load_targets(targets), sys.stdout, paths)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
