// How figures and times read on the page. A figure the station does not know is "—" (with
// "unknown" for screen readers), never 0.

export const UNKNOWN = '—';

export function known(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

export function fixed2(value) {
  return known(value) ? value.toFixed(2) : UNKNOWN;
}

export function litres(value) {
  return known(value) ? `${value.toFixed(2)} l` : UNKNOWN;
}

// The station's currency (an ISO 4217 code from GET /station), null while it is not known or
// not configured: then amounts are plain figures. Money is never rounded for display: always
// its two decimals, whatever the currency's usual minor unit.
let moneyFormat = null;
let plainFormat = null;

export function setCurrency(code) {
  moneyFormat = null;
  plainFormat = new Intl.NumberFormat(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 2, useGrouping: false });
  if (typeof code === 'string' && /^[A-Z]{3}$/.test(code)) {
    try {
      moneyFormat = new Intl.NumberFormat(undefined, {
        style: 'currency', currency: code, currencyDisplay: 'narrowSymbol', minimumFractionDigits: 2, maximumFractionDigits: 2,
      });
    } catch {
      moneyFormat = null;
    }
  }
}
setCurrency(null);

export function currencyCode() {
  return moneyFormat?.resolvedOptions().currency ?? null;
}

// "₽525.00", "525,00 ₽" (by the browser's language), or "525.00" when no currency is set.
export function money(value) {
  if (!known(value)) return UNKNOWN;
  return (moneyFormat ?? plainFormat).format(value);
}

export function flow(value) {
  return known(value) ? `${value.toFixed(1)}\u00a0l/min` : UNKNOWN;
}

export function perLitre(value) {
  return known(value) ? `${money(value)}\u00a0per\u00a0litre` : 'price unknown';
}

export function percent(value) {
  return known(value) ? `${value.toFixed(0)} %` : UNKNOWN;
}

export function preset(p) {
  if (!p || !known(p.value)) return 'no preset';
  return p.kind === 'money' ? money(p.value) : litres(p.value);
}

// Local wall-clock time of an RFC 3339 string, "18:40:12"; "—" when absent or unreadable.
export function clock(at) {
  const date = at ? new Date(at) : null;
  if (!date || Number.isNaN(date.getTime())) return UNKNOWN;
  return date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
}

export function dateTime(at) {
  const date = at ? new Date(at) : null;
  if (!date || Number.isNaN(date.getTime())) return UNKNOWN;
  return `${date.toLocaleDateString()} ${clock(at)}`;
}

export function startOfToday(now = new Date()) {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate());
}

// The words of a state or status; one the page does not know is shown by its own name.
export function stateWords(state) {
  return Object.hasOwn(STATE_WORDS, state) ? STATE_WORDS[state] : String(state ?? UNKNOWN);
}

// The decimals of an amount typed as text, e.g. "0.015" -> 3; null when it is not a plain
// decimal number.
export function decimalsOf(text) {
  const match = /^\s*\d*(?:[.,](\d*))?\s*$/.exec(text);
  return match ? (match[1] ?? '').length : null;
}

export const STATE_WORDS = {
  offline: 'Offline',
  idle: 'Idle',
  calling: 'Calling',
  authorised: 'Authorised',
  delivering: 'Delivering',
  finished: 'Finished',
  closed: 'Closed',
  expired: 'Expired (nothing delivered)',
};

export const FLAG_WORDS = {
  stopped: 'stopped by the operator',
  short: 'short of the preset',
  outage: 'line outage during the sale',
  disagree: 'figures and totalizer disagree',
  overran_preset: 'ran past its preset',
};

export const SOURCE_WORDS = {
  report: "the dispenser's final report",
  close: 'the close',
  totalizer: 'the totalizer difference',
};

export function dispenserName(line, address) {
  return `Line ${line} · pump ${address}`;
}
