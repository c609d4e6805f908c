// The dashboard walked as a cashier, at a desk (1280x800, mouse) and on a phone (390x844,
// touch), against a real `trivexd --simulate` in a real headless Chromium: a double tap on
// STOP never closes the sale, a sale cut by a restart of the service closes from the page,
// the tiles grey at once while the event stream is down, money shows in the station's
// currency. At every step axe-core finds no serious violation and nothing is wider than the
// screen. Every wait is on what the page or the service shows.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { chromiumPath, launchBrowser, openDashboard, waitForTile } from './support/browser.mjs';
import { checkStep } from './support/checks.mjs';
import { EventWatch } from './support/events.mjs';
import { startStation } from './support/station.mjs';

if (!chromiumPath()) {
  console.log('web.cashier skipped: chromium not found; install Debian chromium (make deps)');
  process.exit(77);
}

const SCREENSHOTS = process.env.TRIVEX_WEB_SCREENSHOTS || path.resolve('build/web-screenshots');
const DESK = { name: 'desk', width: 1280, height: 800 };
const PHONE = { name: 'phone', width: 390, height: 844, hasTouch: true, isMobile: true, deviceScaleFactor: 1 };
// The simulated station's currency (its built-in configuration says RUB).
const RUB = '₽';

let station;
let chrome;

before(async () => {
  station = await startStation();
  chrome = await launchBrowser();
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
});

after(async () => {
  await chrome?.close();
  await station?.stop();
});

function shoot(page, size, what) {
  return page.screenshot({ path: path.join(SCREENSHOTS, `${what}-${size.width}x${size.height}.png`), fullPage: true });
}

async function tap(page, size, x, y) {
  if (size.hasTouch) await page.touchscreen.tap(x, y);
  else await page.mouse.click(x, y);
}

