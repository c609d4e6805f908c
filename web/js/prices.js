// Grade prices, editable. A new price reaches a dispenser only while it is idle; until then
// the station lists it as pending there.

import { h, setText } from './dom.js';
import { decimalsOf, perLitre } from './format.js';

export class Prices {
  constructor(store, api) {
    this.store = store;
    this.api = api;
    this.root = document.getElementById('prices-list');
    this.rows = new Map();
    store.on('reset', () => this.rebuild());
    store.on('price', (p) => this.row(p));
    store.on('dispenser', () => this.products());
  }

  // The products sold at each grade, from the dispensers' nozzles.
  productsOf(grade) {
    const names = new Set();
    for (const d of this.store.dispensers.values()) {
      for (const n of d.nozzles || []) if (n.grade === grade && n.product) names.add(n.product);
    }
    return [...names].join(', ');
  }

  products() {
    for (const [grade, row] of this.rows) setText(row.product, this.productsOf(grade));
  }

  rebuild() {
    this.root.replaceChildren();
    this.rows.clear();
    const prices = [...this.store.prices.values()].sort((a, b) => a.grade - b.grade);
    if (prices.length === 0 && this.store.loaded) this.root.append(h('p', { class: 'empty' }, 'No grade prices are configured.'));
    for (const p of prices) this.row(p);
  }

  row(p) {
    let row = this.rows.get(p.grade);
    if (!row) {
      const id = `price-${p.grade}`;
      row = {
        product: h('span', { class: 'product' }),
        current: h('span', { class: 'current' }),
        input: h('input', { id, type: 'number', inputmode: 'decimal', step: '0.01', min: '0.01', class: 'price-input' }),
        save: h('button', { type: 'submit' }, 'Set price'),
        pending: h('p', { class: 'pending' }),
        error: h('p', { class: 'form-error', role: 'alert' }),
      };
      row.form = h('form', { class: 'price-row', dataset: { grade: p.grade } },
        h('div', { class: 'price-name' }, h('strong', {}, `Grade ${p.grade}`), ' ', row.product, ' ', row.current),
        h('div', { class: 'price-edit' },
          h('label', { for: id }, `New price of grade ${p.grade}`), row.input, row.save),
        row.pending, row.error);
      row.form.addEventListener('submit', (event) => {
        event.preventDefault();
        this.save(p.grade, row);
      });
      const after = [...this.rows.entries()].filter(([g]) => g > p.grade).sort((a, b) => a[0] - b[0])[0];
      this.root.insertBefore(row.form, after ? after[1].form : null);
      this.rows.set(p.grade, row);
    }
    setText(row.product, this.productsOf(p.grade));
    setText(row.current, perLitre(p.price));
    const pending = p.pending || [];
    setText(row.pending, pending.length
      ? `Pending on ${pending.map((x) => `line ${x.line} pump ${x.address}`).join(', ')}: set as soon as the pump is idle.`
      : '');
    row.form.classList.toggle('is-pending', pending.length > 0);
  }

  async save(grade, row) {
    const price = Number(row.input.value);
    setText(row.error, '');
    if (row.input.value === '' || !Number.isFinite(price) || price <= 0) {
      setText(row.error, 'Enter the new price per litre, above 0.');
      row.input.focus();
      return;
    }
    if ((decimalsOf(row.input.value) ?? 0) > 2) {
      setText(row.error, `The station takes prices to the hundredth: ${row.input.value.trim()} has more decimals. Enter at most 2.`);
      row.input.focus();
      return;
    }
    row.save.disabled = true;
    try {
      const answer = await this.api.request('PUT', `/prices/${grade}`, { body: { price }, what: `Setting the price of grade ${grade}` });
      row.input.value = '';
      this.store.putPrice(answer);
    } catch (error) {
      setText(row.error, error.message);
    } finally {
      row.save.disabled = false;
    }
  }
}
