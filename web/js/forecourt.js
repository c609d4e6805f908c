// The forecourt: a tile per dispenser, grouped by line. Tiles are built once and updated in
// place, so that a focused button keeps its focus while the figures move.

import { h, setText, announce } from './dom.js';
import { STATE_WORDS, clock, fixed2, flow, known, litres, preset, UNKNOWN } from './format.js';
import { dispenserKey } from './store.js';

const ACTIVE = new Set(['authorised', 'delivering']);

export class Forecourt {
  // root: the element to fill; actions: {stop(d), authorise(d), close(d)} returning promises.
  constructor(root, store, actions) {
    this.root = root;
    this.store = store;
    this.actions = actions;
    this.groups = new Map(); // channel -> {section, status, grid}
    this.tiles = new Map(); // "line/address" -> tile parts
    store.on('reset', () => this.rebuild());
    store.on('dispenser', (d, previous) => {
      this.update(d);
      if (!previous || previous.state !== d.state || previous.nozzle !== d.nozzle) this.announceState(d);
    });
    store.on('line', (l) => this.updateLine(l.channel));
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
    setText(group.status, !line ? '' : down ? `Line down since ${clock(line.since)}` : 'Line up');
    group.status.className = `line-status ${down ? 'is-down' : 'is-up'}`;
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
      error: h('p', { class: 'tile-error', role: 'alert' }),
      stop: h('button', { type: 'button', class: 'stop', 'aria-label': `Stop ${name}` }, 'STOP'),
      authorise: h('button', { type: 'button', class: 'authorise', 'aria-label': `Authorise ${name}` }, 'Authorise…'),
      close: h('button', { type: 'button', class: 'close-sale', 'aria-label': `Close the sale on ${name}` }, 'Close sale'),
    };
    tile.meter = h('div', { class: 'meter', role: 'progressbar', 'aria-label': `Delivery against the preset, ${name}`, 'aria-valuemin': 0, 'aria-valuemax': 100 }, tile.bar);
    tile.stop.addEventListener('click', () => this.run(tile, 'stop'));
    tile.authorise.addEventListener('click', () => this.actions.authorise(tile.d));
    tile.close.addEventListener('click', () => this.run(tile, 'close'));
    tile.element = h('article', { class: 'tile', id, 'aria-label': `Pump ${d.address} on line ${d.line}`, dataset: { line: d.line, address: d.address } },
      h('header', { class: 'tile-head' }, h('h4', {}, `Pump ${d.address}`), tile.badge),
      tile.nozzle,
      h('div', { class: 'figures' },
        h('div', { class: 'figure' }, h('span', { class: 'figure-label' }, 'Litres'), tile.litres),
        h('div', { class: 'figure' }, h('span', { class: 'figure-label' }, 'Money'), tile.money)),
      h('div', { class: 'progress' }, tile.meter, h('p', { class: 'progress-text' }, tile.presetText, tile.flowText)),
      tile.note,
      tile.error,
      h('div', { class: 'actions' }, tile.stop, tile.authorise, tile.close));
    this.tiles.set(key, tile);
    this.group(d.line).grid.append(tile.element);
    return tile;
  }

  async run(tile, action) {
    const button = action === 'stop' ? tile.stop : tile.close;
    setText(tile.error, '');
    button.disabled = true;
    try {
      await this.actions[action](tile.d);
    } catch (error) {
      setText(tile.error, error.message);
    } finally {
      button.disabled = false;
    }
  }

  update(d) {
    const tile = this.tile(d);
    tile.d = d;
    const line = this.store.lines.get(d.line);
    const lineDown = line && line.up === false;
    const state = d.state;
    const el = tile.element;
    el.dataset.state = state;
    el.dataset.sale = d.sale_id ?? '';
    el.className = `tile state-${state}${lineDown || state === 'offline' ? ' stale' : ''}`;

    setText(tile.badge, STATE_WORDS[state] ?? state);

    const nozzle = (d.nozzles || []).find((n) => n.nozzle === d.nozzle);
    if (known(d.nozzle)) {
      const price = nozzle && known(nozzle.price) ? ` · ${nozzle.price.toFixed(2)}/l` : '';
      const lifted = state === 'calling' ? ' lifted' : '';
      setText(tile.nozzle, `Nozzle ${d.nozzle}${lifted} · ${d.product ?? 'product unknown'}${price}`);
    } else if (state === 'calling') {
      setText(tile.nozzle, 'Nozzle lifted, not yet identified');
    } else {
      setText(tile.nozzle, state === 'idle' || state === 'offline' ? 'No nozzle lifted' : `Nozzle ${UNKNOWN}`);
    }

    const showFigures = state === 'authorised' || state === 'delivering' || state === 'finished' || d.sale_id != null;
    setText(tile.litres, showFigures ? (known(d.litres) ? d.litres.toFixed(2) : UNKNOWN) : UNKNOWN);
    setText(tile.money, showFigures ? fixed2(d.money) : UNKNOWN);
    tile.litres.title = known(d.litres) && showFigures ? '' : 'unknown';
    tile.money.title = known(d.money) && showFigures ? '' : 'unknown';

    const hasPreset = d.preset && known(d.preset.value);
    const pct = known(d.percent) ? Math.max(0, Math.min(100, d.percent)) : null;
    tile.bar.style.width = pct === null ? '0' : `${pct}%`;
    tile.meter.hidden = !hasPreset;
    if (pct === null) tile.meter.removeAttribute('aria-valuenow');
    else tile.meter.setAttribute('aria-valuenow', pct.toFixed(0));
    setText(tile.presetText, hasPreset ? `${pct === null ? UNKNOWN : `${pct.toFixed(0)} %`} of ${preset(d.preset)}` : '');
    setText(tile.flowText, state === 'delivering' ? flow(d.flow_lpm) : '');

    let note = '';
    if (lineDown) note = `Line down since ${clock(line.since)}: ${known(d.litres) ? 'figures as last seen' : 'figures unknown until it is back'}`;
    else if (state === 'offline') note = `Offline since ${clock(d.since)}${d.offline_reason ? `: ${d.offline_reason}` : ''}`;
    else if (state === 'finished') note = `Finished at ${clock(d.since)}: close the sale`;
    else if (state === 'authorised') note = `Authorised at ${clock(d.since)}: the customer can start`;
    else if (d.price_pending) note = 'New price pending until the pump is idle';
    setText(tile.note, note);

    const openSale = d.sale_id != null;
    tile.stop.hidden = !(ACTIVE.has(state) || (state === 'offline' && openSale));
    tile.authorise.hidden = !(state === 'idle' || state === 'calling');
    tile.close.hidden = state !== 'finished';

    // A button that disappears would drop the keyboard focus to the page: it moves to the
    // tile's action that took its place (stop after authorising, authorise after closing).
    const active = document.activeElement;
    if (active && el.contains(active) && active.hidden) {
      el.querySelector('.actions button:not([hidden])')?.focus();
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
    const words = STATE_WORDS[d.state] ?? d.state;
    const nozzle = known(d.nozzle) ? `, nozzle ${d.nozzle}` : '';
    announce(`Line ${d.line}, pump ${d.address}: ${words.toLowerCase()}${d.state === 'finished' || d.state === 'calling' ? nozzle : ''}. ${d.state === 'finished' ? `${litres(d.litres)}, ${fixed2(d.money)}.` : ''}`.trim());
  }
}
