// The dashboard: sign-in, the first load, then the event stream keeps every panel current.
// No panel polls the API; after a dropped stream the replay from Last-Event-ID brings every
// journaled event, and the sales table catches up from the last sale it has.

import { Api } from './api.js';
import { clock, setCurrency, startOfToday } from './format.js';
import { AuthoriseDialog } from './authorise.js';
import { CloseDialog } from './close.js';
import { h, setText } from './dom.js';
import { Forecourt } from './forecourt.js';
import { Lines } from './lines.js';
import { Prices } from './prices.js';
import { Sales } from './sales.js';
import { EventStream } from './sse.js';
import { Store, dispenserKey } from './store.js';

const TOKEN_KEY = 'trivex.token';

let token = sessionStorage.getItem(TOKEN_KEY) || '';
let stream = null;
let signedIn = false;
let generation = 0;

const store = new Store();
const api = new Api({ token: () => token, onUnauthorised: () => signOut('The station did not accept the token. Check it and sign in again.') });
const connection = document.getElementById('connection');
const banner = document.getElementById('banner');
const signOutButton = document.getElementById('sign-out');

const liveNote = document.getElementById('forecourt-live');

// The header says the stream's state in a few words (it keeps one height); the forecourt
// says what the page does not know while the stream is down, and greys every tile at once.
function status(text, kind) {
  setText(connection, text);
  connection.dataset.state = kind;
  const live = kind === 'live';
  if (live) {
    forecourt.setStale(null);
    lines.setStale(null);
    setText(liveNote, 'Live: every change at the pumps shows as it happens.');
  } else if (signedIn) {
    forecourt.setStale(new Date());
    lines.setStale(forecourt.staleSince);
    setText(liveNote, `Not live since ${clock(forecourt.staleSince)}: pump states, figures and sales since then are unknown. STOP still reaches the station if it answers.`);
  } else {
    forecourt.setStale(null);
    lines.setStale(null);
    setText(liveNote, kind === 'signed-out' ? 'Signed out.' : 'Connecting to the station…');
  }
  liveNote.dataset.live = live ? 'yes' : signedIn ? 'no' : 'unknown';
}

function showBanner(text, action) {
  banner.replaceChildren(h('span', {}, text));
  if (action) {
    const button = h('button', { type: 'button' }, action.label);
    button.addEventListener('click', action.run);
    banner.append(' ', button);
  }
  banner.hidden = false;
}

function hideBanner() {
  banner.hidden = true;
  banner.replaceChildren();
}

const authoriseDialog = new AuthoriseDialog(store, api, {
  onAuthorised(sale, d) {
    store.putSale(sale);
    forecourt.focusStopWhenShown(d);
  },
});

const closeDialog = new CloseDialog(store, {
  async close(d) {
    const sale = await api.request('POST', `/dispensers/${d.line}/${d.address}/close`, { what: `Closing the sale on pump ${d.address} on line ${d.line}` });
    if (sale) store.putSale(sale);
    // The pump's own state follows on the stream; read it now when the stream is down.
    if (forecourt.staleSince) {
      const pump = await api.get(`/dispensers/${d.line}/${d.address}`, `Reading pump ${d.address} on line ${d.line}`).catch(() => null);
      if (pump) store.putDispenser(pump);
    }
    return sale;
  },
  isStale: () => forecourt.staleSince,
});

const forecourt = new Forecourt(document.getElementById('forecourt-lines'), store, {
  async stop(d) {
    const answer = await api.request('POST', `/dispensers/${d.line}/${d.address}/stop`, { what: `Stopping pump ${d.address} on line ${d.line}` });
    if (answer) store.putDispenser(answer);
  },
  close(d, opener) {
    closeDialog.open({ d }, opener);
  },
  authorise(d) {
    authoriseDialog.open(store.dispensers.get(dispenserKey(d.line, d.address)) || d);
  },
});
const sales = new Sales(store, { close: (saleId, opener) => closeDialog.open({ saleId }, opener) });
const lines = new Lines(store, api);
new Prices(store, api);

// --- Signing in and out ------------------------------------------------------------------

const signInDialog = document.getElementById('sign-in');
const signInForm = document.getElementById('sign-in-form');
const tokenInput = document.getElementById('token');
const signInError = document.getElementById('sign-in-error');

function askForToken(why) {
  setText(signInError, why || '');
  if (!signedIn && store.loaded) store.clear();
  const placeholder = document.querySelector('#forecourt-lines .empty');
  if (placeholder && !store.loaded) setText(placeholder, 'Sign in to see the forecourt.');
  tokenInput.value = '';
  if (!signInDialog.open) signInDialog.showModal();
  tokenInput.focus();
}

