// What the page knows of the station: the snapshots it loaded and every event since. Events
// may arrive before the snapshot they follow (the stream opens first so that nothing falls
// between the two), so an object is replaced only by one that is not older: a dispenser or a
// line by its `since`, a sale by how far it got.

const SALE_RANK = { authorised: 1, delivering: 2, finished: 3, closed: 4, expired: 4 };

// Statuses after which a sale changes no more.
export const FINAL = new Set(['closed', 'expired']);

function time(at) {
  const t = at ? Date.parse(at) : NaN;
  return Number.isNaN(t) ? null : t;
}

function notOlder(next, current) {
  if (!current) return true;
  const a = time(next.since);
  const b = time(current.since);
  return a === null || b === null || a >= b;
}

function saleNotOlder(next, current) {
  if (!current) return true;
  // A status the page does not know is ordered by the states it lists.
  const a = SALE_RANK[next.status];
  const b = SALE_RANK[current.status];
  if (a !== undefined && b !== undefined && a !== b) return a > b;
  return (next.states?.length ?? 0) >= (current.states?.length ?? 0);
}

export function dispenserKey(line, address) {
  return `${line}/${address}`;
}

export class Store {
  constructor() {
    this.dispensers = new Map();
    this.lines = new Map();
    this.prices = new Map();
    this.sales = new Map();
    this.listeners = { dispenser: [], line: [], health: [], price: [], sale: [], reset: [] };
    this.loaded = false;
  }

  on(kind, listener) {
    this.listeners[kind].push(listener);
  }

  emit(kind, value, previous) {
    for (const listener of this.listeners[kind]) listener(value, previous);
  }

  // Replaces everything with freshly loaded snapshots (the first load, or after signing in).
  load({ dispensers, lines, prices, sales }) {
    this.dispensers.clear();
    this.lines.clear();
    this.prices.clear();
    this.sales.clear();
    for (const d of dispensers) this.dispensers.set(dispenserKey(d.line, d.address), d);
    for (const l of lines) this.lines.set(l.channel, l);
    for (const p of prices) this.prices.set(p.grade, p);
    for (const s of sales) this.sales.set(s.id, s);
    this.loaded = true;
    this.emit('reset');
  }

  // Forgets everything (signed out): nothing of the station stays on the page.
  clear() {
    this.load({ dispensers: [], lines: [], prices: [], sales: [] });
    this.loaded = false;
    this.emit('reset');
  }

  putDispenser(d) {
    const key = dispenserKey(d.line, d.address);
    const previous = this.dispensers.get(key);
    if (!notOlder(d, previous)) return;
    this.dispensers.set(key, d);
    this.emit('dispenser', d, previous);
  }

  putProgress(p) {
    const key = dispenserKey(p.line, p.address);
    const current = this.dispensers.get(key);
    if (!current || (current.state !== 'delivering' && current.state !== 'authorised')) return;
    const next = { ...current };
    for (const field of ['litres', 'money', 'flow_lpm', 'percent']) {
      if (field in p) next[field] = p[field];
    }
    this.dispensers.set(key, next);
    this.emit('dispenser', next, current);
  }

  putLine(l) {
    const previous = this.lines.get(l.channel);
    if (!notOlder(l, previous)) return;
    this.lines.set(l.channel, l);
    this.emit('line', l, previous);
  }

  // A line's counters as the stream gives them, with the time they were read.
  putHealth({ channel, health, at }) {
    const current = this.lines.get(channel);
    if (!current) return;
    const next = { ...current, health, health_at: at };
    this.lines.set(channel, next);
    this.emit('health', next, current);
  }

  putPrice(p) {
    this.prices.set(p.grade, p);
    this.emit('price', p);
  }

  putSale(s) {
    const previous = this.sales.get(s.id);
    if (!saleNotOlder(s, previous)) return;
    this.sales.set(s.id, s);
    this.emit('sale', s, previous);
  }

  lastSaleId() {
    let last = null;
    for (const id of this.sales.keys()) if (last === null || id > last) last = id;
    return last;
  }

  // Applies one event of the stream.
  apply(type, data) {
    switch (type) {
      case 'dispenser':
        this.putDispenser(data);
        break;
      case 'progress':
        this.putProgress(data);
        break;
      case 'sale':
        this.putSale(data);
        break;
      case 'line':
        this.putLine(data);
        break;
      case 'price':
        this.putPrice(data);
        break;
      case 'health':
        this.putHealth(data);
        break;
      default:
        break;
    }
  }
}
