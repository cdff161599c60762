#!/usr/bin/env python3
"""bench/harness.py [--plain] [--compressed] [--cores] [ROWS]: runs the benchmark.

bench/run builds Release into build-bench/ and makes the tables in bench/data/,
then execs this. The matrix is the data below (PLAIN, COMPRESSED, CORES and
the TOOLS they name); every measured command runs under build-bench/bench/launch,
which reports its wall time, user and system time and peak RSS. Each run is a
row of bench/runs/<date>-<host>/<section>-<HHMMSS>.csv; bench/report.py reads
those and judges them against bench/targets.csv. Cross-checks of the outputs
run beside the timing; a check that differs, or a tool that fails, makes this
exit non-zero.

Env: RUNS, SCALE_RUNS, CORES_RUNS, CORES_PIN, as bench/README.md says.
"""

import csv
import datetime
import os
import platform
import shutil
import socket
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
BUILD = os.path.join(REPO, "build-bench")
TARNIVEL = os.path.join(BUILD, "Tarnivel")
LAUNCH = os.path.join(BUILD, "bench", "launch")
DATA = os.path.join(BENCH, "data")
OUT = os.path.join(BENCH, "out")
RUNS_DIR = os.path.join(BENCH, "runs")

# The one-liner a user would reach for. LC_ALL=C makes awk's comparison
# bytewise, as Tarnivel's is; the "" keeps alleles that look like numbers
# compared as strings.
AWK_PROG = ('BEGIN{OFS="\\t"} {a=$5 ""; b=$6 ""; if (a > b) {t=a; a=b; b=t}; '
            'print $1, $1 ":" $4 ":" a ":" b, $3, $4, $5, $6}')
# For the cross-checks: the same after dropping a CR before the line end,
# which awk would keep in the last field and Tarnivel takes for white space.
CHECK_PROG = '{ sub(/\\r$/, "") } ' + AWK_PROG
# plink2's template for the same key: chromosome, position, alleles in ASCII order.
PLINK_IDS = "@:#:$1:$2"
# The 28 bytes every BGZF file ends with: an empty member.
BGZF_EOF = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")

# Tarnivel's threads in the compressed section: fixed, so that the ratios
# against peers (most of them given 4 threads too) do not measure the cores.
COMP_THREADS = "4"
MANY = 22           # runs started at once by the group figures
IPR_ROWS = 200000   # rows of the samples callgrind counts instructions on
SCANNERS = ["", "avx2", "sse2", "portable"]   # "": the default path

COLUMNS = ["commit", "host", "nproc", "cpu", "datetime_utc", "section", "group", "case", "tool",
           "table", "rows", "threads", "pin", "out", "copies", "round", "wall_s", "user_s",
           "sys_s", "maxrss_kib", "status", "out_bytes", "instructions", "loadavg1"]


def sh(script):
    """A pipeline run by bash, its status the first failing command's."""
    return ["bash", "-c", "set -o pipefail; " + script]


