"""Benchmark `timings`: how soon rtmpdump-rivu ends when it is stopped or its
server fails, in milliseconds and seconds. The test suite checks what the
tool does in each of these cases; how long it takes depends on the machine
and its load, so it is measured here and reported, not judged."""

import datetime
import os
import signal
import time

from .batch_link import LINK_DELAY_MS, LINK_RATE
from .common import Bench, Broken, free_port, load_average, log, median
from .report import Section, commit
from .server import WORKERS

NAME = "timings"
SUMMARY = ("how soon rtmpdump-rivu ends: after SIGTERM, SIGINT or SIGHUP mid-download; when "
           "its server goes away for good, stalls, or is killed and comes back, mid-download "
           "and before any data; and with one of its connections stalled while the others "
           "flow (its own nginx, and rivu-fault-proxy)")
# The programme: long enough at full speed that a break lands inside it, and
# over 32 MB so that it comes over several connections. timings_later: the
# connections, in the order the tool opens them, that are stalled while the
# others flow (the first is the first stretch's, the later ones the splits').
# timings_resume: the --timeout and --autoResume of the rows where the
# server is killed or a later connection stalls, the program's own in a full
# run; --quick keeps their waits short, and the killed server's time away
# (timings_back_s) within them.
FULL = {"timings_mb": 100, "timings_later": (2, 3), "timings_resume": (60, 5),
        "timings_back_s": 5}
QUICK = {"timings_mb": 45, "timings_later": (2,), "timings_resume": (5, 3),
         "timings_back_s": 1}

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
# A later connection freezes after this many bytes, well into its stretch,
# for twice the --timeout: a tool that waits for its timeout shows it, and
# one that restarts the stretch sooner shows that. Its downloads come through
# a link like a real user's, each connection at its rate: at loopback speed
# the first connection reaches a later one's stretch before that one has
# saved a few MB, and no stall would come.
LATER_STALL_BYTES = 3_000_000
LATER_LINK = ["--rate", str(LINK_RATE), "--delay", str(LINK_DELAY_MS)]
# Longest waits for the tool, none of them reached by a tool that works. A
# killed server may cost the tool a whole --timeout for each of its resumes.
START_LIMIT_S = 60
END_LIMIT_S = 30
DOWNLOAD_LIMIT_S = 180
# How often the benchmark looks at the part: a download at full speed lasts
# under a second.
POLL_S = 0.0002


class TimingsBench(Bench):
    """The looped clip of the benchmark's size, from the benchmark's own
    nginx."""

    def __init__(self, ctx):
        ident, path = ctx.media.programme(ctx.settings["timings_mb"])
        super().__init__(ctx, NAME, "video", ident, path)

    def mid_download(self):
        return int(SHARE * self.size)

    def wait_mid_download(self, t):
        t.wait_saved(self.mid_download(), START_LIMIT_S, POLL_S)


# The cases. Each is one run of the tool (or a few, one after the other) and gives
# its times by row key: the seconds from the event to the tool's exit (or
# from its start, for the answers and the whole downloads).

def after_signal(key, number):
    def case(b):
        with b.tool(PROGRAM_TIMEOUT, PROGRAM_AUTO_RESUME) as t:
            b.wait_mid_download(t)
            sent = time.perf_counter()
            os.kill(t.pid, number)
            ended = t.wait(END_LIMIT_S)
            t.expect(2)
            return {key: ended - sent}
    return case


def nginx_stopped(b):
    master, _ = b.server.pids()
    try:
        with b.tool(TIMEOUT, AUTO_RESUME) as t:
            b.wait_mid_download(t)
            stopped = time.perf_counter()
            os.kill(master, signal.SIGTERM)
            ended = t.wait(END_LIMIT_S)
            t.expect(2)
            return {"nginx-stopped": ended - stopped}
    finally:
        b.server.stop()
        b.server.start()


