// The live-update socket: one WebSocket to /api/ws, reconnecting with growing
// waits until disconnect() is called, and delivering each event to the
// listeners that asked for its topic.
import { reconnectDelay } from './rules.js';

export class LiveSocket {
  /**
   * env: {open(url) → WebSocket, url() → string, setTimer, clearTimer, onChange}
   * so that the socket and the timers can be supplied by the page.
   */
  constructor(env) {
    this.env = env;
    this.connected = false;
    this.lastEventAt = null;
    this.socket = null;
    this.listeners = new Set();
    this.attempts = 0;
    this.timer = null;
    this.stopped = false;
  }

  changed() {
    this.env.onChange?.(this);
  }

  connect() {
    if (!this.env.open || this.socket) return;
    this.stopped = false;
    const ws = this.env.open(this.env.url());
    this.socket = ws;
    // Events and close notices of a socket that is no longer current are
    // ignored, so a late close cannot mark the new one as down.
    ws.onopen = () => {
      if (this.socket !== ws) return;
      this.connected = true;
      this.attempts = 0;
      this.changed();
    };
    ws.onmessage = (msg) => {
      if (this.socket !== ws) return;
      let event;
      try {
        event = JSON.parse(msg.data);
      } catch {
        return;
      }
      this.lastEventAt = event?.at ?? null;
      this.changed();
      try {
        for (const listener of this.listeners) listener(event);
      } catch {
        // A listener that throws ends this event's delivery.
      }
    };
    ws.onerror = () => {
      try {
        ws.close();
      } catch {
        // already closing
      }
    };
    ws.onclose = () => {
      if (this.socket !== ws) return;
      this.socket = null;
      this.connected = false;
      this.changed();
      if (!this.stopped) this.schedule();
    };
  }

  schedule() {
    if (this.timer) return;
    const wait = reconnectDelay(this.attempts);
    this.attempts += 1;
    this.timer = this.env.setTimer(() => {
      this.timer = null;
      this.connect();
    }, wait);
  }

  disconnect() {
    this.stopped = true;
    if (this.timer) {
      this.env.clearTimer(this.timer);
      this.timer = null;
    }
    const ws = this.socket;
    this.socket = null;
    if (ws) {
      try {
        ws.close();
      } catch {
        // already closed
      }
    }
    this.connected = false;
    this.changed();
  }

  /** Calls listener for each event whose topic is in topics; returns the unsubscribe. */
  on(topics, listener) {
    const wanted = new Set(topics);
    const wrapper = (event) => {
      if (wanted.has(event?.topic)) listener(event);
    };
    this.listeners.add(wrapper);
    return () => this.listeners.delete(wrapper);
  }
}
