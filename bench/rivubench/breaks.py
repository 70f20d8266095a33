"""Benchmark `breaks`: a long programme over the tool's three connections
through a link like a real user's, broken once mid-download (an nginx worker
killed, which its master restarts) and cut off for good (the link gone, then
back for a second run in the same folder): what a break costs in time, how
much of what was on disk the part keeps, and what the second run fetches."""

import os
import random
import re
import shutil
import signal
import struct
import time

from .batch_link import LINK_DELAY_MS, LINK_RATE
from .common import Bench, Broken, free_port, load_average, log, median
from .common import seconds_text, spread
from .report import Row
from .server import WORKERS

NAME = "breaks"
SUMMARY = ("a 100 MB programme over the tool's three connections through rivu-fault-proxy's "
           "4 MB/s, 20 ms link, from nginx with one worker and with several (and through a "
           "link that holds only a real one's worth): the wall time with a worker killed at "
           "a random point against the unbroken download; the link gone for good at 60 %: "
           "what the part keeps, and what a second run fetches again")
# The servers and links: (nginx workers, whether the link holds only what a
# real one does; see LINK_HOLD).
FULL = {"breaks_mb": 100, "breaks_rounds": 5,
        "breaks_setups": ((1, False), (WORKERS, False), (1, True))}
# Large enough that the quick programme, too, comes over three connections.
QUICK = {"breaks_mb": 70, "breaks_rounds": 1, "breaks_setups": ((1, False), (WORKERS, False))}

# The broadcast-like kind (see media.KINDS): keyframes every 2 s, not where a
# stretch of the tool would want them.
KIND = "hd"
# The tool's own default; the figures are for what a user gets.
CONNECTIONS = 3
# What the program gives the tool, but --timeout: a break here is a reset, not
# a stall, and a tool that waits the program's whole minute is broken.
TIMEOUT, AUTO_RESUME = 30, 5
# Where the link is gone for good: short, so that giving up costs seconds.
GONE_TIMEOUT, GONE_AUTO_RESUME = 2, 1
# What the link holds on its way: twice its rate times its round trip (the
# line's own and a router's queue). Without a cap the proxy and the loopback
# socket buffers between it and nginx hold tens of MB per connection, all of
# a late stretch, and a worker killed at 70 % takes nothing with it.
LINK_HOLD = 2 * LINK_RATE * 2 * LINK_DELAY_MS // 1000
BREAK_SPAN = (0.30, 0.80)  # shares of the programme on disk
GONE_AT = 0.60
SEED = 22
RUN_LIMIT_S = 240  # at the link's rate one connection alone takes 25 s
POLL_S = 0.005     # the link brings 60 kB in that time

CLOSED = re.compile(r"connection (\d+): closed after (\d+) bytes from the server")


# The keyframe index (onMetaData's keyframes.filepositions), read with a
# small AMF0 reader: all that the benchmark needs of the script tag.

class _Amf:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("the script tag ends inside a value")
        part = self.data[self.at:self.at + n]
        self.at += n
        return part

    def key(self):
        (n,) = struct.unpack(">H", self.take(2))
        return self.take(n).decode(errors="replace")

    def pairs(self):
        found = {}
        while True:
            name = self.key()
            if not name and self.data[self.at:self.at + 1] == b"\x09":
                self.at += 1
                return found
            found[name] = self.value()

    def value(self):
        marker = self.take(1)[0]
        if marker == 0x00:
            return struct.unpack(">d", self.take(8))[0]
        if marker == 0x01:
            return self.take(1)[0] != 0
        if marker == 0x02:
            return self.key()
        if marker == 0x03:
            return self.pairs()
        if marker in (0x05, 0x06):
            return None
        if marker == 0x08:
            self.take(4)
            return self.pairs()
        if marker == 0x0A:
            (n,) = struct.unpack(">I", self.take(4))
            return [self.value() for _ in range(n)]
        if marker == 0x0B:
            (when,) = struct.unpack(">d", self.take(8))
            self.take(2)  # the time zone, always 0
            return when
        if marker == 0x0C:
            (n,) = struct.unpack(">I", self.take(4))
            return self.take(n).decode(errors="replace")
        raise ValueError(f"AMF0 marker {marker} is not read here")


