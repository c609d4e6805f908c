// Today's sales: the live table (newest first), each sale openable to its states and times,
// the totals per grade and the chart of litres per hour.

import { h, setText } from './dom.js';
import { FLAG_WORDS, SOURCE_WORDS, UNKNOWN, clock, dateTime, fixed2, known, litres, money, perLitre, preset, startOfToday, stateWords } from './format.js';
import { drawHourlyChart } from './chart.js';
import { FINAL } from './store.js';

function saleStart(sale) {
  return sale.states?.[0]?.at ?? null;
}

// A sale belongs on today's page when it began today, or is still open.
export function isToday(sale, today = startOfToday()) {
  const start = Date.parse(saleStart(sale) ?? '');
  return !FINAL.has(sale.status) || (!Number.isNaN(start) && start >= today.getTime());
}

export class Sales {
  // close(saleId, opener): opens the confirmation of a sale's close.
  constructor(store, { close } = {}) {
    this.store = store;
    this.close = close;
    this.body = document.querySelector('#sales-table tbody');
    this.empty = document.getElementById('sales-empty');
    this.totals = document.querySelector('#totals-table tbody');
    this.chart = document.getElementById('chart-svg');
    this.dialog = document.getElementById('sale-detail');
    this.rows = new Map();
    store.on('reset', () => this.rebuild());
    store.on('sale', (sale) => {
      this.row(sale);
      this.summaries();
    });
    // An open sale shows the pump's live figures until its own final ones are known.
    store.on('dispenser', (d, previous) => {
      for (const id of [d.sale_id, previous?.sale_id]) {
        const row = id != null && this.rows.get(id);
        if (row) this.row(row.sale);
      }
    });
  }

  rebuild() {
    this.body.replaceChildren();
    this.rows.clear();
    const ids = [...this.store.sales.keys()].sort((a, b) => a - b);
    for (const id of ids) this.row(this.store.sales.get(id));
    this.summaries();
  }

  row(sale) {
    if (!isToday(sale)) return;
    let row = this.rows.get(sale.id);
    if (!row) {
      row = { tr: h('tr', { dataset: { sale: sale.id } }), cells: [] };
      for (let i = 0; i < 9; i++) row.cells.push(h('td'));
      row.open = h('button', { type: 'button', class: 'link', 'aria-label': `Sale #${sale.id}: details` }, `#${sale.id}`);
      row.open.addEventListener('click', () => this.open(row.sale.id));
      row.cells[0].append(row.open);
      for (const i of [5, 6]) row.cells[i].className = 'num';
      row.tr.append(...row.cells);
      // Newest first: before the first row with a smaller id.
      const next = [...this.rows.entries()].filter(([id]) => id < sale.id).sort((a, b) => b[0] - a[0])[0];
      this.body.insertBefore(row.tr, next ? next[1].tr : this.body.firstChild);
      this.rows.set(sale.id, row);
    }
    row.sale = sale;
    const c = row.cells;
    setText(c[1], clock(saleStart(sale)));
    setText(c[2], `${sale.line}/${sale.address}`);
    setText(c[3], sale.product ?? UNKNOWN);
    c[3].title = `nozzle ${sale.nozzle ?? UNKNOWN}, grade ${sale.grade ?? UNKNOWN}`;
    setText(c[4], preset(sale.preset));
    const live = this.liveFigures(sale);
    // Live figures in grey italics; "so far" is there for screen readers and on hover.
    setText(c[5], live ? fixed2(live.litres) : fixed2(sale.volume));
    setText(c[6], live ? money(live.money) : money(sale.money));
    for (const cell of [c[5], c[6]]) {
      cell.classList.toggle('so-far', Boolean(live));
      cell.title = live ? 'so far' : '';
      if (live) cell.append(h('span', { class: 'visually-hidden' }, ' so far'));
    }
    // A finished sale closes from here too, whatever its pump shows now.
    const closable = sale.status === 'finished' && this.close;
    if (closable && !row.closeButton) {
      row.closeButton = h('button', { type: 'button', class: 'link close-row', 'aria-label': `Close… sale ${sale.id}` }, 'Close…');
      row.closeButton.addEventListener('click', () => this.close(row.sale.id, row.closeButton));
    }
    row.status ??= h('span', {});
    setText(row.status, stateWords(sale.status));
    c[7].replaceChildren(row.status, ...(closable ? [' ', row.closeButton] : []));
    c[7].className = `status status-${/^[a-z_]+$/.test(sale.status) ? sale.status : 'other'}`;
    const flags = sale.flags || [];
    c[8].replaceChildren(...flags.map((f) => h('span', { class: `flag flag-${f}` }, FLAG_WORDS[f] ?? f)));
    row.tr.dataset.status = sale.status;
    row.tr.classList.toggle('flagged', flags.length > 0);
  }

