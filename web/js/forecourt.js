// The forecourt: a tile per dispenser, grouped by line. Tiles are built once and updated in
// place, so that a focused button keeps its focus while the figures move.
//
// Where a finger was: STOP has the bottom of the tile to itself. When it goes, nothing takes
// its place there; the sale's close is a button of its own higher up the tile, inert for a
// moment after it appears, and it only opens a dialog that names the litres and money before
// the close is sent. A double tap on STOP therefore never closes a sale.

import { h, setText, announce } from './dom.js';
import { clock, flow, known, litres, money, perLitre, preset, stateWords, UNKNOWN } from './format.js';
import { dispenserKey } from './store.js';

const ACTIVE = new Set(['authorised', 'delivering']);

// How long a control that just appeared ignores taps and keys.
export const INERT_MS = 800;

// Makes `button` ignore activation for INERT_MS each time it goes from hidden to shown. The
// button stays focusable (aria-disabled, not disabled), so that the keyboard focus can land on
// it; it says so in data-inert while it waits.
export function guardAppearance(button, run) {
  let timer = null;
  const arm = () => {
    timer = null;
    button.removeAttribute('aria-disabled');
    delete button.dataset.inert;
  };
  const watch = new MutationObserver(() => {
    if (button.hidden) {
      clearTimeout(timer);
      arm();
      return;
    }
    if (button.dataset.inert !== undefined || timer !== null) return;
    button.setAttribute('aria-disabled', 'true');
    button.dataset.inert = 'appeared';
    timer = setTimeout(arm, INERT_MS);
  });
  watch.observe(button, { attributes: true, attributeFilter: ['hidden'] });
  button.addEventListener('click', (event) => {
    if (button.dataset.inert !== undefined || button.getAttribute('aria-disabled') === 'true') {
      event.preventDefault();
      button.dataset.ignored = String(Number(button.dataset.ignored ?? 0) + 1);
      return;
    }
    run(event);
  });
}

// Why a sale's figures are not known yet, in words, or '' when they are.
export function unknownWhy(sale, d) {
  if (sale && (sale.flags || []).includes('outage')) return 'the line was down during the sale; the station reads them at the close';
  if (d && d.sale_id === sale?.id && d.state === 'finished') return 'the pump gives them at the close';
  if (d && (d.state === 'idle' || d.state === 'calling')) return 'the pump no longer holds the delivery (the service or the pump restarted during it); the station reads the totalizer at the close';
  if (d && d.state === 'offline') return 'the pump does not answer';
  return 'the station has not had them from the pump yet';
}

export class Forecourt {
  // root: the element to fill; actions: {stop(d), authorise(d), close(d)} returning promises
  // (close opens the confirmation).
  constructor(root, store, actions) {
    this.root = root;
    this.store = store;
    this.actions = actions;
    this.groups = new Map(); // channel -> {section, status, grid}
    this.tiles = new Map(); // "line/address" -> tile parts
    this.staleSince = null; // the time the page last knew the stream was live, while it is not
    store.on('reset', () => this.rebuild());
    store.on('dispenser', (d, previous) => {
      this.update(d);
      if (!previous || previous.state !== d.state || previous.nozzle !== d.nozzle) this.announceState(d);
    });
    store.on('line', (l) => this.updateLine(l.channel));
    // A tile's controls depend on how far its open sale got.
    store.on('sale', (sale) => {
      const tile = this.tiles.get(dispenserKey(sale.line, sale.address));
      if (tile && tile.d.sale_id === sale.id) this.update(tile.d);
    });
  }

  // The event stream is down since `at` (a Date), or back (null): every tile greys at once.
  setStale(at) {
    const next = at ? at.toISOString() : null;
    if (next === this.staleSince) return;
    if (next && this.staleSince) return; // keep the first time it went down
    this.staleSince = next;
    // What failed while the page was cut off is past once it is live again: the tiles show
    // what the station says now.
    if (!next) for (const tile of this.tiles.values()) setText(tile.error, '');
    for (const channel of this.groups.keys()) this.updateLine(channel);
  }