def cut_then_refused(b):
    with b.proxy(["--plan", f"cut@{b.mid_download()}", "--rest", "refuse"]) as proxy:
        with b.tool(TIMEOUT, AUTO_RESUME, rtmp_host=proxy.host) as t:
            ended = t.wait(START_LIMIT_S + END_LIMIT_S)
            t.expect(2)
        cut = proxy.event_time("connection 1: cut after", 0)
        if cut is None:
            raise Broken("rivu-fault-proxy did not cut the first connection")
        return {"cut-refused": ended - cut}


def stalled(before_data):
    def case(b):
        _, workers = b.server.pids()
        try:
            if before_data:
                for pid in workers:
                    os.kill(pid, signal.SIGSTOP)
            with b.tool(TIMEOUT, AUTO_RESUME) as t:
                since = t.started
                if not before_data:
                    b.wait_mid_download(t)
                    since = time.perf_counter()
                    for pid in workers:
                        os.kill(pid, signal.SIGSTOP)
                ended = t.wait(END_LIMIT_S)
                t.expect(1 if before_data else 2)
                return {"stalled-before" if before_data else "stalled": ended - since}
        finally:
            for pid in workers:
                os.kill(pid, signal.SIGCONT)
    return case


def refused(by_proxy):
    def case(b):
        if not by_proxy:
            return refused_at(b, f"127.0.0.1:{free_port()}", "refused-port")
        with b.proxy(["--rest", "refuse"]) as proxy:
            return refused_at(b, proxy.host, "refused-proxy")
    return case


def refused_at(b, host, key):
    with b.tool(TIMEOUT, AUTO_RESUME, rtmp_host=host) as t:
        ended = t.wait(END_LIMIT_S)
        t.expect(1)
        return {key: ended - t.started}


def whole_download(b, plan, resume=(PROGRAM_TIMEOUT, PROGRAM_AUTO_RESUME), extra=(),
                   link=()):
    """One whole download through rivu-fault-proxy with `plan` and `link`
    (its options), with --timeout and --autoResume `resume`: (the seconds
    from the start to the exit, the proxy, the moment of the exit)."""
    with b.proxy((["--plan", plan] if plan else []) + list(link)) as proxy:
        with b.tool(*resume, rtmp_host=proxy.host, extra=extra) as t:
            ended = t.wait(DOWNLOAD_LIMIT_S)
            t.expect(0)
            b.exact(t)
        return ended - t.started, proxy, ended


def stall_time(proxy, number):
    """When the stopped rivu-fault-proxy stalled connection `number`; Broken
    when it did not (the tool took fewer connections, or that one ended
    before its stall)."""
    stall = proxy.event_time(f"connection {number}: stalled after", 0)
    if stall is None:
        raise Broken(f"rivu-fault-proxy did not stall connection {number}: " +
                     " | ".join(line for _, line in proxy.events))
    return stall


def two_connections(second):
    def case(b):
        # Split at once, unjudged: at loopback speed the programme would be
        # nearly done by the time a judgement could come.
        took, proxy, ended = whole_download(
            b, f"pass,{second}", extra=["--connections", "2", "--keep-connections"])
        if second == "pass":
            return {"two": took}
        return {"two-stalled": took, "two-stalled-since": ended - stall_time(proxy, 2)}
    return case


def later_stalled(b):
    """The unbroken download, then the same with each later connection of
    timings_later stalled, one right after the other, so that each is
    compared with its own round's."""
    resume = b.ctx.settings["timings_resume"]
    unbroken, _, _ = whole_download(b, None, resume, link=LATER_LINK)
    found = {"unbroken": unbroken}
    for number in b.ctx.settings["timings_later"]:
        plan = ",".join(["pass"] * (number - 1) + [f"stall@{LATER_STALL_BYTES}:{2 * resume[0]}"])
        took, proxy, _ = whole_download(b, plan, resume, link=LATER_LINK)
        stall_time(proxy, number)
        found[f"later-{number}"] = took
        found[f"later-{number}-over"] = took - unbroken
    # The second connection cut, and its resume (the fourth) stalled in its
    # handshake: the first stretch joins what the second saved, so only the
    # resume can fetch the rest.
    plan = f"pass,cut@{LATER_STALL_BYTES},pass,stall@0:{2 * resume[0]}"
    took, proxy, _ = whole_download(b, plan, resume, link=LATER_LINK)
    stall_time(proxy, 4)
    found["resume-stalled"] = took
    found["resume-stalled-over"] = took - unbroken
    return found


