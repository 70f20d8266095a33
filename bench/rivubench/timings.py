"""Benchmark `timings`: how soon rtmpdump-rivu ends when it is stopped or its
server fails, in milliseconds and seconds. The test suite checks what the
tool does in each of these cases; how long it takes depends on the machine
and its load, so it is measured here and reported, not judged."""

import datetime
import os
import select
import signal
import subprocess
import time

from .common import Broken, free_port, load_average, log, median, page_cache_read, same_file
from .report import Section, commit
from .server import WORKERS, FaultProxy, Server, tool_arguments

NAME = "timings"
SUMMARY = ("how soon rtmpdump-rivu ends: after SIGTERM, SIGINT or SIGHUP mid-download; when "
           "its server goes away for good or stalls, mid-download and before any data; and "
           "over two connections with the second stalled (its own nginx, and "
           "rivu-fault-proxy)")
# The programme: long enough at full speed that a break lands inside it, and
# over 32 MB so that it comes over several connections.
FULL = {"timings_mb": 300}
QUICK = {"timings_mb": 45}

# A break comes once this share of the programme is saved: well into it, and
# with every connection still inside its own stretch (each one's third, over
# three), so that none is waiting for the next stretch's when it comes.
SHARE = 0.25
# Where the server fails: short, so that a stall costs seconds, not minutes.
TIMEOUT, AUTO_RESUME = 2, 1
# Where the download is meant to go on: what the program gives the tool.
PROGRAM_TIMEOUT, PROGRAM_AUTO_RESUME = 60, 5
# The second connection of two stops after its first byte, for longer than a
# download takes: it has saved nothing when the first gets to its stretch,
# and the first goes on into it. (At full speed a programme of this size is
# fetched before the second would have saved anything; a stretch that
# stalls once it has saved some of its own resumes after --timeout, as the
# first does, which the soak checks.)
STALL_RULE = "stall@1:30"
# Longest waits for the tool, none of them reached by a tool that works.
START_LIMIT_S = 60
END_LIMIT_S = 30
DOWNLOAD_LIMIT_S = 180


