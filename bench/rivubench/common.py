"""What every benchmark uses: running commands with a time limit, the figures'
arithmetic and text, and looking at files."""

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