signInForm.addEventListener('submit', (event) => {
  event.preventDefault();
  const value = tokenInput.value.trim();
  if (!value) {
    setText(signInError, 'Enter the token first.');
    return;
  }
  token = value;
  sessionStorage.setItem(TOKEN_KEY, token);
  signInDialog.close();
  start();
});

signInDialog.addEventListener('cancel', () => {
  if (!signedIn) {
    showBanner('You are not signed in: the forecourt cannot be shown without the station token.', {
      label: 'Sign in',
      run: () => askForToken(''),
    });
  }
});

function signOut(why) {
  if (stream) stream.stop();
  stream = null;
  signedIn = false;
  generation += 1;
  token = '';
  sessionStorage.removeItem(TOKEN_KEY);
  signOutButton.hidden = true;
  status('Signed out', 'signed-out');
  hideBanner();
  askForToken(why);
}

signOutButton.addEventListener('click', () => signOut(''));

// --- Loading and the live stream ---------------------------------------------------------

// Today's sales, and the open sales of pumps whose sale began before midnight.
async function loadAll() {
  const [facts, d, l, p, s] = await Promise.all([
    // A service without the route names no currency: amounts are then plain figures.
    api.get('/station', 'Loading the station facts').catch((error) => {
      if (error.status === 404) return { currency: null };
      throw error;
    }),
    api.get('/dispensers', 'Loading the dispensers'),
    api.get('/lines', 'Loading the lines'),
    api.get('/prices', 'Loading the prices'),
    api.salesSince(startOfToday()),
  ]);
  const have = new Set(s.map((sale) => sale.id));
  const older = d.dispensers.filter((x) => x.sale_id != null && !have.has(x.sale_id));
  const open = await Promise.all(older.map((x) => api.get(`/sales/${x.sale_id}`, `Loading sale ${x.sale_id}`)));
  setCurrency(facts.currency);
  return { dispensers: d.dispensers, lines: l.lines, prices: p.prices, sales: [...open, ...s] };
}

async function catchUp() {
  try {
    const last = store.lastSaleId();
    const added = last === null ? await api.salesSince(startOfToday()) : await api.salesAfter(last);
    for (const sale of added) store.putSale(sale);
    // Once on resuming: the figures and counters the stream does not replay.
    const [d, l] = await Promise.all([api.get('/dispensers', 'Loading the dispensers'), api.get('/lines', 'Loading the lines')]);
    for (const x of d.dispensers) store.putDispenser(x);
    for (const x of l.lines) store.putLine(x);
  } catch (error) {
    if (error.status !== 401) showBanner(error.message);
  }
}

async function start() {
  if (stream) stream.stop();
  const mine = ++generation;
  hideBanner();
  status('Connecting…', 'connecting');
  const placeholder = document.querySelector('#forecourt-lines .empty');
  if (placeholder) setText(placeholder, 'Loading the dispensers…');
  // The stream opens first; what it brings before the snapshots arrive is applied after them.
  let buffered = [];
  stream = new EventStream({
    url: '/api/v1/events',
    token: () => token,
    onEvent(type, data) {
      if (buffered) buffered.push([type, data]);
      else store.apply(type, data);
    },
    onStatus(s) {
      if (mine !== generation) return;
      if (s.state === 'live') status('Live', 'live');
      else if (s.state === 'connecting') status(s.attempt ? 'Reconnecting…' : 'Connecting…', 'connecting');
      else if (s.state === 'waiting') status(`Not live · retry in ${Math.ceil(s.retryIn / 1000)} s`, 'lost');
      else if (s.state === 'offline') status('Not live · network down', 'lost');
      else if (s.state === 'unauthorised') signOut('The station did not accept the token. Check it and sign in again.');
    },
    onResume: catchUp,
  });
  stream.start();
  try {
    const snapshot = await loadAll();
    if (mine !== generation) return;
    store.load(snapshot);
    const early = buffered;
    buffered = null;
    for (const [type, data] of early) store.apply(type, data);
    signedIn = true;
    signOutButton.hidden = false;
  } catch (error) {
    if (mine !== generation || error.status === 401) return;
    stream.stop();
    status('Not connected', 'lost');
    showBanner(error.message, { label: 'Try again', run: start });
  }
}

window.addEventListener('online', () => stream?.reconnectNow());
window.addEventListener('offline', () => stream?.suspend());

// Today's table starts afresh at midnight.
function atMidnight() {
  const now = new Date();
  const next = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
  setTimeout(() => {
    sales.rebuild();
    atMidnight();
  }, next.getTime() - now.getTime() + 1000);
}
atMidnight();

if (token) start();
else {
  status('Signed out', 'signed-out');
  askForToken('');
}