  rebuild() {
    this.root.replaceChildren();
    this.groups.clear();
    this.tiles.clear();
    const byLine = new Map();
    for (const d of this.store.dispensers.values()) {
      if (!byLine.has(d.line)) byLine.set(d.line, []);
      byLine.get(d.line).push(d);
    }
    for (const channel of this.store.lines.keys()) if (!byLine.has(channel)) byLine.set(channel, []);
    const channels = [...byLine.keys()].sort((a, b) => a - b);
    if (!this.store.loaded) {
      this.root.append(h('p', { class: 'empty' }, 'Sign in to see the forecourt.'));
      return;
    }
    if (channels.length === 0) {
      this.root.append(h('p', { class: 'empty' }, 'No dispensers are configured on this station.'));
      return;
    }
    for (const channel of channels) {
      const list = byLine.get(channel).sort((a, b) => a.address - b.address);
      this.group(channel);
      for (const d of list) this.update(d);
      this.updateLine(channel);
    }
  }

  group(channel) {
    let group = this.groups.get(channel);
    if (group) return group;
    const title = h('h3', { id: `line-${channel}-title` }, `Line ${channel}`);
    const status = h('span', { class: 'line-status' });
    const grid = h('div', { class: 'tiles' });
    const section = h('section', { class: 'line-group', 'aria-labelledby': `line-${channel}-title`, dataset: { line: channel } },
      h('header', { class: 'line-group-head' }, title, status), grid);
    group = { section, status, grid };
    this.groups.set(channel, group);
    // Keep line groups in channel order.
    const after = [...this.groups.entries()].filter(([c]) => c > channel).sort((a, b) => a[0] - b[0])[0];
    this.root.insertBefore(section, after ? after[1].section : null);
    return group;
  }

  updateLine(channel) {
    const group = this.groups.get(channel);
    if (!group) return;
    const line = this.store.lines.get(channel);
    const down = line && line.up === false;
    group.section.classList.toggle('down', Boolean(down));
    let text = !line ? '' : down ? `Line down since ${clock(line.since)}` : 'Line up';
    if (this.staleSince && line) text = `${down ? 'Line down' : 'Line up'} as of ${clock(this.staleSince)}`;
    setText(group.status, text);
    group.status.className = `line-status ${this.staleSince ? 'is-unknown' : down ? 'is-down' : 'is-up'}`;
    for (const tile of this.tiles.values()) if (tile.d.line === channel) this.update(tile.d);
  }

  tile(d) {
    const key = dispenserKey(d.line, d.address);
    let tile = this.tiles.get(key);
    if (tile) return tile;
    const id = `tile-${d.line}-${d.address}`;
    const name = `pump ${d.address} on line ${d.line}`;
    tile = {
      d,
      name,
      badge: h('span', { class: 'badge' }),
      nozzle: h('p', { class: 'nozzle' }),
      litres: h('span', { class: 'figure-value litres' }),
      money: h('span', { class: 'figure-value money' }),
      bar: h('div', { class: 'bar' }),
      meter: null,
      presetText: h('span', { class: 'preset-text' }),
      flowText: h('span', { class: 'flow' }),
      note: h('p', { class: 'note' }),
      asOf: h('p', { class: 'as-of' }),
      error: h('p', { class: 'tile-error', role: 'alert' }),
      // The visible words start every accessible name, so that speech input finds them.
      stop: h('button', { type: 'button', class: 'stop', 'aria-label': `STOP ${name}` }, 'STOP'),
      authorise: h('button', { type: 'button', class: 'authorise', 'aria-label': `Authorise… ${name}` }, 'Authorise…'),
      close: h('button', { type: 'button', class: 'close-sale', 'aria-label': `Close sale… on ${name}` }, 'Close sale…'),
    };
    tile.meter = h('div', { class: 'meter', role: 'progressbar', 'aria-label': `Delivery against the preset, ${name}`, 'aria-valuemin': 0, 'aria-valuemax': 100 }, tile.bar);
    tile.stop.addEventListener('click', () => this.run(tile, 'stop'));
    guardAppearance(tile.authorise, () => {
      if (tile.authorise.dataset.stale === 'yes') {
        setText(tile.error, `The page is not live (as of ${clock(this.staleSince)}): authorise once the pump's state is known again.`);
        return;
      }
      this.actions.authorise(tile.d);
    });
    guardAppearance(tile.close, () => this.actions.close(tile.d, tile.close));
    tile.element = h('article', { class: 'tile', id, tabindex: -1, 'aria-label': `Pump ${d.address} on line ${d.line}`, dataset: { line: d.line, address: d.address } },
      h('header', { class: 'tile-head' }, h('h4', {}, `Pump ${d.address}`), tile.badge),
      tile.nozzle,
      h('div', { class: 'figures' },
        h('div', { class: 'figure' }, h('span', { class: 'figure-label' }, 'Litres'), tile.litres),
        h('div', { class: 'figure' }, h('span', { class: 'figure-label' }, 'Money'), tile.money)),
      h('div', { class: 'progress' }, tile.meter, h('p', { class: 'progress-text' }, tile.presetText, tile.flowText)),
      tile.note,
      tile.asOf,
      tile.error,
      h('div', { class: 'sale-actions' }, tile.close),
      h('div', { class: 'actions' }, tile.stop, tile.authorise));
    this.tiles.set(key, tile);
    this.group(d.line).grid.append(tile.element);
    return tile;
  }