  // The pump's figures of a sale still running, when the pump reports them.
  liveFigures(sale) {
    if (known(sale.volume) || FINAL.has(sale.status)) return null;
    const d = this.store.dispensers.get(`${sale.line}/${sale.address}`);
    if (!d || d.sale_id !== sale.id || !known(d.litres)) return null;
    return { litres: d.litres, money: d.money };
  }

  summaries() {
    const sales = [...this.store.sales.values()].filter((s) => isToday(s));
    this.empty.hidden = this.rows.size > 0;
    // Totals per grade: only figures the station knows are added; the rest are counted apart.
    const grades = new Map();
    for (const sale of sales) {
      const key = sale.grade ?? 0;
      if (!grades.has(key)) grades.set(key, { grade: sale.grade, product: sale.product, count: 0, litres: 0, money: 0, open: 0, unknown: 0 });
      const g = grades.get(key);
      g.count += 1;
      if (known(sale.volume) && known(sale.money)) {
        g.litres += sale.volume;
        g.money += sale.money;
      } else if (FINAL.has(sale.status)) {
        g.unknown += 1;
      } else {
        g.open += 1;
      }
    }
    const rows = [...grades.values()].sort((a, b) => (a.grade ?? 99) - (b.grade ?? 99)).map((g) => h('tr', {},
      h('td', {}, g.grade ?? UNKNOWN),
      h('td', {}, g.product ?? UNKNOWN),
      h('td', { class: 'num' }, [g.count, g.open ? ` (${g.open} open)` : '', g.unknown ? ` (${g.unknown} without figures)` : ''].join('')),
      // A grade none of whose sales has final figures yet has no total to show, not 0.
      h('td', { class: 'num' }, g.open + g.unknown < g.count ? g.litres.toFixed(2) : UNKNOWN),
      h('td', { class: 'num' }, g.open + g.unknown < g.count ? money(g.money) : UNKNOWN)));
    if (rows.length === 0) rows.push(h('tr', {}, h('td', { colspan: 5, class: 'empty' }, 'Nothing sold yet today.')));
    this.totals.replaceChildren(...rows);
    drawHourlyChart(this.chart, sales);
  }

  open(id) {
    const sale = this.store.sales.get(id);
    if (!sale) return;
    setText(document.getElementById('sale-detail-title'), `Sale #${sale.id} · pump ${sale.address} on line ${sale.line}`);
    const facts = [
      ['Product', `${sale.product ?? UNKNOWN} (grade ${sale.grade ?? UNKNOWN}, nozzle ${sale.nozzle ?? UNKNOWN})`],
      ['Price', known(sale.price) ? perLitre(sale.price) : UNKNOWN],
      ['Preset', preset(sale.preset)],
      ['Litres', litres(sale.volume)],
      ['Money', money(sale.money)],
      ['Dispenser reported', litres(sale.reported_volume)],
      ['Totalizer before / after', `${fixed2(sale.totalizer_before)} / ${fixed2(sale.totalizer_after)}`],
      ['Figures from', sale.source ? SOURCE_WORDS[sale.source] ?? sale.source : UNKNOWN],
      ['Flags', (sale.flags || []).map((f) => FLAG_WORDS[f] ?? f).join(', ') || 'none'],
    ];
    const states = h('ol', { class: 'states' }, ...(sale.states || []).map((s) => h('li', {},
      h('span', { class: `status status-${s.state}` }, stateWords(s.state)), ' ', dateTime(s.at))));
    document.getElementById('sale-detail-body').replaceChildren(
      h('dl', { class: 'facts' }, ...facts.flatMap(([k, v]) => [h('dt', {}, k), h('dd', {}, v)])),
      h('h3', {}, 'States'),
      states);
    this.dialog.showModal();
  }
}