def keyframe_positions(path):
    """The byte positions of the programme's keyframes, from its index."""
    with open(path, "rb") as f:
        head = f.read(9)
        if head[:3] != b"FLV":
            raise Broken(f"{path} is no FLV file")
        f.seek(struct.unpack(">I", head[5:9])[0] + 4)
        tag = f.read(11)
        if len(tag) < 11 or tag[0] != 18:
            raise Broken(f"{path} does not begin with a script tag")
        body = f.read(int.from_bytes(tag[1:4], "big"))
    amf = _Amf(body)
    try:
        if amf.value() != "onMetaData":
            raise ValueError("the first script tag is not onMetaData")
        meta = amf.value()
        positions = [int(p) for p in meta["keyframes"]["filepositions"]]
    except (ValueError, KeyError, TypeError) as e:
        raise Broken(f"no keyframe index in {path}: {e}")
    if len(positions) < 2:
        raise Broken(f"{path} has a keyframe index of {len(positions)} entries")
    return positions


def established(port):
    """Socket inodes of the established connections to 127.0.0.1:`port`."""
    found = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "01" and int(fields[1].split(":")[1], 16) == port:
                found.add(fields[9])
    return found


def held_by(pid, inodes):
    """How many of the connections `inodes` the process `pid` holds."""
    count = 0
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return 0
    for fd in fds:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:[") and link[8:-1] in inodes:
            count += 1
    return count


class BreaksBench(Bench):
    """The broadcast-like programme from nginx with `workers` workers, each
    run through a link of its own."""

    def __init__(self, ctx, workers, held):
        kind, ident, path = ctx.media.kind_of_size(KIND, ctx.settings["breaks_mb"])
        super().__init__(ctx, f"breaks-{workers}{'-held' if held else ''}", kind, ident, path,
                         workers)
        self.workers, self.held = workers, held
        # One for the points and one for the workers, so that every setup
        # breaks at the same points.
        self.rng = random.Random(SEED)
        self.worker_rng = random.Random(SEED)

    def link(self, port=None):
        """The link of one run; on `port` when given (the same address for a
        second run)."""
        options = ["--rate", str(LINK_RATE), "--delay", str(LINK_DELAY_MS)]
        if self.held:
            options += ["--hold", str(LINK_HOLD)]
        if port:
            options += ["--listen", str(port)]
        return self.proxy(options)

    def wait_on_disk(self, run, nbytes):
        run.wait_saved(nbytes, RUN_LIMIT_S, POLL_S)

    def kill_worker(self):
        """Kills (SIGKILL) a worker that serves the tool: the only one, or
        one of those that hold its connections. How many it held."""
        _, workers = self.server.pids()
        inodes = established(self.server.rtmp_port)
        holding = [(pid, n) for pid in workers if (n := held_by(pid, inodes))]
        if not holding:
            # The server has sent all of it; what is left waits in the link
            # and the sockets, and a kill takes nothing with it.
            log(f"breaks: no nginx worker holds a connection to port {self.server.rtmp_port} "
                "any more: the server has sent the whole programme, nothing to break")
            return 0
        pid, held = self.worker_rng.choice(holding)
        os.kill(pid, signal.SIGKILL)
        return held


def server_bytes(proxy, limit=10):
    """(bytes from the server, connections) over all of the proxy's
    connections, once each has closed (within `limit` s)."""
    deadline = time.perf_counter() + limit
    while True:
        with proxy.arrived:
            lines = [line for _, line in proxy.events]
        accepted = sum(": accepted" in line for line in lines)
        closed = {int(m[1]): int(m[2]) for m in map(CLOSED.search, lines) if m}
        if len(closed) >= accepted or time.perf_counter() > deadline:
            if len(closed) < accepted:
                raise Broken(f"rivu-fault-proxy: {accepted - len(closed)} connections of "
                             f"{accepted} not closed {limit} s after the tool's end")
            return sum(closed.values()), accepted
        time.sleep(0.05)


def download(b, share):
    """One download, unbroken (share None) or with a worker killed once
    `share` of the programme is on disk: dict of wall s, server bytes,
    connections, resumes and, broken, the connections the worker held."""
    folder = b.folder()
    try:
        with b.link() as proxy:
            with b.tool(TIMEOUT, AUTO_RESUME, proxy.host, folder=folder) as run:
                held = 0
                if share is not None:
                    b.wait_on_disk(run, int(share * b.size))
                    held = b.kill_worker()
                ended = run.wait(RUN_LIMIT_S)
                run.expect(0)
                b.exact(run)
                err = run.err()
            sent, connections = server_bytes(proxy)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return dict(wall=ended - run.started, sent=sent, connections=connections, held=held,
                resumes=err.count("); resuming"))


def gone_and_back(b):
    """The link gone for good once GONE_AT of the programme is on disk, then
    back for a second run in the same folder: dict of bytes on disk at the
    end of the link, bytes in the kept part, bytes from the server for the
    second run, its connections, and whether it said it continued the part."""
    folder = b.folder()
    port = free_port()
    try:
        with b.link(port) as proxy:
            with b.tool(GONE_TIMEOUT, GONE_AUTO_RESUME, proxy.host, folder=folder) as run:
                b.wait_on_disk(run, int(GONE_AT * b.size))
                # SIGKILL: the kernel ends every connection at once, whatever
                # the proxy was doing, as for a server that is gone.
                proxy.process.kill()
                proxy.process.wait(5)
                on_disk = run.saved()
                run.wait(RUN_LIMIT_S)
                run.expect(2)
        kept = run.saved()
        with b.link(port) as proxy:
            with b.tool(TIMEOUT, AUTO_RESUME, proxy.host, folder=folder, again=True) as again:
                again.wait(RUN_LIMIT_S)
                again.expect(0)
                b.exact(again)
                err = again.err()
            sent, connections = server_bytes(proxy)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return dict(on_disk=on_disk, kept=kept, sent=sent, connections=connections,
                continued="Continuing the part of an earlier run" in err)


def mb(n):
    return f"{n / 1e6:.1f} MB"


def measure_setup(ctx, workers, held):
    s = ctx.settings
    b = BreaksBench(ctx, workers, held)
    positions = keyframe_positions(b.path)
    gaps = [q - p for p, q in zip(positions, positions[1:])]
    interval, usual = max(gaps), median(gaps)
    before = load_average()
    whole, broken, points, gone = [], [], [], []
    with b:
        for i in range(s["breaks_rounds"]):
            share = b.rng.uniform(*BREAK_SPAN)
            points.append(share)
            result = {}
            for is_broken in ((False, True) if i % 2 == 0 else (True, False)):
                result[is_broken] = download(b, share if is_broken else None)
            whole.append(result[False])
            broken.append(result[True])
            gone.append(gone_and_back(b))
            log(f"breaks, {workers} worker(s){', link held' if held else ''}, round {i + 1}: unbroken "
                f"{whole[-1]['wall']:.2f} s, worker killed at {share * 100:.0f} % "
                f"({broken[-1]['held']} connections) {broken[-1]['wall']:.2f} s; gone at "
                f"{GONE_AT * 100:.0f} %: kept {mb(gone[-1]['kept'])} of {mb(gone[-1]['on_disk'])}, "
                f"second run {mb(gone[-1]['sent'])} for {mb(b.size - gone[-1]['kept'])} missing")
    after = load_average()

    who = f"nginx with {workers} worker{'s' if workers > 1 else ''}"
    link = f"{LINK_RATE / 1e6:g} MB/s and {LINK_DELAY_MS} ms each way per connection"
    if held:
        link += f" that holds {LINK_HOLD / 1e3:.0f} kB on its way (`--hold`)"
    what = f"{b.size / 1e6:.0f} MB of 720p x264 over {CONNECTIONS} connections and a link of {link}"
    load = f"load average {before} before, {after} after"
    walls, unbroken = [r["wall"] for r in broken], [r["wall"] for r in whole]
    ratios = [x["wall"] / y["wall"] for x, y in zip(broken, whole)]
    rows = [Row(
        f"One break, {what}, {who}: wall time with a worker killed (SIGKILL) at "
        f"{BREAK_SPAN[0] * 100:.0f}–{BREAK_SPAN[1] * 100:.0f} % on disk, `--autoResume "
        f"{AUTO_RESUME}`, against the download unbroken",
        f"{seconds_text(walls)} ({spread(walls)})", f"{seconds_text(unbroken)} ({spread(unbroken)})",
        f"{median(ratios):.2f} (worst {max(ratios):.2f})", "≤ 1.15 (the worst)",
        max(ratios) <= 1.15,
        f"killed at {', '.join(f'{p * 100:.0f}' for p in points)} % (seeded, {SEED}); the "
        f"worker held {', '.join(str(r['held']) for r in broken)} of the tool's connections; "
        f"resumes {', '.join(str(r['resumes']) for r in broken)}; connections "
        f"{', '.join(str(r['connections']) for r in broken)} (unbroken "
        f"{', '.join(str(r['connections']) for r in whole)}); files exact {2 * len(walls)} of "
        f"{2 * len(walls)}; {load}")]
    # Against the unbroken download of the same pair, so that what the
    # protocol adds to the file's bytes does not count.
    extra = [x["sent"] - y["sent"] for x, y in zip(broken, whole)]
    allowed = [interval * x["held"] for x in broken]
    rows.append(Row(
        f"One break, the same: the server's bytes, against the download unbroken",
        f"{median(extra) / 1e6:+.2f} MB (median; {', '.join(f'{e / 1e6:+.2f}' for e in extra)})",
        f"{mb(median([y['sent'] for y in whole]))}", "—",
        "≤ + 1 keyframe interval per broken connection",
        all(e <= a for e, a in zip(extra, allowed)),
        f"the server's bytes are rivu-fault-proxy's count of what it passed from the server, "
        f"over all the run's connections; a keyframe interval is the largest gap between "
        f"consecutive positions in the programme's index, {mb(interval)} (median gap "
        f"{mb(usual)}); allowed {', '.join(f'{a / 1e6:.2f}' for a in allowed)} MB"))
    shares = [g["kept"] / g["on_disk"] * 100 for g in gone]
    rows.append(Row(
        f"Link gone for good at {GONE_AT * 100:.0f} % on disk, {what}, {who}: what the kept "
        "part holds of what was on disk",
        f"{median(shares):.1f} % (worst {min(shares):.1f} %)", "—", "—", "≥ 95 % (the worst)",
        min(shares) >= 95,
        f"bytes of data in the part (SEEK_DATA/SEEK_HOLE: a part whose stretches were written "
        f"side by side is sparse) right after the proxy ended and once the tool had ended "
        f"(exit code 2; `--timeout {GONE_TIMEOUT} --autoResume {GONE_AUTO_RESUME}`): "
        + "; ".join(f"{mb(g['kept'])} of {mb(g['on_disk'])}" for g in gone)))
    missing = [b.size - g["kept"] for g in gone]
    over = [g["sent"] - m for g, m in zip(gone, missing)]
    allowance = 2 * CONNECTIONS * interval
    rows.append(Row(
        f"The same, then the link back and a second run in the folder: the server's bytes "
        "against what the part was missing",
        f"{median(over) / 1e6:+.2f} MB (median; {', '.join(f'{o / 1e6:+.2f}' for o in over)})",
        f"{mb(median(missing))} missing (median)",
        f"{median([g['sent'] / m for g, m in zip(gone, missing)]):.2f}",
        f"≤ + 2 keyframe intervals per stretch ({CONNECTIONS}: {mb(allowance)})",
        max(over) <= allowance,
        f"files exact {len(gone)} of {len(gone)}; connections "
        f"{', '.join(str(g['connections']) for g in gone)}; said it continued the part in "
        f"{sum(g['continued'] for g in gone)} of {len(gone)}"))
    figures = dict(whole=whole, broken=broken, points=points, gone=gone, interval=interval,
                   usual=usual, size=b.size, load=(before, after))
    return rows, figures


def measure(ctx):
    rows, figures = [], {}
    for workers, held in ctx.settings["breaks_setups"]:
        found, figures[(workers, held)] = measure_setup(ctx, workers, held)
        rows += found
    return rows, figures
