"""Benchmark `tool`: rtmpdump-rivu against Debian's rtmpdump on the same
stream, four kinds of programme, and its peak memory on a small and a large
stream."""

import shutil

from .common import (Broken, load_average, log, median, page_cache_read, same_file,
                     seconds_text, spread, timed)
from .media import KIND_NAMES, KINDS
from .report import Row
from .server import tool_arguments

NAME = "tool"
SUMMARY = ("rtmpdump-rivu against Debian's rtmpdump on the same stream, and the page cache "
           "as the limit; peak memory on a small and a large stream")
FULL = {"tool_sizes_mb": (30, 300)}
QUICK = {"tool_sizes_mb": (3, 12)}


def tool_download(ctx, tool, kind, ident, served, work, peer):
    """One download into an empty folder: dict of wall s, CPU s, peak RSS kB,
    bytes saved, exact (byte for byte the served file), refetches, exit
    code."""
    work.mkdir(parents=True, exist_ok=True)
    try:
        if peer:
            code, wall, rss, cpu, err = timed(
                ["rtmpdump", "-q", "-r", ctx.server.rtmp_url, "-y", f"{kind}/{ident}",
                 "-o", str(work / "peer.flv")], 600, cwd=work)
            out = work / "peer.flv"
            # rtmpdump says 2 ("may be incomplete") even for a whole stream.
            if code not in (0, 2) or not out.exists() or out.stat().st_size == 0:
                raise Broken(f"rtmpdump failed ({code}): {err[-1000:]}")
            return dict(wall=wall, cpu=cpu, rss=rss, saved=out.stat().st_size,
                        exact=same_file(out, ctx.served[ident]), refetches=0, code=code)
        code, wall, rss, cpu, err = timed(
            [tool] + tool_arguments(ctx.server, kind, ident, 30, 5), 600, cwd=work)
        files = [f for f in work.iterdir() if f.suffix == ".flv"]
        if code != 0 or len(files) != 1:
            raise Broken(f"rtmpdump-rivu failed ({code}): {err[-1000:]}")
        saved = files[0].stat().st_size
        if not same_file(files[0], ctx.served[ident]):
            raise Broken(f"rtmpdump-rivu saved {saved} bytes of {served}, not the served file")
        return dict(wall=wall, cpu=cpu, rss=rss, saved=saved, exact=True,
                    refetches=err.count("fetching again"), code=code)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def tool_pairs(ctx, kind, ident, path, runs):
    """`runs` pairs of downloads, the two sides one right after the other in
    alternating order."""
    served = path.stat().st_size
    ctx.served[ident] = path
    page_cache_read(path)  # into the cache, for both sides alike
    ours, peer, cache = [], [], []
    for i in range(runs):
        order = (False, True) if i % 2 == 0 else (True, False)
        result = {}
        for is_peer in order:
            result[is_peer] = tool_download(ctx, ctx.tool, kind, ident, served,
                                            ctx.work / "tool", is_peer)
        ours.append(result[False])
        peer.append(result[True])
        cache.append(page_cache_read(path))
    return dict(ours=ours, peer=peer, cache=cache, served=served)


def measure(ctx):
    s = ctx.settings
    small_mb, large_mb = s["tool_sizes_mb"]
    rows = []
    figures = {}
    ctx.served = {}
    kinds = [("looped", ("video",) + ctx.media.programme(large_mb))]
    kinds += [(name, ctx.media.kind(name, ctx.quick)) for name in KINDS]
    for name, (kind, ident, path) in kinds:
        before = load_average()
        f = tool_pairs(ctx, kind, ident, path, s["runs"])
        f["load"] = (before, load_average())
        figures[name] = f
        ours, peer = f["ours"], f["peer"]
        walls = [o["wall"] for o in ours]
        peer_walls = [p["wall"] for p in peer]
        ratio = median([o["wall"] / p["wall"] for o, p in zip(ours, peer)])
        gb = f["served"] / 1e9
        refetches = sum(o["refetches"] for o in ours)
        per_gb = refetches / (gb * len(ours))
        cpu = median([o["cpu"] for o in ours]) / gb
        peer_cpu = median([p["cpu"] for p in peer]) / gb
        peer_exact = sum(p["exact"] for p in peer)
        peer_exit2 = sum(p["code"] == 2 for p in peer)
        peer_short = median([f["served"] - p["saved"] for p in peer])
        log(f"tool {name}: ours {walls} peer {peer_walls} refetches "
            f"{[o['refetches'] for o in ours]} peer exact {peer_exact}/{len(peer)}; "
            f"load {f['load'][0]} -> {f['load'][1]}")
        rows.append(Row(
            f"RTMP tool, {KIND_NAMES[name]}, {f['served'] / 1e6:.0f} MB: wall time "
            "(rtmpdump-rivu / Debian's rtmpdump)",
            f"{seconds_text(walls)} ({spread(walls)})",
            f"{seconds_text(peer_walls)} ({spread(peer_walls)})",
            f"{ratio:.2f}", "≤ 1.00", ratio <= 1.0,
            f"files exact: rtmpdump-rivu {len(ours)} of {len(ours)}, rtmpdump {peer_exact} of "
            f"{len(peer)} (exit 2 in {peer_exit2}; its file {peer_short / 1e3:.1f} kB short of "
            "the served one, median; about 0.8 kB of that is its own header); CPU time per GB "
            f"{cpu:.2f} s against rtmpdump's {peer_cpu:.2f} s; load average "
            f"{f['load'][0]} before, {f['load'][1]} after"))
        rows.append(Row(
            f"RTMP tool, {KIND_NAMES[name]}: refetches (\"fetching again\") per GB",
            f"{per_gb:.2f} ({refetches} in {len(ours)} downloads)", "—", "—", "≤ 1.00",
            per_gb <= 1.0))

    big = figures["looped"]
    cache_ratio = median([o["wall"] / c for o, c in zip(big["ours"], big["cache"])])
    rows.append(Row(
        f"RTMP tool, {large_mb} MB looped clip, against the limit: reading the file from the "
        "page cache",
        seconds_text([o["wall"] for o in big["ours"]]), f"{median(big['cache']):.3f} s",
        f"{cache_ratio:.1f}", "(the limit)", None))
    small_ident, small_path = ctx.media.programme(small_mb)
    small = tool_pairs(ctx, "video", small_ident, small_path, s["runs"])
    rss = median([o["rss"] for o in big["ours"]])
    small_rss = median([o["rss"] for o in small["ours"]])
    peer_rss = median([p["rss"] for p in big["peer"]])
    peer_small_rss = median([p["rss"] for p in small["peer"]])
    growth = rss / small_rss
    rows.append(Row(
        f"RTMP tool peak memory, {large_mb} MB / {small_mb} MB stream",
        f"{rss / 1024:.1f} / {small_rss / 1024:.1f} MB",
        f"{peer_rss / 1024:.1f} / {peer_small_rss / 1024:.1f} MB",
        f"{growth:.2f} (peer {peer_rss / peer_small_rss:.2f})", "≤ 1.10 (constant)",
        growth <= 1.10))
    kinds_rss = ", ".join(f"{KIND_NAMES[n]} {median([o['rss'] for o in figures[n]['ours']]) / 1024:.1f}"
                          for n in KINDS)
    rows[-1].note = f"peak memory on the other kinds (MB): {kinds_rss}"
    figures["small"] = small
    return rows, figures
