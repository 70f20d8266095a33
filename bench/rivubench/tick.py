"""Benchmark `tick`: the cost of one timer tick of a job during a long
download and a long conversion, with stand-ins (scripted-tool) that write
what the real tools write."""

import json
import shutil

from .common import Broken, median, run
from .report import Row

NAME = "tick"
SUMMARY = ("the cost of one timer tick of a job during a long download and a long "
           "conversion, first minute against last")
FULL = {"tick_phase_s": 130, "tick_window_s": 60}   # each phase; compared: first, last minute
QUICK = {"tick_phase_s": 6, "tick_window_s": 2}


def escape(text):
    return (text.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")
            .replace(" ", "\\x20"))


FFMPEG_HEAD = """ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026 the FFmpeg developers
  built with gcc 12 (Debian 12.2.0-14+deb12u1)
Input #0, flv, from 'file:in.flv':
  Metadata:
    encoder         : Lavf59.27.100
  Duration: {duration}, start: 0.000000, bitrate: 5383 kb/s
  Stream #0:0: Video: h264 (High), yuv420p(progressive), 1280x720, 25 fps, 25 tbr, 1k tbn
  Stream #0:1: Audio: aac (LC), 44100 Hz, mono, fltp, 128 kb/s
Output #0, mp4, to 'file:out.mp4.part':
  Stream #0:0: Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), 1280x720, q=2-31, 25 fps, 25 tbr, 16k tbn
  Stream #0:1: Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, mono, fltp, 128 kb/s
Stream mapping:
  Stream #0:0 -> #0:0 (copy)
  Stream #0:1 -> #0:1 (copy)
"""


def hms(seconds):
    return f"{int(seconds // 3600):02d}:{int(seconds // 60 % 60):02d}:{seconds % 60:05.2f}"


def tick_scripts(seconds):
    """Stand-ins that write, for `seconds` each, what the real tools write:
    the RTMP tool a progress record every 250 ms (its own limit), ffmpeg one
    every 500 ms (its default), over a programme that long."""
    length = seconds * 10.0  # the programme runs ten times faster than real time
    tool = ["err " + escape("Connecting to rtmp://127.0.0.1/TuvilaServer, stream video/mittaus\n"),
            "err " + escape("Saving to Mittaus-tick.flv\n"),
            "write Mittaus-tick.flv 4096"]
    steps = int(seconds * 4)
    for i in range(1, steps + 1):
        done = length * i / steps
        tool.append("err " + escape(f"{done * 673.0:.3f} kB / {done:.2f} sec "
                                    f"({100.0 * i / steps:.1f}%)\r"))
        tool.append("sleep 250")
    tool.append("err " + escape("\nDownload complete\n"))
    ffmpeg = ["err " + escape(FFMPEG_HEAD.format(duration=hms(length)))]
    steps = int(seconds * 2)
    for i in range(1, steps + 1):
        done = length * i / steps
        ffmpeg.append("err " + escape(
            f"frame={int(done * 25):6d} fps=250 q=-1.0 size={int(done * 673):8d}kB "
            f"time={hms(done)} bitrate=5383.0kbits/s speed=10.0x    \r"))
        ffmpeg.append("sleep 500")
    ffmpeg.append("outputarg 4096")
    ffmpeg.append("err " + escape(
        "\nvideo:300000kB audio:7000kB subtitle:0kB other streams:0kB global headers:0kB "
        "muxing overhead: 0.05%\n"))
    return "\n".join(tool) + "\n", "\n".join(ffmpeg) + "\n"


def measure(ctx):
    s = ctx.settings
    seconds, window = s["tick_phase_s"], s["tick_window_s"]
    work = ctx.work / "tick"
    tools = work / "bin"
    tools.mkdir(parents=True)
    (work / "save").mkdir()
    (work / "out").mkdir()
    try:
        tool_script, ffmpeg_script = tick_scripts(seconds)
        for name, script in (("rtmpdump-rivu", tool_script), ("ffmpeg", ffmpeg_script)):
            shutil.copy(ctx.bin / "scripted-tool", tools / name)
            (tools / f"{name}.script").write_text(script)
        env = dict(ctx.env, PATH=f"{tools}:{ctx.env['PATH']}")
        p = run([str(ctx.bin / "bench-tick"), "--url", "http://127.0.0.1/video/mittaus",
                 "--work", str(work / "save"), "--folder", str(work / "out"), "--repair", "1",
                 "--limit", str(seconds * 3 + 60)], seconds * 3 + 120, check=False, env=env)
        try:
            r = json.loads(p.stdout.decode())
        except ValueError:
            raise Broken(f"bench-tick printed no result: {p.stderr.decode(errors='replace')}")
        if p.returncode != 0:
            raise Broken(f"the job under bench-tick failed: {r.get('report')}")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    rows, figures = [], {}
    for phase, name in ((0, "download"), (1, "conversion")):
        ticks = [t for t in r["ticks"] if t[0] == phase]
        if len(ticks) < 4:
            raise Broken(f"only {len(ticks)} ticks in the {name}")
        start, end = ticks[0][1], ticks[-1][1]
        first = [t[2] for t in ticks if t[1] - start < window * 1000]
        last = [t[2] for t in ticks if end - t[1] < window * 1000]
        intervals = [b[1] - a[1] for a, b in zip(ticks[1:], ticks[2:])]
        growth = median(last) / median(first)
        unit = "s" if window < 60 else "minute"
        span = f"first {window} s / last {window} s" if window < 60 else "first / last minute"
        rows.append(Row(
            f"Timer tick during a {end / 1000 - start / 1000:.0f} s {name} "
            f"({len(ticks)} ticks, every {median(intervals):.0f} ms): median cost, {span}",
            f"{median(last):.1f} µs (last {unit})", f"{median(first):.1f} µs (first {unit})",
            f"{growth:.2f}", "≤ 1.5 (flat)", growth <= 1.5,
            f"largest unread output left by a tick: {max(t[3] for t in ticks):.0f} characters"))
        figures[name] = dict(first=first, last=last, intervals=intervals,
                             max_pending=max(t[3] for t in ticks))
    return rows, figures
