// The forecourt dashboard in a real headless Chromium against a real `trivexd --simulate`:
// the simulated customers act through the service's standard input, the operator through
// the page. Every wait is on what the page (or the service's event stream) shows.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { chromiumPath, launchBrowser, openDashboard, waitForTile } from './support/browser.mjs';
import { EventWatch } from './support/events.mjs';
import { startStation } from './support/station.mjs';

if (!chromiumPath()) {
  console.log('web.dashboard skipped: chromium not found; install Debian chromium (make deps)');
  process.exit(77);
}

const SCREENSHOTS = process.env.TRIVEX_WEB_SCREENSHOTS || path.resolve('build/web-screenshots');

let station;
let chrome;
let page;

before(async () => {
  station = await startStation();
  chrome = await launchBrowser();
  page = await openDashboard(chrome.browser, station);
});

after(async () => {
  await chrome?.close();
  await station?.stop();
});

// The sales table's row of a sale, as the cashier reads it.
async function saleRow(id) {
  const row = await page.waitForSelector(`#sales-table tr[data-sale="${id}"][data-status="closed"]`);
  return row.evaluate((tr) => [...tr.cells].map((c) => c.innerText.trim()));
}

async function authoriseFromTile(line, address, { kind, amount }) {
  await page.click(`#tile-${line}-${address} .authorise`);
  await page.waitForSelector('#authorise[open]');
  if (kind === 'money') await page.click('#authorise input[name="kind"][value="money"]');
  await page.type('#authorise-amount', String(amount));
  await page.keyboard.press('Enter');
  await page.waitForSelector('#authorise:not([open])');
}

async function closeFromTile(line, address) {
  const tile = await waitForTile(page, line, address, (t) => t.dataset.state === 'finished', 'finished');
  const simulated = await station.simulated(line, address);
  const saleId = await page.$eval(`#tile-${line}-${address}`, (t) => t.dataset.sale);
  station.send(line, `hangup ${address}`);
  // The close asks first; each of its buttons takes taps a moment after it appears.
  await (await page.waitForSelector(`#tile-${line}-${address} .close-sale:not([data-inert])`)).click();
  await (await page.waitForSelector('#close-sale[open] #close-sale-confirm:not([data-inert])')).click();
  await waitForTile(page, line, address, (t) => t.dataset.state !== 'finished', 'the sale closed');
  return { tile, simulated, saleId };
}

test('a whole sale with a volume preset: calling, authorised, delivering to the end, closed into the table', async () => {
  station.send(1, 'lift 1 2');
  const calling = await waitForTile(page, 1, 1, (t) => t.dataset.state === 'calling' && /Nozzle 2/.test(t.innerText), 'calling with nozzle 2');
  assert.match(calling.text, /Calling/);
  assert.match(await page.$eval('#announcer', (a) => a.innerText), /Line 1, pump 1: calling, nozzle 2/, 'the change is announced to screen readers');

  await page.click('#tile-1-1 .authorise');
  await page.waitForSelector('#authorise[open]');
  const { body: prices } = await station.api('GET', '/prices');
  const grade2 = prices.prices.find((p) => p.grade === 2).price.toFixed(2);
  const dialog = await page.$eval('#authorise', (d) => ({
    text: d.innerText,
    nozzle: d.querySelector('input[name="nozzle"]:checked')?.value,
    focused: document.activeElement?.id,
  }));
  assert.equal(dialog.nozzle, '2', 'the lifted nozzle is preselected');
  assert.ok(dialog.text.includes(grade2), `the grade price ${grade2} is shown: ${dialog.text}`);
  assert.equal(dialog.focused, 'authorise-amount');
  await page.type('#authorise-amount', '3');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#authorise:not([open])');

  const delivering = await waitForTile(page, 1, 1, (t) => t.dataset.state === 'delivering' && /l\/min/.test(t.innerText) && /% of 3\.00\sl/.test(t.innerText), 'a delivery in progress');
  assert.match(delivering.text, /Delivering/);
  assert.ok(await page.$eval('#tile-1-1 .stop', (b) => !b.hidden), 'stop is offered while delivering');

  const { tile, simulated, saleId } = await closeFromTile(1, 1);
  assert.equal(simulated.litres, '3.00');
  assert.ok(tile.text.includes(simulated.litres) && tile.text.includes(simulated.money), `finished tile shows the simulator's ${simulated.litres} l and ${simulated.money}: ${tile.text}`);

  const row = await saleRow(saleId);
  assert.equal(row[5], simulated.litres);
  assert.equal(row[6], `₽${simulated.money}`);
  assert.equal(row[3], 'A-95');
  assert.match(row[4], /^3\.00\sl$/);
  assert.equal(row[7], 'Closed');

  // The sale opens to its states and times; Escape closes the dialog.
  await page.click(`#sales-table tr[data-sale="${saleId}"] button`);
  const states = await page.$$eval('#sale-detail[open] .states li', (items) => items.map((li) => li.innerText));
  assert.deepEqual(states.map((s) => s.split(' ')[0]), ['Authorised', 'Delivering', 'Finished', 'Closed']);
  assert.ok(states.every((s) => /\d\d:\d\d:\d\d/.test(s)), `every state has its time: ${states}`);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#sale-detail:not([open])');

  const totals = await page.$eval('#totals-table', (t) => t.innerText);
  assert.ok(totals.includes(simulated.litres), `totals per grade include the sale: ${totals}`);
  assert.equal(await page.$$eval('#chart-svg rect[fill]', (r) => r.length > 1), true, 'the hourly chart has a bar and its legend');
  assert.deepEqual(page.problems, []);
});