def killed(back):
    """nginx killed mid-download (see Server.kill), and with `back` started
    again timings_back_s later on the same ports."""
    def case(b):
        timeout, auto_resume = b.ctx.settings["timings_resume"]
        limit = (auto_resume + 1) * timeout + END_LIMIT_S
        pids = b.server.pids()
        try:
            with b.tool(timeout, auto_resume) as t:
                b.wait_mid_download(t)
                gone = time.perf_counter()
                b.server.kill(pids)
                if not back:
                    ended = t.wait(limit)
                    t.expect(2)
                    if not t.saved():
                        raise Broken(f"rtmpdump-rivu kept no part: {t.err()[-1000:]}")
                    return {"gone": ended - gone}
                time.sleep(max(0.0, gone + b.ctx.settings["timings_back_s"] - time.perf_counter()))
                b.server.start(same_ports=True)
                ended = t.wait(limit)
                t.expect(0)
                b.exact(t)
                return {"back": ended - gone}
        finally:
            if not b.server.running:
                b.server.start()
    return case


CASES = [after_signal("sigterm", signal.SIGTERM), after_signal("sigint", signal.SIGINT),
         after_signal("sighup", signal.SIGHUP), nginx_stopped, cut_then_refused,
         stalled(before_data=False), refused(by_proxy=False), refused(by_proxy=True),
         stalled(before_data=True), two_connections("pass"), two_connections(STALL_RULE),
         later_stalled, killed(back=False), killed(back=True)]

AT_ONCE = "at once"
RESUME = (f"a resume whose connection is refused tries again after growing waits (1, 2, 4 s "
          f"...), in case the server is back, for no longer than --timeout ({TIMEOUT} s) times "
          f"the resume attempts left ({AUTO_RESUME}): {TIMEOUT * AUTO_RESUME} s")
ALONE = ("the first, at the second's start while the second has saved nothing, takes its "
         "stretch over and fetches the rest itself")
RESTARTED = ("a stretch whose connection gets nothing for a couple of seconds while the "
             "download's other connections flowed is restarted at once from its own last "
             "checked keyframe (a resume)")
ORDINALS = {2: "second", 3: "third"}


