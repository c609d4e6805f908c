// The station's event stream read with fetch(), because EventSource cannot send the bearer
// token. SseParser turns the decoded text into events by the event-stream rules (lines end in
// LF, CRLF or CR, possibly split across chunks; ':' starts a comment; one leading space of a
// value is dropped; data lines join with LF; a blank line ends an event). EventStream keeps
// one connection open, reconnects with backoff and resumes with Last-Event-ID.

export class SseParser {
  // onEvent({type, id, data}) for each complete event; id is the stream's last event id.
  // onRetry(ms) when the server sets the reconnection time.
  constructor(onEvent, onRetry = () => {}) {
    this.onEvent = onEvent;
    this.onRetry = onRetry;
    this.pending = '';
    this.skipLineFeed = false;
    this.started = false;
    this.lastEventId = '';
    this.resetEvent();
  }

  resetEvent() {
    this.type = '';
    this.data = '';
    this.hasData = false;
  }

  push(text) {
    if (!this.started && text.length > 0) {
      this.started = true;
      if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
    }
    let start = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text[i];
      if (c === '\n' && this.skipLineFeed && i === start) {
        // The LF of a CRLF whose CR ended the previous line.
        this.skipLineFeed = false;
        start = i + 1;
        continue;
      }
      this.skipLineFeed = false;
      if (c === '\n' || c === '\r') {
        this.line(this.pending + text.slice(start, i));
        this.pending = '';
        this.skipLineFeed = c === '\r';
        start = i + 1;
      }
    }
    this.pending += text.slice(start);
  }

  line(line) {
    if (line === '') {
      this.dispatch();
      return;
    }
    if (line[0] === ':') return;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value[0] === ' ') value = value.slice(1);
    switch (field) {
      case 'event':
        this.type = value;
        break;
      case 'data':
        this.data += (this.hasData ? '\n' : '') + value;
        this.hasData = true;
        break;
      case 'id':
        if (!value.includes('\0')) this.lastEventId = value;
        break;
      case 'retry':
        if (/^[0-9]+$/.test(value)) this.onRetry(Number(value));
        break;
      default:
        break;
    }
  }

  dispatch() {
    if (this.hasData) {
      this.onEvent({ type: this.type || 'message', id: this.lastEventId, data: this.data });
    }
    this.resetEvent();
  }
}

// The delay before reconnect attempt `attempt` (0 the first): doubling from 500 ms to 15 s,
// with up to a fifth of jitter so that many pages do not come back at the same instant.
export function backoffDelay(attempt, random = Math.random) {
  const base = Math.min(15000, 500 * 2 ** Math.min(attempt, 5));
  return Math.round(base * (1 - 0.2 * random()));
}

// One live connection to the event stream.
//   url, token(): where and with which token;
//   onEvent(type, data, id): a parsed event (data parsed as JSON);
//   onStatus({state, retryIn, attempt}): 'connecting', 'live', 'waiting', 'offline',
//   'unauthorised';
//   onResume(): the stream came back after a drop (the caller catches up what the replay
//   cannot carry);
//   silenceMs: no byte for this long (the server sends a keep-alive every 15 s) counts as a
//   dead connection.
export class EventStream {
  constructor({ url, token, onEvent, onStatus = () => {}, onResume = () => {}, silenceMs = 45000 }) {
    Object.assign(this, { url, token, onEvent, onStatus, onResume, silenceMs });
    this.lastEventId = '';
    this.attempt = 0;
    this.everLive = false;
    this.stopped = true;
    this.controller = null;
    this.timer = null;
    this.suspended = false;
  }

  start() {
    if (!this.stopped) return;
    this.stopped = false;
    this.connect();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
    this.timer = null;
    if (this.controller) this.controller.abort();
    this.controller = null;
  }

  // The browser says it is offline: the connection is dead whatever the socket says; wait
  // for reconnectNow() instead of retrying.
  suspend() {
    if (this.stopped) return;
    this.suspended = true;
    clearTimeout(this.timer);
    this.timer = null;
    if (this.controller) this.controller.abort();
    this.onStatus({ state: 'offline' });
  }

  // Drops the current connection and reconnects at once (e.g. the browser came back online).
  reconnectNow() {
    if (this.stopped) return;
    this.suspended = false;
    clearTimeout(this.timer);
    this.attempt = 0;
    if (this.controller) {
      this.controller.abort();
    } else {
      this.connect();
    }
  }

  async connect() {
    this.timer = null;
    const controller = new AbortController();
    this.controller = controller;
    this.onStatus({ state: 'connecting', attempt: this.attempt });
    let watchdog = null;
    const feed = () => {
      clearTimeout(watchdog);
      watchdog = setTimeout(() => controller.abort(), this.silenceMs);
    };
    let unauthorised = false;
    try {
      const headers = { Authorization: `Bearer ${this.token()}`, Accept: 'text/event-stream' };
      if (this.lastEventId) headers['Last-Event-ID'] = this.lastEventId;
      feed();
      const response = await fetch(this.url, { headers, signal: controller.signal, cache: 'no-store' });
      if (response.status === 401) {
        unauthorised = true;
        return;
      }
      if (!response.ok || !response.body) throw new Error(`event stream answered ${response.status}`);
      const resumed = this.everLive;
      this.everLive = true;
      this.attempt = 0;
      this.onStatus({ state: 'live' });
      if (resumed) this.onResume();
      const parser = new SseParser((event) => {
        if (event.id) this.lastEventId = event.id;
        let data;
        try {
          data = JSON.parse(event.data);
        } catch {
          return; // not ours to show; the stream goes on
        }
        this.onEvent(event.type, data, event.id);
      });
      const reader = response.body.getReader();
      const decoder = new TextDecoder('utf-8');
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        feed();
        parser.push(decoder.decode(value, { stream: true }));
      }
    } catch {
      // A dropped or refused connection: retried below.
    } finally {
      clearTimeout(watchdog);
      if (this.controller === controller) this.controller = null;
    }
    if (this.stopped) return;
    if (this.suspended) {
      this.onStatus({ state: 'offline' });
      return;
    }
    if (unauthorised) {
      this.stopped = true;
      this.onStatus({ state: 'unauthorised' });
      return;
    }
    const delay = backoffDelay(this.attempt);
    this.attempt += 1;
    this.onStatus({ state: 'waiting', retryIn: delay, attempt: this.attempt });
    this.timer = setTimeout(() => this.connect(), delay);
  }
}
