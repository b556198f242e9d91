// The front panel of the simulated board: one control-protocol client over
// the page's WebSocket. Events only change the state below; the page draws
// it at most once per animation frame.
import "@xterm/xterm/css/xterm.css";
import "uplot/dist/uPlot.min.css";
import "./panel.css";

import { BoardView, SENSOR_PARTS, hex2 } from "./board";
import { Coalesced, Connection, Message, ProtocolError } from "./protocol";
import { EventLog, RegisterTable, WINDOW_CHIP, WINDOW_READS, parseWrite } from "./panels";
import { SerialConsole } from "./terminal";
import { Timeline } from "./timeline";

const $ = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;

// The temperature channels in the order the board lists them, with the
// firmware's slot for each, and the slots' yellow and red thresholds in
// degrees: the firmware's TEMP_YELLOW and TEMP_RED (monitoring/FanCtrl.cpp,
// in tenths), which the browser test compares with what the page shows.
type Channel = { name: string; kind: string; slot: number };
const CHANNELS: Channel[] = [
  { name: "0x9A.1", kind: "direct", slot: 0 },
  { name: "0x9A.2", kind: "analogue", slot: 1 },
  { name: "0x9A.3", kind: "analogue", slot: 2 },
  { name: "0x9A.4", kind: "direct", slot: 3 },
  { name: "0x9C.4", kind: "direct", slot: 7 },
  { name: "0x9C.3", kind: "analogue", slot: 6 },
  { name: "0x9C.2", kind: "analogue", slot: 5 },
  { name: "0x9C.1", kind: "direct", slot: 4 },
  { name: "0x98", kind: "fan controller", slot: 8 },
];
const YELLOW = [80, 100, 100, 95, 80, 100, 100, 100, 65, 95];
const RED = [85, 125, 125, 100, 85, 125, 125, 125, 70, 100];
const HOST_SLOT = 9;  // handed in by the host ("SetTemperature"), not a part

const STATUS_MS = 1000;
const TIME_MS = 200;
const WINDOW_MS = 333;
const RATE_HZ = 20;
const FRESH_BOARD_NS = 1e6;

// ---- the board as the page knows it

const state = {
  mode: "",
  connected: false,
  timeNs: 0,
  running: false,  // a run this page started is under way
  pace: 1,
  leds: { LD13: false, LD14: false } as Record<string, boolean>,
  rgb: 0,
  lastLit: -1,
  lastLitNs: 0,
  temps: new Map<string, number>(),
  fwTemps: [] as (number | null)[],
  fan: { duty: null as number | null, percent: null as number | null, rpm: null as number | null, stalled: false, measured: null as number | null },
  host: { running: true, stuck: false, held: false, known: false },
  resets: "",
  present: new Map<number, boolean>(),
  pulse: true,
  watchdog: "",
  hostEvents: false,
  powerRaw: new Map<number, number[]>(),
};

const dirty = new Set<string>();
const mark = (...what: string[]) => {
  for (const w of what) dirty.add(w);
  schedule();
};

// ---- the page's parts

const conn = new Connection();
const board = new BoardView($("board"));
const term = new SerialConsole($("terminal"), (line) => conn.request("serial", { line }));
const registers = new RegisterTable($<HTMLTableElement>("window"));
const eventLog = new EventLog($<HTMLTableElement>("log"), $("log-summary"));
const timeline = new Timeline($("timeline"), CHANNELS.map((c) => c.name));
let newestLogSlot: number | null = null;

function note(text: string, cls = ""): void {
  const box = $("messages");
  const p = document.createElement("div");
  p.className = cls;
  p.textContent = `[${(state.timeNs / 1e9).toFixed(3)}] ${text}`;
  box.prepend(p);
  while (box.childElementCount > 60) box.lastElementChild!.remove();
}

function failed(what: string) {
  return (e: unknown) => {
    const err = e as ProtocolError;
    if (err.code === "closed") return;
    note(`${what}: ${err.message}`, "warn");
  };
}

// ---- temperatures

type TempRow = { input: HTMLInputElement; value: HTMLElement; fw: HTMLElement; row: HTMLElement; held: number; send: Coalesced };
const tempRows = new Map<string, TempRow>();

