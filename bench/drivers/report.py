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


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.split() for line in f if line.strip()]


class LineRun:
    """One whole update over the line: "CASE RUN begin S end S bytes N requests N same yes|no [failed: ...]"."""

    def __init__(self, words):
        fields = dict(zip(words[2:12:2], words[3:13:2]))
        self.run = words[1]
        self.failure = " ".join(words[12:]) or None
        self.seconds = float(fields["end"]) - float(fields["begin"])
        self.bytes = int(fields["bytes"])
        self.same = fields["same"] == "yes" and not self.failure


def line_runs(lines, case):
    return [LineRun(words) for words in lines if words[0] == case]


def run_list(runs):
    """Seconds and bytes of each run, or why it failed."""
    return "; ".join("%.2f s, %d bytes" % (r.seconds, r.bytes) if not r.failure else
                     "run %s %s (its log and screen: `bench-results/line-CASE-%s.log`, `.png` in the build directory)" % (r.run, r.failure, r.run) for r in runs) or "none"


def line_figures(res):
    """Rows and details of the whole updates over the shaped line, the delta case and patchmem."""
    rows, details = [], []
    lines = read_lines(os.path.join(res, "line.txt"))
    shaper_path = os.path.join(res, "line-shaper.txt")
    shaper = open(shaper_path).read().strip() if os.path.exists(shaper_path) else "not measured"
    kind = "netem, 20 ms delay" if shaper.startswith("netem") else "tbf, no delay"
    calibration = [dict(zip(w[1::2], map(float, w[2::2]))) for w in lines if w[0] == "calibration"]
    full = line_runs(lines, "full")
    good = [r for r in full if not r.failure]
    if not calibration or not good:
        rows.append("| 7. Whole update 1 → 2 over a line of 100 Mbit/s (%s) | | %s | | ≤ 1.10 | **FAIL** |"
                    % (kind, "failed" if full else "not measured"))
        details.append("- 7. Line: %s. Runs: %s." % (shaper, run_list(full).replace("CASE", "full")))
    else:
        # The line's rate as one stream of the largest file saw it, headers and TCP included; one
        # request's round trip (time to its first byte) is the least any run adds to the transfer.
        rates = [c["bytes"] / (c["seconds"] - c["ttfb"]) for c in calibration]
        rate = median(rates)
        ttfb = median([c["ttfb"] for c in calibration])
        line_times = [r.bytes / rate + ttfb for r in good]
        ratio = median([r.seconds / t for r, t in zip(good, line_times)])
        ok = ratio <= 1.1 and all(r.same for r in full)
        rows.append("| 7. Whole update 1 → 2 over a line of 100 Mbit/s (%s; %.0f MB fetched) | %.2f s (line time)"
                    " | %.2f s | %.2f | ≤ 1.10 | %s |" % (
                        kind, median([r.bytes for r in good]) / 1e6, median(line_times),
                        median([r.seconds for r in good]), ratio, verdict(ok)))
        details.append(
            "- 7. Line: `bench/drivers/line.sh` inside a network namespace of its own (`ip netns add corvela-bench-PID`)"
            " whose loopback is shaped by `tc qdisc add dev lo root ...`: %s. The two nginx mirrors, the update"
            " host and the updater run inside it on 127.0.0.1 (Xvfb stays outside; the updater reaches it through"
            " its socket file). The line's real rate comes from `curl` fetching the release's largest file in one"
            " stream: %.1f Mbit/s (runs: %s), time to the first byte %.1f ms. Per whole update (`update --nouser"
            " client_linux_amd64 2`, timed as in 4) the bytes nginx sent (`$bytes_sent` of its access log, headers"
            " included) give the line time: bytes / rate + one time to the first byte. Runs: %s; line times (s):"
            " %s; installation equal to version 2 after every run: %s." % (
                shaper, rate * 8 / 1e6, ", ".join("%.1f" % (r * 8 / 1e6) for r in rates), ttfb * 1000,
                run_list(full).replace("CASE", "full"), ", ".join("%.2f" % t for t in line_times),
                "yes" if all(r.same for r in full) else "**no**"))

    delta_path = os.path.join(res, "delta.txt")
    delta_text = open(delta_path).read().strip() if os.path.exists(delta_path) else ""
    if not delta_text or delta_text.startswith("skipped"):
        rows.append("| 8. Update 1 → 2' with binary deltas over the same line | | %s | | | |"
                    % (delta_text or "skipped: not run"))
    elif delta_text.startswith("failed"):
        rows.append("| 8. Update 1 → 2' with binary deltas over the same line | | %s | | | **FAIL** |" % delta_text)
    else:
        words = delta_text.split()
        info = dict(zip(words[0::2], map(int, words[1::2])))
        with_delta, without = line_runs(lines, "delta"), line_runs(lines, "nodelta")
        good_with = [r for r in with_delta if not r.failure]
        good_without = [r for r in without if not r.failure]
        same = bool(with_delta) and bool(without) and all(r.same for r in with_delta + without)
        if good_with:
            fetched = median([r.bytes for r in good_with])
            share = fetched / info["changed_bytes"]
            rows.append("| 8. Bytes of the update 1 → 2' with deltas, against the changed files whole | %.1f MB"
                        " | %.2f MB | %.3f | ≤ 0.05 | %s |" % (info["changed_bytes"] / 1e6, fetched / 1e6, share,
                                                            verdict(share <= 0.05 and all(not r.failure for r in with_delta))))
        else:
            rows.append("| 8. Bytes of the update 1 → 2' with deltas, against the changed files whole | %.1f MB"
                        " | failed | | ≤ 0.05 | **FAIL** |" % (info["changed_bytes"] / 1e6))
        if good_with and good_without:
            t_with = median([r.seconds for r in good_with])
            t_without = median([r.seconds for r in good_without])
            rows.append("| 8'. Time of the update 1 → 2' with deltas, against the same without the delta index"
                        " | %.2f s | %.2f s | %.3f | ≤ 0.10 | %s |" % (t_without, t_with, t_with / t_without,
                                                                       verdict(t_with / t_without <= 0.1)))
        else:
            rows.append("| 8'. Time of the update 1 → 2' with deltas, against the same without the delta index"
                        " | | failed | | ≤ 0.10 | **FAIL** |")
        rows.append("| 8''. Installation after each of these updates equal to version 2' | | %s | | equal | %s |"
                    % ("equal" if same else "differs or failed", verdict(same)))
        details.append(
            "- 8. Deltas: version 2' (`bench/datasets/make_delta_version.py`) is version 1 with 1 %% of the 200 MB file"
            " replaced in four places, four text pages with a line added and one library with a changed 4 KB"
            " block: %d files changed, %d bytes on the mirror whole (`bench/datasets/changed_bytes.py`). Built with"
            " `corvela-release build ... --previous <version 1's source tree>` (%d patches, %d bytes). Whole"
            " updates 1 → 2' over the line of 7, with the delta index and with a copy of the release without"
            " `client_linux_amd64.delta.ini` and its signature, in turn; bytes from nginx's access log as in 7."
            " With deltas: %s. Without: %s. Every installation is compared with version 2' file by file; the"
            " runs stop at the first that fails." % (
                info["changed_files"], info["changed_bytes"], info["patch_files"], info["patch_bytes"],
                run_list(with_delta).replace("CASE", "delta"), run_list(without).replace("CASE", "nodelta")))

    patchmem_path = os.path.join(res, "patchmem.txt")
    patchmem = open(patchmem_path).read().split() if os.path.exists(patchmem_path) else []
    if patchmem:
        pm = dict(w.split("=", 1) for w in patchmem[1:] if "=" in w)
        peak_mb = int(pm["rss_anon_peak_kb"]) / 1024
        rows.append("| 9. Private memory (RssAnon peak) applying a patch to a file of %s MB | | %.1f MB | | < 100 MB | %s |"
                    % (pm.get("size_mb", "?"), peak_mb, verdict(peak_mb < 100)))
        details.append(
            "- 9. `patchmem-bench %s`: makes a patch between two versions of a file of that size and applies it"
            " with `ZstdPatch`; the figure is the highest `RssAnon` (private memory, not the shared mapping of the"
            " old file) of the applying process. Its line: `%s`." % (pm.get("size_mb", "?"), " ".join(patchmem)))
    cancel_path = os.path.join(res, "cancel.txt")
    cancel_text = open(cancel_path).read() if os.path.exists(cancel_path) else ""
    if cancel_text:
        # bench/drivers/cancel_busy.sh: "cancel during the downloads N: S s", "cancel after the last byte N: S s",
        # "whole run N: begin S end S; ...". A moment that never came is no figure, but not a failure.
        cancels = [float(s) for s in re.findall(r"^cancel [^:]*: ([\d.]+) s$", cancel_text, re.M)]
        stuck = re.findall(r"^cancel [^:]*: (still running.*)$", cancel_text, re.M)
        wholes = [float(e) - float(b) for b, e in re.findall(r"^whole run \d+: begin ([\d.]+) end ([\d.]+)", cancel_text, re.M)]
        worst = max(cancels) if cancels else float("nan")
        ok = bool(cancels) and not stuck and worst <= 2.0
        rows.append("| 10. A cancel on a busy machine as an ordinary user, from the answer Yes to the process's end"
                    " (worst of %d) | | %s | | ≤ 2 s | %s |"
                    % (len(cancels), "%.2f s" % worst if cancels else "none", verdict(ok)))
        details.append(
            "- 10. `bench/drivers/cancel_busy.sh`: the real updater started as `corvela-user` while three processes"
            " that never sleep keep both processors busy; six files of 10 MB stored gzip-compressed, served by"
            " nginx on loopback; the window closed (WM_DELETE_WINDOW) while the downloads run and a file is"
            " being prepared, or once nginx has sent every file, and the question answered Yes. Its output:"
            " %s. Whole runs under the same load (s): %s." % (
                "; ".join(l.strip() for l in cancel_text.splitlines() if l.startswith(("cancel", "updater"))),
                ", ".join("%.2f" % w for w in wholes) or "none"))
    return rows, details