async function centre(page, selector) {
  const box = await (await page.waitForSelector(selector)).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

async function sale(id) {
  const { status, body } = await station.api('GET', `/sales/${id}`);
  assert.equal(status, 200, JSON.stringify(body));
  return body;
}

// Authorises through the tile's dialog; an amount finer than hundredths is refused first.
async function authoriseWithDialog(page, size, line, address, litres) {
  await page.waitForSelector(`#tile-${line}-${address} .authorise:not([data-inert])`);
  await tap(page, size, ...Object.values(await centre(page, `#tile-${line}-${address} .authorise`)));
  await page.waitForSelector('#authorise[open]');
  const before = (await station.api('GET', '/sales?after=0&limit=500')).body.sales.length;
  await page.type('#authorise-amount', '0.015');
  await page.keyboard.press('Enter');
  const refused = await (await page.waitForFunction(() => document.getElementById('authorise-error').innerText)).jsonValue();
  assert.match(refused, /hundredth/, `0.015 l is refused in words: ${refused}`);
  assert.equal(await page.$eval('#authorise', (d) => d.open), true, 'the dialog stays open');
  assert.equal((await station.api('GET', '/sales?after=0&limit=500')).body.sales.length, before, 'nothing was authorised');
  await page.$eval('#authorise-amount', (input) => { input.value = ''; });
  await page.type('#authorise-amount', String(litres));
  const estimate = await page.$eval('#authorise-estimate', (e) => e.innerText);
  assert.ok(estimate.includes(RUB), `the estimate is in the station's currency: ${estimate}`);
  await page.keyboard.press('Enter');
  await page.waitForSelector('#authorise:not([open])');
}

for (const size of [DESK, PHONE]) {
  test(`${size.name}: a double tap on STOP stops the sale and never closes it; the close is its own deliberate act`, async () => {
    const page = await openDashboard(chrome.browser, station, size);
    const { header: headerHeight } = await checkStep(page, 'signed in');
    const tile = '#tile-1-1';

    station.send(1, 'lift 1 2');
    await waitForTile(page, 1, 1, (t) => t.dataset.state === 'calling', 'calling');
    await checkStep(page, 'calling', { headerHeight });
    await authoriseWithDialog(page, size, 1, 1, 20);
    const running = await waitForTile(page, 1, 1, (t) => t.dataset.state === 'delivering' && parseFloat(t.querySelector('.litres').innerText) >= 0.3, 'a delivery under way');
    assert.ok(running.text.includes(RUB), `money in the station's currency: ${running.text}`);
    await checkStep(page, 'delivering', { headerHeight });
    await shoot(page, size, 'delivering');

    // A tap that lands on the close button the moment it appears, as a quick second tap would.
    await page.$eval(`${tile} .close-sale`, (button) => {
      new MutationObserver((records, observer) => {
        if (button.hidden) return;
        observer.disconnect();
        const shownAt = performance.now();
        const inert = button.getAttribute('aria-disabled');
        button.click();
        window.appeared = { inert, dialog: document.getElementById('close-sale').open };
        new MutationObserver((r, armed) => {
          if (button.getAttribute('aria-disabled') === 'true') return;
          armed.disconnect();
          window.appeared.armedAfterMs = performance.now() - shownAt;
        }).observe(button, { attributes: true });
      }).observe(button, { attributes: true, attributeFilter: ['hidden'] });
    });

    // The tile follows the dispenser's events; the sale's own event comes once it is journaled.
    const watch = new EventWatch(station);
    await watch.start();
    const stop = await centre(page, `${tile} .stop`);
    await tap(page, size, stop.x, stop.y);
    const finished = await waitForTile(page, 1, 1, (t) => t.dataset.state === 'finished' && !t.querySelector('.close-sale').hidden, 'finished with its close');
    const saleId = await page.$eval(tile, (t) => t.dataset.sale);
    assert.equal(await page.evaluate(() => document.activeElement.className), 'close-sale', 'the focus went from STOP to the close');
    // The second tap, where STOP was.
    await tap(page, size, stop.x, stop.y);
    const where = await page.evaluate(({ x, y }) => {
      const hit = document.elementFromPoint(x, y);
      return { button: hit?.closest('button')?.className ?? null, dialog: document.getElementById('close-sale').open };
    }, stop);
    assert.deepEqual(where, { button: null, dialog: false }, 'nothing is where STOP was');
    try {
      await watch.waitFor('sale', (s) => s.id === Number(saleId) && s.status === 'finished', { what: 'the sale finished' });
    } finally {
      await watch.stop();
    }
    assert.equal((await sale(saleId)).status, 'finished', 'the double tap did not close the sale');
    await page.waitForSelector(`${tile} .close-sale:not([data-inert])`);
    const appeared = await page.evaluate(() => window.appeared);
    assert.equal(appeared.inert, 'true', 'the close was inert when it appeared');
    assert.equal(appeared.dialog, false, 'a tap the moment it appeared did nothing');
    assert.ok(appeared.armedAfterMs >= 800, `inert for at least 800 ms (${appeared.armedAfterMs} ms)`);
    await checkStep(page, 'finished', { headerHeight });
    await shoot(page, size, 'finished');

    // The close asks first, naming the litres and the money, with its own button inert too.
    const simulated = await station.simulated(1, 1);
    station.send(1, 'hangup 1');
    const opened = await page.$eval(`${tile} .close-sale`, (button) => {
      button.click();
      const confirm = document.getElementById('close-sale-confirm');
      return { open: document.getElementById('close-sale').open, inert: confirm.dataset.inert ?? null, focused: document.activeElement.id };
    });
    assert.deepEqual(opened, { open: true, inert: 'appeared', focused: 'close-sale-keep' });
    const dialog = await page.$eval('#close-sale', (d) => d.innerText);
    for (const figure of [simulated.litres, simulated.money, `#${saleId}`, RUB]) assert.ok(dialog.includes(figure), `the dialog names ${figure}: ${dialog}`);
    assert.ok(finished.text.includes(simulated.money), `the finished tile showed ${simulated.money}: ${finished.text}`);
    await checkStep(page, 'the close dialog', { headerHeight });
    await shoot(page, size, 'close-dialog');
    await page.waitForSelector('#close-sale-confirm:not([data-inert])');
    await tap(page, size, ...Object.values(await centre(page, '#close-sale-confirm')));
    await waitForTile(page, 1, 1, (t) => t.dataset.state !== 'finished' && t.dataset.sale === '', 'the sale closed');
    assert.equal((await sale(saleId)).status, 'closed');
    const row = await page.waitForSelector(`#sales-table tr[data-sale="${saleId}"][data-status="closed"]`);
    const cells = await row.evaluate((tr) => [...tr.cells].map((c) => c.innerText.trim()));
    assert.equal(cells[5], simulated.litres);
    assert.ok(cells[6].includes(simulated.money) && cells[6].includes(RUB), `the row's money: ${cells[6]}`);
    await checkStep(page, 'closed', { headerHeight });
    assert.deepEqual(page.problems, []);
    await page.close();
  });
}

test('desk: the line counters move with the stream, with the time they were read', async () => {
  const page = await openDashboard(chrome.browser, station, DESK);
  const exchanges = () => page.$eval('.line-card[data-line="1"]', (c) => Number([...c.querySelectorAll('.counters div')].find((d) => d.querySelector('dt').innerText === 'Exchanges').querySelector('dd').innerText));
  const first = await exchanges();
  const firstAsOf = await page.$eval('#lines-as-of', (p) => p.innerText);
  // No click on "Refresh counters": the stream brings them.
  await page.waitForFunction((n) => {
    const row = [...document.querySelectorAll('.line-card[data-line="1"] .counters div')].find((d) => d.querySelector('dt').innerText === 'Exchanges');
    return Number(row.querySelector('dd').innerText) > n;
  }, {}, first);
  const asOf = await page.$eval('#lines-as-of', (p) => p.innerText);
  assert.match(asOf, /^Counters as of \d\d:\d\d:\d\d\.$/);
  assert.ok(await exchanges() > first);
  assert.ok(firstAsOf !== '', 'the first counters have their time too');
  await checkStep(page, 'live counters');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('phone: while the event stream is down and the API answers, every tile greys at once and STOP still stops', async () => {
  const size = PHONE;
  const page = await openDashboard(chrome.browser, station, size);
  const { header: headerHeight } = await checkStep(page, 'signed in');
  const watch = new EventWatch(station);
  await watch.start();
  try {
    station.send(2, 'lift 1 1');
    await waitForTile(page, 2, 1, (t) => t.dataset.state === 'calling', 'calling');
    const { status, body: authorised } = await station.api('POST', '/dispensers/2/1/authorise', {
      body: { nozzle: 1, volume: 40 },
      headers: { 'Idempotency-Key': `web-outage-${Date.now()}` },
    });
    assert.equal(status, 201, JSON.stringify(authorised));
    await waitForTile(page, 2, 1, (t) => t.dataset.state === 'delivering' && /l\/min/.test(t.innerText), 'delivering');

    // The stream is refused from now on; the connection it has is cut.
    const refuseStream = (request) => {
      if (request.isInterceptResolutionHandled()) return;
      if (new URL(request.url()).pathname === '/api/v1/events') request.abort('connectionrefused');
      else request.continue();
    };
    await page.setRequestInterception(true);
    page.on('request', refuseStream);
    await page.setOfflineMode(true);
    await page.waitForFunction(() => document.getElementById('forecourt-live').dataset.live === 'no');
    await page.setOfflineMode(false);

    const view = await page.evaluate(() => ({
      tiles: [...document.querySelectorAll('.tile')].map((t) => ({ stale: t.classList.contains('stale'), text: t.innerText })),
      note: document.getElementById('forecourt-live').innerText,
      lines: [...document.querySelectorAll('.line-status')].map((s) => s.innerText),
      counters: document.getElementById('lines-as-of').innerText,
      cards: [...document.querySelectorAll('.line-card .line-state')].map((c) => c.innerText),
    }));
    assert.ok(view.tiles.length >= 3);
    for (const t of view.tiles) {
      assert.ok(t.stale, `a tile still looks live: ${t.text}`);
      assert.match(t.text, /As of \d\d:\d\d:\d\d/);
      assert.doesNotMatch(t.text, /l\/min/, 'no live flow on a tile that is not live');
    }
    assert.match(view.note, /Not live since \d\d:\d\d:\d\d: .*unknown/);
    assert.ok(view.lines.every((l) => /as of \d\d:\d\d:\d\d/.test(l)), `line states are as of then: ${view.lines}`);
    assert.match(view.counters, /as of \d\d:\d\d:\d\d: not live/);
    assert.ok(view.cards.every((c) => /as of \d\d:\d\d:\d\d, not live/.test(c)), `line cards say they are not live: ${view.cards}`);
    await checkStep(page, 'stream down', { headerHeight });
    await shoot(page, size, 'stream-down');

    // STOP reaches the station, which answers.
    const from = watch.events.length;
    await page.tap('#tile-2-1 .stop');
    await watch.waitFor('dispenser', (d) => d.line === 2 && d.address === 1 && d.state === 'finished', { from, what: 'the stopped pump finished' });
    assert.equal(await page.$eval('#tile-2-1 .tile-error', (e) => e.innerText), '');
    assert.equal(await page.$eval('#tile-2-1', (t) => t.classList.contains('stale')), true, 'still not live');

    // The stream back: the tiles are live again and show what happened meanwhile.
    page.off('request', refuseStream);
    await page.setRequestInterception(false);
    await page.waitForFunction(() => document.getElementById('forecourt-live').dataset.live === 'yes');
    const back = await waitForTile(page, 2, 1, (t) => !t.classList.contains('stale') && t.dataset.state === 'finished', 'finished and live');
    assert.doesNotMatch(back.text, /As of/);
    await checkStep(page, 'stream back', { headerHeight });
    station.send(2, 'hangup 1');
    const closed = await station.api('POST', '/dispensers/2/1/close');
    assert.equal(closed.status, 200, JSON.stringify(closed.body));
    assert.deepEqual(page.problems, []);
  } finally {
    await watch.stop();
    await page.close();
  }
});

test('phone: a sale cut by a restart of the service closes from the page, with its figures or why they are unknown', async () => {
  const size = PHONE;
  const page = await openDashboard(chrome.browser, station, size);
  const { header: headerHeight } = await checkStep(page, 'signed in');
  station.send(1, 'lift 2 1');
  await waitForTile(page, 1, 2, (t) => t.dataset.state === 'calling', 'calling');
  const { body: authorised } = await station.api('POST', '/dispensers/1/2/authorise', {
    body: { nozzle: 1, volume: 30 },
    headers: { 'Idempotency-Key': `web-restart-${Date.now()}` },
  });
  await waitForTile(page, 1, 2, (t) => t.dataset.state === 'delivering' && parseFloat(t.querySelector('.litres').innerText) >= 0.3, 'a delivery under way');

  await station.kill();
  await page.waitForFunction(() => [...document.querySelectorAll('.tile')].every((t) => t.classList.contains('stale')));
  await checkStep(page, 'service down', { headerHeight });
  await shoot(page, size, 'service-down');
  // STOP is still there; with no service it says so, in words.
  await page.tap('#tile-1-2 .stop');
  const error = await (await page.waitForFunction(() => document.querySelector('#tile-1-2 .tile-error').innerText)).jsonValue();
  assert.match(error, /^Stopping pump 2 on line 1 failed: the station service does not answer/);

  station = await startStation([], station);
  await page.waitForFunction(() => document.getElementById('forecourt-live').dataset.live === 'yes');
  const cut = await waitForTile(page, 1, 2, (t) => t.dataset.sale !== '' && !t.querySelector('.close-sale').hidden && !t.classList.contains('stale'), 'the cut sale with its close');
  assert.equal(await page.$eval('#tile-1-2', (t) => t.dataset.sale), String(authorised.id));
  assert.notEqual(cut.state, 'finished', 'the pump no longer holds the delivery');
  const row = `#sales-table tr[data-sale="${authorised.id}"]`;
  await page.waitForSelector(`${row}[data-status="finished"] .close-row`);
  await checkStep(page, 'after the restart', { headerHeight });
  await shoot(page, size, 'after-restart');

  // From the sales table, whatever the pump says.
  await page.$eval(`${row} .close-row`, (button) => button.focus());
  await page.keyboard.press('Enter');
  await page.waitForSelector('#close-sale[open]');
  const dialog = await page.$eval('#close-sale', (d) => d.innerText);
  assert.match(dialog, new RegExp(`Close sale #${authorised.id}`));
  assert.match(dialog, /Litres\s+(\d+\.\d\d\s?l|unknown: .{10,})/, `litres or why they are unknown: ${dialog}`);
  assert.match(dialog, /Money\s+(₽\d+\.\d\d|unknown: .{10,})/, `money or why it is unknown: ${dialog}`);
  await checkStep(page, 'closing the cut sale', { headerHeight });
  await page.waitForSelector('#close-sale-confirm:not([data-inert])');
  await page.tap('#close-sale-confirm');
  await page.waitForSelector(`${row}[data-status="closed"]`);
  const closed = await sale(authorised.id);
  assert.equal(closed.status, 'closed');
  const cells = await page.$eval(row, (tr) => [...tr.cells].map((c) => c.innerText.trim()));
  assert.equal(cells[5], closed.volume === null ? '—' : closed.volume.toFixed(2));
  await waitForTile(page, 1, 2, (t) => t.dataset.sale === '' && t.querySelector('.close-sale').hidden, 'no open sale left');
  await checkStep(page, 'the cut sale closed', { headerHeight });
  assert.deepEqual(page.problems, []);
  await page.close();
});
