// Signing in to the dashboard: no token and a wrong token give the sign-in prompt, never a
// broken page; the right one is kept for the browser tab's session only.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { chromiumPath, launchBrowser, openPage, signIn } from './support/browser.mjs';
import { startStation } from './support/station.mjs';

if (!chromiumPath()) {
  console.log('web.access skipped: chromium not found; install Debian chromium (make deps)');
  process.exit(77);
}

let station;
let chrome;

before(async () => {
  station = await startStation();
  chrome = await launchBrowser();
});

after(async () => {
  await chrome?.close();
  await station?.stop();
});

function view(page) {
  return page.evaluate(() => ({
    prompt: document.getElementById('sign-in').open,
    error: document.getElementById('sign-in-error').innerText,
    focused: document.activeElement?.id,
    tiles: document.querySelectorAll('.tile').length,
    connection: document.getElementById('connection').innerText,
    stored: sessionStorage.getItem('trivex.token'),
    local: localStorage.length,
    cookies: document.cookie,
  }));
}

test('without a token the page asks for one; Escape leaves a way back to the prompt', async () => {
  const page = await openPage(chrome.browser, station.url + '/');
  await page.waitForSelector('#sign-in[open]');
  const first = await view(page);
  assert.deepEqual([first.prompt, first.focused, first.tiles, first.stored], [true, 'token', 0, null]);
  assert.match(first.connection, /Signed out/);

  await page.keyboard.press('Escape');
  await page.waitForSelector('#sign-in:not([open])');
  const banner = await page.waitForSelector('#banner:not([hidden]) button');
  assert.match(await page.$eval('#banner', (b) => b.innerText), /not signed in/);
  await banner.click();
  await page.waitForSelector('#sign-in[open]');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a wrong token is refused with the prompt again, and nothing is kept', async () => {
  const page = await openPage(chrome.browser, station.url + '/');
  await signIn(page, `${station.token}x`);
  await page.waitForFunction(() => document.getElementById('sign-in').open && /did not accept/.test(document.getElementById('sign-in-error').innerText));
  const refused = await view(page);
  assert.deepEqual([refused.tiles, refused.stored, refused.focused], [0, null, 'token']);
  assert.match(refused.error, /Check it and sign in again/);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('the right token opens the forecourt, is kept for the tab only, and sign out forgets it', async () => {
  const page = await openPage(chrome.browser, station.url + '/');
  await signIn(page, station.token);
  await page.waitForSelector('.tile');
  const { body } = await station.api('GET', '/dispensers');
  const signedIn = await view(page);
  assert.equal(signedIn.tiles, body.dispensers.length);
  assert.deepEqual([signedIn.prompt, signedIn.stored, signedIn.local, signedIn.cookies], [false, station.token, 0, '']);

  // A reload of the same tab needs no new sign-in.
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('.tile');
  assert.equal((await view(page)).prompt, false);

  // Another tab has its own session: it asks again.
  const other = await openPage(chrome.browser, station.url + '/');
  await other.waitForSelector('#sign-in[open]');
  await other.close();

  await page.click('#sign-out');
  await page.waitForSelector('#sign-in[open]');
  const out = await view(page);
  assert.deepEqual([out.stored, out.tiles], [null, 0], 'nothing of the station stays on the page');
  assert.deepEqual(page.problems, []);
  await page.close();
});