class ToolRun:
    """One rtmpdump-rivu in a new folder of its own, its standard error into a
    file there. Its end is seen through a pidfd, at the moment it comes."""

    def __init__(self, ctx, work, args, again=False):
        """`again`: a later run in the folder of an earlier one, which it
        may continue."""
        self.work = work
        work.mkdir(parents=True, exist_ok=again)
        self.err_path = work / ("tool-again.err" if again else "tool.err")
        with open(self.err_path, "wb") as err:
            self.started = time.perf_counter()
            self.process = subprocess.Popen([ctx.tool] + args, cwd=work,
                                            stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=err)
        self.pidfd = os.pidfd_open(self.process.pid)

    @property
    def pid(self):
        return self.process.pid

    def err(self):
        return self.err_path.read_bytes().decode(errors="replace")

    def saved(self):
        """Bytes on disk in its part: a later stretch writes far into the part
        at once, so the part's size says little."""
        total = 0
        for entry in os.scandir(self.work):
            if entry.name.endswith(".part"):
                try:
                    total += entry.stat().st_blocks * 512
                except OSError:
                    pass
        return total

    def wait_saved(self, nbytes):
        """Waits, looking closely (a download at full speed lasts under a
        second), until the part holds `nbytes`; Broken when the download ends
        first or does not get there in time."""
        deadline = time.perf_counter() + START_LIMIT_S
        while time.perf_counter() < deadline:
            if self.process.poll() is not None:
                raise Broken(f"rtmpdump-rivu ended (exit code {self.process.returncode}) before "
                             f"it had saved {nbytes} bytes: {self.err()[-1000:]}")
            if self.saved() >= nbytes:
                return
            time.sleep(0.0002)
        raise Broken(f"rtmpdump-rivu saved only {self.saved()} of {nbytes} bytes in "
                     f"{START_LIMIT_S} s: {self.err()[-1000:]}")

    def wait(self, limit):
        """The moment it ended; Broken when it has not within `limit` s."""
        poller = select.poll()
        poller.register(self.pidfd, select.POLLIN)
        if not poller.poll(limit * 1000):
            raise Broken(f"rtmpdump-rivu did not end within {limit} s: {self.err()[-1000:]}")
        ended = time.perf_counter()
        self.process.wait()
        return ended

    def expect(self, code):
        if self.process.returncode != code:
            raise Broken(f"rtmpdump-rivu ended with {self.process.returncode}, not {code}: "
                         f"{self.err()[-1000:]}")

    def close(self):
        """Ends it if it still runs, and makes sure that none of its processes
        (the later stretches') outlives it."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.pidfd)
        deadline = time.perf_counter() + 5
        while (left := processes_in(self.work)) and time.perf_counter() < deadline:
            time.sleep(0.01)
        if left:
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            raise Broken(f"processes of rtmpdump-rivu left behind: {left}")


def processes_in(folder):
    """The processes whose working directory is `folder`."""
    target = os.path.realpath(folder)
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/cwd") == target:
                    found.append(int(entry))
            except OSError:
                pass
    return found


class Bench:
    """The benchmark's own nginx (it stops and stalls it), the programme, and
    a fresh folder for each run of the tool."""

    def __init__(self, ctx):
        self.ctx = ctx
        self.ident, self.path = ctx.media.programme(ctx.settings["timings_mb"])
        self.size = self.path.stat().st_size
        self.root = ctx.work / "timings"
        self.server = Server(ctx.media.dir, self.root)
        self.count = 0
        self.proxies = 0

    def folder(self):
        self.count += 1
        return self.root / f"run-{self.count}"

    def tool(self, timeout, auto_resume, rtmp_host=None, extra=()):
        args = tool_arguments(self.server, "video", self.ident, timeout, auto_resume, rtmp_host)
        return ToolRun(self.ctx, self.folder(), args + list(extra))

    def proxy(self, options):
        self.proxies += 1
        proxy = FaultProxy(self.ctx.bin / "rivu-fault-proxy", self.server.rtmp_host,
                           self.root / f"proxy-{self.proxies}.log", options, watch=True)
        proxy.start()
        return proxy

    def mid_download(self):
        return int(SHARE * self.size)


# The cases. Each is one run of the tool and gives its times by row key: the
# seconds from the event to the tool's exit (or from its start, for the
# answers and the whole downloads).

def after_signal(key, number):
    def case(b):
        t = b.tool(PROGRAM_TIMEOUT, PROGRAM_AUTO_RESUME)
        try:
            t.wait_saved(b.mid_download())
            sent = time.perf_counter()
            os.kill(t.pid, number)
            ended = t.wait(END_LIMIT_S)
            t.expect(2)
            return {key: ended - sent}
        finally:
            t.close()
    return case


def nginx_stopped(b):
    master, _ = b.server.pids()
    t = b.tool(TIMEOUT, AUTO_RESUME)
    try:
        t.wait_saved(b.mid_download())
        stopped = time.perf_counter()
        os.kill(master, signal.SIGTERM)
        ended = t.wait(END_LIMIT_S)
        t.expect(2)
        return {"nginx-stopped": ended - stopped}
    finally:
        t.close()
        b.server.stop()
        b.server.start()


def cut_then_refused(b):
    proxy = b.proxy(["--plan", f"cut@{b.mid_download()}", "--rest", "refuse"])
    try:
        t = b.tool(TIMEOUT, AUTO_RESUME, rtmp_host=proxy.host)
        try:
            ended = t.wait(START_LIMIT_S + END_LIMIT_S)
            t.expect(2)
        finally:
            t.close()
        cut = proxy.event_time("connection 1: cut after", 0)
        if cut is None:
            raise Broken("rivu-fault-proxy did not cut the first connection")
        return {"cut-refused": ended - cut}
    finally:
        proxy.stop()


def stalled(before_data):
    def case(b):
        _, workers = b.server.pids()
        try:
            if before_data:
                for pid in workers:
                    os.kill(pid, signal.SIGSTOP)
            t = b.tool(TIMEOUT, AUTO_RESUME)
            try:
                since = t.started
                if not before_data:
                    t.wait_saved(b.mid_download())
                    since = time.perf_counter()
                    for pid in workers:
                        os.kill(pid, signal.SIGSTOP)
                ended = t.wait(END_LIMIT_S)
                t.expect(1 if before_data else 2)
                return {"stalled-before" if before_data else "stalled": ended - since}
            finally:
                t.close()
        finally:
            for pid in workers:
                os.kill(pid, signal.SIGCONT)
    return case


def refused(by_proxy):
    def case(b):
        proxy = b.proxy(["--rest", "refuse"]) if by_proxy else None
        try:
            host = proxy.host if proxy else f"127.0.0.1:{free_port()}"
            t = b.tool(TIMEOUT, AUTO_RESUME, rtmp_host=host)
            try:
                ended = t.wait(END_LIMIT_S)
                t.expect(1)
                return {"refused-proxy" if by_proxy else "refused-port": ended - t.started}
            finally:
                t.close()
        finally:
            if proxy:
                proxy.stop()
    return case


def two_connections(second):
    def case(b):
        proxy = b.proxy(["--plan", f"pass,{second}"])
        try:
            # Split at once, unjudged: at loopback speed the programme would
            # be nearly done by the time a judgement could come.
            t = b.tool(PROGRAM_TIMEOUT, PROGRAM_AUTO_RESUME, rtmp_host=proxy.host,
                       extra=["--connections", "2", "--keep-connections"])
            try:
                ended = t.wait(DOWNLOAD_LIMIT_S)
                t.expect(0)
                files = [f for f in t.work.iterdir() if f.suffix == ".flv"]
                if len(files) != 1 or not same_file(files[0], b.path):
                    raise Broken(f"rtmpdump-rivu did not save the served file: {files}")
            finally:
                t.close()
            if second == "pass":
                return {"two": ended - t.started}
            # The stall comes moments before the end: its line may still be on
            # its way from the proxy.
            stall = proxy.event_time("connection 2: stalled after", 5)
            if stall is None:
                raise Broken("rivu-fault-proxy did not stall the second connection: " +
                             " | ".join(line for _, line in proxy.events))
            return {"two-stalled": ended - t.started, "two-stalled-since": ended - stall}
        finally:
            proxy.stop()
    return case


CASES = [after_signal("sigterm", signal.SIGTERM), after_signal("sigint", signal.SIGINT),
         after_signal("sighup", signal.SIGHUP), nginx_stopped, cut_then_refused,
         stalled(before_data=False), refused(by_proxy=False), refused(by_proxy=True),
         stalled(before_data=True), two_connections("pass"), two_connections(STALL_RULE)]

AT_ONCE = "at once"
RESUME = (f"one --timeout ({TIMEOUT} s): a resume tries to connect again until its time is up, "
          "in case the server is back")
ALONE = ("the first, at the second's start while the second has saved nothing, takes its "
         "stretch over and fetches the rest itself")
# (key, what, the tool's rule), in the table's order.
ROWS = [
    ("sigterm", "SIGTERM mid-download: to the exit (code 2, interrupted)", AT_ONCE),
    ("sigint", "SIGINT mid-download: to the exit (code 2, interrupted)", AT_ONCE),
    ("sighup", "SIGHUP mid-download: to the exit (code 2, interrupted)", AT_ONCE),
    ("nginx-stopped", "nginx stopped mid-download (SIGTERM to its master): to the exit "
     "(code 2)", RESUME),
    ("cut-refused", "The first connection cut mid-download, every other one refused "
     "(rivu-fault-proxy `cut@N`, `--rest refuse`): from the cut to the exit (code 2)",
     RESUME),
    ("stalled", "nginx's workers stopped mid-download (SIGSTOP): to the exit (code 2)",
     f"{TIMEOUT} s without data, then one resume that gets no answer in {TIMEOUT} s: about "
     f"{TIMEOUT * (AUTO_RESUME + 1)} s ({TIMEOUT} s more when the first connection had reached "
     "the next stretch and waited for it first)"),
    ("refused-port", "Before any data, nothing listening on the port: from the start to "
     "the exit (code 1)", AT_ONCE),
    ("refused-proxy", "Before any data, every connection accepted and reset at once "
     "(rivu-fault-proxy `--rest refuse`): from the start to the exit (code 1)", AT_ONCE),
    ("stalled-before", "Before any data, nginx's workers stopped: from the start to the "
     "exit (code 1)", f"one --timeout: no answer in {TIMEOUT} s"),
    ("two", "`--connections 2 --keep-connections`, both passed: the whole download (code 0, "
     "the file exact)",
     "the download itself"),
    ("two-stalled", f"`--connections 2 --keep-connections`, the second stalled (rivu-fault-proxy "
     f"`{STALL_RULE}`): the whole download (code 0, the file exact)", ALONE),
    ("two-stalled-since", "The same: from the second's stall to the exit",
     "at once: the first goes on into the stalled one's stretch"),
]


def duration_text(seconds):
    if seconds >= 1:
        return f"{seconds:.2f} s"
    ms = seconds * 1e3
    return f"{ms:.1f} ms" if ms < 10 else f"{ms:.0f} ms"


def measure(ctx):
    runs = ctx.settings["runs"]
    b = Bench(ctx)
    page_cache_read(b.path)  # so that the disk does not decide how soon a break lands
    b.server.start()
    before = load_average()
    figures = {key: [] for key, *_ in ROWS}
    try:
        for i in range(runs):
            for case in CASES:
                for key, seconds in case(b).items():
                    figures[key].append(seconds)
            log(f"timings run {i + 1}: " + ", ".join(
                f"{key} {duration_text(figures[key][-1])}" for key, *_ in ROWS))
    finally:
        b.server.stop()
    after = load_average()

    rows = [[what, duration_text(median(figures[key])), duration_text(max(figures[key])), rule]
            for key, what, rule in ROWS]
    now = datetime.datetime.now().astimezone()
    tool = f"; tool measured: {ctx.tool}" if ctx.tool_given else ""
    section = Section(
        "How soon the RTMP tool ends (`timings`)",
        [f"How soon `rtmpdump-rivu` ends when it is stopped or its server fails "
         f"(`bench/run --only timings`). The test suite checks what the tool does in each "
         f"case; these are its times, over {runs} run{'s' if runs != 1 else ''} of each case, "
         f"the cases in turn: the median and the longest. Each time runs from the moment the "
         f"benchmark makes the event (sends the signal, stops nginx or its workers) or "
         f"rivu-fault-proxy reports it (the cut, the stall), or from the tool's start, to the "
         f"moment the tool has ended. The programme is the looped clip of {b.size / 1e6:.0f} MB, "
         f"at full speed from the benchmark's own nginx (demo/rtmp-server, {WORKERS} workers), "
         f"over as many connections as the tool takes by itself (up to three) unless the row "
         f"says otherwise; a break "
         f"comes once {SHARE * 100:.0f} % of it is saved (or, for the proxy's cut, when the "
         f"first connection has passed that many bytes). Where the server fails the tool "
         f"runs with `--timeout {TIMEOUT} --autoResume {AUTO_RESUME}`, after a signal and "
         f"over two connections with the program's own `--timeout {PROGRAM_TIMEOUT} "
         f"--autoResume {PROGRAM_AUTO_RESUME}`. Every exit code was the one in the row.",
         f"Measured {now:%Y-%m-%d %H:%M %Z}, commit {commit() or '?'}{tool}; load average "
         f"{before} before, {after} after."],
        ["What", "Median", "Longest", "The tool's rule"], rows)
    return [section], figures