  // A stop is never disabled: pressing it again while the first is on its way only asks again,
  // and a disabled button would drop the keyboard focus.
  async run(tile, action) {
    setText(tile.error, '');
    tile.stop.setAttribute('aria-busy', 'true');
    try {
      await this.actions[action](tile.d);
    } catch (error) {
      setText(tile.error, error.message);
    } finally {
      tile.stop.removeAttribute('aria-busy');
    }
  }

  update(d) {
    const tile = this.tile(d);
    tile.d = d;
    const line = this.store.lines.get(d.line);
    const lineDown = line && line.up === false;
    const stale = this.staleSince !== null;
    const state = d.state;
    const el = tile.element;
    el.dataset.state = state;
    el.dataset.sale = d.sale_id ?? '';
    el.className = `tile state-${state}${lineDown || state === 'offline' || stale ? ' stale' : ''}`;

    setText(tile.badge, stateWords(state));

    const nozzle = (d.nozzles || []).find((n) => n.nozzle === d.nozzle);
    if (known(d.nozzle)) {
      const price = nozzle && known(nozzle.price) ? ` · ${money(nozzle.price)}/l` : '';
      const lifted = state === 'calling' ? ' lifted' : '';
      setText(tile.nozzle, `Nozzle ${d.nozzle}${lifted} · ${d.product ?? 'product unknown'}${price}`);
    } else if (state === 'calling') {
      setText(tile.nozzle, 'Nozzle lifted, not yet identified');
    } else {
      setText(tile.nozzle, state === 'idle' || state === 'offline' ? 'No nozzle lifted' : `Nozzle ${UNKNOWN}`);
    }

    const openSale = d.sale_id != null;
    // A sale authorised or delivering by the journal, on a pump that shows neither (a prepay
    // held until the customer lifts, or one cut by a restart before it finished): STOP ends
    // it; only a sale that ran its course is closed.
    const saleStatus = openSale ? this.store.sales.get(d.sale_id)?.status : undefined;
    const saleRunning = (saleStatus === 'authorised' || saleStatus === 'delivering') && (state === 'idle' || state === 'calling');
    const showFigures = state === 'authorised' || state === 'delivering' || state === 'finished' || openSale;
    setText(tile.litres, showFigures && known(d.litres) ? d.litres.toFixed(2) : UNKNOWN);
    setText(tile.money, showFigures ? money(d.money) : UNKNOWN);
    tile.litres.title = known(d.litres) && showFigures ? '' : 'unknown';
    tile.money.title = known(d.money) && showFigures ? '' : 'unknown';

    const hasPreset = d.preset && known(d.preset.value);
    const pct = known(d.percent) ? Math.max(0, Math.min(100, d.percent)) : null;
    tile.bar.style.width = pct === null ? '0' : `${pct}%`;
    tile.meter.hidden = !hasPreset;
    if (pct === null) tile.meter.removeAttribute('aria-valuenow');
    else tile.meter.setAttribute('aria-valuenow', pct.toFixed(0));
    setText(tile.presetText, hasPreset ? `${pct === null ? UNKNOWN : `${pct.toFixed(0)}\u00a0%`} of ${preset(d.preset)}` : '');
    // A flow is a live figure: not shown once the page is no longer live.
    setText(tile.flowText, state === 'delivering' && !stale ? flow(d.flow_lpm) : '');

    let note = '';
    if (lineDown) note = `Line down since ${clock(line.since)}: ${known(d.litres) ? 'figures as last seen' : 'figures unknown until it is back'}`;
    else if (state === 'offline') note = `Offline since ${clock(d.since)}${d.offline_reason ? `: ${d.offline_reason}` : ''}`;
    else if (state === 'finished') note = `Finished at ${clock(d.since)}: close the sale`;
    else if (state === 'authorised') note = `Authorised at ${clock(d.since)}: the customer can start`;
    else if (openSale && saleStatus === 'authorised' && !ACTIVE.has(state)) note = `Sale #${d.sale_id} authorised, held until the customer lifts: STOP cancels it`;
    else if (openSale && saleRunning && !ACTIVE.has(state)) note = `Sale #${d.sale_id} was delivering: STOP ends it, then close it`;
    else if (openSale && !ACTIVE.has(state)) note = `Sale #${d.sale_id} still open: close it to record its figures`;
    else if (d.price_pending) note = 'New price pending until the pump is idle';
    setText(tile.note, note);
    setText(tile.asOf, stale ? `As of ${clock(this.staleSince)}: not live` : '');
    tile.asOf.title = stale ? 'The state and figures since then are unknown' : '';

    // Chromium drops the focus of a button the moment it is hidden: where it was is read first.
    const focusWasHere = el.contains(document.activeElement);
    tile.stop.hidden = !(ACTIVE.has(state) || (state === 'offline' && openSale) || (openSale && saleRunning));
    tile.authorise.hidden = openSale || !(state === 'idle' || state === 'calling');
    tile.authorise.dataset.stale = stale ? 'yes' : 'no';
    // Every open sale that is not running can be closed, whatever the pump says now.
    tile.close.hidden = !openSale || ACTIVE.has(state) || saleRunning;

    // A button that disappears would drop the keyboard focus to the page: it moves to the
    // tile's control that took its place (close after a stop, stop after authorising).
    // A moment with no control at all (between two states) keeps the focus on the tile until
    // the next control shows.
    const active = document.activeElement;
    const next = [tile.close, tile.stop, tile.authorise].find((b) => !b.hidden);
    if (focusWasHere && (!el.contains(active) || active.hidden || active === el)) {
      if (next) next.focus();
      else el.focus();
    } else if (tile.focusStop && !tile.stop.hidden) {
      if (active === document.body || active === tile.authorise || el.contains(active)) tile.stop.focus();
      tile.focusStop = false;
    }
  }

  // After an authorise from the dialog: focus goes to the stop button once it shows.
  focusStopWhenShown(d) {
    const tile = this.tiles.get(dispenserKey(d.line, d.address));
    if (!tile) return;
    if (!tile.stop.hidden) tile.stop.focus();
    else tile.focusStop = true;
  }

  announceState(d) {
    const words = stateWords(d.state);
    const nozzle = known(d.nozzle) ? `, nozzle ${d.nozzle}` : '';
    announce(`Line ${d.line}, pump ${d.address}: ${words.toLowerCase()}${d.state === 'finished' || d.state === 'calling' ? nozzle : ''}. ${d.state === 'finished' ? `${litres(d.litres)}, ${money(d.money)}.` : ''}`.trim());
  }
}
