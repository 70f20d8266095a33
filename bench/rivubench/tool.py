"""Benchmark `tool`: rtmpdump-rivu against Debian's rtmpdump on the same
stream, four kinds of programme, from nginx with one worker and with several,
beside the tool's own one-connection and three-connection times; the same
over a link like a real user's; and its peak memory on a small and a large
stream."""

import shutil

from .batch_link import LINK_DELAY_MS, LINK_RATE
from .common import (Broken, load_average, log, median, page_cache_read, same_file,
                     seconds_text, spread, timed)
from .media import KIND_NAMES, KINDS
from .report import Row
from .server import APP, WORKERS, FaultProxy, Server, tool_arguments

NAME = "tool"
SUMMARY = ("rtmpdump-rivu against Debian's rtmpdump on the same stream, from nginx with one "
           "worker and with five, beside the tool over one and over three connections, and "
           "the page cache as the limit; the same over a 4 MB/s, 20 ms link; peak memory on "
           "a small and a large stream")
# tool_servers: the nginx workers of each server measured on. On one worker
# every connection of a download queues on the same CPU, and extra
# connections can cost more than they bring; on five they are served side by
# side. The link's programme is the broadcast-like kind (see media.KINDS),
# of the size the breaks benchmark fetches through the same link: the tool's
# fixed costs (its later connections' starts, about 0.4 s) weigh less there
# than on a shorter one, and rtmpdump's 25 s through the link still keep the
# run in minutes.
FULL = {"tool_sizes_mb": (30, 300), "tool_servers": (1, WORKERS),
        "tool_link_mb": 100, "tool_link_runs": 3, "tool_link_servers": (WORKERS, 1)}
QUICK = {"tool_sizes_mb": (3, 12), "tool_servers": (1, WORKERS),
         "tool_link_mb": None, "tool_link_runs": 1, "tool_link_servers": (WORKERS,)}

# The sides of a comparison: the tool as the program runs it (its own
# number of connections), the tool held to one and to three connections, and
# Debian's rtmpdump. The default's figures are what a user gets; the other
# two tell whether the extra connections pay on that server and kind.
DEFAULT, ONE, THREE, PEER = "default", "c1", "c3", "rtmpdump"
CONNECTIONS = {DEFAULT: [], ONE: ["--connections", "1"], THREE: ["--connections", "3"]}
SIDES = (DEFAULT, ONE, THREE, PEER)
LABELS = {DEFAULT: "rtmpdump-rivu", ONE: "rtmpdump-rivu --connections 1",
          THREE: "rtmpdump-rivu --connections 3", PEER: "Debian's rtmpdump"}

# Goals of the wall time against rtmpdump. With one worker the server's one
# CPU is the limit for every client, so the tool only has to be no slower;
# with five, the video kinds come in stretches side by side. The audio kind
# has no keyframe index and comes over one connection whatever the server.
ONE_WORKER_GOAL = 1.00
WORKERS_GOAL = {"looped": 0.60, "hd": 0.60, "sd": 0.60, "audio": 1.00}
# The default's number of connections must cost next to nothing against one
# connection, wherever extra connections do not pay.
AGAINST_ONE_GOAL = 1.05
LINK_GOAL = 2.8  # times faster than rtmpdump through the link

RUN_LIMIT_S = 600


def tool_download(ctx, side, url, kind, ident, served, work):
    """One download by `side` into an empty folder, from `url` (the server
    or a proxy in front of it): dict of wall s, CPU s, peak RSS kB, bytes
    saved, exact (byte for byte the served file), refetches, exit code."""
    work.mkdir(parents=True, exist_ok=True)
    try:
        if side == PEER:
            code, wall, rss, cpu, err = timed(
                ["rtmpdump", "-q", "-r", url["rtmp"], "-y", f"{kind}/{ident}",
                 "-o", str(work / "peer.flv")], RUN_LIMIT_S, cwd=work)
            out = work / "peer.flv"
            # rtmpdump says 2 ("may be incomplete") even for a whole stream.
            if code not in (0, 2) or not out.exists() or out.stat().st_size == 0:
                raise Broken(f"rtmpdump failed ({code}): {err[-1000:]}")
            return dict(wall=wall, cpu=cpu, rss=rss, saved=out.stat().st_size,
                        exact=same_file(out, ctx.served[ident]), refetches=0, code=code)
        before = url["server"].worker_ticks()
        code, wall, rss, cpu, err = timed(
            [ctx.tool] + tool_arguments(url["server"], kind, ident, 30, 5, url["host"])
            + CONNECTIONS[side], RUN_LIMIT_S, cwd=work)
        after = url["server"].worker_ticks()
        workers = sum(after.get(pid, 0) > ticks for pid, ticks in before.items())
        files = [f for f in work.iterdir() if f.suffix == ".flv"]
        if code != 0 or len(files) != 1:
            raise Broken(f"{LABELS[side]} failed ({code}): {err[-1000:]}")
        saved = files[0].stat().st_size
        if not same_file(files[0], ctx.served[ident]):
            raise Broken(f"{LABELS[side]} saved {saved} bytes of {served}, not the served file")
        # A resume or a refetch is what makes one download of a series far
        # slower than the others: its reason goes to the log, and so does how
        # the first split was judged.
        said = [line for line in err.replace("\r", "\n").splitlines()
                if "fetching again" in line or "); resuming" in line
                or "going on without it" in line or "More connections" in line]
        if said:
            log(f"{LABELS[side]}, {ident}, {wall:.2f} s: " + " / ".join(said)[-1500:])
        return dict(wall=wall, cpu=cpu, rss=rss, saved=saved, exact=True,
                    refetches=err.count("fetching again"), code=code, workers=workers)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def direct(server):
    return dict(server=server, host=None, rtmp=server.rtmp_url)


