#!/usr/bin/env python3
"""An SVG chart of a load run, written by hand with the standard library.

Every bar is a ratio to the ceiling measured in the same run, on a linear
axis that is the same in every chart: requests/s over nginx's for the HTTP
workloads, requests/s over the store's own one-commit-per-insert SQL for the
writes, and p99 over nginx's p99. The ceiling is the solid line at 1, each
workload's goal a dashed line. Each build of notesd is named by its commit
(meta "commits", or --commit LABEL=HASH) and keeps its colour in every
chart: the build under test (the last one listed) blue, an earlier one
orange.

    python3 bench/chart.py bench/results/TAG.json [OUT.svg] [--commit LABEL=HASH ...]
    python3 bench/chart.py --png OUT.png IN.svg     (needs rsvg-convert)

bench/suite.py calls svg() itself after each run.
"""
import json
import statistics
import subprocess
import sys
from xml.sax.saxutils import escape

BUILD_COLORS = ["#2f6db5", "#e07b28", "#7d5ba6", "#3a9a4b"]  # last build first
CEILING_COLOR = "#222"
GOAL_COLOR = "#c0392b"

BAR = 10
BAR_GAP = 2
GROUP_GAP = 10
LABEL_WIDTH = 200
PANEL_WIDTH = 300
PANEL_GAP = 70
TOP = 122
FONT = "font-family='sans-serif'"

# The axes, fixed so that charts compare at a glance; a bar past the end is
# cut with its figure written beside it.
HTTP_AXIS = (0, 1.5, [0, 0.25, 0.5, 0.75, 1, 1.25, 1.5])
STORE_AXIS = (0, 20, [0, 5, 10, 15, 20])
P99_AXIS = (0, 10, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10])

# The goals of bench/suite.py's target column, as ratios.
HTTP_GOALS = {"get": 0.5, "mixed": 0.3, "notfound": 0.9, "churn": 0.9}
STORE_GOALS = {"new": 10}
P99_GOALS = {"get": 3}
WRITES = ("new", "replace")


def text(x, y, content, size=11, anchor="start", weight="normal", color="#222"):
    return (f"<text x='{x:.1f}' y='{y:.1f}' font-size='{size}' text-anchor='{anchor}' "
            f"font-weight='{weight}' fill='{color}' {FONT}>{escape(content)}</text>")


def ratio_text(value):
    return f"{value:.2f}×" if value < 10 else f"{value:.0f}×"


def store_inserts(ceilings, fixture):
    """The median inserts/s of the store ceiling for the fixture, or None."""
    values = [c["ops_per_s"] for c in ceilings or []
              if c.get("fixture") == fixture and c.get("mode") == "insert"
              and not c.get("compile_each")]
    return statistics.median(values) if values else None


def builds(meta):
    """notesd builds in legend order: (label, colour, legend text)."""
    kinds = meta.get("server_kinds", {})
    labels = [s for s in meta["servers"] if kinds.get(s, "nginx" if s == "nginx" else
                                                       "notesd") != "nginx"]
    commits = meta.get("commits", {})
    out = []
    for i, label in enumerate(labels):
        color = BUILD_COLORS[(len(labels) - 1 - i) % len(BUILD_COLORS)]
        commit = commits.get(label)
        if commit is None:
            # Older runs name the commit in the description, if at all.
            words = meta["servers"][label].replace("(", " ").split()
            commit = next((w for i2, w in enumerate(words)
                           if i2 > 0 and words[i2 - 1] == "from"), None)
        out.append((label, color, f"{label}: {commit}" if commit else
                    f"{label}: commit not recorded"))
    return out


