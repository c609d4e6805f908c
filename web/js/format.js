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

export function money(value) {
  return fixed2(value);
}

export function flow(value) {
  return known(value) ? `${value.toFixed(1)} l/min` : UNKNOWN;
}

export function percent(value) {
  return known(value) ? `${value.toFixed(0)} %` : UNKNOWN;
}

export function preset(p) {
  if (!p || !known(p.value)) return 'no preset';
  return p.kind === 'money' ? `${p.value.toFixed(2)} money` : `${p.value.toFixed(2)} l`;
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

export const STATE_WORDS = {
  offline: 'Offline',
  idle: 'Idle',
  calling: 'Calling',
  authorised: 'Authorised',
  delivering: 'Delivering',
  finished: 'Finished',
  closed: 'Closed',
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
