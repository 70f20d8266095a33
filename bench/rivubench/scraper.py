"""Benchmark `scraper`: the result page scraper on pages of two sizes."""

import json

from .common import Broken, median, run
from .report import Row

NAME = "scraper"
SUMMARY = "result pages of 1,000 and 10,000 records"
FULL = {"scraper_records": (1000, 10000), "scraper_inner": 5}
QUICK = {"scraper_records": (1000, 10000), "scraper_inner": 3}


def measure(ctx):
    s = ctx.settings
    small, large = s["scraper_records"]
    times = {small: [], large: []}
    for i in range(s["runs"] * 3):
        order = (small, large) if i % 2 == 0 else (large, small)
        for n in order:
            p = run([str(ctx.bin / "bench-scraper"), "--records", str(n),
                     "--runs", str(s["scraper_inner"])], 300, check=False)
            r = json.loads(p.stdout.decode())
            if p.returncode != 0 or r["entries"] != n:
                raise Broken(f"the scraper found {r['entries']} of {n} records")
            times[n].append(median(r["times_s"]))
    ratio = median([b / a for a, b in zip(times[small], times[large])])
    t_large = median(times[large])
    rows = [
        Row(f"Scraper, result page of {large:,} / {small:,} records (time ratio; 10 is linear)",
            f"{t_large * 1e3:.1f} ms", f"{median(times[small]) * 1e3:.2f} ms ({small:,} records)",
            f"{ratio:.1f}", "≤ 13 (near 10)", ratio <= 13),
        Row(f"Scraper, result page of {large:,} records", f"{t_large * 1e3:.1f} ms", "—", "—",
            "≤ 250 ms (well under a second)", t_large <= 0.25),
    ]
    return rows, times