test('a money preset authorised with the keyboard alone never exceeds its amount', async () => {
  station.send(1, 'lift 2 1');
  await waitForTile(page, 1, 2, (t) => t.dataset.state === 'calling' && /Nozzle 1/.test(t.innerText), 'calling with nozzle 1');
  await page.focus('#tile-1-2 .authorise');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#authorise[open]');
  // From the amount back to the preset kind, then the arrow picks money.
  await page.keyboard.down('Shift');
  await page.keyboard.press('Tab');
  await page.keyboard.up('Shift');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.$eval('#authorise-form', (f) => f.elements.kind.value), 'money');
  await page.keyboard.press('Tab');
  await page.keyboard.type('100');
  assert.match(await page.$eval('#authorise-estimate', (e) => e.innerText), /About \d+\.\d\d\sl at ₽\d+\.\d\d\sper\slitre/);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#authorise:not([open])');
  // Focus lands on the stop button of that pump, visibly, once it shows.
  await waitForTile(page, 1, 2, (t) => !t.querySelector('.stop').hidden, 'its stop button');
  const focus = await page.evaluate(() => ({
    cls: document.activeElement.className,
    tile: document.activeElement.closest('.tile')?.id,
    outline: getComputedStyle(document.activeElement).outlineStyle,
  }));
  assert.deepEqual(focus, { cls: 'stop', tile: 'tile-1-2', outline: 'solid' });

  const { simulated, saleId } = await closeFromTile(1, 2);
  assert.ok(Number(simulated.money) <= 100 && Number(simulated.money) > 99, `money ${simulated.money} within the last litre hundredth of 100.00`);
  const row = await saleRow(saleId);
  assert.deepEqual([row[4], row[5], row[6]], ['₽100.00', simulated.litres, `₽${simulated.money}`]);
  assert.deepEqual(page.problems, []);
});

test('a stop in the middle of a delivery, with screenshots of the forecourt while it runs', async () => {
  station.send(2, 'lift 1 1');
  await waitForTile(page, 2, 1, (t) => t.dataset.state === 'calling', 'calling');
  await authoriseFromTile(2, 1, { kind: 'volume', amount: 50 });
  await waitForTile(page, 2, 1, (t) => t.dataset.state === 'delivering' && parseFloat(t.querySelector('.litres').innerText) >= 0.5, 'half a litre delivered');

  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, 'forecourt-1280x800.png') });
  await page.setViewport({ width: 768, height: 1024 });
  await page.screenshot({ path: path.join(SCREENSHOTS, 'forecourt-768x1024.png') });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `nothing wider than the 768 px tablet (${overflow} px too wide)`);
  const stop = await page.$eval('#tile-2-1 .stop', (b) => {
    const r = b.getBoundingClientRect();
    return { width: r.width, height: r.height, label: b.getAttribute('aria-label') };
  });
  assert.ok(stop.width >= 120 && stop.height >= 48, `the stop button is big: ${JSON.stringify(stop)}`);
  assert.equal(stop.label, 'STOP pump 1 on line 2');
  await page.setViewport({ width: 1280, height: 800 });

  await page.click('#tile-2-1 .stop');
  const { simulated, saleId } = await closeFromTile(2, 1);
  assert.ok(Number(simulated.litres) >= 0.5 && Number(simulated.litres) < 50, `stopped short: ${simulated.litres} l`);
  const row = await saleRow(saleId);
  assert.deepEqual([row[5], row[6]], [simulated.litres, `₽${simulated.money}`]);
  assert.match(row[8], /stopped by the operator/);
  assert.match(row[8], /short of the preset/);
  assert.deepEqual(page.problems, []);
});

