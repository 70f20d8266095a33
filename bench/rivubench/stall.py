"""Benchmark `stall`: the longest time the window's event loop is held during
a batch of three large programmes."""

import os
import shutil
import tempfile
from pathlib import Path

from .batch import program_batch
from .common import log, median, page_cache_read
from .report import Row

NAME = "stall"
SUMMARY = ("the longest time the window's event loop is held during a batch of three large "
           "programmes, three at a time, repair off (the output folder on another filesystem "
           "than the working directory, where one can be found, so that the file is copied) "
           "and repair on")
FULL = {"stall_mb": 1900, "stall_runs": 2}
QUICK = {"stall_mb": 6, "stall_runs": 1}


PROBE_MS = 5
STALL_GOAL_MS = 50


def other_filesystem(work, needed):
    """A folder for output on another filesystem than `work` with room for
    `needed` bytes, or None."""
    here = os.stat(work).st_dev
    for candidate in ("/dev/shm", "/tmp", "/var/tmp"):
        try:
            if os.stat(candidate).st_dev == here:
                continue
            if shutil.disk_usage(candidate).free < needed * 1.2:
                continue
            return Path(tempfile.mkdtemp(prefix="rivu-bench-out-", dir=candidate))
        except OSError:
            continue
    return None


def measure(ctx):
    s = ctx.settings
    mb = s["stall_mb"]
    programmes = [ctx.media.programme(mb, n) for n in range(1, 4)]
    idents = [i for i, _ in programmes]
    needed = sum(path.stat().st_size for _, path in programmes)
    rows, figures = [], {}
    for repair in (False, True):
        stalls, gaps, walls = [], [], []
        elsewhere = False
        for i in range(s["stall_runs"]):
            for _, path in programmes:
                page_cache_read(path)
            work = ctx.work / "stall"
            work.mkdir(parents=True)
            out_root = None if repair else other_filesystem(work, needed)
            try:
                out = (out_root / "out") if out_root else None
                elsewhere = out_root is not None
                r = program_batch(ctx, idents, work, out=out, repair=repair, threads=3,
                                  probe_ms=PROBE_MS)
                stalls.append(r["longest_stall_ms"])
                gaps.append(r["stalls_ms"])
                walls.append(r["wall_s"])
            finally:
                shutil.rmtree(work, ignore_errors=True)
                if out_root:
                    shutil.rmtree(out_root, ignore_errors=True)
        worst = max(stalls)
        how = ("repair on" if repair else
               "repair off, copied to another filesystem" if elsewhere else
               "repair off, moved within one filesystem (no other one with room)")
        rows.append(Row(
            f"Longest event-loop stall, batch of 3 × {mb} MB, 3 at a time, {how}",
            f"{worst:.1f} ms (runs: {', '.join(f'{x:.1f}' for x in stalls)})", "—", "—",
            f"≤ {STALL_GOAL_MS} ms", worst <= STALL_GOAL_MS,
            f"probe timer every {PROBE_MS} ms; longest gaps of the worst run "
            f"{', '.join(f'{g:.1f}' for g in gaps[stalls.index(worst)])} ms; "
            f"batch {median(walls):.1f} s"))
        figures["on" if repair else "off"] = dict(stalls=stalls, gaps=gaps, walls=walls)
        log(f"stall, repair {'on' if repair else 'off'}: {stalls} ms")
    return rows, figures
