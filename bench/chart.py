#!/usr/bin/env python3
"""A small SVG chart of a load run: requests/s and p99 per workload, one bar
per server, both on log scales. Written by hand with the standard library.

    python3 bench/chart.py bench/results/TAG.json [OUT.svg]

bench/suite.py calls svg() itself after each run.
"""
import json
import math
import sys
from xml.sax.saxutils import escape

COLORS = ["#2f6db5", "#e07b28", "#3a9a4b", "#b0413e", "#7d5ba6", "#8c6d46"]
NGINX_COLOR = "#9a9a9a"

BAR = 9
BAR_GAP = 2
GROUP_GAP = 8
LABEL_WIDTH = 190
PANEL_WIDTH = 330
PANEL_GAP = 60
TOP = 78
FONT = "font-family='sans-serif'"


def log_range(values):
    """From the decade below the smallest value to the first 1, 2 or 5 times
    a decade above the largest."""
    values = [v for v in values if v and v > 0]
    if not values:
        return 1, 10
    low = 10 ** math.floor(math.log10(min(values)))
    decade = 10 ** math.floor(math.log10(max(values)))
    high = next(decade * m for m in (1, 2, 5, 10) if decade * m >= max(values))
    if high <= low:
        high = low * 10
    return low, high


def scale(value, low, high):
    if not value or value <= 0:
        return 0
    return PANEL_WIDTH * (math.log10(value) - math.log10(low)) / (math.log10(high) - math.log10(low))


def short(value):
    """3 significant digits at most, no trailing ".0"."""
    text = f"{value:.1f}" if value < 100 else f"{value:.0f}"
    return text[:-2] if text.endswith(".0") else text


def rate_text(value):
    if value >= 1_000_000:
        return short(value / 1e6) + "M"
    if value >= 1000:
        return short(value / 1000) + "k"
    return f"{value:.0f}"


def us_text(value):
    if value >= 1_000_000:
        return short(value / 1e6) + " s"
    if value >= 1000:
        return short(value / 1000) + " ms"
    return f"{value:.0f} µs"


def text(x, y, content, size=11, anchor="start", weight="normal", color="#222"):
    return (f"<text x='{x:.1f}' y='{y:.1f}' font-size='{size}' text-anchor='{anchor}' "
            f"font-weight='{weight}' fill='{color}' {FONT}>{escape(content)}</text>")


def panel(x0, title, groups, field, low, high, formatter, colors, height):
    parts = [text(x0, TOP - 22, title, 12, weight="bold")]
    ticks, decade = [], low
    while decade < high * 0.999:
        ticks.append(decade)
        decade *= 10
    ticks.append(high)
    for tick in ticks:
        x = x0 + scale(tick, low, high)
        parts.append(f"<line x1='{x:.1f}' y1='{TOP - 8}' x2='{x:.1f}' y2='{height - 30}' "
                     "stroke='#ddd'/>")
        parts.append(text(x, TOP - 10, formatter(tick), 9, "middle", color="#666"))
    for y, rows in groups:
        for i, row in enumerate(rows):
            value = row.get(field)
            top = y + i * (BAR + BAR_GAP)
            if value is None or value <= 0:
                parts.append(text(x0 + 2, top + BAR - 2, "failed", 9, color="#b00"))
                continue
            width = max(1.0, scale(value, low, high))
            parts.append(f"<rect x='{x0}' y='{top}' width='{width:.1f}' height='{BAR}' "
                         f"fill='{colors[row['server']]}'/>")
            parts.append(text(x0 + width + 3, top + BAR - 1, formatter(value), 9))
    return parts


def svg(meta, rows):
    servers = list(meta["servers"])
    colors = {}
    for i, name in enumerate(servers):
        colors[name] = NGINX_COLOR if name == "nginx" else COLORS[i % len(COLORS)]
    by_key = {(r["fixture"], r["workload"], r["connections"], r["server"]): r for r in rows}
    many_fixtures = len(meta["fixtures"]) > 1

    groups, labels, y = [], [], TOP
    for fixture in meta["fixtures"]:
        for workload in meta["workloads"]:
            if workload == "idle":
                continue
            for connections in meta["connections"]:
                group = [by_key[(fixture, workload, connections, s)] for s in servers
                         if (fixture, workload, connections, s) in by_key]
                if not group:
                    continue
                name = f"{workload} -c{connections}"
                if many_fixtures:
                    name += f" ({fixture})"
                labels.append((y + len(group) * (BAR + BAR_GAP) / 2 + 3, name))
                groups.append((y, group))
                y += len(group) * (BAR + BAR_GAP) + GROUP_GAP
    idle = [by_key.get((meta["fixtures"][0], "idle", meta["idle"], s)) for s in servers]
    idle = [r for r in idle if r and r.get("bytes_per_connection") is not None]
    height = y + 30 + (18 if idle else 0)
    width = LABEL_WIDTH + 2 * PANEL_WIDTH + PANEL_GAP + 70

    parts = [f"<svg xmlns='http://www.w3.org/2000/svg' width='{width}' height='{height}' "
             f"viewBox='0 0 {width} {height}'>",
             f"<rect width='{width}' height='{height}' fill='white'/>",
             text(10, 20, f"notesd load: {meta['tag']} ({meta['date']}; client "
                  f"{meta['client_cores']}, servers {meta['server_cores']})", 13, weight="bold")]
    x = 10
    for name in servers:
        parts.append(f"<rect x='{x}' y='32' width='11' height='11' fill='{colors[name]}'/>")
        parts.append(text(x + 15, 42, name, 11))
        x += 30 + 7 * len(name)
    for label_y, name in labels:
        parts.append(text(LABEL_WIDTH - 8, label_y, name, 11, "end"))

    rate_low, rate_high = log_range(r.get("rps") for _, g in groups for r in g)
    p99_low, p99_high = log_range(r.get("p99_us") for _, g in groups for r in g)
    parts += panel(LABEL_WIDTH, "requests/s (log scale, more is better)", groups, "rps",
                   rate_low, rate_high, rate_text, colors, height)
    parts += panel(LABEL_WIDTH + PANEL_WIDTH + PANEL_GAP, "p99 latency (log scale, less is "
                   "better)", groups, "p99_us", p99_low, p99_high, us_text, colors, height)
    if idle:
        summary = "; ".join(f"{r['server']} {r['bytes_per_connection']:.0f} B each, fresh /get "
                            f"p99 {us_text(r['p99_us'])}" for r in idle)
        parts.append(text(10, height - 12, f"idle ({meta['idle']:,} connections): {summary}", 11))
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def main(argv):
    if len(argv) not in (1, 2):
        sys.exit(__doc__)
    with open(argv[0]) as f:
        results = json.load(f)
    out = argv[1] if len(argv) == 2 else argv[0].rsplit(".", 1)[0] + ".svg"
    with open(out, "w") as f:
        f.write(svg(results["meta"], results["rows"]))


if __name__ == "__main__":
    main(sys.argv[1:])
