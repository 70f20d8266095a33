"""Benchmark `batch-link`: the batch's three sides through rivu-fault-proxy,
each connection limited like a real user's link, so that the network and not
the disk is the limit."""

import shutil

from .batch import LOOP, PARALLEL, program_batch, shell_batch
from .common import log, median, page_cache_read, seconds_text, spread
from .report import Row
from .server import APP, FaultProxy

NAME = "batch-link"
SUMMARY = ("the same three sides through rivu-fault-proxy, each connection limited to a rate "
           "like a real user's link and delayed, so that the network and not the disk is the "
           "limit (three runs: the loop alone takes 86 s a run)")
FULL = {"link_mb": 60, "link_runs": 3}
QUICK = {"link_mb": 3, "link_runs": 1}


# Each connection's link: a user's few MB/s per connection with the delay of a
# link across the country, so that five downloads at once are five times the
# throughput of one, as they are for real users.
LINK_RATE = 4_000_000  # bytes per second, from the server to the client
LINK_DELAY_MS = 20     # each way


def measure(ctx):
    s = ctx.settings
    mb = s["link_mb"]
    idents = [ctx.media.programme(mb, n)[0] for n in range(1, 6)]
    served = sum(ctx.media.programme(mb, n)[1].stat().st_size for n in range(1, 6))
    for n in range(1, 6):
        page_cache_read(ctx.media.programme(mb, n)[1])
    sides = ["program", "loop", "parallel"]
    walls = {k: [] for k in sides}
    saved = {k: [] for k in sides}
    shares = []
    with FaultProxy(ctx.bin / "rivu-fault-proxy", ctx.server.rtmp_host,
                    ctx.work / "link-proxy.log",
                    ["--rate", str(LINK_RATE), "--delay", str(LINK_DELAY_MS)]) as proxy:
        for i in range(s["link_runs"]):
            order = sides[i % 3:] + sides[:i % 3]
            for side in order:
                work = ctx.work / "batch-link"
                work.mkdir(parents=True)
                try:
                    if side == "program":
                        r = program_batch(ctx, idents, work, rtmp_host=proxy.host)
                        walls[side].append(r["wall_s"])
                        shares.append(r["gui_cpu_s"] / (r["gui_cpu_s"] + r["children_cpu_s"]))
                    else:
                        walls[side].append(shell_batch(
                            ctx, idents, work, LOOP if side == "loop" else PARALLEL,
                            url=f"rtmp://{proxy.host}/{APP}"))
                    saved[side].append(sum(f.stat().st_size for f in (work / "out").glob("*.mp4")))
                finally:
                    shutil.rmtree(work, ignore_errors=True)
            log(f"batch-link run {i + 1}: " + ", ".join(f"{k} {walls[k][-1]:.2f} s" for k in sides))

    prog, loop, par = walls["program"], walls["loop"], walls["parallel"]
    link = f"{LINK_RATE / 1e6:g} MB/s and {LINK_DELAY_MS} ms each way per connection"
    size = f"5 × {mb} MB"
    kept = median([q / p for p, q in zip(saved["program"], saved["parallel"])])
    speedup = median([l / p for l, p in zip(loop, prog)])
    rows = [Row(
        f"Batch of {size} over a link of {link}, 5 at a time, repair on: against the shell "
        "loop through the same link (rtmpdump, then ffmpeg -c copy, one after the other)",
        f"{seconds_text(prog)} ({spread(prog)})", f"{seconds_text(loop)} ({spread(loop)})",
        f"{speedup:.2f}× faster", "≥ 4.5× faster", speedup >= 4.5,
        f"served {served / 1e6:.0f} MB; one programme alone at the link's rate takes "
        f"{served / 5 / LINK_RATE:.1f} s")]
    over = median([p - q for p, q in zip(prog, par)])
    over_ratio = median([p / q for p, q in zip(prog, par)])
    rows.append(Row(
        f"Batch of {size} over the same link: against the same five pipelines at once",
        seconds_text(prog), f"{seconds_text(par)} ({spread(par)})",
        f"{over:+.2f} s per batch ({over_ratio:.2f})", "≤ +2 s", over <= 2.0,
        f"the pipelines' MP4s hold {kept * 100:.1f} % of the bytes of the program's: "
        "rtmpdump asks nginx for the whole stream at once, and nginx drops the frames that "
        "its queue cannot hold when the link is slower than that"))
    share = median(shares)
    rows.append(Row(
        f"Batch of {size} over the same link: the GUI process's own share of the batch's "
        "CPU time", f"{share * 100:.2f} % ({spread([x * 100 for x in shares])})", "—", "—",
        "≤ 1 %", share <= 0.01,
        "CPU of the GUI against that of all its children (tool, ffmpeg)"))
    return rows, dict(walls=walls, shares=shares, saved=saved)
