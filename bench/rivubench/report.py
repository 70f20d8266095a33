"""The results: rows of the main table, sections of their own, and the
markdown that goes to docs/performance.md (or, with --quick, to the build
folder)."""

import datetime
import os
import platform
import re
import subprocess
import textwrap

from .common import ROOT, log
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
    lines += [table_line(cells) for cells in rows]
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


# The head of the report names, in a comment before its table, how many of
# the table's rows each benchmark wrote, so that a run of some benchmarks
# can replace their rows and keep the others'.
OWNERS = "<!-- bench/run rows: "
# The line of the head that dates the rows of a run of some benchmarks.
PARTIAL = "- The rows of "


def owners_comment(groups):
    return OWNERS + ", ".join(f"{name} {len(lines)}" for name, lines in groups) + " -->"


def parse_owners(line):
    found = []
    for item in line[len(OWNERS):].removesuffix("-->").split(","):
        name, _, count = item.strip().rpartition(" ")
        found.append((name, int(count)))
    return found


def report(results, args, settings, elapsed, ran, partial):
    """The report of this run; `results` are Rows and Sections, each in the
    order the benchmarks gave them and each with the benchmark's name as
    `bench`. `ran` are the benchmarks run; `partial`, whether that is not
    all of them."""
    rows = [r for r in results if isinstance(r, Row)]
    sections = [r for r in results if isinstance(r, Section)]
    model, mem = machine()
    now = datetime.datetime.now().astimezone()
    tool = f"; tool measured: {args.tool}" if args.tool else ""
    bullets = [
        f"- Machine: {os.cpu_count()} cores, {model or platform.processor()}, {mem} memory, "
        f"{platform.system()} {platform.release()}",
        f"- Peers: {version(['rtmpdump', '-h'])}; {version(['ffmpeg', '-version'])}; "
        f"server {version(['/usr/sbin/nginx', '-v'])} with libnginx-mod-rtmp, {WORKERS} workers "
        "unless the row says otherwise, on 127.0.0.1 (demo/rtmp-server)"]
    if partial:
        names = ", ".join(f"`{n}`" for n in ran)
        bullets.append(f"{PARTIAL}{names}: measured {now:%Y-%m-%d %H:%M %Z} "
                       f"(`bench/run --only {','.join(ran)}`), commit {commit() or '?'}, "
                       f"RelWithDebInfo build{tool}; the run took {elapsed / 60:.1f} minutes.")
    else:
        bullets[:0] = [f"- Date: {now:%Y-%m-%d %H:%M %Z}"]
        bullets[2:2] = [f"- Program: commit {commit() or '?'}, RelWithDebInfo build{tool}"]
        bullets.append(f"- The run took {elapsed / 60:.1f} minutes.")
    lines = ["# Performance", ""]
    if args.quick:
        lines += ["**Quick run (`bench/run --quick`): small sizes, one run. These figures only "
                  "show that the benchmarks work; they are not meaningful, and the goals are "
                  "not judged.**", ""]
    else:
        lines += ["Written by `bench/run` (the full run). Every time is the median of "
                  f"{settings['runs']} runs, every ratio the median of ratios taken pair by "
                  "pair, the two sides run one right after the other, in alternating order.", ""]
    groups = []
    for r in rows:
        if not groups or groups[-1][0] != r.bench:
            groups.append((r.bench, []))
        groups[-1][1].append(table_line(r.cells(args.quick)))
    notes = [f"- {r.what}: {r.note}" for r in rows if r.note]
    return dict(intro=lines, bullets=bullets, groups=groups, notes=notes, ran=list(ran),
                sections=[(s.title, s.markdown()) for s in sections],
                history=HISTORY.exists() and not args.quick)


def table_line(cells):
    return "| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |"


def split(text):
    """(head, [(title, text)]): what comes before the first "## " heading,
    and each "## " part with the "###" parts under it."""
    head, parts = [], []
    for line in text.splitlines():
        if line.startswith("## "):
            parts.append((line[3:].strip(), [line]))
        elif parts:
            parts[-1][1].append(line)
        else:
            head.append(line)
    return "\n".join(head).strip("\n"), [(t, "\n".join(b).strip("\n")) for t, b in parts]


