"""The results: rows of the main table, sections of their own, and the
markdown that goes to docs/performance.md (or, with --quick, to the build
folder)."""

import datetime
import os
import platform
import subprocess
import textwrap

from .common import ROOT
from .server import WORKERS

HISTORY = ROOT / "bench" / "history.md"


class Row:
    def __init__(self, what, ours, peer, ratio, goal, met, note=""):
        self.what, self.ours, self.peer, self.ratio = what, ours, peer, ratio
        self.goal, self.met, self.note = goal, met, note

    def cells(self, quick):
        if self.met is None:
            verdict = "—"
        elif quick:
            verdict = "(quick)"
        else:
            verdict = "met" if self.met else "NOT met"
        return [self.what, self.ours, self.peer, self.ratio, self.goal, verdict]


HEADER = ["What", "This program", "The peer", "Ratio", "Goal", "Met"]


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for cells in rows:
        lines.append("| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |")
    return "\n".join(lines)


def table(rows, quick):
    return markdown_table(HEADER, [r.cells(quick) for r in rows])


class Section:
    """Figures that are no row of the main table (they have no goal and no
    peer): a part of the report of its own, after the table's notes, with a
    heading, paragraphs that say what was measured, and a table."""

    def __init__(self, title, paragraphs, header, rows):
        self.title, self.paragraphs = title, paragraphs
        self.header, self.rows = header, rows

    def markdown(self):
        lines = [f"## {self.title}", ""]
        for text in self.paragraphs:
            lines += [textwrap.fill(text, width=78, break_on_hyphens=False), ""]
        lines.append(markdown_table(self.header, self.rows))
        return "\n".join(lines)


def commit():
    return subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                          stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout.decode().strip()


def machine():
    model = ""
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem = ""
    try:
        for line in open("/proc/meminfo"):
            if line.startswith("MemTotal"):
                mem = f"{int(line.split()[1]) / 1024 / 1024:.0f} GB"
    except OSError:
        pass
    return model, mem


def version(cmd):
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=20)
        return p.stdout.decode(errors="replace").strip().splitlines()[0]
    except (OSError, subprocess.TimeoutExpired, IndexError):
        return "?"


def report(results, args, settings, elapsed):
    """The whole report of the run; `results` are Rows and Sections, each in
    the order the benchmarks gave them."""
    rows = [r for r in results if isinstance(r, Row)]
    sections = [r for r in results if isinstance(r, Section)]
    model, mem = machine()
    now = datetime.datetime.now().astimezone()
    lines = ["# Performance", ""]
    if args.quick:
        lines += ["**Quick run (`bench/run --quick`): small sizes, one run. These figures only "
                  "show that the benchmarks work; they are not meaningful, and the goals are "
                  "not judged.**", ""]
    else:
        lines += ["Written by `bench/run` (the full run). Every time is the median of "
                  f"{settings['runs']} runs, every ratio the median of ratios taken pair by "
                  "pair, the two sides run one right after the other, in alternating order.", ""]
    lines += [
        f"- Date: {now:%Y-%m-%d %H:%M %Z}",
        f"- Machine: {os.cpu_count()} cores, {model or platform.processor()}, {mem} memory, "
        f"{platform.system()} {platform.release()}",
        f"- Program: commit {commit() or '?'}, RelWithDebInfo build"
        + (f"; tool measured: {args.tool}" if args.tool else ""),
        f"- Peers: {version(['rtmpdump', '-h'])}; {version(['ffmpeg', '-version'])}; "
        f"server {version(['/usr/sbin/nginx', '-v'])} with libnginx-mod-rtmp, {WORKERS} workers, "
        "on 127.0.0.1 (demo/rtmp-server)",
        f"- The run took {elapsed / 60:.1f} minutes.",
        "",
        table(rows, args.quick),
        "",
    ]
    notes = [f"- {r.what}: {r.note}" for r in rows if r.note]
    if notes:
        lines += ["Notes:", ""] + notes + [""]
    for section in sections:
        lines += [section.markdown(), ""]
    if HISTORY.exists() and not args.quick:
        lines += [HISTORY.read_text().rstrip(), ""]
    return "\n".join(lines)