def panel(x0, title, axis, rows_at, goals, height):
    """One panel: axis, ceiling line at 1, goal lines, bars. `rows_at` holds
    (y, workload, [(value, colour)])."""
    low, high, ticks = axis
    span = PANEL_WIDTH / (high - low)
    parts = [text(x0, TOP - 30, title, 12, weight="bold")]
    bottom = height - 36
    for tick in ticks:
        x = x0 + (tick - low) * span
        parts.append(f"<line x1='{x:.1f}' y1='{TOP - 8}' x2='{x:.1f}' y2='{bottom}' "
                     "stroke='#e4e4e4'/>")
        parts.append(text(x, TOP - 12, f"{tick:g}", 9, "middle", color="#555"))
    x1 = x0 + (1 - low) * span
    parts.append(f"<line x1='{x1:.1f}' y1='{TOP - 8}' x2='{x1:.1f}' y2='{bottom}' "
                 f"stroke='{CEILING_COLOR}' stroke-width='1.5'/>")
    for y, workload, bars in rows_at:
        goal = goals.get(workload)
        group_height = len(bars) * (BAR + BAR_GAP)
        if goal is not None:
            gx = x0 + (goal - low) * span
            parts.append(f"<line x1='{gx:.1f}' y1='{y - 3}' x2='{gx:.1f}' "
                         f"y2='{y + group_height + 1}' stroke='{GOAL_COLOR}' "
                         "stroke-width='2' stroke-dasharray='4,2'/>")
        for i, (value, color) in enumerate(bars):
            top = y + i * (BAR + BAR_GAP)
            if value is None:
                parts.append(text(x0 + 3, top + BAR - 1, "no figure", 9, color="#b00"))
                continue
            cut = value > high
            width = max(1.0, (min(value, high) - low) * span)
            parts.append(f"<rect x='{x0}' y='{top}' width='{width:.1f}' height='{BAR}' "
                         f"fill='{color}'/>")
            label = ratio_text(value) + (" ▸" if cut else "")
            parts.append(text(x0 + width + 3, top + BAR - 1, label, 9))
    return parts