# What each tool runs. {tv} is Tarnivel, {in} the input, {out} the output
# path; "stdout" names where the command's standard output goes (the
# launcher opens it, so the time to create it is measured as a shell's
# redirection would be). A pipeline gets its paths as $1, $2, ...
TOOLS = {
    "cat": dict(argv=["cat", "{in}"], stdout="{out}"),
    # cat copies a file to a file inside the kernel; dd with Tarnivel's block
    # size moves the same bytes through read(2) and write(2), as a filter must.
    "dd": dict(argv=["dd", "if={in}", "of={out}", "bs=256K", "status=none"]),
    "Tarnivel": dict(argv=["{tv}", "{in}", "{out}"]),
    "mawk": dict(argv=["mawk", AWK_PROG, "{in}"], stdout="{out}", env={"LC_ALL": "C"}),
    "gawk": dict(argv=["gawk", AWK_PROG, "{in}"], stdout="{out}", env={"LC_ALL": "C"}),
    "Tarnivel | bgzip -@4 -l 1": dict(
        argv=sh('"$1" "$2" /dev/stdout | bgzip -@4 -l 1') + ["x", "{tv}", "{in}"], stdout="{out}"),
    "bgzip -dc -@4 | Tarnivel | bgzip -@4 -l 1": dict(
        argv=sh('bgzip -dc -@4 "$2" | "$1" /dev/stdin /dev/stdout | bgzip -@4 -l 1') + ["x", "{tv}", "{in}"],
        stdout="{out}"),
    "zstd -dc | Tarnivel | zstd -1 -T4": dict(
        argv=sh('zstd -dc "$2" | "$1" /dev/stdin /dev/stdout | zstd -q -1 -T4') + ["x", "{tv}", "{in}"],
        stdout="{out}"),
    # The size to beat for .zst: zstd's threads would change its bytes.
    "Tarnivel | zstd -1": dict(argv=sh('"$1" "$2" /dev/stdout | zstd -q -1') + ["x", "{tv}", "{in}"],
                               stdout="{out}"),
    "zstd -dc > /dev/null": dict(argv=["zstd", "-q", "-dc", "{in}"], stdout="/dev/null"),
    "igzip -dc > file": dict(argv=["igzip", "-dc", "{in}"], stdout="{out}"),
    # It writes OUT.bim.zst and OUT.log; its progress on stdout is dropped.
    "plink2 --make-just-bim zs --threads 4": dict(
        argv=["plink2", "--bim", "{in}", "--set-all-var-ids", PLINK_IDS, "--new-id-max-allele-len", "1000",
              "--make-just-bim", "zs", "--threads", "4", "--out", "{out}"], stdout="/dev/null"),
    "cat | cat | cat": dict(argv=sh('cat "$1" | cat | cat') + ["x", "{in}"], stdout="{out}"),
    "cat | Tarnivel | cat": dict(argv=sh('cat "$2" | "$1" /dev/stdin /dev/stdout | cat') + ["x", "{tv}", "{in}"],
                                 stdout="{out}"),
    # Two one-thread runs at once (both) or one after the other (turns),
    # the first pinned to $4 and the second to $5 when those are given.
    # What two at once cost over two in turn is what any second busy
    # processor costs a run here (shared caches, memory, a host's sibling
    # threads), whatever the run does.
    "pair": dict(argv=["bash", "-c", """mode=$1 tv=$2 in=$3 out=$4 k=$5 l=$6 fail=0
run() { local cpu=$1; shift; if [[ -n $cpu ]]; then taskset -c "$cpu" "$@"; else "$@"; fi; }
if [[ $mode == both ]]; then
    run "$k" "$tv" "$in" "$out" & a=$!
    run "$l" "$tv" "$in" "$out.2" & b=$!
    wait "$a" || fail=1; wait "$b" || fail=1
else
    run "$k" "$tv" "$in" "$out" & a=$!
    wait "$a" || fail=1
    run "$l" "$tv" "$in" "$out.2" & b=$!
    wait "$b" || fail=1
fi
exit "$fail\"""", "pair", "{mode}", "{tv}", "{in}", "{out}", "{k}", "{l}"]),
    "callgrind": dict(argv=["valgrind", "-q", "--tool=callgrind", "--callgrind-out-file={cg}", "{tv}", "{in}",
                            "{out}"]),
}

# Where each output kind goes, under the section's scratch directory.
OUT_PATHS = {"file": "timed.bim", "gz": "timed.bim.gz", "zst": "timed.bim.zst", "pipe": "timed.bim",
             "null": "/dev/null", "plink": "plink/p", "dir": "many/o_{i}.bim"}


def case(group, name, tool, table, threads=None, pin=None, out="file", copies=1, **extra):
    """One cell of the matrix. threads None leaves TARNIVEL_THREADS unset
    (Tarnivel's default); pin None runs unpinned, "K" on one processor and
    "KL" on two (see pick_pins)."""
    return dict(group=group, name=name, tool=tool, table=table, threads=threads, pin=pin, out=out,
                copies=copies, extra=extra)


# Tables are named by role; bench/run made them (see table_paths).
def plain_matrix():
    m = []
    for tool in ["cat", "dd", "Tarnivel", "mawk", "gawk"]:
        m.append(case("tab", "plain:tab:" + tool, tool, "tab"))
    for tool in ["cat", "dd", "Tarnivel"]:
        m.append(case("spaced", "plain:spaced:" + tool, tool, "spaced"))
    # Peak RSS of a one-row table, against which the big table's is judged.
    m.append(case("one-row", "plain:one-row:Tarnivel", "Tarnivel", "one"))
    return m


# Tarnivel's modes in the compressed section: input table, output kind.
COMP_MODES = {
    "plain-plain": ("tab", "file"), "bgzf-plain": ("bgzf", "file"), "gzip-plain": ("gzip", "file"),
    "zstd-plain": ("zstd", "file"), "plain-gz": ("tab", "gz"), "bgzf-gz": ("bgzf", "gz"),
    "plain-zst": ("tab", "zst"), "zstd-zst": ("zstd", "zst"), "sorted-zst": ("sorted", "zst"),
}