def through(server, proxy):
    return dict(server=server, host=proxy.host, rtmp=f"rtmp://{proxy.host}/{APP}")


def rounds(ctx, url, kind, ident, path, runs, sides):
    """`runs` rounds of one download by each of `sides`, one right after
    the other, the order rotated each round so that a drift of the
    machine's load falls on every side alike: {side: [result]}, the page
    cache's read time after each round and the bytes served."""
    served = path.stat().st_size
    ctx.served[ident] = path
    page_cache_read(path)  # into the cache, for every side alike
    found = {side: [] for side in sides}
    cache = []
    for i in range(runs):
        shift = i % len(sides)
        for side in sides[shift:] + sides[:shift]:
            found[side].append(tool_download(ctx, side, url, kind, ident, served,
                                             ctx.work / "tool"))
        cache.append(page_cache_read(path))
    return dict(found=found, cache=cache, served=served)


def walls(results):
    return [r["wall"] for r in results]


def wall_text(results):
    w = walls(results)
    return f"{seconds_text(w)} ({spread(w)})"


def pair_ratio(ours, theirs, key="wall"):
    """The median of the ratios taken round by round. /usr/bin/time counts
    in hundredths of a second, which a quick run's downloads may not reach:
    a round whose denominator is 0 says nothing."""
    ratios = [o[key] / t[key] for o, t in zip(ours, theirs) if t[key] > 0]
    return median(ratios) if ratios else float("nan")


def served_by(results):
    """How many of the server's workers the downloads' connections reached,
    and the wall time by that number: on several workers the rows are a
    mixture of these."""
    counts = sorted({r["workers"] for r in results}, reverse=True)
    parts = []
    for n in counts:
        w = [r["wall"] for r in results if r["workers"] == n]
        parts.append(f"{n} in {len(w)} (median {median(w):.2f} s)")
    return "nginx workers that served rtmpdump-rivu's connections: " + ", ".join(parts)


def server_name(workers):
    return f"nginx with {workers} worker{'s' if workers > 1 else ''}"


