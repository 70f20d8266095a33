"""bench/run's command line, its help, and the whole run: building the
executables, making the media, starting the service, running the chosen
benchmarks and writing the report."""

import argparse
import os
import shutil
import signal
import sys
import tempfile
import textwrap
import time
from pathlib import Path

from . import batch, batch_link, breaks, scraper, stall, tick, timings, tool
from .common import MEDIA_ROOT, ROOT, Broken, log, run
from .media import Media
from .report import Row, Section, merge, report, table
from .server import Server

# In the order of a full run.
MODULES = [tool, batch, batch_link, breaks, scraper, tick, stall, timings]
BENCHMARKS = {m.NAME: m for m in MODULES}

# Settings of all benchmarks; each module adds its own.
FULL = {"runs": 5}
QUICK = {"runs": 1}
for _module in MODULES:
    FULL.update(_module.FULL)
    QUICK.update(_module.QUICK)

TARGETS = ["rtmpdump-rivu", "bench-batch", "bench-tick", "bench-scraper", "scripted-tool",
           "rivu-fault-proxy"]

NUMBERS = ["No", "One", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight", "Nine", "Ten",
           "Eleven", "Twelve"]


def benchmark_list():
    """The benchmarks for the help, each name with its summary beside it
    (below it when the name is too long for the column)."""
    indent = " " * 11
    lines = []
    for m in MODULES:
        if len(m.NAME) < 9:
            lines.append(textwrap.fill(m.SUMMARY, width=77, initial_indent=f"  {m.NAME:<9}",
                                       subsequent_indent=indent, break_on_hyphens=False))
        else:
            lines.append(f"  {m.NAME}\n" + textwrap.fill(m.SUMMARY, width=77,
                                                         initial_indent=indent,
                                                         subsequent_indent=indent,
                                                         break_on_hyphens=False))
    return "\n".join(lines)


def description():
    return f"""\
Measures the program side by side with the tools a user would run by hand.

{NUMBERS[len(MODULES)]} benchmarks, on this machine, against a local nginx with its RTMP module
(demo/rtmp-server) on 127.0.0.1:

{benchmark_list()}

Every figure is a median of several runs, and every ratio the median of
ratios taken pair by pair, the two sides run one right after the other and
in alternating or rotating order. The results go to docs/performance.md (the
full run) or, with --quick, to BUILD/bench/performance-quick.md, merged into
what the file holds (see --output)."""


EPILOG = """\
Exit code 0 when every benchmark ran (and, in a full run, met its goal), 1
when a benchmark broke (a driver failed, a download was not complete, the
server did not start), 2 on bad arguments, 3 when a full run missed a goal.
Media are made once with ffmpeg under build/bench/media and reused (remove
that folder to make them again); downloads are removed after each run."""


def parser():
    p = argparse.ArgumentParser(prog="bench/run", description=description(), epilog=EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true",
                   help="small sizes, one run, seconds instead of minutes: proves that the "
                   "benchmarks still work (scripts/test runs it); its figures mean nothing "
                   "and its goals are not judged")
    p.add_argument("--build", type=Path, metavar="DIR",
                   help="the build folder to take the executables from (default build/bench, "
                   "configured here every time); a folder given is configured only when it "
                   "holds no build.ninja yet; the executables that the benchmarks run are "
                   "built in it either way")
    p.add_argument("--runs", type=int, metavar="N",
                   help=f"runs of each figure of tool, batch, timings and scraper (scraper: three times "
                   f"as many; default {FULL['runs']}, with --quick {QUICK['runs']}); "
                   f"batch-link, breaks, stall and tool's link keep their own "
                   f"({FULL['link_runs']}, {FULL['breaks_rounds']}, {FULL['stall_runs']} and "
                   f"{FULL['tool_link_runs']}; with --quick {QUICK['link_runs']}, "
                   f"{QUICK['breaks_rounds']}, {QUICK['stall_runs']} and "
                   f"{QUICK['tool_link_runs']})")
    p.add_argument("--output", type=Path, metavar="FILE",
                   help="where the report goes (default docs/performance.md, with --quick "
                   "BUILD/bench/performance-quick.md); it is merged into what the file "
                   "holds: a run replaces the rows and parts of the benchmarks it ran and "
                   "keeps every other row, note and part, hand-written ones included (a "
                   "quick run's file is written anew)")
    p.add_argument("--only", default=",".join(BENCHMARKS), metavar="NAME,...",
                   help=f"the benchmarks to run, in the order given (default all: "
                   f"{','.join(BENCHMARKS)})")
    p.add_argument("--tool", type=Path, metavar="PATH",
                   help="an rtmpdump-rivu to measure instead of the build's (for figures "
                   "before and after a change)")
    return p


