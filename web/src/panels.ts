// The register window (a live 256-byte table) and the event log.
import { hex2 } from "./board";
import { Message } from "./protocol";

// The register window's chip address on the host's I2C bus (7-bit form).
export const WINDOW_CHIP = 0x28;

// What the refresh reads of the window. A read that fetches offset 144
// issues a new write-unlock key, one of 144 or 251 restarts the unlock's
// 2 s, and the window loads the byte after the last one read before the
// host stops it: a refresh of all 256 bytes three times a second would
// keep an unlock open for ever. So 143-144 and 250-251 are left out.
export const WINDOW_READS: [number, number][] = [
  [0, 142],
  [145, 249],
  [252, 255],
];
const NOT_READ = [143, 144, 250, 251];

export class RegisterTable {
  private cells: HTMLTableCellElement[] = [];
  private values: (number | null | undefined)[] = new Array(256).fill(undefined);

  constructor(table: HTMLTableElement) {
    const head = table.createTHead().insertRow();
    head.appendChild(document.createElement("th"));
    for (let c = 0; c < 16; c++) {
      const th = document.createElement("th");
      th.textContent = c.toString(16);
      head.appendChild(th);
    }
    const body = table.createTBody();
    for (let r = 0; r < 16; r++) {
      const row = body.insertRow();
      const th = document.createElement("th");
      th.textContent = (r * 16).toString(16).padStart(2, "0");
      row.appendChild(th);
      for (let c = 0; c < 16; c++) {
        const td = row.insertCell();
        const at = r * 16 + c;
        td.textContent = "--";
        td.title = `offset ${at} (${hex2(at)})`;
        if (NOT_READ.includes(at)) {
          td.textContent = "..";
          td.classList.add("unread");
          td.title += ": not read here (reading it would issue a key or keep an unlock open)";
        }
        td.dataset.offset = String(at);
        this.cells.push(td);
      }
    }
  }

  // An i2cdump result: cells that changed since the last are marked.
  update(first: number, bytes: (number | null)[]): void {
    for (let i = 0; i < bytes.length && first + i < 256; i++) {
      const at = first + i;
      const v = bytes[i];
      const cell = this.cells[at];
      const changed = this.values[at] !== undefined && this.values[at] !== v;
      cell.classList.toggle("changed", changed);
      if (this.values[at] === v) continue;
      this.values[at] = v;
      cell.textContent = v === null ? "XX" : v.toString(16).padStart(2, "0");
    }
  }
}

// "0x82", "130", "x82" -> a number; NaN for anything else.
export function parseNumber(word: string): number {
  const w = word.trim();
  if (/^(0x|x)[0-9a-f]+$/i.test(w)) return parseInt(w.replace(/^0?x/i, ""), 16);
  if (/^[0-9]+$/.test(w)) return parseInt(w, 10);
  return NaN;
}

// The offset and bytes of a write, or the reason they do not fit.
export function parseWrite(offset: string, bytes: string): { register: number; values: number[] } | string {
  const register = parseNumber(offset);
  if (!(register >= 0 && register <= 255)) return "the offset is a number from 0 to 255 (0x00 to 0xFF)";
  const words = bytes.split(/[\s,]+/).filter((w) => w.length > 0);
  if (words.length === 0) return "give one or more bytes";
  const values = words.map(parseNumber);
  if (values.some((v) => !(v >= 0 && v <= 255))) return "bytes are numbers from 0 to 255 (0x00 to 0xFF)";
  if (register + values.length > 256) return "the bytes run past the end of the window (offset 255)";
  if (values.length > 32) return "at most 32 bytes in one write";
  return { register, values };
}

const pad2 = (n: number) => String(n).padStart(2, "0");

export class EventLog {
  private shown = "";

  constructor(
    private table: HTMLTableElement,
    private summary: HTMLElement,
  ) {}

  // The decoded store (eeprom {"action":"log"}); newest entry first, the
  // slot the last log event named marked.
  show(store: Message, newest: number | null): void {
    const entries: Message[] = Array.isArray(store.entries) ? store.entries : [];
    const index = typeof store.log_index === "number" ? store.log_index : 0;
    const size = 40;
    const order = (e: Message) => (index - 1 - e.slot + size * 2) % size;
    const sorted = [...entries].sort((a, b) => order(a) - order(b));
    const rows = sorted.map((e) => {
      const when = `${pad2(e.day)}.${pad2(e.month)}. ${pad2(e.hour)}:${pad2(e.minute)}:${pad2(e.second)}`;
      const cls = [e.slot === newest ? "new" : "", e.parity === "even" ? "" : "bad"].join(" ").trim();
      return (
        `<tr class="${cls}" data-slot="${esc(e.slot)}" data-code="${esc(e.code)}"><td>${esc(e.slot)}</td><td>${esc(when)}</td>` +
        `<td>${esc(e.code)}</td><td>${esc(e.name)}</td><td>${esc(e.value)}</td><td>${esc(e.meaning)}</td>` +
        `<td>${e.parity === "even" ? "" : esc(String(e.parity))}${e.live ? " live" : ""}</td></tr>`
      );
    });
    const html =
      `<thead><tr><th>slot</th><th>time</th><th>code</th><th>event</th><th>value</th><th>meaning</th><th></th></tr></thead>` +
      `<tbody>${rows.join("")}</tbody>`;
    if (html !== this.shown) {
      this.table.innerHTML = html;
      this.shown = html;
    }
    const ot = store.over_temperature?.total_min;
    const rr = store.restart_reason?.meaning;
    const problems: string[] = Array.isArray(store.problems) ? store.problems.map(String) : [];
    this.summary.textContent =
      `${entries.length} entries, next slot ${index}` +
      (typeof ot === "number" ? `; over-temperature ${ot} min in all` : "") +
      (rr ? `; restart reason: ${rr}` : "") +
      (store.header_valid === false ? "; the header is not valid" : "") +
      (problems.length ? `; ${problems.join("; ")}` : "");
  }
}

export function esc(s: unknown): string {
  return String(s ?? "").replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]!);
}
