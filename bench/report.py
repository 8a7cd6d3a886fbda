#!/usr/bin/env python3
"""Writes bench/RESULTS.md from the figures that bench/run.sh collected.

Usage: report.py RESULTS_DIR OUTPUT RUNS WHOLE_RUNS SOURCE_BYTES RELEASE_BYTES FILES GZ_FILES
"""
import datetime
import json
import os
import platform
import re
import statistics
import subprocess
import sys


def machine():
    model, cores = "unknown", os.cpu_count()
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    mem = "unknown"
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal"):
                mem = "%.1f GB" % (int(line.split()[1]) / 1024 / 1024)
    load = open("/proc/loadavg").read().split()[:3]
    disk = subprocess.run(["df", "-hT", os.path.dirname(sys.argv[1])], capture_output=True, text=True).stdout
    disk = disk.strip().splitlines()[-1].split()
    return [
        "CPU: %s, %d logical cores" % (model, cores),
        "Memory: %s" % mem,
        "Kernel: %s %s" % (platform.system(), platform.release()),
        "Data set on: %s (%s)" % (disk[0], disk[1]),
        "Load average when the report was written: %s" % " ".join(load),
    ]


def hyperfine(path):
    with open(path) as f:
        data = json.load(f)
    return {r["command"]: r for r in data["results"]}


def median(values):
    return statistics.median(values) if values else float("nan")


def verdict(ok):
    return "**pass**" if ok else "**FAIL**"