def after_table(text):
    """What a part holds after its first table: a generated part ends with
    its table, and anything written under it later by hand stays."""
    lines = text.splitlines()
    at = next((i for i, line in enumerate(lines) if line.startswith("|")), None)
    if at is None:
        return ""
    while at < len(lines) and lines[at].startswith("|"):
        at += 1
    return "\n".join(lines[at:]).strip("\n")


def read_head(head):
    """The old head's bullets, table rows by benchmark ([(name, [line])];
    name "?" where the head does not say) and notes."""
    bullets, table_rows, notes, owners = [], [], [], None
    in_notes = False
    for line in head.splitlines():
        if line.startswith(OWNERS):
            owners = parse_owners(line)
        elif line.startswith("| ") and not line.startswith("| What |"):
            table_rows.append(line)
        elif line == "Notes:":
            in_notes = True
        elif line.startswith("- "):
            (notes if in_notes else bullets).append(line)
    groups = []
    if owners and sum(n for _, n in owners) == len(table_rows):
        at = 0
        for name, n in owners:
            groups.append((name, table_rows[at:at + n]))
            at += n
    elif table_rows:
        groups.append(("?", table_rows))
    return bullets, groups, notes


def what_of(line):
    return line[2:].split(" | ", 1)[0]


def merged_head(new, old_head, partial):
    """The head of the report: this run's, and with `partial` the old
    head's rows and notes of the benchmarks not run now, and its bullets
    but those this run writes anew."""
    bullets, groups, notes = new["bullets"], new["groups"], new["notes"]
    if partial and old_head:
        old_bullets, old_groups, old_notes = read_head(old_head)
        if any(name == "?" for name, _ in old_groups):
            log("bench/run: the old report does not say which benchmark wrote which row; "
                "its rows are kept as they are")
        mine = dict(groups)
        merged = []
        for name, lines in old_groups:
            if name not in mine:
                merged.append((name, lines))
            elif name not in dict(merged):
                merged.append((name, mine[name]))
        merged += [(name, lines) for name, lines in groups if name not in dict(merged)]
        # Each row's note, in the order of the rows.
        found = []
        for name, lines in merged:
            pool = notes if name in mine else old_notes
            for line in lines:
                found += [n for n in pool if n.startswith(f"- {what_of(line)}: ")][:1]
        notes, groups = found, merged

        def key(bullet):
            return bullet.split(":", 1)[0]

        def stale(bullet):
            """An earlier run's line of benchmarks that all ran now."""
            names = re.findall(r"`([^`]+)`", key(bullet))
            return key(bullet).startswith(PARTIAL) and set(names) <= set(new["ran"])
        fresh = {key(b): b for b in bullets}
        bullets = [fresh.pop(key(b), b) for b in old_bullets if key(b) in fresh or not stale(b)]
        bullets += list(fresh.values())
    lines = list(new["intro"]) + bullets + [""]
    if groups:
        # The blank line ends the comment's HTML block before the table.
        lines += [owners_comment(groups), "",
                  table_line(HEADER), "|" + "---|" * len(HEADER)]
        lines += [line for _, rows in groups for line in rows]
        lines.append("")
    if notes:
        lines += ["Notes:", ""] + notes + [""]
    return "\n".join(lines).rstrip("\n")


def merge(new, old_text, partial):
    """The whole report: this run's head and parts, in the old report's
    order, and every part of the old report that this run did not write
    kept as it was (hand-written ones, other benchmarks'), then the parts
    of bench/history.md that the old report does not hold."""
    old_head, old_parts = split(old_text)
    mine = dict(new["sections"])
    parts, placed = [], set()
    for title, text in old_parts:
        if title in mine:
            rest = after_table(text)
            parts.append(mine[title] + ("\n\n" + rest if rest else ""))
            placed.add(title)
        else:
            parts.append(text)
    fresh = [text for title, text in new["sections"] if title not in placed]
    parts = fresh + parts
    if new["history"]:
        titles = {title for title, _ in old_parts} | set(mine)
        _, history = split(HISTORY.read_text())
        parts += [text for title, text in history if title not in titles]
    return "\n\n".join([merged_head(new, old_head, partial)] + parts) + "\n"
