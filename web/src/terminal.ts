// The serial console: what the supervisor sends, and a line edited here
// (the firmware echoes nothing) that Enter types into its serial port.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";

const PROMPT = "\x1b[36m> \x1b[0m";
// The firmware drops lines longer than this (they are sent all the same).
const MAX_LINE = 49;
// Lines kept for the next frame at most (the scrollback keeps 2000).
const MAX_PENDING = 2000;

export class SerialConsole {
  private term: Terminal;
  private line = "";
  private cursor = 0;
  private history: string[] = [];
  private historyAt = 0;
  private pending: string[] = [];
  private dropped = 0;

  constructor(
    host: HTMLElement,
    private send: (line: string) => Promise<unknown>,
  ) {
    this.term = new Terminal({
      rows: 16,
      cols: 80,
      convertEol: false,
      cursorBlink: true,
      scrollback: 2000,
      fontFamily: "monospace",
      fontSize: 13,
      theme: { background: "#101418", foreground: "#d8dee4" },
    });
    // As many columns and rows as the terminal's box holds, also after a resize.
    const fit = new FitAddon();
    this.term.loadAddon(fit);
    this.term.open(host);
    fit.fit();
    new ResizeObserver(() => fit.fit()).observe(host);
    this.term.onData((d) => this.typed(d));
    this.term.write(PROMPT);
  }

  focus(): void {
    this.term.focus();
  }

  // A line the supervisor sent (dim: one typed into it by anyone).
  received(line: string): void {
    this.queue(this.sanitise(line) + "\r\n");
  }
  typedIntoBoard(line: string): void {
    this.queue("\x1b[2m> " + this.sanitise(line) + "\x1b[0m\r\n");
  }
  note(text: string): void {
    this.queue("\x1b[33m" + this.sanitise(text) + "\x1b[0m\r\n");
  }

  // While the page is not drawn (a hidden tab) only the newest lines wait.
  private queue(text: string): void {
    this.pending.push(text);
    if (this.pending.length > MAX_PENDING) {
      this.dropped += this.pending.length - MAX_PENDING;
      this.pending.splice(0, this.pending.length - MAX_PENDING);
    }
  }

  // Written once per frame: the lines since the last one above the line
  // being edited, which is then drawn again.
  flush(): void {
    if (this.pending.length === 0) return;
    const skipped = this.dropped > 0 ? `\x1b[33m... ${this.dropped} lines not shown\x1b[0m\r\n` : "";
    const out = "\r\x1b[2K" + skipped + this.pending.join("") + this.editLine();
    this.pending = [];
    this.dropped = 0;
    this.term.write(out);
  }

  private sanitise(s: string): string {
    // Control characters of the board's text are shown, not obeyed.
    return s.replace(/[\x00-\x1f\x7f]/g, (c) => "^" + String.fromCharCode((c.charCodeAt(0) + 64) & 0x7f));
  }

  private editLine(): string {
    const back = this.line.length - this.cursor;
    return PROMPT + this.line + (back > 0 ? `\x1b[${back}D` : "");
  }

  private redraw(): void {
    this.term.write("\r\x1b[2K" + this.editLine());
  }

  private typed(data: string): void {
    // Escape sequences first (arrows, Home, End, Delete), then characters.
    switch (data) {
      case "\x1b[D":
        if (this.cursor > 0) this.cursor--;
        return this.redraw();
      case "\x1b[C":
        if (this.cursor < this.line.length) this.cursor++;
        return this.redraw();
      case "\x1b[H":
      case "\x1bOH":
        this.cursor = 0;
        return this.redraw();
      case "\x1b[F":
      case "\x1bOF":
        this.cursor = this.line.length;
        return this.redraw();
      case "\x1b[3~":
        this.line = this.line.slice(0, this.cursor) + this.line.slice(this.cursor + 1);
        return this.redraw();
      case "\x1b[A":
        return this.recall(-1);
      case "\x1b[B":
        return this.recall(1);
    }
    if (data.startsWith("\x1b")) return;
    for (const ch of data) this.key(ch);
    this.redraw();
  }

  private recall(step: number): void {
    const at = this.historyAt + step;
    if (at < 0 || at > this.history.length) return;
    this.historyAt = at;
    this.line = at === this.history.length ? "" : this.history[at];
    this.cursor = this.line.length;
    this.redraw();
  }

  private key(ch: string): void {
    if (ch === "\r" || ch === "\n") return this.enter();
    if (ch === "\x7f" || ch === "\b") {
      if (this.cursor > 0) {
        this.line = this.line.slice(0, this.cursor - 1) + this.line.slice(this.cursor);
        this.cursor--;
      }
      return;
    }
    if (ch === "\x03" || ch === "\x15") {  // Ctrl-C, Ctrl-U: the line is dropped
      this.line = "";
      this.cursor = 0;
      return;
    }
    if (ch === "\x01") { this.cursor = 0; return; }
    if (ch === "\x05") { this.cursor = this.line.length; return; }
    if (ch < " " || ch === "\x7f") return;
    this.line = this.line.slice(0, this.cursor) + ch + this.line.slice(this.cursor);
    this.cursor++;
  }

  private enter(): void {
    const line = this.line;
    this.line = "";
    this.cursor = 0;
    if (line.length > 0 && this.history[this.history.length - 1] !== line) this.history.push(line);
    if (this.history.length > 200) this.history.shift();
    this.historyAt = this.history.length;
    if (line.length > MAX_LINE) this.note(`${line.length} characters: the firmware drops lines over ${MAX_LINE}`);
    // The line shows when the board reports it typed (serial_rx).
    this.send(line).catch((e: Error) => this.note(`not sent: ${e.message}`));
  }
}