function buildTemps(): void {
  const box = $("temps");
  for (const ch of CHANNELS) {
    const row = document.createElement("div");
    row.className = "temp";
    row.dataset.channel = ch.name;
    row.innerHTML =
      `<span class="name">${ch.name}</span><span class="dim kind">${ch.kind}</span>` +
      `<input type="range" min="0" max="150" step="0.5" value="25" aria-label="temperature ${ch.name}">` +
      `<span class="value">-</span><span class="fw dim" title="as the firmware read it">-</span>` +
      `<span class="dim thr">${YELLOW[ch.slot]} / ${RED[ch.slot]}</span>`;
    const input = row.querySelector("input")!;
    const r: TempRow = { input, value: row.querySelector(".value")!, fw: row.querySelector(".fw")!, row, held: 0, send: new Coalesced() };
    const set = () => {
      r.held = performance.now();
      const celsius = Number(input.value);
      r.value.textContent = celsius.toFixed(1);
      r.send.run(() => conn.request("temp", { channel: ch.name, celsius }).catch(failed(`temp ${ch.name}`)));
    };
    input.addEventListener("input", set);
    input.addEventListener("change", set);
    tempRows.set(ch.name, r);
    box.appendChild(row);
  }
  const host = document.createElement("div");
  host.className = "temp";
  host.innerHTML =
    `<span class="name">host</span><span class="dim kind">"SetTemperature"</span><span></span>` +
    `<span class="value" id="host-temp">-</span><span></span><span class="dim thr">${YELLOW[HOST_SLOT]} / ${RED[HOST_SLOT]}</span>`;
  box.appendChild(host);
}

function level(slot: number, c: number | null | undefined): string {
  if (c == null) return "";
  if (c > RED[slot]) return "red";
  if (c > YELLOW[slot]) return "yellow";
  return "";
}

function drawTemps(): void {
  const now = performance.now();
  for (const ch of CHANNELS) {
    const r = tempRows.get(ch.name)!;
    const c = state.temps.get(ch.name);
    const fw = state.fwTemps[ch.slot];
    // A slider being moved keeps its place until the board has caught up.
    if (c !== undefined && now - r.held > 1500 && document.activeElement !== r.input) {
      r.input.value = String(c);
      r.value.textContent = c.toFixed(1);
    }
    r.fw.textContent = fw == null ? "-" : fw.toFixed(1);
    r.row.classList.remove("red", "yellow");
    const l = level(ch.slot, c ?? fw);
    if (l) r.row.classList.add(l);
  }
  const h = state.fwTemps[HOST_SLOT];
  $("host-temp").textContent = h == null ? "-" : h.toFixed(1);
}

// ---- drawing, once per frame

let frameAsked = false;
function schedule(): void {
  if (frameAsked) return;
  frameAsked = true;
  requestAnimationFrame(frame);
}

function hostText(): [string, string] {
  const h = state.host;
  if (!h.known) return ["-", "ok"];
  if (h.running) return ["running", "ok"];
  if (h.held) return ["held in reset", "held"];
  if (h.stuck) return ["stuck in reset", "bad"];
  return ["in reset", "held"];
}

function frame(now: number): void {
  frameAsked = false;
  term.flush();
  if (dirty.has("time")) $("board-time").textContent = (state.timeNs / 1e9).toFixed(3) + " s";
  if (dirty.has("leds")) {
    board.setLed("LD13", state.leds.LD13);
    board.setLed("LD14", state.leds.LD14);
    board.setRgb(state.rgb, state.lastLit);
  }
  if (dirty.has("temps")) drawTemps();
  if (dirty.has("fan")) {
    const f = state.fan;
    $("fan-duty").textContent = f.duty == null ? "-" : `${f.duty} (${f.percent?.toFixed(0)} %)`;
    $("fan-rpm").textContent = f.rpm == null ? "-" : `${f.rpm.toFixed(0)} RPM` + (f.measured == null ? "" : `, firmware measured ${f.measured} RPM`);
    $("fan-stalled").textContent = f.stalled ? "stalled" : "";
    board.setFan(f.stalled ? 0 : f.rpm ?? 0, f.rpm == null ? "-" : `${f.rpm.toFixed(0)} RPM, ${f.percent?.toFixed(0)} %`);
  }
  if (dirty.has("host")) {
    const [text, cls] = hostText();
    const e = $("host-state");
    e.textContent = text;
    e.className = cls;
    e.dataset.state = text;
    board.setHost(text, cls);
    $("host-resets").textContent = state.resets;
    $<HTMLInputElement>("host-stuck").checked = state.host.stuck;
  }
  if (dirty.has("parts")) drawParts();
  if (dirty.has("pulse")) {
    $<HTMLInputElement>("pulse").checked = state.pulse;
    board.setPulse(state.pulse);
  }
  if (dirty.has("watchdog")) $("watchdog").textContent = state.watchdog;
  if (dirty.has("power")) drawPower();
  if (dirty.has("mode")) drawMode();
  dirty.clear();
  if (state.connected) {
    // A lit colour shown until the LED has been dark for two blinks.
    const colour = state.lastLit > 0 && state.timeNs - state.lastLitNs < 2.1e9 ? state.lastLit : 0;
    timeline.sample(state.timeNs / 1e9, CHANNELS.map((c) => state.temps.get(c.name) ?? null), state.fan.percent, state.fan.rpm, colour);
  }
  timeline.draw(now);
}

