// Calls to the station's API with the bearer token. Every failure becomes an ApiError whose
// message says what failed and what to do, in words for the person at the counter.

export const API = '/api/v1';

export class ApiError extends Error {
  constructor(status, problem, what) {
    super(describeProblem(status, problem, what));
    this.status = status;
    this.problem = problem;
  }
}

const ADVICE = {
  400: 'Correct the value and try again.',
  401: 'Sign in again with the station token.',
  404: 'It is not (or no longer) part of the station: reload the page.',
  409: 'Wait until the dispenser is in the right state, then try again.',
  413: 'The request is too large; enter a shorter value.',
  503: 'The line is down: check the cable and the dispenser\'s power. The station keeps trying.',
};

// "Authorising dispenser 1/2 failed: <detail>. <field and accepted>. <what to do>"
export function describeProblem(status, problem, what) {
  const parts = [];
  const head = what ? `${what} failed` : 'The request failed';
  const detail = problem?.detail || problem?.title || (status ? `the station answered ${status}` : '');
  parts.push(detail ? `${head}: ${detail.replace(/\.$/, '')}.` : `${head}.`);
  if (problem?.field) {
    parts.push(problem.accepted ? `Accepted: ${problem.accepted}.` : `Check the ${problem.field}.`);
  }
  const advice = ADVICE[status] || (status >= 500 ? 'The station service has a problem: try again, and call the technician if it goes on.' : '');
  if (advice) parts.push(advice);
  return parts.join(' ');
}

export class Api {
  // token(): the current token; onUnauthorised(): a 401 came back.
  constructor({ token, onUnauthorised }) {
    this.token = token;
    this.onUnauthorised = onUnauthorised;
  }

  async request(method, path, { body, headers = {}, what } = {}) {
    const init = {
      method,
      cache: 'no-store',
      headers: { Accept: 'application/json', Authorization: `Bearer ${this.token()}`, ...headers },
    };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(API + path, init);
    } catch {
      throw new ApiError(0, {
        detail: 'the station service does not answer',
      }, what ? `${what}` : 'Reaching the station');
    }
    let payload = null;
    const text = await response.text();
    if (text) {
      try {
        payload = JSON.parse(text);
      } catch {
        payload = null;
      }
    }
    if (response.status === 401) this.onUnauthorised();
    if (!response.ok) throw new ApiError(response.status, payload, what);
    return payload;
  }

  get(path, what) {
    return this.request('GET', path, { what });
  }

  // The sales that began at or after `since`.
  async salesSince(since) {
    const first = async (after) => (await this.get(`/sales?after=${after}&limit=1`, 'Loading the sales')).sales[0] ?? null;
    return this.salesAfter(await cursorSince(first, since));
  }

  // Every sale with an id above `after`, page by page.
  async salesAfter(after) {
    const sales = [];
    let cursor = after;
    for (;;) {
      const query = cursor == null ? '?limit=500' : `?after=${cursor}&limit=500`;
      const page = await this.get(`/sales${query}`, 'Loading the sales');
      sales.push(...page.sales);
      if (page.next == null || page.sales.length === 0) return sales;
      cursor = page.next;
    }
  }
}

// The `after` cursor from which the sales that began at or after `since` follow. Sale ids grow
// with time, so a search over ids with one-sale pages finds it in about 2·log2(sales) requests
// instead of reading the whole journal. first(after) is the sale with the smallest id above
// `after`, or null.
export async function cursorSince(first, since) {
  const from = since.getTime();
  const recent = (sale) => !sale || Date.parse(sale.states?.[0]?.at ?? '') >= from;
  if (recent(await first(0))) return 0;
  let older = 0; // first(older) began before `since`
  let newer = 1;
  while (!recent(await first(newer))) {
    older = newer;
    newer *= 2;
  }
  while (newer - older > 1) {
    const middle = Math.floor((older + newer) / 2);
    if (recent(await first(middle))) newer = middle;
    else older = middle;
  }
  return newer;
}

// A fresh idempotency key: 128 random bits as hex (crypto.randomUUID needs a secure context;
// getRandomValues does not, so the page also works when opened by the station's address).
export function newIdempotencyKey() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}
