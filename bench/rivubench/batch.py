"""Benchmark `batch`: a whole batch through the real main window
(bench-batch) against the shell loop a user would write and against the same
pipelines at once; also the program's and the shell's batch for the other
benchmarks that run one."""

import json
import shutil
import time

from .common import Broken, log, median, page_cache_read, run, seconds_text, spread
from .report import Row

NAME = "batch"
SUMMARY = ("five programmes, five at a time, repair on, through the real main window "
           "(bench-batch), against the shell loop a user would write (rtmpdump, then ffmpeg "
           "-c copy, one after the other) and against the same five pipelines at once")
FULL = {"batch_mb": 300, "batch_small_mb": 30, "batch_small_runs": 3, "batch_limit_s": 1800}
QUICK = {"batch_mb": 6, "batch_small_mb": 3, "batch_small_runs": 1, "batch_limit_s": 120}


def program_batch(ctx, idents, work, out=None, repair=True, threads=5, probe_ms=0,
                  rtmp_host=None):
    out = out or work / "out"
    out.mkdir(parents=True)
    line = ";".join(ctx.server.page(i) for i in idents)
    env = dict(ctx.env, QT_QPA_PLATFORM="offscreen")
    extra = ["--probe-ms", str(probe_ms)] if probe_ms else []
    p = run([str(ctx.bin / "bench-batch"), "--web", ctx.server.web_host,
             "--rtmp", rtmp_host or ctx.server.rtmp_host, "--urls", line, "--folder", str(out),
             "--threads", str(threads), "--repair", "1" if repair else "0",
             "--limit", str(ctx.settings["batch_limit_s"])] + extra,
            ctx.settings["batch_limit_s"] + 60, check=False, cwd=work, env=env)
    try:
        result = json.loads(p.stdout.decode().strip().splitlines()[-1])
    except (IndexError, ValueError):
        raise Broken(f"bench-batch printed no result: {p.stderr.decode(errors='replace')[-2000:]}")
    if p.returncode != 0 or not result["completed"]:
        log(p.stderr.decode(errors="replace")[-2000:])
        raise Broken(f"the batch did not succeed: {result['statuses'][-3:]}")
    mp4 = sorted(out.glob("*.mp4"))
    left = list(work.glob("*.flv")) + list(work.glob("*.part"))
    if len(mp4) != len(idents) or any(f.stat().st_size == 0 for f in mp4) or left:
        raise Broken(f"the batch left {[f.name for f in mp4]} in the output folder and "
                     f"{[f.name for f in left]} in the working folder")
    return result


LOOP = r"""
set -u
for id in "$@"; do
    rtmpdump -q -r "$URL" -y "video/$id" -o "$id.flv"
    ffmpeg -v error -nostdin -y -i "$id.flv" -c copy "$OUT/$id.mp4" && rm -f "$id.flv"
done
"""

PARALLEL = r"""
set -u
for id in "$@"; do
    ( rtmpdump -q -r "$URL" -y "video/$id" -o "$id.flv"
      ffmpeg -v error -nostdin -y -i "$id.flv" -c copy "$OUT/$id.mp4" && rm -f "$id.flv" ) &
done
wait
"""


def shell_batch(ctx, idents, work, script, url=None):
    out = work / "out"
    out.mkdir(parents=True)
    env = dict(ctx.env, URL=url or ctx.server.rtmp_url, OUT=str(out))
    start = time.perf_counter()
    p = run(["bash", "-c", script, "batch"] + list(idents), ctx.settings["batch_limit_s"] + 60,
            check=False, cwd=work, env=env)
    wall = time.perf_counter() - start
    mp4 = list(out.glob("*.mp4"))
    if p.returncode != 0 or len(mp4) != len(idents):
        raise Broken(f"the shell batch failed: {p.stderr.decode(errors='replace')[-2000:]}")
    return wall


def measure(ctx):
    s = ctx.settings
    rows = []
    idents = [ctx.media.programme(s["batch_mb"], n)[0] for n in range(1, 6)]
    small = [ctx.media.programme(s["batch_small_mb"], n)[0] for n in range(1, 6)]
    for n in range(1, 6):
        page_cache_read(ctx.media.programme(s["batch_mb"], n)[1])

    sides = ["program", "loop", "parallel"]
    walls = {k: [] for k in sides}
    shares, rss = [], []
    for i in range(s["runs"]):
        # Each side goes first, second and third in turn.
        order = sides[i % 3:] + sides[:i % 3]
        for side in order:
            work = ctx.work / "batch"
            work.mkdir(parents=True)
            try:
                if side == "program":
                    r = program_batch(ctx, idents, work)
                    walls[side].append(r["wall_s"])
                    shares.append(r["gui_cpu_s"] / (r["gui_cpu_s"] + r["children_cpu_s"]))
                    rss.append(r["gui_max_rss_kb"])
                else:
                    walls[side].append(shell_batch(ctx, idents, work,
                                                   LOOP if side == "loop" else PARALLEL))
            finally:
                shutil.rmtree(work, ignore_errors=True)
        log(f"batch run {i + 1}: " + ", ".join(f"{k} {walls[k][-1]:.2f} s" for k in sides))
    small_rss = []
    for i in range(s["batch_small_runs"]):
        work = ctx.work / "batch"
        work.mkdir(parents=True)
        try:
            small_rss.append(program_batch(ctx, small, work)["gui_max_rss_kb"])
        finally:
            shutil.rmtree(work, ignore_errors=True)

    prog, loop, par = walls["program"], walls["loop"], walls["parallel"]
    speedup = median([l / p for l, p in zip(loop, prog)])
    size = f"5 × {s['batch_mb']} MB"
    rows.append(Row(
        f"Batch of {size}, 5 at a time, repair on: against the shell loop (rtmpdump, then "
        "ffmpeg -c copy, one programme after the other)",
        f"{seconds_text(prog)} ({spread(prog)})", f"{seconds_text(loop)} ({spread(loop)})",
        f"{speedup:.2f}× faster", "≥ 3× faster", speedup >= 3.0,
        f"on this machine the five pipelines at once are themselves only "
        f"{median([l / q for l, q in zip(loop, par)]):.2f}× faster than the loop "
        "(median of pairs): that is the limit for any client here"))
    over = median([p - q for p, q in zip(prog, par)])
    over_ratio = median([p / q for p, q in zip(prog, par)])
    rows.append(Row(
        f"Batch of {size}: against the same five pipelines at once (the limit)",
        seconds_text(prog), f"{seconds_text(par)} ({spread(par)})",
        f"{over:+.2f} s per batch ({over_ratio:.2f})", "≤ +2 s (timer intervals)", over <= 2.0))
    share = median(shares)
    rows.append(Row(
        f"Batch of {size}: the GUI process's own share of the batch's CPU time",
        f"{share * 100:.2f} %", "—", "—", "≤ 2 %", share <= 0.02,
        "CPU of the GUI against that of all its children (tool, ffmpeg)"))
    growth = median(rss) / median(small_rss)
    rows.append(Row(
        f"GUI peak memory, batch of 5 × {s['batch_mb']} MB / 5 × {s['batch_small_mb']} MB",
        f"{median(rss) / 1024:.1f} / {median(small_rss) / 1024:.1f} MB", "—",
        f"{growth:.2f}", "≤ 1.10 (constant)", growth <= 1.10))
    return rows, dict(walls=walls, shares=shares, rss=rss, small_rss=small_rss)