def compressed_matrix():
    t = COMP_THREADS

    def tv(group, mode, threads=t, suffix=""):
        table, out = COMP_MODES[mode]
        return case(group, "compressed:" + mode + suffix, "Tarnivel", table, threads=threads, out=out)

    def peer(group, name, tool, table, out):
        return case(group, "compressed:" + name, tool, table, threads=t, out=out)

    m = [
        tv("bgzf-in", "plain-plain"), tv("bgzf-in", "bgzf-plain"),
        tv("gz-out", "plain-gz"), peer("gz-out", "pipe-plain-gz", "Tarnivel | bgzip -@4 -l 1", "tab", "gz"),
        tv("bgzf-gz", "bgzf-gz"),
        peer("bgzf-gz", "pipe-bgzf-gz", "bgzip -dc -@4 | Tarnivel | bgzip -@4 -l 1", "bgzf", "gz"),
        peer("zstd", "zstd-d", "zstd -dc > /dev/null", "zstd", "null"), tv("zstd", "zstd-zst"),
        peer("zstd", "pipe-zstd-zst", "zstd -dc | Tarnivel | zstd -1 -T4", "zstd", "zst"),
        peer("gzip", "igzip-d", "igzip -dc > file", "gzip", "file"), tv("gzip", "gzip-plain"),
        tv("plink2", "sorted-zst"), peer("plink2", "plink2", "plink2 --make-just-bim zs --threads 4", "sorted", "plink"),
    ]
    return m


def scale_matrix():
    m = []
    for mode in ["plain-plain", "bgzf-plain", "plain-gz", "zstd-zst"]:
        table, out = COMP_MODES[mode]
        for th in ["1", "2", "4", "8", None]:
            m.append(case("scale " + mode, "compressed:scale:%s/%s" % (mode, th or "default"), "Tarnivel", table,
                          threads=th, out=out))
    return m


RSS_MODES = ["bgzf-plain", "gzip-plain", "zstd-plain", "plain-gz", "bgzf-gz", "plain-zst", "zstd-zst"]


def rss_matrix():
    m = []
    for mode in RSS_MODES:
        table, out = COMP_MODES[mode]
        m.append(case("rss", "compressed:rss:" + mode, "Tarnivel", table, threads=COMP_THREADS, out=out))
        one = "one" if table == "tab" else "one-" + table
        m.append(case("rss", "compressed:rss:%s:one-row" % mode, "Tarnivel", one, threads=COMP_THREADS, out=out))
    m.append(case("rss", "compressed:rss:zstd-1", "Tarnivel | zstd -1", "tab", threads=COMP_THREADS, out="zst"))
    return m


def cores_matrix(have_two, many_files):
    g = []

    def c(group, name, tool, table, threads=None, pin=None, out="file", **kw):
        if pin == "KL" and not have_two:
            return
        g.append(case(group, "cores:" + name, tool, table, threads=threads, pin=pin, out=out, **kw))

    c("one core", "cat@K", "cat", "tab", pin="K")
    c("one core", "tv@K", "Tarnivel", "tab", pin="K")
    c("one core", "dd-rows@K", "dd", "rows", pin="K")
    c("two cores", "cat@KL", "cat", "tab", pin="KL")
    c("two cores", "tv@KL", "Tarnivel", "tab", pin="KL")
    c("two cores", "tv/1@KL", "Tarnivel", "tab", threads="1", pin="KL")
    c("two cores", "dd-rows@KL", "dd", "rows", pin="KL")
    c("threads", "tv/1", "Tarnivel", "tab", threads="1")
    c("threads", "tv", "Tarnivel", "tab")
    c("pair", "pair-turns/1", "pair", "tab", threads="1", mode="turns")
    c("pair", "pair-both/1", "pair", "tab", threads="1", mode="both")
    if have_two:
        c("pair pinned", "pair-turns/1@KL", "pair", "tab", threads="1", mode="turns", each=True)
        c("pair pinned", "pair-both/1@KL", "pair", "tab", threads="1", mode="both", each=True)
    for suffix, pin in [("", None), ("@KL", "KL")]:
        grp = "pipe" + (" pinned" if pin else "")
        c(grp, "pipe-cat" + suffix, "cat | cat | cat", "tab", pin=pin, out="pipe")
        c(grp, "pipe-tv" + suffix, "cat | Tarnivel | cat", "tab", pin=pin, out="pipe")
        c(grp, "pipe-rows" + suffix, "cat | cat | cat", "rows", pin=pin, out="pipe")
    for what, table, out in [("tv", "tab", "file"), ("bgzf", "bgzf", "file"), ("gz", "tab", "gz")]:
        for th in ["4", "8", "16"]:
            c("threads " + what, "%s/%s" % (what, th), "Tarnivel", table, threads=th, out=out)
    for th in ["4", "8", "16"]:
        c("threads tv pinned", "tv/%s@KL" % th, "Tarnivel", "tab", threads=th, pin="KL")
    groups = [("many-null", "tab", "null"), ("many-bgzf", "bgzf", "null")]
    if many_files:
        groups.insert(1, ("many-file", "tab", "dir"))
    for what, table, out in groups:
        c(what, what + "/1", "Tarnivel", table, threads="1", out=out, copies=MANY)
        c(what, what, "Tarnivel", table, out=out, copies=MANY)
    return g


