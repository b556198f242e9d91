// The board drawn in SVG: the supervisor chip, the host processor and the
// parts on the buses, with the LEDs and each part's state in live colour.

const SVG = "http://www.w3.org/2000/svg";

// Sensor bus (I2C2) parts, in the order the board places them.
export const SENSOR_PARTS: { address: number; label: string; kind: "temp" | "fan" | "power" }[] = [
  { address: 0x9a, label: "temp monitor", kind: "temp" },
  { address: 0x9c, label: "temp monitor", kind: "temp" },
  { address: 0x98, label: "fan controller", kind: "fan" },
  { address: 0x80, label: "power monitor", kind: "power" },
  { address: 0x82, label: "power monitor", kind: "power" },
  { address: 0x88, label: "power monitor", kind: "power" },
];

export const hex2 = (n: number): string => "0x" + n.toString(16).toUpperCase().padStart(2, "0");

function box(x: number, y: number, w: number, h: number, cls: string, id?: string): string {
  return `<rect ${id ? `id="${id}"` : ""} class="${cls}" x="${x}" y="${y}" width="${w}" height="${h}" rx="4"/>`;
}
function text(x: number, y: number, s: string, cls = "lbl", id?: string): string {
  return `<text ${id ? `id="${id}"` : ""} class="${cls}" x="${x}" y="${y}">${s}</text>`;
}

export class BoardView {
  private el: (id: string) => Element;
  private fanBlades: SVGGElement;
  private fanPeriod = -1;

  constructor(host: HTMLElement) {
    const parts = SENSOR_PARTS.map((p, i) => {
      const x = 20 + i * 92;
      return (
        `<g id="part-${p.address}" class="part">` +
        `<line class="bus" x1="${x + 40}" y1="236" x2="${x + 40}" y2="252"/>` +
        box(x, 252, 80, 44, "ic") +
        text(x + 40, 270, hex2(p.address), "lbl strong") +
        text(x + 40, 286, p.label, "lbl small") +
        `</g>`
      );
    }).join("");
    host.innerHTML =
      `<svg xmlns="${SVG}" viewBox="0 0 580 400" role="img" aria-label="the board">` +
      box(4, 4, 572, 392, "pcb") +
      // host processor and its I2C bus with the clock
      box(20, 20, 170, 110, "host", "host-box") +
      text(105, 48, "host processor", "lbl strong light") +
      text(105, 70, "-", "lbl light", "host-label") +
      `<line class="bus" x1="190" y1="96" x2="262" y2="96"/>` +
      text(226, 90, "I2C1", "lbl small light") +
      `<line class="wire" id="host-reset-wire" x1="190" y1="60" x2="262" y2="60"/>` +
      text(226, 54, "reset", "lbl small light") +
      box(20, 150, 80, 40, "ic", "part-clock") +
      text(60, 167, "clock 0x64", "lbl small") +
      text(60, 182, "1 Hz", "lbl small", "pulse-label") +
      `<line class="bus" x1="60" y1="130" x2="60" y2="150"/>` +
      // supervisor chip
      box(262, 30, 150, 150, "mcu") +
      text(337, 92, "STM32F058", "lbl strong light") +
      text(337, 110, "supervisor", "lbl light") +
      text(337, 128, "-", "lbl small light", "fw-label") +
      // LEDs
      `<circle id="led-LD13" class="led" cx="450" cy="50" r="11"/>` +
      text(450, 78, "LD13", "lbl small light") +
      `<circle id="led-LD14" class="led" cx="500" cy="50" r="11"/>` +
      text(500, 78, "LD14", "lbl small light") +
      `<circle id="led-rgb" class="led rgb" cx="475" cy="112" r="16"/>` +
      text(475, 146, "status RGB", "lbl small light") +
      text(475, 162, "", "lbl small light", "rgb-label") +
      // EEPROM, hot-swap controller
      box(440, 176, 120, 24, "ic") +
      text(500, 192, "EEPROM 0xA0", "lbl small") +
      box(440, 206, 120, 24, "ic") +
      text(500, 222, "hot-swap 0x88", "lbl small") +
      `<line class="bus" x1="412" y1="188" x2="440" y2="188"/>` +
      `<line class="bus" x1="412" y1="218" x2="440" y2="218"/>` +
      // sensor bus
      `<line class="bus" x1="337" y1="180" x2="337" y2="236"/>` +
      `<line class="bus" x1="60" y1="236" x2="528" y2="236"/>` +
      text(300, 230, "sensor bus I2C2", "lbl small light") +
      parts +
      // the fan
      `<g id="fan" transform="translate(244 340)">` +
      `<circle class="fan-ring" r="30"/>` +
      `<g id="fan-blades"><path class="fan-blade" d="M0 0 L-7 -26 A 26 26 0 0 1 7 -26 Z"/>` +
      `<path class="fan-blade" d="M0 0 L-7 -26 A 26 26 0 0 1 7 -26 Z" transform="rotate(120)"/>` +
      `<path class="fan-blade" d="M0 0 L-7 -26 A 26 26 0 0 1 7 -26 Z" transform="rotate(240)"/></g>` +
      `<circle class="fan-hub" r="6"/></g>` +
      `<line class="wire" x1="244" y1="296" x2="244" y2="310"/>` +
      text(305, 338, "fan", "lbl light") +
      text(305, 354, "-", "lbl small light", "fan-label") +
      // serial port
      box(140, 320, 56, 40, "conn") +
      text(168, 344, "serial", "lbl small light") +
      `</svg>`;
    const svg = host.firstElementChild as SVGSVGElement;
    this.el = (id: string) => svg.querySelector("#" + id)!;
    this.fanBlades = this.el("fan-blades") as SVGGElement;
  }

  setLed(name: string, on: boolean): void {
    const e = this.el("led-" + name);
    e.classList.toggle("on", on);
    e.setAttribute("data-on", String(on));
  }

  setRgb(rgb: number, lastLit: number): void {
    const e = this.el("led-rgb") as SVGElement;
    const css = "#" + rgb.toString(16).padStart(6, "0");
    e.style.fill = rgb === 0 ? "" : css;
    e.style.filter = rgb === 0 ? "" : `drop-shadow(0 0 6px ${css})`;
    e.setAttribute("data-rgb", css);
    this.el("rgb-label").textContent = lastLit < 0 ? "" : "#" + lastLit.toString(16).toUpperCase().padStart(6, "0");
  }

  setHost(state: string, cls: string): void {
    this.el("host-label").textContent = state;
    const b = this.el("host-box");
    b.classList.remove("ok", "bad", "held");
    b.classList.add(cls);
    this.el("host-reset-wire").classList.toggle("active", cls !== "ok");
  }

  setPart(address: number, present: boolean): void {
    this.el("part-" + address).classList.toggle("absent", !present);
  }

  setFirmware(s: string): void {
    this.el("fw-label").textContent = s;
  }

  setPulse(on: boolean): void {
    this.el("pulse-label").textContent = on ? "1 Hz pulse" : "no pulse";
  }

  // The fan turns at a speed that reads as fast or slow (not the real one).
  setFan(rpm: number, label: string): void {
    this.el("fan-label").textContent = label;
    const period = rpm <= 0 ? 0 : Math.max(0.15, 600 / rpm);
    if (Math.abs(period - this.fanPeriod) < 0.02) return;
    this.fanPeriod = period;
    this.fanBlades.style.animationDuration = period === 0 ? "" : `${period.toFixed(2)}s`;
    this.fanBlades.classList.toggle("spin", period !== 0);
  }
}
