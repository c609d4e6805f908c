// The health panel: a card per line with its counters, so that a bad cable shows at a glance.

import { h, setText } from './dom.js';
import { clock } from './format.js';

const COUNTERS = [
  ['exchanges', 'Exchanges'],
  ['successes', 'Answered'],
  ['retries', 'Retries'],
  ['timeouts', 'Timeouts'],
  ['rejected', 'Rejected answers'],
  ['io_errors', 'I/O errors'],
  ['reopenings', 'Reopenings'],
];

// The share of exchanges that needed a retry or failed, null before the first exchange.
export function troubleRate(health) {
  if (!health || !(health.exchanges > 0)) return null;
  const failed = Math.max(0, health.exchanges - (health.successes ?? health.exchanges));
  return (failed + (health.retries ?? 0)) / health.exchanges;
}

export class Lines {
  constructor(store, api) {
    this.store = store;
    this.api = api;
    this.root = document.getElementById('lines-list');
    this.refreshButton = document.getElementById('lines-refresh');
    this.cards = new Map();
    this.asOf = document.getElementById('lines-as-of');
    this.readAt = null; // when the counters shown were read
    this.staleSince = null;
    store.on('reset', () => this.rebuild());
    store.on('line', (l) => this.card(l));
    store.on('health', (l) => this.card(l));
    this.refreshButton.addEventListener('click', () => this.refresh());
    this.error = h('p', { class: 'form-error', role: 'alert' });
    this.refreshButton.after(this.error);
  }

  async refresh() {
    setText(this.error, '');
    this.refreshButton.disabled = true;
    try {
      const { lines } = await this.api.get('/lines', 'Reading the line counters');
      for (const l of lines) this.store.putLine(l);
    } catch (error) {
      setText(this.error, error.message);
    } finally {
      this.refreshButton.disabled = false;
    }
  }

  // The counters are as of the last line event or read; while the stream is down they are
  // as of then at the latest.
  setStale(at) {
    this.staleSince = at;
    for (const l of this.store.lines.values()) this.card(l);
    this.sayAsOf();
  }

  sayAsOf() {
    if (!this.readAt) {
      setText(this.asOf, '');
      return;
    }
    setText(this.asOf, `Counters as of ${clock(this.readAt.toISOString())}${this.staleSince ? ': not live, the station may have counted more since' : ''}.`);
  }

  rebuild() {
    this.root.replaceChildren();
    this.cards.clear();
    const lines = [...this.store.lines.values()].sort((a, b) => a.channel - b.channel);
    if (lines.length === 0 && this.store.loaded) this.root.append(h('p', { class: 'empty' }, 'No lines are configured.'));
    for (const l of lines) this.card(l);
    if (lines.length === 0) {
      this.readAt = null;
      this.sayAsOf();
    }
  }

  card(l) {
    let card = this.cards.get(l.channel);
    if (!card) {
      card = { state: h('p', { class: 'line-state' }), values: new Map(), rate: h('p', { class: 'rate' }) };
      const list = h('dl', { class: 'counters' });
      for (const [key, label] of COUNTERS) {
        const value = h('dd', {});
        card.values.set(key, value);
        list.append(h('div', {}, h('dt', {}, label), value));
      }
      card.element = h('article', { class: 'line-card', 'aria-labelledby': `line-card-${l.channel}`, dataset: { line: l.channel } },
        h('h3', { id: `line-card-${l.channel}` }, `Line ${l.channel}`, h('span', { class: 'device' }, l.device ? ` ${l.device}` : '')),
        card.state, card.rate, list);
      const after = [...this.cards.entries()].filter(([c]) => c > l.channel).sort((a, b) => a[0] - b[0])[0];
      this.root.insertBefore(card.element, after ? after[1].element : null);
      this.cards.set(l.channel, card);
    }
    const down = l.up === false;
    card.element.classList.toggle('down', down);
    const state = down ? `Down since ${clock(l.since)}${l.down_reason ? `: ${l.down_reason}` : ''}` : `Up since ${clock(l.since)}`;
    setText(card.state, this.staleSince ? `${state} (as of ${clock(this.staleSince)}, not live)` : state);
    card.state.className = `line-state ${this.staleSince ? 'is-unknown' : down ? 'is-down' : 'is-up'}`;
    for (const [key] of COUNTERS) {
      const value = l.health?.[key];
      setText(card.values.get(key), typeof value === 'number' ? String(value) : '—');
    }
    const rate = troubleRate(l.health);
    const bad = rate !== null && rate > 0.05;
    card.element.classList.toggle('troubled', bad);
    // The station's time of the reading when the stream gave it, else the time it came.
    const at = l.health_at ? new Date(l.health_at) : new Date();
    this.readAt = Number.isNaN(at.getTime()) ? new Date() : at;
    this.sayAsOf();
    setText(card.rate, rate === null ? 'No exchanges yet' : `${(rate * 100).toFixed(1)} % of exchanges retried or failed${bad ? ': check the cable and connectors' : ''}`);
  }
}
