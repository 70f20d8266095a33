"""What every benchmark uses: running commands with a time limit, the figures'
arithmetic and text, and looking at files; and the base of the benchmarks of
the tool's own downloads: the server, the programme, a fresh folder for each
run, rivu-fault-proxy in front of the server and the tool itself."""

import errno
import os
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
MEDIA_ROOT = ROOT / "build" / "bench" / "media"
TIME = "/usr/bin/time"


class Broken(Exception):
    """The benchmark itself failed, not a goal."""


def log(text):
    print(text, file=sys.stderr, flush=True)


def run(cmd, timeout, check=True, **kw):
    """Runs a command with a time limit; raises Broken when it fails."""
    try:
        p = subprocess.run(cmd, timeout=timeout, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, **kw)
    except subprocess.TimeoutExpired:
        raise Broken(f"{cmd[0]} did not finish within {timeout} s")
    if check and p.returncode != 0:
        raise Broken(f"{' '.join(map(str, cmd))} failed ({p.returncode}): "
                     f"{p.stderr.decode(errors='replace')[-2000:]}")
    return p


def timed(cmd, timeout, cwd=None, env=None):
    """Runs cmd under /usr/bin/time: (exit code, wall s, peak RSS kB, CPU s
    (user + system), stderr)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as out:
        p = run([TIME, "-o", out.name, "-f", "%e %M %U %S"] + cmd, timeout,
                check=False, cwd=cwd, env=env)
        fields = out.read().split()
        # time prints "Command exited with non-zero status N" first then.
        wall, rss, user, system = fields[-4:]
        return (p.returncode, float(wall), int(rss), float(user) + float(system),
                p.stderr.decode(errors="replace"))


def median(values):
    return statistics.median(values)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def seconds_text(values):
    return f"{median(values):.2f} s"


def spread(values):
    return f"{min(values):.2f}–{max(values):.2f}" if len(values) > 1 else f"{values[0]:.2f}"


def load_average():
    try:
        return " ".join(open("/proc/loadavg").read().split()[:3])
    except OSError:
        return "?"


def same_file(path, served):
    """Whether the file is the served one byte for byte."""
    if path.stat().st_size != served.stat().st_size:
        return False
    with open(path, "rb") as a, open(served, "rb") as b:
        while True:
            x, y = a.read(1 << 20), b.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def page_cache_read(path):
    start = time.perf_counter()
    with open(path, "rb") as f:
        while f.read(1 << 20):
            pass
    return time.perf_counter() - start


def data_bytes(path):
    """The bytes of `path` that hold data: the part of a download whose
    stretches are written side by side, far apart, is sparse, and neither its
    size nor its last byte says how much it holds. SEEK_DATA and SEEK_HOLE
    tell what was really written, within the file; the blocks the file
    system gives it (st_blocks) count besides its own bookkeeping (the
    extent tree, the block of the part's record when the record does not fit
    into the inode) and whatever it allocates ahead of the writes. A missing
    file holds nothing."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        return 0
    try:
        end = os.fstat(fd).st_size
        total = at = 0
        while at < end:
            try:
                start = os.lseek(fd, at, os.SEEK_DATA)
            except OSError as e:
                if e.errno == errno.ENXIO:
                    break
                raise
            at = os.lseek(fd, start, os.SEEK_HOLE)
            total += at - start
        return total
    finally:
        os.close(fd)


def part_of(folder):
    """The tool's part in `folder`, None unless there is exactly one."""
    parts = list(Path(folder).glob("*.part"))
    return parts[0] if len(parts) == 1 else None


class ToolRun:
    """One rtmpdump-rivu in a folder of its own, its standard error into a
    file there, ended and looked after when its `with` block ends. Its end is
    seen through a pidfd, at the moment it comes."""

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

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    @property
    def pid(self):
        return self.process.pid

    def err(self):
        return self.err_path.read_bytes().decode(errors="replace")

    def saved(self):
        """The bytes of data in its part (see data_bytes); 0 without one."""
        part = part_of(self.work)
        return data_bytes(part) if part else 0

    def wait_saved(self, nbytes, limit, poll):
        """Waits, looking every `poll` s, until the part holds `nbytes`;
        Broken when the tool ends first or does not get there in `limit` s."""
        deadline = time.perf_counter() + limit
        while time.perf_counter() < deadline:
            if self.process.poll() is not None:
                raise Broken(f"rtmpdump-rivu ended (exit code {self.process.returncode}) before "
                             f"it had saved {nbytes} bytes: {self.err()[-1000:]}")
            if self.saved() >= nbytes:
                return
            time.sleep(poll)
        raise Broken(f"rtmpdump-rivu saved only {self.saved()} of {nbytes} bytes in "
                     f"{limit} s: {self.err()[-1000:]}")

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
        """Ends it if it still runs, and makes sure that no process outlives
        it in its folder: its stretches are threads of its one process and
        end with it, so anything still there was left behind."""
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
    """A benchmark of the tool's own downloads: its own nginx (which it may
    stop, stall or kill), one programme, a fresh folder for each run of the
    tool, and rivu-fault-proxy in front of the server. `with` it, the server
    runs and the programme is in the page cache, so that the disk does not
    decide how soon a break lands."""

    def __init__(self, ctx, name, kind, ident, path, workers=None):
        # server.py builds on this module's helpers: what the class takes
        # of it comes in when it is used.
        from .server import WORKERS, Server
        self.ctx, self.kind, self.ident, self.path = ctx, kind, ident, path
        self.size = path.stat().st_size
        self.root = ctx.work / name
        self.server = Server(ctx.media.dir, self.root, workers or WORKERS)
        self.runs = 0
        self.proxies = 0

    def __enter__(self):
        page_cache_read(self.path)
        self.server.start()
        return self

    def __exit__(self, *_):
        self.server.stop()

    def folder(self):
        self.runs += 1
        return self.root / f"run-{self.runs}"

    def proxy(self, options):
        """rivu-fault-proxy in front of the server, started, with its own
        `options`; stopped when its `with` block ends."""
        from .server import FaultProxy
        self.proxies += 1
        proxy = FaultProxy(self.ctx.bin / "rivu-fault-proxy", self.server.rtmp_host,
                           self.root / f"proxy-{self.proxies}.log", options, watch=True)
        proxy.start()
        return proxy

    def tool(self, timeout, auto_resume, rtmp_host=None, extra=(), folder=None, again=False):
        """The tool on the programme, with the stream from `rtmp_host` when
        given, in `folder` or a fresh one."""
        from .server import tool_arguments
        args = tool_arguments(self.server, self.kind, self.ident, timeout, auto_resume,
                              rtmp_host)
        return ToolRun(self.ctx, folder or self.folder(), args + list(extra), again=again)

    def exact(self, run):
        """Broken unless the run saved the served file, byte for byte."""
        files = [f for f in run.work.iterdir() if f.suffix == ".flv"]
        if len(files) != 1 or not same_file(files[0], self.path):
            raise Broken(f"rtmpdump-rivu did not save the served file: {files}: "
                         f"{run.err()[-1000:]}")
