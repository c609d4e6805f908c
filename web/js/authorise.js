// The authorise dialog: nozzle (with its product and grade price), a volume or money preset.
// One idempotency key per opening of the dialog, so that pressing Authorise again after a
// failure that may have reached the station never authorises twice.

import { h, setText } from './dom.js';
import { decimalsOf, known, litres, money, perLitre } from './format.js';

// The station takes litres and money in hundredths.
const DECIMALS = 2;
import { newIdempotencyKey } from './api.js';

export class AuthoriseDialog {
  constructor(store, api, { onAuthorised }) {
    this.store = store;
    this.api = api;
    this.onAuthorised = onAuthorised;
    this.dialog = document.getElementById('authorise');
    this.form = document.getElementById('authorise-form');
    this.title = document.getElementById('authorise-title');
    this.nozzles = document.getElementById('authorise-nozzles');
    this.amount = document.getElementById('authorise-amount');
    this.amountLabel = document.getElementById('authorise-amount-label');
    this.estimate = document.getElementById('authorise-estimate');
    this.error = document.getElementById('authorise-error');
    this.submit = document.getElementById('authorise-submit');
    document.getElementById('authorise-cancel').addEventListener('click', () => this.dialog.close());
    this.form.addEventListener('input', () => this.refresh());
    this.form.addEventListener('change', () => this.refresh());
    this.form.addEventListener('submit', (event) => {
      event.preventDefault();
      this.send();
    });
    this.dialog.addEventListener('close', () => {
      this.target = null;
    });
  }

  priceOf(nozzle) {
    const grade = this.store.prices.get(nozzle.grade);
    if (grade && known(grade.price)) return grade.price;
    return known(nozzle.price) ? nozzle.price : null;
  }

  open(d) {
    this.target = { line: d.line, address: d.address };
    this.key = newIdempotencyKey();
    setText(this.title, `Authorise pump ${d.address} on line ${d.line}`);
    setText(this.error, '');
    this.amount.value = '';
    this.amount.removeAttribute('aria-invalid');
    this.form.elements.kind.value = 'volume';
    const nozzles = d.nozzles || [];
    const chosen = known(d.nozzle) ? d.nozzle : nozzles.length === 1 ? nozzles[0].nozzle : null;
    this.nozzles.replaceChildren(...nozzles.map((n) => {
      const price = this.priceOf(n);
      return h('label', { class: 'choice' },
        h('input', { type: 'radio', name: 'nozzle', value: n.nozzle, checked: n.nozzle === chosen }),
        ` Nozzle ${n.nozzle} · ${n.product ?? 'product unknown'} · `,
        h('span', { class: 'price' }, perLitre(price)));
    }));
    if (nozzles.length === 0) this.nozzles.append(h('p', {}, 'This pump has no nozzles configured.'));
    this.refresh();
    this.dialog.showModal();
    const firstEmpty = chosen === null ? this.nozzles.querySelector('input') : this.amount;
    (firstEmpty || this.amount).focus();
  }

  chosenNozzle() {
    const d = this.target && this.store.dispensers.get(`${this.target.line}/${this.target.address}`);
    const value = Number(this.form.elements.nozzle?.value ?? NaN);
    return (d?.nozzles || []).find((n) => n.nozzle === value) || null;
  }

  refresh() {
    const kind = this.form.elements.kind.value;
    setText(this.amountLabel, kind === 'money' ? 'Money to deliver' : 'Litres to deliver');
    const nozzle = this.chosenNozzle();
    const price = nozzle ? this.priceOf(nozzle) : null;
    const amount = Number(this.amount.value);
    let text = '';
    if (!nozzle) text = 'Choose the nozzle the customer uses.';
    else if (price === null) text = 'The price of this grade is not known.';
    else if (this.amount.value !== '' && Number.isFinite(amount) && amount > 0 && !this.tooPrecise()) {
      text = kind === 'money'
        ? `About ${litres(amount / price)} at ${perLitre(price)}.`
        : `About ${money(amount * price)} at ${perLitre(price)}.`;
    } else {
      text = `${nozzle.product ?? 'This grade'} costs ${perLitre(price)}.`;
    }
    setText(this.estimate, text);
  }

  // More decimals than the station takes: refused, never rounded behind the cashier's back.
  tooPrecise() {
    const decimals = decimalsOf(this.amount.value);
    return decimals !== null && decimals > DECIMALS;
  }

  async send() {
    if (!this.target) return;
    const nozzle = this.chosenNozzle();
    const kind = this.form.elements.kind.value;
    const amount = Number(this.amount.value);
    if (!nozzle) {
      setText(this.error, 'Choose a nozzle first.');
      this.nozzles.querySelector('input')?.focus();
      return;
    }
    if (this.amount.value === '' || !Number.isFinite(amount) || amount <= 0) {
      setText(this.error, kind === 'money' ? 'Enter the money to deliver, above 0.' : 'Enter the litres to deliver, above 0.');
      this.amount.setAttribute('aria-invalid', 'true');
      this.amount.focus();
      return;
    }
    if (this.tooPrecise()) {
      setText(this.error, kind === 'money'
        ? `The station takes money to the hundredth: ${this.amount.value.trim()} has more decimals. Enter at most ${DECIMALS} decimals, e.g. ${Math.floor(amount * 100) / 100}.`
        : `The station takes litres to the hundredth: ${this.amount.value.trim()} l has more decimals. Enter at most ${DECIMALS} decimals, e.g. ${Math.floor(amount * 100) / 100}.`);
      this.amount.setAttribute('aria-invalid', 'true');
      this.amount.focus();
      return;
    }
    this.amount.removeAttribute('aria-invalid');
    const { line, address } = this.target;
    const body = { nozzle: nozzle.nozzle, [kind]: amount };
    this.submit.disabled = true;
    setText(this.error, '');
    try {
      const sale = await this.api.request('POST', `/dispensers/${line}/${address}/authorise`, {
        body,
        headers: { 'Idempotency-Key': this.key },
        what: `Authorising pump ${address} on line ${line}`,
      });
      this.dialog.close();
      this.onAuthorised(sale, this.store.dispensers.get(`${line}/${address}`) || { line, address });
    } catch (error) {
      setText(this.error, error.message);
      if (error.problem?.field === 'volume' || error.problem?.field === 'money') this.amount.setAttribute('aria-invalid', 'true');
      // A refusal the station made for sure may be retried with a new key.
      if (error.status >= 400 && error.status < 500) this.key = newIdempotencyKey();
    } finally {
      this.submit.disabled = false;
    }
  }
}
