#!/usr/bin/env python3
"""An SVG chart of a load run, written by hand with the standard library.

Every bar is a ratio to a ceiling measured in the same run, on a linear
axis that is the same in every chart. HTTP workloads: requests/s over
nginx's (left) and p99 over nginx's p99 (right). Writes (new, replace),
against the store's own SQL on their own boxed axes: requests/s over its
inserts at one commit each (left) and over its inserts committed c at a
time, c the run's clients (right); their latency is not drawn against
nginx's, which has no commit to wait for. The ceiling is the solid line at
1, each goal (bench/suite.py's GOALS, the target column's) a dashed line.
Each build of notesd is named by its commit (meta "commits", or --commit
LABEL=HASH, or a label that is a commit) and keeps its colour in every
chart: the build under test (the last one listed) blue, an earlier one
orange. A run without such rows (idle alone) gets no panels, only its lines
of figures.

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

BATCH_AXIS = (0, 1.5, [0, 0.25, 0.5, 0.75, 1, 1.25, 1.5])
WRITES = ("new", "replace")


def goal_lines(goals):
    """bench/suite.py's GOALS split by what each is a ratio to."""
    def pick(key):
        return {w: g[key] for w, g in goals.items() if key in g}
    return pick("nginx"), pick("store"), pick("p99")


def suite_goals():
    # Imported here: bench/suite.py imports this file.
    import suite
    return suite.GOALS


def text(x, y, content, size=11, anchor="start", weight="normal", color="#222"):
    return (f"<text x='{x:.1f}' y='{y:.1f}' font-size='{size}' text-anchor='{anchor}' "
            f"font-weight='{weight}' fill='{color}' {FONT}>{escape(content)}</text>")


def ratio_text(value):
    return f"{value:.2f}×" if value < 10 else f"{value:.0f}×"


def store_inserts(ceilings, fixture, batch=1):
    """The median inserts/s of the store ceiling for the fixture, committed
    `batch` at a time (1: one commit each), or None when the run has none."""
    values = [c["ops_per_s"] for c in ceilings or []
              if c.get("fixture") == fixture and c.get("mode") == "insert"
              and not c.get("compile_each") and c.get("batch", 1) == batch]
    return statistics.median(values) if values else None


def looks_like_commit(label):
    return len(label) >= 7 and all(ch in "0123456789abcdef" for ch in label)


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
        if commit is None and looks_like_commit(label):
            commit = label
        legend = label if commit == label else f"{label}: {commit}"
        out.append((label, color, legend if commit else f"{label}: commit not recorded"))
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


