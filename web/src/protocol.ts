// The control protocol over the page's WebSocket: one request or one
// message per text frame, as on board-sim's control socket.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Message = { [key: string]: any };

export class ProtocolError extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message);
  }
}

type Pending = { resolve: (r: Message) => void; reject: (e: Error) => void };

export class Connection {
  private ws: WebSocket | null = null;
  private nextId = 1;
  private pending = new Map<number, Pending>();
  onEvent: (m: Message) => void = () => {};
  onHello: (m: Message) => void = () => {};
  onClose: (why: string) => void = () => {};

  open(url: string): void {
    const ws = new WebSocket(url);
    this.ws = ws;
    ws.onmessage = (e) => this.receive(String(e.data));
    ws.onclose = (e) => {
      this.ws = null;
      for (const p of this.pending.values()) p.reject(new ProtocolError("closed", "the connection closed"));
      this.pending.clear();
      this.onClose(e.reason || `closed (${e.code})`);
    };
  }

  get isOpen(): boolean {
    return this.ws !== null && this.ws.readyState === WebSocket.OPEN;
  }

  // Sends one request; the promise has its result, or fails with the
  // protocol's error code and message.
  request(cmd: string, args: Message = {}): Promise<Message> {
    const ws = this.ws;
    if (ws === null || ws.readyState !== WebSocket.OPEN)
      return Promise.reject(new ProtocolError("closed", "not connected"));
    const id = this.nextId++;
    ws.send(JSON.stringify({ id, cmd, args }));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }

  private receive(text: string): void {
    let m: Message;
    try {
      m = JSON.parse(text);
    } catch {
      return;  // not a message of the protocol: nothing to do with it
    }
    if (m === null || typeof m !== "object") return;
    if (typeof m.event === "string") {
      if (m.event === "hello") this.onHello(m);
      else this.onEvent(m);
      return;
    }
    const p = typeof m.id === "number" ? this.pending.get(m.id) : undefined;
    if (p === undefined) return;
    this.pending.delete(m.id);
    if (m.ok === true) p.resolve(m.result ?? {});
    else p.reject(new ProtocolError(m.error?.code ?? "failed", m.error?.message ?? "failed"));
  }
}

// A request that is repeated (a refresh, a slider): at most one in flight;
// asking again meanwhile sends the latest arguments once the first answers.
export class Coalesced {
  private busy = false;
  private queued: (() => Promise<unknown>) | null = null;

  run(job: () => Promise<unknown>): void {
    if (this.busy) {
      this.queued = job;
      return;
    }
    this.busy = true;
    job()
      .catch(() => {})
      .finally(() => {
        this.busy = false;
        const next = this.queued;
        this.queued = null;
        if (next !== null) this.run(next);
      });
  }

  get inFlight(): boolean {
    return this.busy;
  }
}