// ---- sensor parts and power monitors

function buildParts(): void {
  const box = $("parts");
  for (const p of SENSOR_PARTS) {
    const l = document.createElement("label");
    l.innerHTML = `<input type="checkbox" checked data-address="${p.address}"> ${hex2(p.address)} ${p.label}`;
    const input = l.querySelector("input")!;
    input.addEventListener("change", () => {
      conn
        .request("device", { bus: "sensor", address: p.address, present: input.checked })
        .then(() => {
          state.present.set(p.address, input.checked);
          mark("parts");
        })
        .catch(failed(`device ${hex2(p.address)}`));
    });
    box.appendChild(l);
  }
}

function drawParts(): void {
  for (const p of SENSOR_PARTS) {
    const present = state.present.get(p.address) ?? true;
    board.setPart(p.address, present);
    const input = document.querySelector<HTMLInputElement>(`#parts input[data-address="${p.address}"]`)!;
    input.checked = present;
  }
}

// The firmware's "Power" report numbers for a monitor's registers 1, 3, 5.
const POWER_SCALE: Record<number, number> = { 0x80: 0.84210527, 0x82: 0.71304345, 0x88: 0.47777778 };
function drawPower(): void {
  let html = `<tr><th>monitor</th><th>reg 1</th><th>reg 3</th><th>reg 5</th><th title="the numbers of the firmware's Power report">report</th></tr>`;
  for (const p of SENSOR_PARTS.filter((q) => q.kind === "power")) {
    const regs = state.powerRaw.get(p.address);
    const present = state.present.get(p.address) ?? true;
    if (!regs) {
      html += `<tr><td>${hex2(p.address)}</td><td colspan="4">-</td></tr>`;
      continue;
    }
    const [a, b, c] = [regs[1], regs[3], regs[5]];
    const n1 = (25 * b) & 0xffff;
    const n2 = ((a * c) >>> 11) & 0xffff;
    const n3 = Math.trunc(Math.fround(Math.fround(25 * b) * Math.fround(POWER_SCALE[p.address]))) & 0xffff;
    const word = (v: number) => "0x" + v.toString(16).padStart(4, "0");
    html +=
      `<tr class="${present ? "" : "absent"}"><td>${hex2(p.address)}${present ? "" : " (absent)"}</td>` +
      `<td>${word(a)}</td><td>${word(b)}</td><td>${word(c)}</td><td>${n1} ${n2} ${n3}</td></tr>`;
  }
  $<HTMLTableElement>("power").innerHTML = html;
}

// ---- time: run / pause / pace (virtual mode)

let restartAfterPause = false;
// A board that moves without a run of the page's own: its time has gone
// on by more than MOVED_NS (more than the bus time of a request) from
// where the page last saw it stand still, within the last MOVE_SHOWN_MS.
const MOVED_NS = 100e6;
const MOVE_SHOWN_MS = 1500;
let quietNs = 0;
let lastMoveMs = -1e9;

function runState(): string {
  if (state.running) return `running at ${state.pace >= 1e6 ? "full speed" : state.pace + "x"}`;
  return performance.now() - lastMoveMs < MOVE_SHOWN_MS ? "run by another client" : "paused";
}

// Drawn with every change of the board time: only what differs is written.
function setText(e: HTMLElement, text: string): void {
  if (e.textContent !== text) e.textContent = text;
}

