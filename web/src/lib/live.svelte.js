// The page's one live-update socket, with its state observable by pages.
import { browser } from '$app/environment';
import { LiveSocket } from './live.js';

class LiveState {
  connected = $state(false);
  lastEventAt = $state(null);
}

const state = new LiveState();

const socket = new LiveSocket({
  open: browser ? (url) => new WebSocket(url) : null,
  url: () => `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/api/ws`,
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (t) => clearTimeout(t),
  onChange: (s) => {
    state.connected = s.connected;
    state.lastEventAt = s.lastEventAt;
  }
});

export const liveSocket = {
  get connected() {
    return state.connected;
  },
  get lastEventAt() {
    return state.lastEventAt;
  },
  connect: () => socket.connect(),
  disconnect: () => socket.disconnect(),
  on: (topics, listener) => socket.on(topics, listener)
};