test('a line outage greys its tiles with the time it went down, and its return restores them', async () => {
  const tiles = await page.$$eval('.tile[data-line="2"]', (t) => t.length);
  assert.ok(tiles >= 1);
  station.send(2, 'disconnect');
  await page.waitForFunction(() => {
    const t = [...document.querySelectorAll('.tile[data-line="2"]')];
    return t.every((x) => x.classList.contains('stale') && /Line down since \d\d:\d\d:\d\d/.test(x.innerText));
  });
  const card = await page.$eval('.line-card[data-line="2"]', (c) => c.innerText);
  assert.match(card, /Down since \d\d:\d\d:\d\d/);
  assert.equal(await page.$$eval('.tile[data-line="1"].stale', (t) => t.length), 0, 'line 1 is not greyed');

  station.send(2, 'reconnect');
  await page.waitForFunction(() => [...document.querySelectorAll('.tile[data-line="2"]')]
    .every((x) => !x.classList.contains('stale') && x.dataset.state === 'idle')).catch(async (error) => {
    const tiles = await page.$$eval('.tile[data-line="2"]', (t) => t.map((x) => `${x.className}: ${x.innerText}`));
    const service = (await station.api("GET", "/dispensers/2/1")).body;
    throw new Error(`line 2 tiles after the reconnect: ${tiles.join("; ")}; the service: ${JSON.stringify(service)}\n${error.message}`);
  });
  assert.match(await page.$eval('.line-card[data-line="2"]', (c) => c.innerText), /Up since/);
  assert.deepEqual(page.problems, []);
});

test('a dropped event stream resumes from its last event: a sale made meanwhile reaches the table', async () => {
  const watch = new EventWatch(station);
  await watch.start();
  try {
    await page.setOfflineMode(true);
    await page.waitForFunction(() => document.getElementById('connection').dataset.state !== 'live');

    // The whole sale happens through the API while the page is cut off.
    const from = watch.events.length;
    station.send(1, 'lift 1 1');
    await watch.waitFor('dispenser', (d) => d.line === 1 && d.address === 1 && d.state === 'calling', { from, what: 'calling' });
    const { status, body: sale } = await station.api('POST', '/dispensers/1/1/authorise', {
      body: { nozzle: 1, volume: 2 },
      headers: { 'Idempotency-Key': `web-resume-${Date.now()}` },
    });
    assert.equal(status, 201, JSON.stringify(sale));
    await watch.waitFor('dispenser', (d) => d.line === 1 && d.address === 1 && d.state === 'finished', { from, what: 'finished' });
    station.send(1, 'hangup 1');
    const closed = await station.api('POST', '/dispensers/1/1/close');
    assert.equal(closed.status, 200, JSON.stringify(closed.body));

    await page.setOfflineMode(false);
    await page.waitForFunction(() => document.getElementById('connection').dataset.state === 'live');
    const row = await saleRow(sale.id);
    assert.deepEqual([row[5], row[6]], [closed.body.volume.toFixed(2), `₽${closed.body.money.toFixed(2)}`]);
    await waitForTile(page, 1, 1, (t) => t.dataset.state !== 'finished' && t.dataset.state !== 'delivering', 'the pump after the close');
    assert.deepEqual(page.problems, []);
  } finally {
    await page.setOfflineMode(false);
    await watch.stop();
  }
});

test('a grade price is set from the page; one out of range is refused in words that say what is accepted', async () => {
  const row = '#prices-list form[data-grade="4"]';
  await page.type(`${row} input`, '60.10');
  await page.keyboard.press('Enter');
  // Set once every dispenser has it: no pending left, and the pumps' nozzles show it.
  await page.waitForFunction((sel) => {
    const form = document.querySelector(sel);
    return /60\.10\sper\slitre/.test(form.innerText) && !form.classList.contains('is-pending');
  }, {}, row);
  const { body } = await station.api('GET', '/prices');
  assert.equal(body.prices.find((p) => p.grade === 4).price, 60.1);

  await page.type(`${row} input`, '150');
  await page.keyboard.press('Enter');
  const error = await page.waitForFunction((sel) => document.querySelector(`${sel} .form-error`).innerText, {}, row);
  const text = await error.jsonValue();
  assert.match(text, /^Setting the price of grade 4 failed: /);
  assert.match(text, /99\.99/, `the accepted range is named: ${text}`);
  assert.match(text, /Correct the value and try again/);
  assert.match(await page.$eval(row, (f) => f.innerText), /60\.10\sper\slitre/, 'the refused price changed nothing');
  assert.deepEqual(page.problems, []);
});