def server_rows(ctx, workers, figures):
    """The rows of one server's four kinds."""
    rows = []
    who = server_name(workers)
    cpu_ours, cpu_peer, cpu_ratios, refetch_kinds = [], [], [], []
    refetches = downloads = 0
    gb_all = 0.0
    for name, f in figures.items():
        r = f["found"]
        ours, one, three, peer = r[DEFAULT], r[ONE], r[THREE], r[PEER]
        gb = f["served"] / 1e9
        ratio = pair_ratio(ours, peer)
        goal = ONE_WORKER_GOAL if workers == 1 else WORKERS_GOAL[name]
        peer_exact = sum(p["exact"] for p in peer)
        peer_exit2 = sum(p["code"] == 2 for p in peer)
        peer_short = median([f["served"] - p["saved"] for p in peer])
        tool_runs = len(ours) + len(one) + len(three)
        kind_refetches = sum(x["refetches"] for x in ours + one + three)
        refetches += kind_refetches
        downloads += tool_runs
        gb_all += gb * tool_runs
        refetch_kinds.append(f"{name} {kind_refetches}")
        cpu_ours.append(f"{name} {median([o['cpu'] for o in ours]) / gb:.2f}")
        cpu_peer.append(f"{name} {median([p['cpu'] for p in peer]) / gb:.2f}")
        cpu_ratios.append(pair_ratio(ours, peer, "cpu"))
        what = f"RTMP tool, {who}, {KIND_NAMES[name]}, {f['served'] / 1e6:.0f} MB"
        rows.append(Row(
            f"{what}: wall time (rtmpdump-rivu / Debian's rtmpdump)",
            wall_text(ours), wall_text(peer), f"{ratio:.2f}", f"≤ {goal:.2f}", ratio <= goal,
            f"files exact: rtmpdump-rivu {tool_runs} of {tool_runs} (all three sides), "
            f"rtmpdump {peer_exact} of {len(peer)} (exit 2 in {peer_exit2}; its file "
            f"{peer_short / 1e3:.1f} kB short of the served one, median; about 0.8 kB of that "
            f"is its own header); rtmpdump-rivu --connections 3 / rtmpdump "
            f"{pair_ratio(three, peer):.2f}, --connections 1 / rtmpdump "
            f"{pair_ratio(one, peer):.2f}; load average {f['load'][0]} before, "
            f"{f['load'][1]} after"))
        if workers > 1:
            rows[-1].note += "; " + served_by(ours)
        against_one = pair_ratio(ours, one)
        rows.append(Row(
            f"{what}: wall time (rtmpdump-rivu / rtmpdump-rivu --connections 1)",
            wall_text(ours), wall_text(one), f"{against_one:.2f}", f"≤ {AGAINST_ONE_GOAL:.2f}",
            against_one <= AGAINST_ONE_GOAL))
        rows.append(Row(
            f"{what}: wall time (rtmpdump-rivu --connections 3 / rtmpdump-rivu --connections 1)",
            wall_text(three), wall_text(one), f"{pair_ratio(three, one):.2f}", "—", None))
    worst = max((x for x in cpu_ratios if x == x), default=float("nan"))
    rows.append(Row(
        f"RTMP tool, {who}: CPU time per GB (rtmpdump-rivu / Debian's rtmpdump), each kind",
        ", ".join(cpu_ours) + " s", ", ".join(cpu_peer) + " s",
        f"{worst:.2f} (the largest of {', '.join(f'{x:.2f}' for x in cpu_ratios)})",
        "< 1.00 on each kind", worst < 1.0,
        "user and system time of the whole download, the tool's later connections "
        "included; the ratio is the median of the pairs' ratios"))
    per_gb = refetches / gb_all
    rows.append(Row(
        f"RTMP tool, {who}: refetches (\"fetching again\") per GB, all kinds and sides",
        f"{per_gb:.2f} ({refetches} in {downloads} downloads)", "—", "—", "≤ 1.00",
        per_gb <= 1.0, "by kind: " + ", ".join(refetch_kinds)))
    return rows


def kinds(ctx):
    large_mb = ctx.settings["tool_sizes_mb"][1]
    found = [("looped", ("video",) + ctx.media.programme(large_mb))]
    return found + [(name, ctx.media.kind(name, ctx.quick)) for name in KINDS]


def servers(ctx, workers_list):
    """(workers, server, started) for each number of workers: the shared
    server where it has that many, else one started here, which the caller
    stops."""
    for workers in workers_list:
        if workers == ctx.server.workers:
            yield workers, ctx.server, False
        else:
            server = Server(ctx.media.dir, ctx.work / f"tool-{workers}", workers)
            server.start()
            yield workers, server, True


def on_servers(ctx, workers_list, measure_one):
    results = {}
    for workers, server, started in servers(ctx, workers_list):
        try:
            results[workers] = measure_one(workers, server)
        finally:
            if started:
                server.stop()
    return results