def build(build_dir, configure):
    if configure:
        run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
             "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DRIVU_WERROR=ON"], 600)
    log(f"building {', '.join(TARGETS)} in {build_dir}")
    run(["cmake", "--build", str(build_dir), "--target"] + TARGETS, 1800)


class Context:
    """What the benchmarks share: settings, executables, media, the server
    and a working folder."""


def show(found, quick):
    rows = [r for r in found if isinstance(r, Row)]
    if rows:
        print(table(rows, quick), flush=True)
    for section in (r for r in found if isinstance(r, Section)):
        print(section.markdown(), flush=True)


def main():
    p = parser()
    args = p.parse_args()
    chosen = [n.strip() for n in args.only.split(",") if n.strip()]
    unknown = [n for n in chosen if n not in BENCHMARKS]
    if unknown:
        p.error(f"unknown benchmark {', '.join(unknown)}; known: {', '.join(BENCHMARKS)}")

    settings = dict(QUICK if args.quick else FULL)
    if args.runs:
        settings["runs"] = args.runs
    build_dir = (args.build or ROOT / "build" / "bench").resolve()
    output = args.output or (build_dir / "bench" / "performance-quick.md" if args.quick
                             else ROOT / "docs" / "performance.md")

    started = time.perf_counter()
    results = []
    server = None
    work = None
    # A stop from the terminal still stops the server.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        build(build_dir, configure=args.build is None or not (build_dir / "build.ninja").exists())

        ctx = Context()
        ctx.settings = settings
        ctx.quick = args.quick
        ctx.bin = build_dir / "bin"
        ctx.tool = str(args.tool.resolve() if args.tool else ctx.bin / "rtmpdump-rivu")
        ctx.tool_given = args.tool is not None
        tool_dir = str(Path(ctx.tool).parent)
        # The program finds rtmpdump-rivu on PATH, as it does when installed.
        ctx.env = dict(os.environ, PATH=f"{tool_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}")
        ctx.media = Media(args.quick)
        work = Path(tempfile.mkdtemp(prefix="rivu-bench-", dir=MEDIA_ROOT.parent))
        ctx.work = work
        server = Server(ctx.media.dir, work)
        server.start()
        ctx.server = server
        for name in chosen:
            log(f"== {name}")
            found, _ = BENCHMARKS[name].measure(ctx)
            for r in found:
                r.bench = name
            results += found
            show(found, args.quick)
    except Broken as e:
        log(f"bench/run: the benchmark broke: {e}")
        return 1
    finally:
        if server:
            server.stop()
        if work:
            shutil.rmtree(work, ignore_errors=True)

    partial = set(chosen) != set(BENCHMARKS)
    new = report(results, args, settings, time.perf_counter() - started, chosen, partial)
    # The report is merged into what the file holds: hand-written parts and
    # the figures of benchmarks not run now stay. A quick run's report holds
    # nothing worth keeping and is written anew.
    old = output.read_text() if output.exists() and not args.quick else ""
    output.parent.mkdir(parents=True, exist_ok=True)
    temporary = output.with_name(output.name + ".new")
    temporary.write_text(merge(new, old, partial))
    temporary.replace(output)
    log(f"written to {output}")
    if not args.quick and any(isinstance(r, Row) and r.met is False for r in results):
        return 3
    return 0