def rows(settings):
    """(key, what, the tool's rule), in the table's order."""
    timeout, auto_resume = settings["timings_resume"]
    waits = [2 ** n for n in range(auto_resume)]
    back_s = settings["timings_back_s"]
    # The first try after the server is back, counted from the kill.
    tried = [sum(waits[:n]) for n in range(len(waits) + 1)]
    back_at = next((t for t in tried if t >= back_s), None)
    later = [("unbroken", f"`--timeout {timeout} --autoResume {auto_resume}`, every connection "
              f"through rivu-fault-proxy's link of {LINK_RATE / 1e6:g} MB/s and {LINK_DELAY_MS} ms "
              "each way: the whole download (code 0, the file exact)", "the download itself")]
    for number in settings["timings_later"]:
        later += [
            (f"later-{number}", f"The same, the {ORDINALS[number]} connection stalled after "
             f"{LATER_STALL_BYTES / 1e6:g} MB while the others flow (rivu-fault-proxy "
             f"`stall@{LATER_STALL_BYTES}:{2 * timeout}`): the whole download (code 0, the "
             "file exact)", RESTARTED),
            (f"later-{number}-over", "The same: over the unbroken download of its round",
             "at most 3 s (the goal)")]
    later += [
        ("resume-stalled", f"The same, the second connection cut after "
         f"{LATER_STALL_BYTES / 1e6:g} MB and its resume stalled in its handshake "
         f"(rivu-fault-proxy `cut@{LATER_STALL_BYTES}`, then `stall@0:{2 * timeout}`): the "
         "whole download (code 0, the file exact)",
         "a new connection that brings no media for 5 s while the others flowed is cut and "
         "its stretch resumed"),
        ("resume-stalled-over", "The same: over the unbroken download of its round",
         "the break, and 5 s")]
    killed = [
        ("gone", f"nginx killed mid-download (SIGKILL to its master and workers: its port "
         f"refuses) for good, `--timeout {timeout} --autoResume {auto_resume}`: from the kill "
         "to the exit (code 2, the part kept)",
         f"a resume whose connection is refused tries again after "
         f"{', '.join(map(str, waits[:-1]))} and {waits[-1]} s: about {sum(waits)} s"
         + ("; the goal: within 45 s" if auto_resume == PROGRAM_AUTO_RESUME else "")),
        ("back", f"nginx killed mid-download and started again {back_s} s later on the same "
         "port: from the kill to the exit (code 0, the file exact)",
         f"the same waits: the first try once the server is back ({back_at} s after the "
         "kill) resumes the download, and it ends exact")]
    return FIXED_ROWS + later + killed


# (key, what, the tool's rule) of the rows that do not depend on the
# settings, in the table's order.
FIXED_ROWS = [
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
    table = rows(ctx.settings)
    before = load_average()
    figures = {key: [] for key, *_ in table}
    with TimingsBench(ctx) as b:
        for i in range(runs):
            for case in CASES:
                for key, seconds in case(b).items():
                    figures[key].append(seconds)
            log(f"timings run {i + 1}: " + ", ".join(
                f"{key} {duration_text(figures[key][-1])}" for key, *_ in table))
    after = load_average()

    lines = [[what, duration_text(median(figures[key])), duration_text(max(figures[key])), rule]
             for key, what, rule in table]
    now = datetime.datetime.now().astimezone()
    tool = f"; tool measured: {ctx.tool}" if ctx.tool_given else ""
    section = Section(
        "How soon the RTMP tool ends (`timings`)",
        [f"How soon `rtmpdump-rivu` ends when it is stopped or its server fails "
         f"(`bench/run --only timings`). The test suite checks what the tool does in each "
         f"case; these are its times, over {runs} run{'s' if runs != 1 else ''} of each case, "
         f"the cases in turn: the median and the longest. Each time runs from the moment the "
         f"benchmark makes the event (sends the signal, stops or kills nginx or its workers) or "
         f"rivu-fault-proxy reports it (the cut, the stall), or from the tool's start, to the "
         f"moment the tool has ended. The programme is the looped clip of {b.size / 1e6:.0f} MB, "
         f"at full speed from the benchmark's own nginx (demo/rtmp-server, {WORKERS} workers), "
         f"over as many connections as the tool takes by itself (up to three) unless the row "
         f"says otherwise; a break "
         f"comes once {SHARE * 100:.0f} % of it is saved (or, for the proxy's cut, when the "
         f"first connection has passed that many bytes). Where the server fails the tool "
         f"runs with `--timeout {TIMEOUT} --autoResume {AUTO_RESUME}`, after a signal and "
         f"over two connections with the program's own `--timeout {PROGRAM_TIMEOUT} "
         f"--autoResume {PROGRAM_AUTO_RESUME}`; the rows with a later connection stalled or "
         f"nginx killed name theirs. Every exit code was the one in the row.",
         f"Measured {now:%Y-%m-%d %H:%M %Z}, commit {commit() or '?'}{tool}; load average "
         f"{before} before, {after} after."],
        ["What", "Median", "Longest", "The tool's rule"], lines)
    return [section], figures