def main():
    res, out, runs, whole_runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    src_bytes, rel_bytes, files, gz_files = (int(v) for v in sys.argv[5:9])
    phases = [
        ("1. Planning, every file current and hashed", "plan.json", "md5sum", "updater", 1.1,
         "`xargs -0 md5sum` over the installed files",
         "`phase-bench plan`: `MakeDownloadReplaceListFunc::run()`"),
        ("2. Downloading the whole release, MD5 checks included", "download.json", "curl", "updater", 1.25,
         "`curl --parallel --parallel-max 6` over the same URLs, each from one of the two mirrors",
         "`phase-bench download`: `DownloadFileListTaskSpecification`, 6 streams, two mirrors"),
        ("3. Installing (copy or unpack, flush)", "install.json", "shell", "updater", 1.2,
         "`bench/install_peer.sh`: `cp` or `gzip -dc` per file, then `sync`",
         "`phase-bench install`: `FileReplaceListTaskSpecification`"),
    ]
    rows = []
    details = []
    peer_sum = 0.0
    for title, name, peer, ours, target, peer_cmd, our_cmd in phases:
        r = hyperfine(os.path.join(res, name))
        p, u = r[peer], r[ours]
        ratio = u["median"] / p["median"]
        peer_sum += p["median"]
        rows.append("| %s | %.2f s | %.2f s | %.2f | ≤ %.2f | %s |" % (
            title, p["median"], u["median"], ratio, target, verdict(ratio <= target)))
        details.append("- %s: peer %s; ours %s. CPU (user + system, mean): peer %.2f s, ours %.2f s; "
                       "runs (s): peer %s, ours %s." % (
                           title.split(" ", 1)[1], peer_cmd, our_cmd, p["user"] + p["system"],
                           u["user"] + u["system"], ", ".join("%.2f" % t for t in p["times"]),
                           ", ".join("%.2f" % t for t in u["times"])))

    whole = []
    with open(os.path.join(res, "whole.txt")) as f:
        for line in f:
            m = re.match(r"begin ([\d.]+) end ([\d.]+) rss_kb (\d+)", line)
            if m:
                whole.append((float(m.group(1)), float(m.group(2)), int(m.group(3))))
    run_times = [end - begin for begin, end, _ in whole]
    process_times = [end for _, end, _ in whole]
    rss = [kb / 1024 for _, _, kb in whole]
    gaps_run, gaps_all, busy_run, own_run = [], [], [], []
    for i in range(1, len(whole) + 1):
        path = os.path.join(res, "probe-%d.txt" % i)
        if not os.path.exists(path):
            continue
        text = open(path).read()
        gaps_all.append(float(re.search(r"longest_gap_ms ([\d.]+)", text).group(1)))
        # The run starts two seconds after the window appears; gaps that ended before belong to start-up.
        begin_ms = whole[i - 1][0] * 1000 - 200
        in_run = [(float(g), float(c), float(w)) for g, c, w, at in
                  re.findall(r"gap_ms ([\d.]+) cpu_ms ([\d.]+) wait_ms ([\d.]+) ended_at_ms (\d+)", text)
                  if int(at) >= begin_ms]
        # Without any gap of 20 ms or more, 20 ms is the bound the probe gives.
        gaps_run.append(max(g for g, _, _ in in_run) if in_run else 20.0)
        busy_run.append(max(c for _, c, _ in in_run) if in_run else 20.0)
        own_run.append(max(g - w for g, _, w in in_run) if in_run else 20.0)
    whole_ratio = median(run_times) / peer_sum
    rows.append("| 4. Whole update 1 → 2, `update --nouser` under Xvfb | %.2f s (sum of the peers) | %.2f s | %.2f | ≤ 1.30 | %s |"
                % (peer_sum, median(run_times), whole_ratio, verdict(whole_ratio <= 1.3)))
    rows.append("| 5. Peak memory (maximum resident set) of the whole update | | %.1f MB | | < 100 MB | %s |"
                % (median(rss), verdict(max(rss) < 100)))
    rows.append("| 6. Longest stall of the GUI thread during the run | | %.1f ms | | < 50 ms | %s |"
                % (max(gaps_run), verdict(max(gaps_run) < 50)))
    rows.append("| 6'. The same without the time the thread waited for a processor (machine load) | | %.1f ms | | < 50 ms | %s |"
                % (max(own_run), verdict(max(own_run) < 50)))

    notes_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "notes.md")
    notes = open(notes_path).read().strip() if os.path.exists(notes_path) else ""
    lines = [
        "# Benchmarks: the updater's phases against general tools",
        "",
        "Generated by `bash bench/run.sh` on %s UTC. Do not edit by hand: the reading at the end comes from"
        " `bench/notes.md`." % datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"),
        "",
        "## Machine",
        "",
    ] + ["- " + m for m in machine()] + [
        "",
        "## Data set",
        "",
        "- %d files, %.0f MB as installed (`bench/make_dataset.py`): one of 200 MB, fifty of 2 MB (43 random,"
        " 7 text), five hundred text files of 100 to 380 KB; version 2 differs from version 1 in every file." % (files, src_bytes / 1e6),
        "- Release built with `corvela-release --compress 'glob:*.txt,*.dat'`: %d files stored gzip-compressed,"
        " %.0f MB on the mirror. Served by nginx (sendfile, two worker processes) on 127.0.0.1, two ports = two mirrors." % (gz_files, rel_bytes / 1e6),
        "- Every input is in the page cache before timing; outputs go to the same disk for both sides.",
        "",
        "## Figures",
        "",
        "Medians of %s runs per command (hyperfine, one warm-up run), %s whole updates." % (runs, whole_runs),
        "",
        "| Phase | Peer | Updater | Ratio | Target | |",
        "|---|---|---|---|---|---|",
    ] + rows + [
        "",
        "## Commands and details",
        "",
    ] + details + [
        "- 4. Whole update: a copy of version 1 with the `update` binary, `update.ini` (`host=127.0.0.1`) and"
        " `mirrors.ini` naming both mirrors; `update --nouser client_linux_amd64 2` under Xvfb (product and version"
        " on the command line, so no update-host query). Timed from the session record in `update.ini` or the"
        " run's temporary directory appearing (its start) to both being gone (its successful end), polled"
        " every 20 ms (`watch_run` in `scripts/lib/harness.sh`); the installation is then compared with version 2 file by file."
        " Run times (s): %s; whole process from launch to the end, including the two-second automatic-start"
        " delay: %s. The peer is the sum of the three peer medians above." % (
            ", ".join("%.2f" % t for t in run_times), ", ".join("%.2f" % t for t in process_times)),
        "- 5. Peak memory: `/usr/bin/time -v`, maximum resident set size of the `update` process over the whole"
        " run: %s MB." % ", ".join("%.1f" % m for m in rss),
        "- 6. Stall probe: `CORVELA_STALL_PROBE=<file>` makes the updater run a %d ms timer in the GUI thread"
        " and record every gap between two firings of 20 ms or more; the figure is the longest gap that ended"
        " after the run began (longest per run: %s ms; including start-up and the first paint of the window: %s ms)."
        " The probe also records, per gap, the GUI thread's own processor time and the time it was ready to run"
        " but waited for a processor (`/proc/thread-self/schedstat`): the most processor time any gap held was %s ms"
        " per run, and the longest gap less its waiting time %s ms. The waiting is the machine's load, not the"
        " updater's work; on a quiet machine the wall-clock gap (6) is the figure." % (
            5, ", ".join("%.1f" % g for g in gaps_run), ", ".join("%.1f" % g for g in gaps_all),
            ", ".join("%.1f" % g for g in busy_run), ", ".join("%.1f" % g for g in own_run)),
        "",
    ]
    if notes:
        lines += [notes, ""]
    with open(out, "w") as f:
        f.write("\n".join(lines))
    print("\n".join(rows))


if __name__ == "__main__":
    main()