def main():
    res, out, runs, whole_runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    src_bytes, rel_bytes, files, gz_files = (int(v) for v in sys.argv[5:9])
    download = "`phase-bench download`: `DownloadFileListTaskSpecification`, 6 streams, two mirrors"
    phases = [
        ("1. Planning, every file current and hashed", "plan.json", "md5sum", "updater", 1.1,
         "`xargs -0 md5sum` over the installed files",
         "`phase-bench plan`: `MakeDownloadReplaceListFunc::run()`"),
        ("2. Downloading the whole release, MD5 checks included, against aria2c", "download.json", "aria2c",
         "updater", 1.0,
         "`aria2c --no-conf --quiet -j6 -x1 -s1 --file-allocation=none --auto-save-interval=0 --async-dns=false"
         " --input-file aria2.txt`, the same URLs, each entry of the input file with ` dir=`, ` out=` and"
         " ` checksum=md5=` (the MD5 of the stored file from the product ini, the one the updater checks): six"
         " files at a time, one connection per file, no preallocation, no control files during the run;"
         " aria2c hashes each file when it is complete and fails on a mismatch. It also flushes every file"
         " it completes (`fsync`, no option turns that off), which the updater's download step does not",
         download),
        ("2'. The same against curl followed by md5sum", "download.json", "curl+md5sum", "updater", 1.25,
         "`curl --parallel --parallel-max 6 ... && md5sum --quiet --strict -c curl.md5` in one timed command:"
         " the same URLs, then the same MD5s checked over the downloaded files on one core",
         download),
        ("3. Installing (copy or unpack, flush)", "install.json", "shell", "updater", 1.2,
         "`bench/drivers/install_peer.sh`: `cp` or `gzip -dc` per file, then `sync`",
         "`phase-bench install`: `FileReplaceListTaskSpecification`"),
    ]
    # The whole update is compared with the work of the plain tools: curl without checks downloads.
    sum_peers = [("plan.json", "md5sum"), ("download.json", "curl"), ("install.json", "shell")]
    rows = []
    details = []
    peer_sum = sum(hyperfine(os.path.join(res, name))[peer]["median"] for name, peer in sum_peers)
    for title, name, peer, ours, target, peer_cmd, our_cmd in phases:
        r = hyperfine(os.path.join(res, name))
        p, u = r[peer], r[ours]
        ratio = u["median"] / p["median"]
        rows.append("| %s | %.2f s | %.2f s | %.2f | ≤ %.2f | %s |" % (
            title, p["median"], u["median"], ratio, target, verdict(ratio <= target)))
        details.append("- %s: peer %s; ours %s. CPU (user + system, mean): peer %.2f s, ours %.2f s; "
                       "runs (s): peer %s, ours %s." % (
                           title.split(" ", 1)[1], peer_cmd, our_cmd, p["user"] + p["system"],
                           u["user"] + u["system"], ", ".join("%.2f" % t for t in p["times"]),
                           ", ".join("%.2f" % t for t in u["times"])))

    curl = hyperfine(os.path.join(res, "download.json"))["curl"]
    details.append("- Downloading without checks, the download peer of the whole update (4): `curl --parallel"
                   " --parallel-max 6 --create-dirs -sS --fail --config curl.cfg`, the same URLs as the updater's,"
                   " each file from one of the two mirrors at random (`bench/datasets/peer_inputs.py`): median %.2f s;"
                   " CPU (user + system, mean) %.2f s; runs (s): %s." % (
                       curl["median"], curl["user"] + curl["system"],
                       ", ".join("%.2f" % t for t in curl["times"])))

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
        path = os.path.join(res, "whole-%d.probe" % i)
        # The probe writes its report at the first gap of 20 ms or more: without one, it has none.
        text = open(path).read() if os.path.exists(path) else "longest_gap_ms 20.0\n"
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

    line_rows, line_details = line_figures(res)
    rows += line_rows

    # The reading lives beside the report it ends, in bench/.
    notes_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "notes.md")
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
        "- %d files, %.0f MB as installed (`bench/datasets/make_dataset.py`): one of 200 MB, fifty of 2 MB (43 random,"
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
    # The line's details follow the stall probe's, before the closing blank line.
    lines[-1:-1] = line_details
    if notes:
        lines += [notes, ""]
    with open(out, "w") as f:
        f.write("\n".join(lines))
    print("\n".join(rows))


if __name__ == "__main__":
    main()
