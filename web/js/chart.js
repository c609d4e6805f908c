// Litres per hour of the day by product, as stacked bars in an inline SVG.

const SVG = 'http://www.w3.org/2000/svg';
const COLOURS = ['#1f6feb', '#d9480f', '#2b8a3e', '#862e9c', '#c92a2a', '#0b7285', '#5c940d'];

function el(tag, attrs = {}, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  if (text !== undefined) node.textContent = text;
  return node;
}

// The hour a sale's litres count for: when it finished (or, if not yet, when it began).
function hourOf(sale) {
  const states = sale.states || [];
  const finished = states.find((s) => s.state === 'finished') || states[0];
  const at = finished ? Date.parse(finished.at) : NaN;
  return Number.isNaN(at) ? null : new Date(at).getHours();
}

// {product -> [24 litres]} of the sales with a known volume.
export function litresPerHour(sales) {
  const table = new Map();
  for (const sale of sales) {
    if (typeof sale.volume !== 'number') continue;
    const hour = hourOf(sale);
    if (hour === null) continue;
    const product = sale.product ?? 'unknown';
    if (!table.has(product)) table.set(product, new Array(24).fill(0));
    table.get(product)[hour] += sale.volume;
  }
  return table;
}

// A gridline's label: its true value, with the decimals it needs (2.5 is "2.5", not "3").
export function tickLabel(value) {
  return String(Number(value.toFixed(2)));
}

export function niceMax(value) {
  if (value <= 0) return 10;
  const step = 10 ** Math.floor(Math.log10(value));
  for (const m of [1, 2, 5, 10]) if (value <= m * step) return m * step;
  return 10 * step;
}

export function drawHourlyChart(container, sales) {
  const table = litresPerHour(sales);
  const products = [...table.keys()].sort();
  const width = 480;
  const height = 190;
  const left = 40;
  const bottom = 150;
  const top = 10;
  const barWidth = (width - left - 10) / 24;
  let max = 0;
  for (let hour = 0; hour < 24; hour++) {
    let sum = 0;
    for (const p of products) sum += table.get(p)[hour];
    max = Math.max(max, sum);
  }
  const yMax = niceMax(max);
  const scale = (bottom - top) / yMax;
  const summary = products.length === 0
    ? 'No litres sold yet today.'
    : products.map((p) => `${p}: ${table.get(p).reduce((a, b) => a + b, 0).toFixed(2)} l`).join('; ');
  const svg = el('svg', { viewBox: `0 0 ${width} ${height}`, role: 'img', 'aria-label': `Litres per hour today. ${summary}`, class: 'hourly' });
  for (const fraction of [0, 0.5, 1]) {
    const y = bottom - fraction * yMax * scale;
    svg.append(el('line', { x1: left, x2: width - 10, y1: y, y2: y, class: 'grid' }));
    svg.append(el('text', { x: left - 4, y: y + 4, 'text-anchor': 'end', class: 'axis' }, tickLabel(fraction * yMax)));
  }
  svg.append(el('text', { x: left - 4, y: bottom + 28, 'text-anchor': 'end', class: 'axis' }, 'litres'));
  for (let hour = 0; hour < 24; hour++) {
    let y = bottom;
    products.forEach((p, i) => {
      const value = table.get(p)[hour];
      if (value <= 0) return;
      const barHeight = value * scale;
      y -= barHeight;
      const rect = el('rect', { x: left + hour * barWidth + 1, y, width: barWidth - 2, height: barHeight, fill: COLOURS[i % COLOURS.length] });
      rect.append(el('title', {}, `${p}, ${String(hour).padStart(2, '0')}:00: ${value.toFixed(2)} l`));
      svg.append(rect);
    });
    if (hour % 3 === 0) {
      svg.append(el('text', { x: left + hour * barWidth + barWidth / 2, y: bottom + 14, 'text-anchor': 'middle', class: 'axis' }, String(hour).padStart(2, '0')));
    }
  }
  let x = left;
  products.forEach((p, i) => {
    svg.append(el('rect', { x, y: height - 18, width: 12, height: 12, fill: COLOURS[i % COLOURS.length] }));
    svg.append(el('text', { x: x + 16, y: height - 8, class: 'legend' }, p));
    x += 24 + p.length * 8;
  });
  container.replaceChildren(svg);
}
