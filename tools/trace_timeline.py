#!/usr/bin/python3
"""Draws a board-sim trace as a PNG timeline.

Reads a VCD file written by board-sim's `trace start FILE values host-reset
...` and draws, over board time: the temperature channels, the fan's duty
and speed, the RGB LED's colour as a strip, and the host's reset lines.
Panels whose signals the trace lacks are left out.

    trace_timeline.py [--title TEXT] [--width INCHES] TRACE.vcd OUT.png

Exit status: 0 drawn, 1 the file is no trace this tool reads (or holds no
signal it draws), 2 usage.
"""
import argparse
import sys


class Trace:
    """Signals of a VCD file: name -> [(time in seconds, value)]."""

    def __init__(self):
        self.kinds = {}  # name -> "wire" or "real"
        self.changes = {}
        self.end = 0.0


def read_vcd(path):
    trace = Trace()
    names = {}  # identifier -> name
    scale = 1e-9
    now = 0.0
    with open(path, encoding="ascii", errors="replace") as f:
        words = f.read().split()
    i = 0
    in_defs = True
    while i < len(words):
        w = words[i]
        if in_defs:
            if w == "$timescale":
                timescale = words[i + 1]
                units = {"s": 1.0, "ms": 1e-3, "us": 1e-6, "ns": 1e-9, "ps": 1e-12}
                digits = timescale.rstrip("munps")
                unit = timescale[len(digits):]
                if unit not in units:
                    raise ValueError("unknown timescale " + timescale)
                scale = int(digits or "1") * units[unit]
            elif w == "$var":
                kind, _size, ident, name = words[i + 1:i + 5]
                names[ident] = name
                trace.kinds[name] = "real" if kind == "real" else "wire"
                trace.changes[name] = []
            elif w == "$enddefinitions":
                in_defs = False
            i += 1
            continue
        if w.startswith("#"):
            now = int(w[1:]) * scale
            trace.end = max(trace.end, now)
        elif w.startswith("r") and i + 1 < len(words):
            ident = words[i + 1]
            if ident in names:
                trace.changes[names[ident]].append((now, float(w[1:])))
            i += 1
        elif w[0] in "01xz" and len(w) > 1 and w[1:] in names:
            trace.changes[names[w[1:]]].append((now, 1.0 if w[0] == "1" else 0.0))
        i += 1
    if not trace.kinds:
        raise ValueError("no signals defined")
    return trace


def steps(changes, end):
    """x, y for a step plot that holds each value up to the trace's end."""
    xs, ys = [], []
    for t, v in changes:
        xs.append(t)
        ys.append(v)
    if xs:
        xs.append(end)
        ys.append(ys[-1])
    return xs, ys


def main():
    parser = argparse.ArgumentParser(description="Draws a board-sim VCD trace as a PNG timeline.")
    parser.add_argument("trace", help="VCD file from board-sim's trace start")
    parser.add_argument("png", help="PNG file to write")
    parser.add_argument("--title", default=None, help="title above the panels")
    parser.add_argument("--width", type=float, default=10.0, help="width in inches (default 10)")
    args = parser.parse_args()

    try:
        trace = read_vcd(args.trace)
    except (OSError, ValueError, IndexError) as e:
        print("trace_timeline: %s: %s" % (args.trace, e), file=sys.stderr)
        return 1

    temps = sorted(n for n in trace.kinds if n.startswith("temp_"))
    fan = [n for n in ("fan_duty", "fan_rpm") if n in trace.kinds]
    rgb = [n for n in ("rgb_red", "rgb_green", "rgb_blue") if n in trace.kinds]
    host = [n for n in trace.kinds if n.endswith("_HOST_RESET") or n.endswith("_HOST_RESET_STATE")]
    panels = [p for p in (("temps", temps), ("fan", fan), ("rgb", rgb), ("host", host)) if p[1]]
    if not panels:
        print("trace_timeline: %s: no temperature, fan, RGB or host signal to draw" % args.trace, file=sys.stderr)
        return 1

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    heights = {"temps": 3, "fan": 2, "rgb": 0.8, "host": 1.2}
    fig, axes = plt.subplots(len(panels), 1, sharex=True, figsize=(args.width, sum(heights[p[0]] for p in panels) + 1),
                             gridspec_kw={"height_ratios": [heights[p[0]] for p in panels]}, squeeze=False)
    end = trace.end
    for ax, (kind, names) in zip(axes[:, 0], panels):
        if kind == "temps":
            for n in temps:
                xs, ys = steps(trace.changes[n], end)
                if len(set(ys)) > 1 or any(abs(y - 25.0) > 1e-9 for y in ys):
                    ax.step(xs, ys, where="post", label=n[5:].replace("_", "."))
            ax.set_ylabel("°C")
            ax.set_title("temperatures (channels away from 25 °C)", fontsize=9, loc="left")
            if ax.get_legend_handles_labels()[0]:
                ax.legend(fontsize=7, ncol=5, loc="upper right")
        elif kind == "fan":
            if "fan_duty" in fan:
                xs, ys = steps(trace.changes["fan_duty"], end)
                ax.step(xs, [100.0 * y / 255.0 for y in ys], where="post", color="tab:blue", label="duty")
                ax.set_ylabel("duty %", color="tab:blue")
                ax.set_ylim(-5, 105)
            if "fan_rpm" in fan:
                twin = ax.twinx()
                xs, ys = steps(trace.changes["fan_rpm"], end)
                twin.plot(xs, ys, color="tab:orange", label="speed")
                twin.set_ylabel("rpm", color="tab:orange")
            ax.set_title("fan", fontsize=9, loc="left")
        elif kind == "rgb":
            levels = {n: steps(trace.changes[n], end) for n in rgb}
            times = sorted({t for xs, _ in levels.values() for t in xs})
            for a, b in zip(times, times[1:]):
                colour = []
                for n in ("rgb_red", "rgb_green", "rgb_blue"):
                    value = 0.0
                    if n in levels:
                        for t, v in zip(*levels[n]):
                            if t <= a:
                                value = v
                    colour.append(value / 255.0)
                ax.broken_barh([(a, b - a)], (0, 1), facecolors=[tuple(colour)])
            ax.set_yticks([])
            ax.set_title("RGB LED (black: dark)", fontsize=9, loc="left")
        else:
            for k, n in enumerate(sorted(host)):
                xs, ys = steps(trace.changes[n], end)
                ax.step(xs, [y + 1.5 * k for y in ys], where="post", label=n.split("_", 1)[1])
            ax.set_yticks([])
            ax.set_ylim(-0.3, 1.5 * len(host) + 0.3)
            ax.set_title("host reset lines (high: released)", fontsize=9, loc="left")
            ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.0, 1.0))
    axes[-1, 0].set_xlabel("board time (s)")
    axes[-1, 0].set_xlim(0 if end == 0 else min(min((c[0][0] for c in trace.changes.values() if c), default=0), end),
                          end)
    if args.title:
        fig.suptitle(args.title)
    fig.tight_layout()
    try:
        fig.savefig(args.png, dpi=100)
    except OSError as e:
        print("trace_timeline: %s: %s" % (args.png, e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
