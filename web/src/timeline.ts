// The timeline: temperatures, fan duty and speed over board time, with the
// status LED's colour as a strip along the top and host resets as marks.
// It keeps at most the last WINDOW_S of board time in at most MAX_POINTS
// samples, one per frame at the most, so a board at full speed costs no
// more than one at real time.
import uPlot from "uplot";

export const WINDOW_S = 600;
const MAX_POINTS = 5000;
const MIN_STEP_S = WINDOW_S / MAX_POINTS;
const REDRAW_MS = 100;

const TEMP_COLOURS = ["#e6194b", "#f58231", "#ffe119", "#bfef45", "#3cb44b", "#42d4f4", "#4363d8", "#911eb4", "#f032e6"];

export class Timeline {
  private plot: uPlot;
  private t: number[] = [];
  private cols: (number | null)[][];
  private colours: number[] = [];
  private resets: number[] = [];
  private lastDraw = 0;
  private dirty = false;
  private hovering = false;
  private zoomed = false;  // a range dragged out: kept while new samples come

  constructor(
    host: HTMLElement,
    channels: string[],
  ) {
    this.cols = [...channels.map(() => []), [], []];
    const series: uPlot.Series[] = [
      { label: "board time (s)", value: (_u, v) => (v == null ? "-" : v.toFixed(2)) },
      ...channels.map((c, i) => ({
        label: c,
        stroke: TEMP_COLOURS[i % TEMP_COLOURS.length],
        width: 1.5,
        scale: "c",
        points: { show: false },
        value: (_u: uPlot, v: number | null) => (v == null ? "-" : v.toFixed(1) + " °C"),
      })),
      { label: "fan duty", stroke: "#888", width: 1.5, dash: [6, 4], scale: "c", points: { show: false }, value: (_u, v) => (v == null ? "-" : v.toFixed(0) + " %") },
      { label: "fan speed", stroke: "#fff", width: 1, scale: "rpm", points: { show: false }, value: (_u, v) => (v == null ? "-" : v.toFixed(0) + " RPM") },
    ];
    const opts: uPlot.Options = {
      width: Math.max(400, host.clientWidth - 8),
      height: 260,
      series,
      scales: { x: { time: false }, c: { range: (_u, lo, hi) => [Math.min(0, lo), Math.max(100, hi + 5)] }, rpm: { range: (_u, _lo, hi) => [0, Math.max(1000, hi * 1.1)] } },
      axes: [
        { label: "board time (s)", stroke: "#aaa", grid: { stroke: "#2a3038" }, ticks: { stroke: "#2a3038" } },
        { label: "°C / duty %", scale: "c", stroke: "#aaa", grid: { stroke: "#2a3038" }, ticks: { stroke: "#2a3038" } },
        { label: "RPM", scale: "rpm", side: 1, stroke: "#aaa", grid: { show: false } },
      ],
      legend: { live: true },
      cursor: { drag: { x: true, y: false } },
      hooks: {
        draw: [(u) => this.decorate(u)],
        setSelect: [(u) => (this.zoomed = u.select.width > 0)],
      },
    };
    this.plot = new uPlot(opts, [this.t, ...this.cols] as uPlot.AlignedData, host);
    // Away from the cursor the legend shows the latest values.
    this.plot.over.addEventListener("mouseenter", () => (this.hovering = true));
    // A double click goes back to the whole window.
    this.plot.over.addEventListener("dblclick", () => {
      this.zoomed = false;
      this.dirty = true;
    });
    this.plot.over.addEventListener("mouseleave", () => {
      this.hovering = false;
      this.dirty = true;
    });
    new ResizeObserver(() => this.plot.setSize({ width: Math.max(400, host.clientWidth - 8), height: 260 })).observe(host);
  }

  // One sample at board time tS: a new point once MIN_STEP_S has passed
  // since the last, else the last point takes the newer values.
  sample(tS: number, temps: (number | null)[], duty: number | null, rpm: number | null, colour: number): void {
    const n = this.t.length;
    if (n > 0 && tS < this.t[n - 1]) this.clear();  // the board started again from 0
    const values = [...temps, duty, rpm];
    if (this.t.length > 0 && tS - this.t[this.t.length - 1] < MIN_STEP_S && this.t.length > 1) {
      const last = this.t.length - 1;
      this.t[last] = tS;
      values.forEach((v, i) => (this.cols[i][last] = v));
      this.colours[last] = colour;
    } else {
      this.t.push(tS);
      values.forEach((v, i) => this.cols[i].push(v));
      this.colours.push(colour);
    }
    let drop = 0;
    while (drop < this.t.length && this.t[drop] < tS - WINDOW_S) drop++;
    drop = Math.max(drop, this.t.length - MAX_POINTS);
    if (drop > 0) {
      this.t.splice(0, drop);
      this.cols.forEach((c) => c.splice(0, drop));
      this.colours.splice(0, drop);
    }
    while (this.resets.length > 0 && this.resets[0] < tS - WINDOW_S) this.resets.shift();
    this.dirty = true;
  }

  hostReset(tS: number): void {
    this.resets.push(tS);
    this.dirty = true;
  }

  get points(): number {
    return this.t.length;
  }

  // Called once per frame; redraws at most every REDRAW_MS.
  draw(now: number): void {
    if (!this.dirty || now - this.lastDraw < REDRAW_MS) return;
    this.lastDraw = now;
    this.dirty = false;
    this.plot.setData([this.t, ...this.cols] as uPlot.AlignedData, !this.zoomed);
    if (!this.hovering && this.t.length > 0) this.plot.setLegend({ idx: this.t.length - 1 });
  }

  private clear(): void {
    this.t.length = 0;
    this.cols.forEach((c) => (c.length = 0));
    this.colours.length = 0;
    this.resets.length = 0;
  }

  private decorate(u: uPlot): void {
    const ctx = u.ctx;
    const { left, top, width, height } = u.bbox;
    ctx.save();
    // The status LED's colour: a strip along the top of the plot.
    const strip = 8 * devicePixelRatio;
    for (let i = 0; i < this.t.length; i++) {
      const x0 = u.valToPos(this.t[i], "x", true);
      const x1 = i + 1 < this.t.length ? u.valToPos(this.t[i + 1], "x", true) : left + width;
      if (x1 < left || x0 > left + width) continue;
      ctx.fillStyle = this.colours[i] === 0 ? "#222" : "#" + this.colours[i].toString(16).padStart(6, "0");
      ctx.fillRect(Math.max(left, x0), top, Math.max(1, Math.min(x1, left + width) - Math.max(left, x0)), strip);
    }
    // Host resets: dashed lines across.
    ctx.strokeStyle = "#ff6ad5";
    ctx.setLineDash([4 * devicePixelRatio, 3 * devicePixelRatio]);
    ctx.lineWidth = devicePixelRatio;
    for (const r of this.resets) {
      const x = u.valToPos(r, "x", true);
      if (x < left || x > left + width) continue;
      ctx.beginPath();
      ctx.moveTo(x, top);
      ctx.lineTo(x, top + height);
      ctx.stroke();
    }
    ctx.restore();
  }
}