function drawMode(): void {
  const virtual = state.mode === "virtual";
  setText($("mode"), state.mode === "" ? "" : virtual ? "virtual time" : "real time");
  const tc = $("time-controls");
  tc.hidden = !virtual;
  $<HTMLButtonElement>("run").disabled = !virtual || state.running || !state.connected;
  $<HTMLButtonElement>("pause").disabled = !virtual || !state.running || !state.connected;
  setText($("run-state"), virtual ? runState() : "");
  const c = $("connection");
  setText(c, state.connected ? "connected" : "disconnected");
  c.className = "badge " + (state.connected ? "ok" : "bad");
}

function run(): void {
  if (state.running || state.mode !== "virtual") return;
  state.running = true;
  mark("mode");
  conn
    .request("run", { pace: state.pace })
    .then((r) => takeTime(r.time_ns))
    .catch((e: ProtocolError) => {
      if (e.code === "busy") note("another client is running the board: its run goes on", "warn");
      else failed("run")(e);
    })
    .finally(() => {
      state.running = false;
      quietNs = state.timeNs;
      lastMoveMs = -1e9;
      mark("mode");
      if (restartAfterPause) {
        restartAfterPause = false;
        run();
      }
    });
}

function pause(): void {
  conn.request("pause").catch(failed("pause"));
}

// ---- requests that refresh what no event reports

const statusJob = new Coalesced();
const windowJob = new Coalesced();
const logJob = new Coalesced();
const timeJob = new Coalesced();
const powerJob = new Coalesced();

function refreshStatus(): void {
  statusJob.run(async () => {
    const s = await conn.request("status");
    state.fwTemps = Array.isArray(s.temperatures_c) ? s.temperatures_c : [];
    const i2c2 = s.buses?.i2c2 ?? {};
    for (const p of SENSOR_PARTS) {
      const key = hex2(p.address);
      if (typeof i2c2[key] === "boolean") state.present.set(p.address, i2c2[key]);
    }
    if (typeof s.fan?.measured_rpm === "number") state.fan.measured = s.fan.measured_rpm;
    const w = s.watchdog;
    state.watchdog = w
      ? `watchdog ${w.mode}, time-out ${w.timeout_s} s, ` + (w.countdown_ms == null ? "countdown stopped" : `${(w.countdown_ms / 1000).toFixed(1)} s left`) + (w.boot ? `, ${w.boot}` : "")
      : "watchdog: not known (a raw chip image)";
    if (!state.hostEvents) {
      const h = await conn.request("host");
      takeHost(h);
    }
    const f = await conn.request("fan");
    state.fan.stalled = f.stalled === true;
    mark("temps", "parts", "fan", "watchdog", "host");
  });
  refreshPower();
}

function takeHost(h: Message): void {
  if (typeof h.running === "boolean") state.host.running = h.running;
  if (typeof h.stuck === "boolean") state.host.stuck = h.stuck;
  if (typeof h.held_by_supervisor === "boolean") state.host.held = h.held_by_supervisor;
  state.host.known = true;
  const r = h.resets;
  if (r) state.resets = `${r.total} resets (${r.supervisor} by the supervisor, ${r.self} of its own, ${r.power} at power-on)`;
  mark("host");
}

// The power monitors' registers, as the part models hold them (the
// readings a scenario sets in registers 1 and 3, the calibration the
// firmware writes to 5).
function refreshPower(): void {
  powerJob.run(async () => {
    for (const p of SENSOR_PARTS.filter((q) => q.kind === "power")) {
      const r = await conn.request("device", { bus: "sensor", address: p.address });
      const regs: number[] = new Array(8).fill(0);
      ((r.words ?? []) as number[]).forEach((v, i) => {
        if ((r.first ?? 0) + i < 8) regs[(r.first ?? 0) + i] = v;
      });
      state.powerRaw.set(p.address, regs);
    }
    mark("power");
  });
}

function refreshLog(): void {
  logJob.run(async () => eventLog.show(await conn.request("eeprom", { action: "log" }), newestLogSlot));
}

// The window is read while it is in view and the board moves by itself
// (real time, or a run): a read of the window takes bus time, which would
// move a virtual board that stands still.
let windowVisible = false;
function refreshWindow(force = false): void {
  if (!force && (!windowVisible || document.hidden || (state.mode === "virtual" && !state.running))) return;
  windowJob.run(async () => {
    for (const [first, last] of WINDOW_READS) {
      const d = await conn.request("i2cdump", { chip: WINDOW_CHIP, first, last });
      registers.update(d.first ?? first, d.bytes ?? []);
    }
  });
}