def measure_link(ctx, workers, server):
    s = ctx.settings
    if s["tool_link_mb"]:
        kind, ident, path = ctx.media.kind_of_size("hd", s["tool_link_mb"])
    else:
        kind, ident, path = ctx.media.kind("hd", ctx.quick)
    before = load_average()
    with FaultProxy(ctx.bin / "rivu-fault-proxy", server.rtmp_host,
                    ctx.work / f"tool-link-{workers}.log",
                    ["--rate", str(LINK_RATE), "--delay", str(LINK_DELAY_MS)]) as proxy:
        f = rounds(ctx, through(server, proxy), kind, ident, path, s["tool_link_runs"],
                   SIDES)
    f["load"] = (before, load_average())
    r = f["found"]
    log(f"tool over the link, {server_name(workers)}: " + "; ".join(
        f"{side} {[round(x, 2) for x in walls(r[side])]}" for side in SIDES)
        + f"; load {f['load'][0]} -> {f['load'][1]}")
    who = server_name(workers)
    link = f"{LINK_RATE / 1e6:g} MB/s and {LINK_DELAY_MS} ms each way per connection"
    what = (f"RTMP tool over a link of {link}, {who}, {KIND_NAMES['hd']}, "
            f"{f['served'] / 1e6:.0f} MB")
    peer = r[PEER]
    speedup = pair_ratio(peer, r[THREE])
    peer_exact = sum(p["exact"] for p in peer)
    tool_runs = sum(len(r[side]) for side in (DEFAULT, ONE, THREE))
    rows = [Row(
        f"{what}: wall time against Debian's rtmpdump, rtmpdump-rivu --connections 3",
        wall_text(r[THREE]), wall_text(peer), f"{speedup:.2f}× faster",
        f"≥ {LINK_GOAL}× faster", speedup >= LINK_GOAL,
        f"one connection at the link's rate takes {f['served'] / LINK_RATE:.1f} s; files "
        f"exact: rtmpdump-rivu {tool_runs} of {tool_runs}, rtmpdump {peer_exact} of "
        f"{len(peer)}; rtmpdump-rivu as the program runs it (its own number of connections) "
        f"{wall_text(r[DEFAULT])}, {pair_ratio(peer, r[DEFAULT]):.2f}× faster; load average "
        f"{f['load'][0]} before, {f['load'][1]} after")]
    rows.append(Row(
        f"{what}: wall time against Debian's rtmpdump, rtmpdump-rivu --connections 1",
        wall_text(r[ONE]), wall_text(peer), f"{pair_ratio(peer, r[ONE]):.2f}× faster", "—",
        None))
    return rows, f


def measure(ctx):
    s = ctx.settings
    small_mb, large_mb = s["tool_sizes_mb"]
    ctx.served = {}
    programmes = kinds(ctx)

    def on_server(workers, server):
        figures = {}
        for name, (kind, ident, path) in programmes:
            before = load_average()
            f = rounds(ctx, direct(server), kind, ident, path, s["runs"], SIDES)
            f["load"] = (before, load_average())
            figures[name] = f
            log(f"tool, {server_name(workers)}, {name}: " + "; ".join(
                f"{side} {[round(x, 2) for x in walls(f['found'][side])]}" for side in SIDES)
                + f"; load {f['load'][0]} -> {f['load'][1]}")
        return figures

    by_server = on_servers(ctx, s["tool_servers"], on_server)
    rows = []
    for workers, figures in by_server.items():
        rows += server_rows(ctx, workers, figures)

    # The limit and the memory on the server of several workers (the
    # shared one), where the tool is fastest.
    many = ctx.server.workers if ctx.server.workers in by_server else max(by_server)
    on_many = by_server[many]
    big = on_many["looped"]
    ours = big["found"][DEFAULT]
    cache_ratio = median([o["wall"] / c for o, c in zip(ours, big["cache"])])
    rows.append(Row(
        f"RTMP tool, {server_name(many)}, {large_mb} MB looped clip, against the limit: "
        "reading the file from the page cache",
        seconds_text(walls(ours)), f"{median(big['cache']):.3f} s", f"{cache_ratio:.1f}",
        "(the limit)", None))
    small_ident, small_path = ctx.media.programme(small_mb)
    small = rounds(ctx, direct(ctx.server), "video", small_ident, small_path, s["runs"],
                   (DEFAULT, ONE, PEER))["found"]

    def peak(results):
        return median([r["rss"] for r in results])

    # Each connection has a receive ring of its own, and a stream just over
    # the size from which it is split may come over one connection or two:
    # the size's own effect shows over one connection on both streams.
    rss, small_rss = peak(big["found"][ONE]), peak(small[ONE])
    peer_rss, peer_small_rss = peak(big["found"][PEER]), peak(small[PEER])
    growth = rss / small_rss
    kinds_rss = ", ".join(
        f"{KIND_NAMES[n]} {peak(on_many[n]['found'][DEFAULT]) / 1024:.1f}" for n in KINDS)
    rows.append(Row(
        f"RTMP tool peak memory over one connection, {large_mb} MB / {small_mb} MB stream",
        f"{rss / 1024:.1f} / {small_rss / 1024:.1f} MB",
        f"{peer_rss / 1024:.1f} / {peer_small_rss / 1024:.1f} MB",
        f"{growth:.2f} (peer {peer_rss / peer_small_rss:.2f})", "≤ 1.10 (constant)",
        growth <= 1.10,
        f"the largest process's, {server_name(many)}; as the program runs it (up to three "
        f"connections): {peak(ours) / 1024:.1f} / {peak(small[DEFAULT]) / 1024:.1f} MB, and on "
        f"the other kinds (MB): {kinds_rss}"))

    link = on_servers(ctx, s["tool_link_servers"], lambda w, srv: measure_link(ctx, w, srv))
    for found, _ in link.values():
        rows += found
    return rows, dict(servers=by_server, small=small,
                      link={w: f for w, (_, f) in link.items()})