# ---------------------------------------------------------------------------

def log(msg):
    print(msg, file=sys.stderr, flush=True)


def die(msg):
    log("bench/harness: " + msg)
    sys.exit(1)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.split(":")[0].strip() in ("model name", "Hardware", "cpu model"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def commit_id():
    def git(*a):
        return subprocess.run(["git", "-C", REPO] + list(a), capture_output=True, text=True).stdout.strip()
    head = git("rev-parse", "--short", "HEAD") or "unknown"
    # The stored runs are data about the tree, not part of what is measured.
    dirty = git("status", "--porcelain", "--", ".", ":(exclude)bench/runs")
    return head + ("-dirty" if dirty else "")


class Harness:
    def __init__(self, rows, sections):
        self.rows = rows
        self.sections = sections
        self.runs = env_int("RUNS", 7, 5, "a stable median")
        self.scale_runs = env_int("SCALE_RUNS", 5, 3, "a median")
        self.cores_runs = max(self.runs, 7)
        if os.environ.get("CORES_RUNS"):
            self.cores_runs = env_int("CORES_RUNS", 7, 3, "a median")
        self.checks = []          # (text, ok)
        self.csv_files = []
        self.meta = dict(commit=commit_id(), host=socket.gethostname(), nproc=str(os.cpu_count()),
                         cpu=cpu_model())
        # The default path means these unset; a value from the environment
        # would otherwise reach every run that does not set its own.
        self.env = {k: v for k, v in os.environ.items() if k not in ("TARNIVEL_THREADS", "TARNIVEL_SCANNER")}
        for k in ("TARNIVEL_THREADS", "TARNIVEL_SCANNER"):
            if k in os.environ:
                log("%s from the environment is ignored: each case sets its own" % k)
        self.tables = table_paths(rows)
        self.sample_rows = {}     # rows of the tables cut for callgrind
        self.writer = None
        self.stderr_log = None

    # -- running ---------------------------------------------------------

    def open_section(self, section):
        now = datetime.datetime.now(datetime.timezone.utc)
        d = os.path.join(RUNS_DIR, "%s-%s" % (now.strftime("%Y-%m-%d"), self.meta["host"]))
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, "%s-%s.csv" % (section, now.strftime("%H%M%S")))
        self.csv_fh = open(path, "w", newline="")
        self.writer = csv.DictWriter(self.csv_fh, fieldnames=COLUMNS)
        self.writer.writeheader()
        self.csv_files.append(path)
        self.section = section
        self.scratch = os.path.join(OUT, section)
        shutil.rmtree(self.scratch, ignore_errors=True)
        os.makedirs(os.path.join(self.scratch, "plink"))
        os.makedirs(os.path.join(self.scratch, "many"))
        self.stderr_log = os.path.join(self.scratch, "stderr.log")
        open(self.stderr_log, "w").close()
        log("%s: writing %s" % (section, os.path.relpath(path, REPO)))

    def close_section(self):
        self.csv_fh.close()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def out_path(self, kind):
        p = OUT_PATHS[kind]
        return p if p.startswith("/") else os.path.join(self.scratch, p)

    def clear(self, c):
        path = self.out_path(c["out"])
        if c["out"] == "null":
            return
        if c["out"] == "dir":
            for i in range(1, c["copies"] + 1):
                rm(path.replace("{i}", str(i)))
        elif c["out"] == "plink":
            for f in os.listdir(os.path.dirname(path)):
                rm(os.path.join(os.path.dirname(path), f))
        else:
            rm(path)
            rm(path + ".2")

    def out_bytes(self, c):
        path = self.out_path(c["out"])
        if c["out"] == "null":
            return ""
        if c["out"] == "dir":
            paths = [path.replace("{i}", str(i)) for i in range(1, c["copies"] + 1)]
        elif c["out"] == "plink":
            paths = [path + ".bim.zst"]
        else:
            paths = [path, path + ".2"]   # a pair's second run writes the latter
        return str(sum(os.path.getsize(p) for p in paths if os.path.exists(p)))

    def pins(self, c):
        if c["extra"].get("each"):
            return None, "%s;%s" % (self.pin_k, self.pin_l)
        if c["pin"] == "K":
            return {self.pin_k}, str(self.pin_k)
        if c["pin"] == "KL":
            return {self.pin_k, self.pin_l}, "%s,%s" % (self.pin_k, self.pin_l)
        return None, "none"

    def command(self, c, out, **more):
        tool = TOOLS[c["tool"]]
        subst = {"{tv}": TARNIVEL, "{in}": self.tables[c["table"]], "{out}": out}
        if c["tool"] == "pair":
            each = c["extra"].get("each")
            subst.update({"{mode}": c["extra"]["mode"], "{k}": str(self.pin_k) if each else "",
                          "{l}": str(self.pin_l) if each else ""})
        subst.update(more)

        def fill(s):
            for k, v in subst.items():
                s = s.replace(k, v)
            return s
        argv = [fill(a) for a in tool["argv"]]
        stdout = fill(tool["stdout"]) if "stdout" in tool else None
        env = dict(self.env)
        env.update(tool.get("env", {}))
        if c["threads"] is not None:
            env["TARNIVEL_THREADS"] = c["threads"]
        if c["extra"].get("scanner"):
            env["TARNIVEL_SCANNER"] = c["extra"]["scanner"]
        return argv, stdout, env

    def launch(self, argv, stdout, env, cpus, copies):
        """Runs argv under the launcher; returns its report as a dict."""
        largv = [LAUNCH]
        if copies > 1:
            largv += ["-n", str(copies)]
        if stdout:
            largv += ["-o", stdout]
        largv += ["--"] + argv
        r, w = os.pipe()
        err = os.open(self.stderr_log, os.O_WRONLY | os.O_APPEND)
        pid = os.fork()
        if pid == 0:
            try:
                os.close(r)
                if w != 3:
                    os.dup2(w, 3)
                else:
                    os.set_inheritable(3, True)
                os.dup2(err, 2)
                os.dup2(os.open(os.devnull, os.O_RDONLY), 0)
                if cpus:
                    os.sched_setaffinity(0, cpus)
                os.execve(LAUNCH, largv, env)
            finally:
                os._exit(127)
        os.close(w)
        os.close(err)
        _, status, _ = os.wait4(pid, 0)
        with os.fdopen(r) as f:
            line = f.read().split()
        if len(line) != 5:
            die("the launcher reported nothing for: %s (wait status %d)" % (" ".join(argv), status))
        return dict(wall_s=line[0], user_s=line[1], sys_s=line[2], maxrss_kib=line[3], status=line[4])

    def run_case(self, c, rnd):
        out = self.out_path(c["out"])
        self.clear(c)
        cpus, pin_text = self.pins(c)
        argv, stdout, env = self.command(c, out)
        res = self.launch(argv, stdout, env, cpus, c["copies"])
        res["out_bytes"] = self.out_bytes(c)
        self.clear(c)
        self.record(c, rnd, res, pin_text)
        if res["status"] != "0":
            self.fail(c, res["status"])

    def record(self, c, rnd, res, pin_text, instructions=""):
        table = self.tables[c["table"]]
        row = dict(self.meta)
        row.update(datetime_utc=datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
                   section=self.section, group=c["group"], case=c["name"], tool=c["tool"],
                   table=os.path.basename(table), rows=str(self.table_rows(c["table"])),
                   threads=c["threads"] or "default", pin=pin_text, out=c["out"], copies=str(c["copies"]),
                   round=str(rnd), instructions=instructions, loadavg1=open("/proc/loadavg").read().split()[0])
        row.update(res)
        self.writer.writerow(row)
        self.csv_fh.flush()

    def fail(self, c, status):
        with open(self.stderr_log) as f:
            tail = f.readlines()[-5:]
        sys.stderr.write("".join(tail))
        die("%s failed (exit status %s)" % (c["name"], status))

    def table_rows(self, role):
        return self.sample_rows.get(role, 1 if role.startswith("one") else self.rows)

    def rounds(self, cases, n):
        """n rounds in alternation, the first case rotating each round, so
        drift in the machine's load or clock falls on all cases alike."""
        if not cases:
            return
        start = time.monotonic()
        warm(*{self.tables[c["table"]] for c in cases})
        for rnd in range(n):
            for i in range(len(cases)):
                self.run_case(cases[(i + rnd) % len(cases)], rnd)
        log("  %s: %d rounds, %.0f s" % (cases[0]["group"], n, time.monotonic() - start))

    def run_groups(self, cases, n):
        groups = {}
        for c in cases:
            groups.setdefault(c["group"], []).append(c)
        for g in groups.values():
            self.rounds(g, n)

    # -- checks ----------------------------------------------------------

    def check(self, text, ok):
        self.checks.append((text, ok))
        log("  %s: %s" % (text, "matched" if ok else "DIFFERED"))

    def tarnivel(self, src, dst, threads=None, scanner=None):
        env = dict(self.env)
        if threads:
            env["TARNIVEL_THREADS"] = threads
        if scanner:
            env["TARNIVEL_SCANNER"] = scanner
        with open(self.stderr_log, "a") as err:
            return subprocess.run([TARNIVEL, src, dst], env=env, stderr=err).returncode

    def must_tarnivel(self, src, dst, threads=None):
        rc = self.tarnivel(src, dst, threads)
        if rc != 0:
            die("Tarnivel failed on %s (exit status %d)" % (os.path.basename(src), rc))

    def check_awk(self, role, awk):
        table = self.tables[role]
        ours = os.path.join(self.scratch, "check-Tarnivel.out")
        self.must_tarnivel(table, ours)
        env = dict(self.env, LC_ALL="C")
        p = subprocess.run([awk, CHECK_PROG, table], env=env, stdout=subprocess.PIPE)
        if p.returncode != 0:
            die("%s failed on %s (exit status %d)" % (awk, os.path.basename(table), p.returncode))
        theirs = p.stdout.replace(b"\n", b"\t\n")
        with open(ours, "rb") as f:
            same = f.read() == theirs
        rm(ours)
        self.check("%s output + tab before each newline vs Tarnivel on %s" % (awk, os.path.basename(table)), same)

    def decompressed(self, path):
        if path.endswith(".gz"):
            return subprocess.run(["gzip", "-dc", path], stdout=subprocess.PIPE, check=True).stdout
        if path.endswith(".zst"):
            return subprocess.run(["zstd", "-q", "-dc", path], stdout=subprocess.PIPE, check=True).stdout
        with open(path, "rb") as f:
            return f.read()

    def check_mode(self, mode, threads, ref):
        table, out = COMP_MODES[mode]
        dst = os.path.join(self.scratch, "check-" + mode + os.path.basename(self.out_path(out))[5:])
        self.must_tarnivel(self.tables[table], dst, threads)
        label = "Tarnivel %s (threads %s)" % (mode, threads)
        self.check(label + ", decompressed output vs plain", self.decompressed(dst) == ref)
        if out == "gz":
            with open(dst, "rb") as f:
                f.seek(-len(BGZF_EOF), os.SEEK_END)
                self.check(label + ", ends with the BGZF end-of-file block", f.read() == BGZF_EOF)
        rm(dst)

    # -- sections --------------------------------------------------------

    def plain(self):
        self.open_section("plain")
        warm(self.tables["tab"], self.tables["spaced"])
        for role in ("tab", "spaced"):
            for awk in ("mawk", "gawk"):
                self.check_awk(role, awk)
        self.run_groups(plain_matrix(), self.runs)
        self.close_section()

    def compressed(self):
        self.open_section("compressed")
        t = self.tables
        log("compressed: checking outputs; inputs: " + ", ".join(
            "%s %d bytes" % (k, os.path.getsize(t[k])) for k in ("tab", "bgzf", "gzip", "zstd", "sorted")))
        ref_path = os.path.join(self.scratch, "ref.bim")
        self.must_tarnivel(t["tab"], ref_path, COMP_THREADS)
        with open(ref_path, "rb") as f:
            ref = f.read()
        rm(ref_path)
        for mode in ["bgzf-plain", "gzip-plain", "zstd-plain", "plain-gz", "bgzf-gz", "plain-zst", "zstd-zst"]:
            self.check_mode(mode, COMP_THREADS, ref)
        for mode in ["bgzf-plain", "plain-gz", "zstd-zst"]:
            self.check_mode(mode, "1", ref)
        # The sorted table: Tarnivel's .zst output against its plain output
        # of those rows, and plink2's identifiers against Tarnivel's keys.
        sorted_plain = os.path.join(self.scratch, "sorted.bim")
        with open(sorted_plain, "wb") as f:
            f.write(self.decompressed(t["sorted"]))
        self.must_tarnivel(sorted_plain, ref_path, COMP_THREADS)
        rm(sorted_plain)
        with open(ref_path, "rb") as f:
            ref = f.read()
        rm(ref_path)
        self.check_mode("sorted-zst", COMP_THREADS, ref)
        plink_out = self.out_path("plink")
        argv, _, env = self.command(case("", "", "plink2 --make-just-bim zs --threads 4", "sorted"), plink_out)
        p = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if p.returncode != 0:
            die("plink2 failed; see %s.log" % plink_out)
        ids = [line.split(b"\t")[1] for line in self.decompressed(plink_out + ".bim.zst").splitlines()]
        keys = [line.split(b"\t")[1] for line in ref.splitlines()]
        self.check("plink2 identifiers (column 2) vs Tarnivel's keys on the sorted table", ids == keys)
        self.clear(case("", "", "", "", out="plink"))
        del ref, ids, keys

        log("compressed: timing at TARNIVEL_THREADS=%s, %d rounds" % (COMP_THREADS, self.runs))
        self.run_groups(compressed_matrix(), self.runs)
        log("compressed: scaling, %d rounds" % self.scale_runs)
        self.run_groups(scale_matrix(), self.scale_runs)
        log("compressed: peak memory and sizes, 3 rounds")
        self.run_groups(rss_matrix(), 3)
        self.close_section()

    def pick_pins(self):
        mask = sorted(os.sched_getaffinity(0))
        pin = os.environ.get("CORES_PIN", "")
        if pin:
            try:
                k, l = (int(x) for x in pin.split(","))
            except ValueError:
                die("CORES_PIN must be two processor numbers K,L, not '%s'" % pin)
            if k == l:
                die("CORES_PIN names one processor twice: %s" % pin)
            if k not in mask or l not in mask:
                die("CORES_PIN=%s is not within this process's affinity mask" % pin)
            self.pin_k, self.pin_l = k, l
        elif len(mask) >= 2:
            self.pin_k, self.pin_l = mask[-1], mask[-2]
        else:
            self.pin_k, self.pin_l = mask[0], None

    def scanner_known(self, scanner):
        """Whether this Tarnivel takes TARNIVEL_SCANNER=scanner (0) or refuses it (2)."""
        probe = os.path.join(self.scratch, "probe.bim")
        rc = self.tarnivel(self.tables["one"], probe, "1", scanner)
        rm(probe)
        if rc not in (0, 2):
            die("Tarnivel with TARNIVEL_SCANNER=%s failed (exit status %d)" % (scanner, rc))
        return rc == 0

    def instructions(self):
        """Instructions a row on one thread: callgrind on the first IPR_ROWS
        rows of each table and on the first row alone, for the default path
        and each scanner this Tarnivel can be made to use."""
        switch = not self.scanner_known("no-such-scanner")
        if not switch:
            log("cores: this Tarnivel ignores TARNIVEL_SCANNER; only the default path is counted")
        for role in ("tab", "spaced"):
            sample = os.path.join(self.scratch, role + "-sample.bim")
            first = os.path.join(self.scratch, role + "-row1.bim")
            with open(self.tables[role], "rb") as f, open(sample, "wb") as s, open(first, "wb") as o:
                for i, line in enumerate(f):
                    if i >= IPR_ROWS:
                        break
                    s.write(line)
                    if i == 0:
                        o.write(line)
                    n = i + 1
            self.tables[role + "-sample"] = sample
            self.tables[role + "-row1"] = first
            self.sample_rows[role + "-sample"] = n
            self.sample_rows[role + "-row1"] = 1
            for scanner in SCANNERS:
                if scanner and (not switch or not self.scanner_known(scanner)):
                    continue
                for part in ("sample", "row1"):
                    c = case("instructions", "cores:ipr:%s-%s:%s" % (role, part, scanner or "default"), "callgrind",
                             role + "-" + part, threads="1", scanner=scanner)
                    cg = os.path.join(self.scratch, "callgrind.out")
                    rm(cg)
                    out = self.out_path("file")
                    argv, stdout, env = self.command(c, out, **{"{cg}": cg})
                    res = self.launch(argv, stdout, env, None, 1)
                    res["out_bytes"] = self.out_bytes(c)
                    rm(out)
                    ir = ""
                    if os.path.exists(cg):
                        with open(cg) as f:
                            for line in f:
                                if line.startswith("summary:"):
                                    ir = line.split()[1]
                        rm(cg)
                    self.record(c, 0, res, "none", ir)
                    if res["status"] != "0" or not ir:
                        self.fail(c, res["status"])

    def cores(self):
        self.open_section("cores")
        self.pick_pins()
        log("cores: pinned to %s%s; %d rounds" % (
            self.pin_k, " and %s,%s" % (self.pin_k, self.pin_l) if self.pin_l is not None else "", self.cores_runs))
        start = time.monotonic()
        self.instructions()
        log("  callgrind: %.0f s" % (time.monotonic() - start))
        # The rows Tarnivel makes of the table, for the floors: cat copies a
        # file to a file inside the kernel, while Tarnivel reads and writes,
        # and writes more bytes than it reads; dd and the pipeline of cats
        # move the rows' bytes by read and write, as any filter must.
        rows_path = os.path.join(self.scratch, "rows.bim")
        self.must_tarnivel(self.tables["tab"], rows_path, "1")
        self.tables["rows"] = rows_path
        # The 22 outputs at once must fit, with 1 GiB to spare for whatever
        # else writes to the disk.
        need = MANY * os.path.getsize(rows_path) + (1 << 30)
        free = shutil.disk_usage(self.scratch).free
        many_files = free >= need
        if not many_files:
            log("cores: %d runs at once to files skipped: they need %d bytes free, %d are" % (MANY, need, free))
        self.run_groups(cores_matrix(self.pin_l is not None, many_files), self.cores_runs)
        self.close_section()


