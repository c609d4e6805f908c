// A real headless Chromium for a test, with a new empty profile folder removed afterwards,
// and the dashboard opened in it.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// Upper bound for any wait on the page: a test that gets there has failed.
export const PAGE_LIMIT_MS = 60_000;

export function chromiumPath() {
  const candidates = [process.env.CHROMIUM, '/usr/bin/chromium'];
  for (const dir of (process.env.PATH || '').split(':')) {
    if (dir) candidates.push(path.join(dir, 'chromium'), path.join(dir, 'chromium-browser'));
  }
  return candidates.find((file) => file && fs.existsSync(file)) || null;
}

export async function launchBrowser() {
  const executablePath = chromiumPath();
  if (!executablePath) throw new Error('chromium not found: install Debian\'s chromium (make deps) or set CHROMIUM');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'trivex-chromium-'));
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profile}`,
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  let browser;
  try {
    const { default: puppeteer } = await import('puppeteer-core').catch((error) => {
      throw new Error(`puppeteer-core is not installed in tests/web: run make web-deps (${error.message})`);
    });
    browser = await puppeteer.launch({ executablePath, args, headless: true, protocolTimeout: PAGE_LIMIT_MS });
  } catch (error) {
    fs.rmSync(profile, { recursive: true, force: true });
    throw error;
  }
  return {
    browser,
    async close() {
      await browser.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A new tab on the dashboard; page errors and failed module loads are collected in
// page.problems, so that a test can require a page that never broke.
export async function openPage(browser, url, { width = 1280, height = 800, ...viewport } = {}) {
  const page = await browser.newPage();
  page.setDefaultTimeout(PAGE_LIMIT_MS);
  page.problems = [];
  page.on('pageerror', (error) => page.problems.push(`page error: ${error.message}`));
  // The browser logs every API answer that is not 2xx; the page handles those itself. A file
  // of the page that fails to load is a problem.
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    if (/^Failed to load resource/.test(message.text()) && /\/api\/v1\//.test(message.location()?.url ?? '')) return;
    page.problems.push(`console: ${message.text()} (${message.location()?.url ?? ''})`);
  });
  await page.setViewport({ width, height, ...viewport });
  await page.goto(url, { waitUntil: 'load' });
  return page;
}

export async function signIn(page, token) {
  await page.waitForSelector('#sign-in[open] #token');
  await page.type('#token', token);
  await page.keyboard.press('Enter');
}

// The dashboard signed in, its tiles loaded.
export async function openDashboard(browser, station, size) {
  const page = await openPage(browser, station.url + '/', size);
  await signIn(page, station.token);
  await page.waitForSelector('.tile');
  await page.waitForFunction(() => document.getElementById('connection').dataset.state === 'live');
  return page;
}

// Waits until the tile of line/address satisfies `check(tile)`, run in the page. Returns what
// the tile says then.
export async function waitForTile(page, line, address, check, what) {
  try {
    await page.waitForFunction(check, {}, await page.waitForSelector(`#tile-${line}-${address}`));
  } catch (error) {
    const text = await page.$eval(`#tile-${line}-${address}`, (t) => `${t.dataset.state}: ${t.innerText}`).catch(() => 'no tile');
    throw new Error(`tile ${line}/${address} never showed ${what}; it shows ${text}\n${error.message}`);
  }
  return page.$eval(`#tile-${line}-${address}`, (t) => ({ state: t.dataset.state, text: t.innerText }));
}
