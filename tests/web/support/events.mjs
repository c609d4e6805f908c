// The station's event stream read by the test itself (node's fetch and the page's own
// parser), to wait on what the service says happened instead of on time.
import { SseParser } from '../../../web/js/sse.js';

export class EventWatch {
  constructor(station) {
    this.station = station;
    this.events = [];
    this.waiters = [];
    this.controller = new AbortController();
  }

  async start() {
    const response = await fetch(`${this.station.url}/api/v1/events`, {
      headers: { Authorization: `Bearer ${this.station.token}` },
      signal: this.controller.signal,
    });
    if (response.status !== 200) throw new Error(`the event stream answered ${response.status}`);
    const parser = new SseParser((e) => {
      this.events.push({ type: e.type, id: e.id, data: JSON.parse(e.data) });
      for (const waiter of [...this.waiters]) waiter();
    });
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    this.reading = (async () => {
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          parser.push(decoder.decode(value, { stream: true }));
        }
      } catch {
        // stopped
      }
    })();
  }

  // The first event (from index `from`) of the type whose data satisfies the check.
  waitFor(type, check, { from = 0, limitMs = 60_000, what = type } = {}) {
    return new Promise((resolve, reject) => {
      const look = () => {
        for (let i = from; i < this.events.length; i++) {
          const e = this.events[i];
          if (e.type === type && check(e.data)) {
            done();
            resolve(e.data);
            return;
          }
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`no ${what} event within ${limitMs} ms; last events: ${JSON.stringify(this.events.slice(-5))}`));
      }, limitMs);
      const done = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== look);
      };
      this.waiters.push(look);
      look();
    });
  }

  async stop() {
    this.controller.abort();
    await this.reading;
  }
}