function refreshTime(): void {
  timeJob.run(async () => {
    const t = await conn.request("time");
    takeTime(t.time_ns);
  });
}

function takeTime(t: unknown): void {
  if (typeof t === "number" && t >= state.timeNs) {
    if (state.running) quietNs = t;
    else if (t - quietNs > MOVED_NS) lastMoveMs = performance.now();
    state.timeNs = t;
    mark("time", "mode");
  }
}

// ---- events

function onEvent(m: Message): void {
  takeTime(m.time_ns);
  switch (m.event) {
    case "serial_tx":
      term.received(String(m.line));
      break;
    case "serial_rx":
      term.typedIntoBoard(String(m.line));
      break;
    case "led":
      state.leds[m.name] = m.on === true;
      mark("leds");
      break;
    case "rgb":
      state.rgb = ((m.r & 255) << 16) | ((m.g & 255) << 8) | (m.b & 255);
      if (state.rgb !== 0) {
        state.lastLit = state.rgb;
        state.lastLitNs = m.time_ns;
      }
      mark("leds");
      break;
    case "temperature":
      state.temps.set(m.channel, m.celsius);
      mark("temps");
      break;
    case "fan":
      state.fan.duty = m.duty;
      state.fan.percent = m.duty_percent;
      state.fan.rpm = m.rpm;
      mark("fan");
      break;
    case "host":
      takeHost(m);
      break;
    case "host_reset":
      timeline.hostReset(m.time_ns / 1e9);
      note(`host: ${m.text}`);
      if (!state.hostEvents) conn.request("host").then(takeHost, failed("host"));
      break;
    case "log":
      newestLogSlot = m.slot;
      note(`log: slot ${m.slot}, ${m.name} ${m.value}: ${m.meaning}`);
      refreshLog();
      break;
    case "board_reset":
      note(`board: ${m.cause} reset`, "warn");
      refreshStatus();
      break;
    case "violation":
      note(`violation: ${m.text}`, "bad");
      break;
  }
}

// ---- start

async function start(hello: Message): Promise<void> {
  if (retryMs > 500) term.note("-- connected again --");
  retryMs = 500;
  state.mode = hello.mode;
  state.connected = true;
  if (typeof hello.time_ns === "number") quietNs = hello.time_ns;
  takeTime(hello.time_ns);
  const fw = /firmware (.*)$/.exec(String(hello.board ?? ""));
  const image = hello.chip_image === true ? "chip image" : hello.chip_image === false ? "linked firmware" : "";
  $("firmware").textContent = `${hello.board ?? ""}${image ? ` (${image})` : ""}`;
  board.setFirmware(fw ? fw[1] : "");
  mark("mode");
  const sub = await conn.request("subscribe", { events: "all", max_rate_hz: RATE_HZ });
  const kinds: string[] = sub.events ?? [];
  state.hostEvents = kinds.includes("host");
  const leds = await conn.request("leds");
  for (const name of ["LD13", "LD14"]) state.leds[name] = leds.leds?.[name]?.on === true;
  state.rgb = ((leds.rgb?.r & 255) << 16) | ((leds.rgb?.g & 255) << 8) | (leds.rgb?.b & 255);
  if (state.rgb !== 0) [state.lastLit, state.lastLitNs] = [state.rgb, state.timeNs];
  for (const ch of CHANNELS) {
    const t = await conn.request("temp", { channel: ch.name });
    state.temps.set(ch.name, t.celsius);
  }
  const f = await conn.request("fan");
  Object.assign(state.fan, { duty: f.duty, percent: f.duty_percent, rpm: f.rpm, stalled: f.stalled === true });
  const fanPart = await conn.request("device", { argv: ["sensor", "0x98"] });
  const full = /full speed (\d+)/.exec(((fanPart.lines ?? []) as string[]).join("\n"));
  if (full) $<HTMLInputElement>("fan-full").value = full[1];
  const rtc = await conn.request("rtc");
  state.pulse = rtc.pulse !== false;
  takeHost(await conn.request("host"));
  mark("leds", "temps", "fan", "pulse", "host");
  refreshStatus();
  refreshLog();
  // A board nobody has run yet is started at real speed; one that has
  // moved may be in another client's hands, which the page leaves alone.
  if (state.mode === "virtual" && state.timeNs < FRESH_BOARD_NS) run();
  refreshWindow();
}