def svg(meta, rows, ceilings=None, goals=None):
    """The chart of one run. `ceilings` is the run's list of store-ceiling
    results (suite.py's JSON "ceilings"); without it the writes get no bars.
    `goals`: suite.py's GOALS (read from it when not given)."""
    http_goals, store_goals, p99_goals = goal_lines(goals if goals is not None else suite_goals())
    notesd = builds(meta)
    by_key = {(r["fixture"], r["workload"], r["connections"], r["server"]): r for r in rows}
    many_fixtures = len(meta["fixtures"]) > 1

    http_rows, one_commit_rows, batched_rows, p99_rows, labels = [], [], [], [], []
    y = TOP
    for fixture in meta["fixtures"]:
        one_commit = store_inserts(ceilings, fixture)
        for workload in meta["workloads"]:
            if workload == "idle":
                continue
            for connections in meta["connections"]:
                nginx = by_key.get((fixture, workload, connections, "nginx"))
                present = [(label, color) for label, color, _ in notesd
                           if (fixture, workload, connections, label) in by_key]
                if not present:
                    continue
                left, right = [], []
                batched = store_inserts(ceilings, fixture, connections)
                for label, color in present:
                    r = by_key[(fixture, workload, connections, label)]
                    rps = r.get("rps")
                    if workload in WRITES:
                        left.append((rps / one_commit if rps and one_commit else None, color))
                        right.append((rps / batched if rps and batched else None, color))
                    else:
                        left.append((rps / nginx["rps"] if rps and nginx and nginx.get("rps")
                                     else None, color))
                        right.append((r["p99_us"] / nginx["p99_us"]
                                      if r.get("p99_us") and nginx and nginx.get("p99_us")
                                      else None, color))
                name = f"{workload} -c{connections}"
                if many_fixtures:
                    name += f" ({fixture})"
                labels.append((y + len(present) * (BAR + BAR_GAP) / 2 + 3, name))
                if workload in WRITES:
                    one_commit_rows.append((y, workload, left))
                    batched_rows.append((y, workload, right))
                else:
                    http_rows.append((y, workload, left))
                    p99_rows.append((y, workload, right))
                # A write row carries its own axis figures below it.
                y += len(present) * (BAR + BAR_GAP) + GROUP_GAP + (12 if workload in WRITES else 0)
    idle = [by_key.get((meta["fixtures"][0], "idle", meta["idle"], label)) for label, _, _ in notesd]
    idle = [(label, r) for (label, _, _), r in zip(notesd, idle)
            if r and r.get("bytes_per_connection") is not None]
    panels = bool(http_rows or one_commit_rows)
    if not panels:
        # Figures only: they start below the legend.
        y = 40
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
    if panels:
        parts.append(f"<line x1='10' y1='56' x2='30' y2='56' stroke='{CEILING_COLOR}' "
                     "stroke-width='1.5'/>")
        parts.append(text(35, 60, "ceiling of the same run = 1: nginx; for new and replace "
                          "(boxed) the store's inserts, one commit each (left) or c per "
                          "commit (right)", 10))
        parts.append(f"<line x1='10' y1='72' x2='30' y2='72' stroke='{GOAL_COLOR}' "
                     "stroke-width='2' stroke-dasharray='4,2'/>")
        parts.append(text(35, 76, "goal (bench/suite.py)", 10))
    for label_y, name in labels:
        parts.append(text(LABEL_WIDTH - 8, label_y, name, 11, "end"))

    left = LABEL_WIDTH
    right = left + PANEL_WIDTH + PANEL_GAP
    if http_rows:
        parts += panel(left, "requests/s ÷ ceiling (more is better)", HTTP_AXIS, http_rows,
                       http_goals, height)
        parts += panel(right, "p99 latency ÷ nginx's (less is better)", P99_AXIS, p99_rows,
                       p99_goals, height)
    elif one_commit_rows:
        parts.append(text(left, TOP - 30, "writes: requests/s ÷ the store's inserts "
                          "(more is better)", 12, weight="bold"))
    # The writes on their own fixed axes, boxed off over their rows, so the
    # HTTP axes above stay true.
    if one_commit_rows:
        parts += write_panel(left, one_commit_rows, STORE_AXIS, store_goals, "one commit")
        parts += write_panel(right, batched_rows, BATCH_AXIS, {}, "c per commit")
    for i, (label, r) in enumerate(idle):
        parts.append(text(10, height - 14 - 16 * (len(idle) - 1 - i),
                          f"idle ({meta['idle']:,} connections), {label}: "
                          f"{r['bytes_per_connection']:.0f} B each; fresh /get p99 "
                          f"{r['p99_us'] / 1000:.1f} ms", 11))
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def write_panel(x0, rows_at, axis, goals, ceiling_name):
    """Writes against one of the store's insert ceilings, on their own axis,
    boxed off over their rows."""
    low, high, ticks = axis
    span = PANEL_WIDTH / (high - low)
    parts = []
    for y, workload, bars in rows_at:
        group_height = len(bars) * (BAR + BAR_GAP)
        # The box holds the axis figures too, so no line of the panel
        # behind it runs through them.
        parts.append(f"<rect x='{x0 - 2}' y='{y - 4}' width='{PANEL_WIDTH + 4}' "
                     f"height='{group_height + 18}' fill='#fbf7ee' stroke='#d8c9a3'/>")
        for tick in ticks:
            tx = x0 + (tick - low) * span
            parts.append(f"<line x1='{tx:.1f}' y1='{y - 4}' x2='{tx:.1f}' "
                         f"y2='{y + group_height + 2}' stroke='#e8dcc0'/>")
            parts.append(text(tx, y + group_height + 11, f"{tick:g}×", 8, "middle",
                              color="#8a7a50"))
        x1 = x0 + (1 - low) * span
        parts.append(f"<line x1='{x1:.1f}' y1='{y - 4}' x2='{x1:.1f}' "
                     f"y2='{y + group_height + 2}' stroke='{CEILING_COLOR}' stroke-width='1.5'/>")
        goal = goals.get(workload)
        if goal is not None:
            gx = x0 + (goal - low) * span
            parts.append(f"<line x1='{gx:.1f}' y1='{y - 4}' x2='{gx:.1f}' "
                         f"y2='{y + group_height + 2}' stroke='{GOAL_COLOR}' "
                         "stroke-width='2' stroke-dasharray='4,2'/>")
        for i, (value, color) in enumerate(bars):
            top = y + i * (BAR + BAR_GAP)
            if value is None:
                parts.append(text(x0 + 3, top + BAR - 1, f"no {ceiling_name} ceiling in this run",
                                  9, color="#b00"))
                continue
            width = max(1.0, (min(value, high) - low) * span)
            parts.append(f"<rect x='{x0}' y='{top}' width='{width:.1f}' height='{BAR}' "
                         f"fill='{color}'/>")
            parts.append(text(x0 + width + 3, top + BAR - 1,
                              f"{ratio_text(value)} {ceiling_name}" + (" ▸" if value > high else ""),
                              9))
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