def env_int(name, default, least, why):
    v = os.environ.get(name, "")
    if v == "":
        return default
    if not v.isdigit():
        die("%s must be a whole number, not '%s'" % (name, v))
    n = int(v)
    if n < least:
        log("%s=%d is too few for %s; using %d" % (name, n, why, least))
        n = least
    return n


def table_paths(rows):
    def d(name):
        return os.path.join(DATA, name)
    return {"tab": d("tab-%d.bim" % rows), "spaced": d("spaced-%d.bim" % rows), "one": d("tab-1.bim"),
            "bgzf": d("tab-%d.bgzf.bim.gz" % rows), "gzip": d("tab-%d.gzip6.bim.gz" % rows),
            "zstd": d("tab-%d.bim.zst" % rows), "sorted": d("tab-%d.sorted.bim.zst" % rows),
            "one-bgzf": d("tab-1.bgzf.bim.gz"), "one-gzip": d("tab-1.gzip6.bim.gz"), "one-zstd": d("tab-1.bim.zst")}


def rm(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def warm(*paths):
    """Reads the files once so the first timed run does not pay for the disk."""
    for p in paths:
        with open(p, "rb") as f:
            while f.read(1 << 20):
                pass


def parse_args(argv):
    rows, sections = 5000000, []
    for a in argv:
        if a in ("--plain", "--compressed", "--cores"):
            sections.append(a[2:])
        elif a.startswith("-"):
            die("unknown option '%s' (bench/run [--plain] [--compressed] [--cores] [ROWS])" % a)
        elif a.isdigit() and int(a) > 0:
            rows = int(a)
        else:
            die("ROWS must be a positive whole number, not '%s'" % a)
    # Naming no section runs them all, in this order.
    return rows, [s for s in ("plain", "compressed", "cores") if s in sections or not sections]


def main():
    rows, sections = parse_args(sys.argv[1:])
    for p in (TARNIVEL, LAUNCH):
        if not os.access(p, os.X_OK):
            die("%s is missing; bench/run builds it" % p)
    h = Harness(rows, sections)
    for s in sections:
        for role in {"plain": ["tab", "spaced", "one"], "compressed": ["tab", "one", "bgzf", "gzip", "zstd", "sorted",
                                                                        "one-bgzf", "one-gzip", "one-zstd"],
                     "cores": ["tab", "spaced", "one", "bgzf"]}[s]:
            if not os.path.exists(h.tables[role]):
                die("%s is missing; bench/run makes it" % h.tables[role])
    os.makedirs(OUT, exist_ok=True)
    for s in sections:
        getattr(h, s)()

    lines = ["cross-checks:"] + ["  %s: %s" % (t, "matched" if ok else "DIFFERED") for t, ok in h.checks]
    report = subprocess.run([sys.executable, os.path.join(BENCH, "report.py")] + h.csv_files,
                            stdout=subprocess.PIPE, text=True)
    text = report.stdout + "\n" + "\n".join(lines) + "\n"
    sys.stdout.write(text)
    with open(os.path.join(OUT, "results.txt"), "w") as f:
        f.write(text)
    if report.returncode != 0:
        die("report.py failed (exit status %d)" % report.returncode)
    bad = sum(1 for _, ok in h.checks if not ok)
    if bad:
        die("%d cross-check(s) differed; see bench/out/results.txt" % bad)


if __name__ == "__main__":
    main()