def svg(meta, rows, ceilings=None):
    """The chart of one run. `ceilings` is the run's list of store-ceiling
    results (suite.py's JSON "ceilings"); without it the writes get no bars."""
    notesd = builds(meta)
    by_key = {(r["fixture"], r["workload"], r["connections"], r["server"]): r for r in rows}
    many_fixtures = len(meta["fixtures"]) > 1

    http_rows, write_rows, p99_rows, labels = [], [], [], []
    y = TOP
    for fixture in meta["fixtures"]:
        store = store_inserts(ceilings, fixture)
        for workload in meta["workloads"]:
            if workload == "idle":
                continue
            for connections in meta["connections"]:
                nginx = by_key.get((fixture, workload, connections, "nginx"))
                present = [(label, color) for label, color, _ in notesd
                           if (fixture, workload, connections, label) in by_key]
                if not present:
                    continue
                through, p99 = [], []
                for label, color in present:
                    r = by_key[(fixture, workload, connections, label)]
                    ceiling = store if workload in WRITES else (nginx or {}).get("rps")
                    through.append((r["rps"] / ceiling if r.get("rps") and ceiling else None,
                                    color))
                    p99.append((r["p99_us"] / nginx["p99_us"]
                                if r.get("p99_us") and nginx and nginx.get("p99_us") else None,
                                color))
                name = f"{workload} -c{connections}"
                if many_fixtures:
                    name += f" ({fixture})"
                labels.append((y + len(present) * (BAR + BAR_GAP) / 2 + 3, name))
                (write_rows if workload in WRITES else http_rows).append((y, workload, through))
                p99_rows.append((y, workload, p99))
                # A write row carries its own axis figures below it.
                y += len(present) * (BAR + BAR_GAP) + GROUP_GAP + (12 if workload in WRITES else 0)
    idle = [by_key.get((meta["fixtures"][0], "idle", meta["idle"], label)) for label, _, _ in notesd]
    idle = [(label, r) for (label, _, _), r in zip(notesd, idle)
            if r and r.get("bytes_per_connection") is not None]
    height = y + 44 + 16 * len(idle)
    width = LABEL_WIDTH + 2 * PANEL_WIDTH + PANEL_GAP + 60

    parts = [f"<svg xmlns='http://www.w3.org/2000/svg' width='{width}' height='{height}' "
             f"viewBox='0 0 {width} {height}'>",
             f"<rect width='{width}' height='{height}' fill='white'/>",
             text(10, 20, f"notesd load: {meta['tag']} ({meta['date']}; client "
                  f"{meta['client_cores']}, servers {meta['server_cores']})", 13, weight="bold")]
    x = 10
    for _, color, legend in notesd:
        parts.append(f"<rect x='{x}' y='32' width='11' height='11' fill='{color}'/>")
        parts.append(text(x + 15, 42, legend, 11))
        x += 40 + 6.5 * len(legend)
    parts.append(f"<line x1='10' y1='56' x2='30' y2='56' stroke='{CEILING_COLOR}' "
                 "stroke-width='1.5'/>")
    parts.append(text(35, 60, "ceiling of the same run = 1 (nginx; for new and replace "
                      "the store's own inserts)", 10))
    parts.append(f"<line x1='10' y1='72' x2='30' y2='72' stroke='{GOAL_COLOR}' "
                 "stroke-width='2' stroke-dasharray='4,2'/>")
    parts.append(text(35, 76, "goal", 10))
    for label_y, name in labels:
        parts.append(text(LABEL_WIDTH - 8, label_y, name, 11, "end"))

    left = LABEL_WIDTH
    parts += panel(left, "requests/s ÷ ceiling (more is better)", HTTP_AXIS, http_rows,
                   HTTP_GOALS, height)
    if write_rows:
        # The writes share the left column on their own fixed axis, drawn
        # over their rows only.
        parts += write_panel(left, write_rows, height)
    parts += panel(left + PANEL_WIDTH + PANEL_GAP, "p99 latency ÷ nginx's (less is better)",
                   P99_AXIS, p99_rows, P99_GOALS, height)
    for i, (label, r) in enumerate(idle):
        parts.append(text(10, height - 14 - 16 * (len(idle) - 1 - i),
                          f"idle ({meta['idle']:,} connections), {label}: "
                          f"{r['bytes_per_connection']:.0f} B each; fresh /get p99 "
                          f"{r['p99_us'] / 1000:.1f} ms", 11))
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def write_panel(x0, rows_at, height):
    """The writes against the store: their own axis (0 to 20× the store's
    inserts), boxed off over their rows, so the HTTP axis above stays true."""
    low, high, ticks = STORE_AXIS
    span = PANEL_WIDTH / (high - low)
    parts = []
    for y, workload, bars in rows_at:
        group_height = len(bars) * (BAR + BAR_GAP)
        parts.append(f"<rect x='{x0 - 2}' y='{y - 4}' width='{PANEL_WIDTH + 4}' "
                     f"height='{group_height + 6}' fill='#fbf7ee' stroke='#d8c9a3'/>")
        for tick in ticks:
            tx = x0 + (tick - low) * span
            parts.append(f"<line x1='{tx:.1f}' y1='{y - 4}' x2='{tx:.1f}' "
                         f"y2='{y + group_height + 2}' stroke='#e8dcc0'/>")
            parts.append(text(tx, y + group_height + 11, f"{tick:g}×", 8, "middle",
                              color="#8a7a50"))
        x1 = x0 + (1 - low) * span
        parts.append(f"<line x1='{x1:.1f}' y1='{y - 4}' x2='{x1:.1f}' "
                     f"y2='{y + group_height + 2}' stroke='{CEILING_COLOR}' stroke-width='1.5'/>")
        goal = STORE_GOALS.get(workload)
        if goal is not None:
            gx = x0 + (goal - low) * span
            parts.append(f"<line x1='{gx:.1f}' y1='{y - 4}' x2='{gx:.1f}' "
                         f"y2='{y + group_height + 2}' stroke='{GOAL_COLOR}' "
                         "stroke-width='2' stroke-dasharray='4,2'/>")
        for i, (value, color) in enumerate(bars):
            top = y + i * (BAR + BAR_GAP)
            if value is None:
                parts.append(text(x0 + 3, top + BAR - 1, "no store ceiling", 9, color="#b00"))
                continue
            width = max(1.0, (min(value, high) - low) * span)
            parts.append(f"<rect x='{x0}' y='{top}' width='{width:.1f}' height='{BAR}' "
                         f"fill='{color}'/>")
            parts.append(text(x0 + width + 3, top + BAR - 1,
                              ratio_text(value) + " store" + (" ▸" if value > high else ""), 9))
    return parts


def png(svg_path, png_path):
    """Renders the chart for a look (rsvg-convert, from librsvg2-bin)."""
    subprocess.run(["rsvg-convert", "--zoom", "1.5", "-o", png_path, svg_path], check=True)


def main(argv):
    commits, paths, png_out = {}, [], None
    args = iter(argv)
    for arg in args:
        if arg == "--commit":
            label, _, commit = next(args, "").partition("=")
            commits[label] = commit
        elif arg == "--png":
            png_out = next(args, None)
        else:
            paths.append(arg)
    if png_out is not None:
        if len(paths) != 1:
            sys.exit(__doc__)
        png(paths[0], png_out)
        return
    if len(paths) not in (1, 2):
        sys.exit(__doc__)
    with open(paths[0]) as f:
        results = json.load(f)
    meta = results["meta"]
    meta.setdefault("commits", {}).update(commits)
    out = paths[1] if len(paths) == 2 else paths[0].rsplit(".", 1)[0] + ".svg"
    with open(out, "w") as f:
        f.write(svg(meta, results["rows"], results.get("ceilings")))


if __name__ == "__main__":
    main(sys.argv[1:])