function wire(): void {
  $("run").addEventListener("click", run);
  $("pause").addEventListener("click", pause);
  $<HTMLSelectElement>("pace").addEventListener("change", (e) => {
    state.pace = Number((e.target as HTMLSelectElement).value);
    if (state.running) {
      restartAfterPause = true;
      pause();
    }
    mark("mode");
  });
  $("host-reset").addEventListener("click", () => conn.request("host", { action: "reset" }).then(takeHost, failed("host reset")));
  const stuck = $<HTMLInputElement>("host-stuck");
  stuck.addEventListener("change", () => conn.request("host", { stuck: stuck.checked }).then(takeHost, failed("host stuck")));
  const pulse = $<HTMLInputElement>("pulse");
  pulse.addEventListener("change", () =>
    conn.request("pulse", { on: pulse.checked }).then((r) => {
      state.pulse = r.on !== false;
      mark("pulse");
    }, failed("pulse")),
  );
  const fanDone = (r: Message) => {
    state.fan.stalled = r.stalled === true;
    mark("fan");
  };
  $("fan-stall").addEventListener("click", () => conn.request("fan", { stalled: true }).then(fanDone, failed("fan")));
  $("fan-run").addEventListener("click", () => conn.request("fan", { stalled: false }).then(fanDone, failed("fan")));
  $("fan-full-set").addEventListener("click", () => {
    const v = Number($<HTMLInputElement>("fan-full").value);
    if (!(v >= 0 && v <= 20000)) return note("full-speed RPM: a number from 0 to 20000", "warn");
    conn.request("fan", { full_speed_rpm: v }).then(fanDone, failed("fan full speed"));
  });
  $("unlock").addEventListener("click", () =>
    conn.request("unlock").then((r) => {
      $("unlock-key").textContent = `key 0x${(r.key >>> 0).toString(16).toUpperCase().padStart(8, "0")}: writes open for 2 s`;
      refreshWindow(true);
    }, failed("unlock")),
  );
  $("write").addEventListener("click", async () => {
    const w = parseWrite($<HTMLInputElement>("write-offset").value, $<HTMLInputElement>("write-bytes").value);
    const out = $("write-result");
    if (typeof w === "string") {
      out.textContent = w;
      return;
    }
    out.textContent = "writing...";
    try {
      if ($<HTMLInputElement>("write-unlock").checked) await conn.request("unlock");
      await conn.request("i2cset", { chip: WINDOW_CHIP, register: w.register, values: w.values, ...(w.values.length > 1 ? { mode: "i" } : {}) });
      out.textContent = `wrote ${w.values.length} byte${w.values.length > 1 ? "s" : ""} at ${hex2(w.register)}`;
      refreshWindow(true);
    } catch (e) {
      out.textContent = (e as Error).message;
    }
  });
  new IntersectionObserver((entries) => {
    windowVisible = entries.some((e) => e.isIntersecting);
  }).observe($("window"));
  setInterval(() => {
    if (!state.connected) return;
    refreshStatus();
    if (!state.running && performance.now() - lastMoveMs > MOVE_SHOWN_MS) quietNs = state.timeNs;
    mark("mode");
  }, STATUS_MS);
  setInterval(() => state.connected && (state.mode === "real" || state.running) && refreshTime(), TIME_MS);
  setInterval(() => state.connected && refreshWindow(), WINDOW_MS);
}

let retryMs = 500;

function connect(): void {
  const url = new URL("ws", location.href);
  url.protocol = location.protocol === "https:" ? "wss:" : "ws:";
  // The token comes by the cookie the page set; a page opened with it in
  // its address passes it on as well.
  const token = new URLSearchParams(location.search).get("token");
  if (token) url.searchParams.set("token", token);
  url.hash = "";
  conn.onHello = (h) => start(h).catch(failed("start"));
  conn.onEvent = onEvent;
  conn.onClose = (why) => {
    const was = state.connected;
    state.connected = false;
    state.running = false;
    mark("mode");
    if (was) {
      note(`the connection closed: ${why}; trying again`, "bad");
      term.note("-- the connection to board-sim closed --");
    }
    // Again and again, slower each time: board-sim may be back (with the
    // same token only if it is the same run).
    retryMs = Math.min(10000, retryMs * 2);
    setTimeout(connect, retryMs);
  };
  conn.open(url.toString());
}

buildTemps();
buildParts();
wire();
mark("mode", "power");
connect();
term.focus();
