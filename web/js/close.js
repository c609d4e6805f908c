// The close of a sale: a dialog that names the sale, its pump, its litres and money (or says
// why they are unknown) and closes only on its own button, itself inert for a moment after the
// dialog opens. Any open sale can be closed from here, whatever its pump shows now: a finished
// sale, one cut by a restart of the service (the pump idle, the sale still open), one flagged
// for a line outage.

import { h, setText } from './dom.js';
import { INERT_MS, unknownWhy } from './forecourt.js';
import { clock, known, litres, money, stateWords, UNKNOWN } from './format.js';
import { dispenserKey } from './store.js';

export class CloseDialog {
  // close(d): sends the close of the sale on pump d; returns the closed sale.
  constructor(store, { close, isStale }) {
    this.store = store;
    this.closeSale = close;
    this.isStale = isStale;
    this.dialog = document.getElementById('close-sale');
    this.title = document.getElementById('close-sale-title');
    this.body = document.getElementById('close-sale-body');
    this.error = document.getElementById('close-sale-error');
    this.confirm = document.getElementById('close-sale-confirm');
    this.keep = document.getElementById('close-sale-keep');
    this.keep.addEventListener('click', () => this.dialog.close());
    this.confirm.addEventListener('click', () => this.send());
    this.dialog.addEventListener('close', () => {
      clearTimeout(this.timer);
      const back = this.opener;
      this.target = null;
      this.opener = null;
      if (back && back.isConnected && !back.hidden) back.focus();
    });
  }

  // The figures to show: the pump's own while it holds the sale, else the sale's.
  figures(sale, d) {
    const holds = d && d.sale_id === sale.id;
    const l = known(sale.volume) ? sale.volume : holds && known(d.litres) ? d.litres : null;
    const m = known(sale.money) ? sale.money : holds && known(d.money) ? d.money : null;
    return { litres: l, money: m };
  }

  // Opens for the sale `saleId` (or the open sale of pump d); `opener` gets the focus back.
  open({ saleId, d }, opener) {
    const dispenser = d ? this.store.dispensers.get(dispenserKey(d.line, d.address)) ?? d : null;
    const id = saleId ?? dispenser?.sale_id;
    const sale = this.store.sales.get(id) ?? (dispenser ? { id, line: dispenser.line, address: dispenser.address, status: 'unknown' } : null);
    if (!sale) return;
    const pump = dispenser ?? this.store.dispensers.get(dispenserKey(sale.line, sale.address)) ?? null;
    this.target = { sale, pump };
    this.opener = opener ?? document.activeElement;
    setText(this.title, `Close sale #${sale.id}?`);
    setText(this.error, '');
    const f = this.figures(sale, pump);
    const why = f.litres === null || f.money === null ? unknownWhy(sale, pump) : '';
    const facts = [
      ['Pump', `Pump ${sale.address} on line ${sale.line}${pump ? ` (now ${stateWords(pump.state).toLowerCase()})` : ''}`],
      ['Product', sale.product ?? UNKNOWN],
      ['Litres', f.litres === null ? `unknown: ${why}` : litres(f.litres)],
      ['Money', f.money === null ? `unknown: ${why}` : money(f.money)],
      ['Sale status', stateWords(sale.status)],
    ];
    const notes = [];
    if (this.isStale()) notes.push(`The page is not live (as of ${clock(this.isStale())}): these figures may have changed.`);
    let blocked = '';
    if (pump && pump.sale_id != null && pump.sale_id !== sale.id) {
      blocked = `Pump ${sale.address} on line ${sale.line} holds sale #${pump.sale_id} now: close that one first; this one cannot be closed through its pump.`;
    } else if (pump && (pump.state === 'authorised' || pump.state === 'delivering')) {
      blocked = 'The pump is still delivering: stop it first.';
    }
    this.body.replaceChildren(
      h('dl', { class: 'facts' }, ...facts.flatMap(([k, v]) => [h('dt', {}, k), h('dd', {}, v)])),
      ...notes.map((n) => h('p', { class: 'hint' }, n)),
      h('p', { class: 'hint' }, 'The close records the final figures; the pump can then serve the next customer.'));
    setText(this.confirm, `Close sale #${sale.id}`);
    this.confirm.hidden = Boolean(blocked);
    if (blocked) setText(this.error, blocked);
    // Inert for a moment, so that the tap that opened the dialog cannot land on it.
    this.confirm.setAttribute('aria-disabled', 'true');
    this.confirm.dataset.inert = 'appeared';
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.confirm.removeAttribute('aria-disabled');
      delete this.confirm.dataset.inert;
    }, INERT_MS);
    if (!this.dialog.open) this.dialog.showModal();
    this.keep.focus();
  }

  async send() {
    if (!this.target || this.confirm.getAttribute('aria-disabled') === 'true') return;
    const { sale, pump } = this.target;
    setText(this.error, '');
    this.confirm.setAttribute('aria-busy', 'true');
    try {
      const closed = await this.closeSale(pump ?? { line: sale.line, address: sale.address });
      this.dialog.close();
      if (closed && closed.id !== sale.id) {
        // Never happens while the pump held this sale; said plainly if it does.
        document.getElementById('banner').hidden = false;
        setText(document.getElementById('banner'), `The station closed sale #${closed.id}, not #${sale.id}: check both in today's sales.`);
      }
    } catch (error) {
      setText(this.error, error.message);
    } finally {
      this.confirm.removeAttribute('aria-busy');
    }
  }
}
