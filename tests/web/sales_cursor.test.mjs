// Finding where today's sales begin without reading the whole journal: the search over sale
// ids against journals of every shape (none, all old, all new, ids with gaps, one sale).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { cursorSince } from '../../web/js/api.js';

const MIDNIGHT = new Date('2026-12-18T00:00:00.000Z');

// A journal of sales: ids with the hours (negative: the day before) at which each began.
function journal(entries) {
  const sales = entries.map(([id, hour]) => ({
    id,
    states: [{ state: 'authorised', at: new Date(MIDNIGHT.getTime() + hour * 3_600_000).toISOString() }],
  }));
  return async (after) => sales.find((s) => s.id > after) ?? null;
}

const CASES = [
  { name: 'no sales', entries: [], cursor: 0 },
  { name: 'every sale today', entries: [[1, 1], [2, 2], [3, 5]], cursor: 0 },
  { name: 'every sale before today', entries: [[1, -9], [2, -3], [3, -1]], cursor: 3 },
  { name: 'one sale of yesterday', entries: [[1, -1]], cursor: 1 },
  { name: 'one sale at midnight itself', entries: [[1, 0]], cursor: 0 },
  { name: 'yesterday then today', entries: [[1, -5], [2, -1], [3, 0.5], [4, 8]], cursor: 2 },
  { name: 'ids with gaps across midnight', entries: [[3, -30], [10, -2], [57, -0.01], [58, 0.01], [300, 7]], cursor: 57 },
];

for (const c of CASES) {
  test(`today's sales cursor: ${c.name}`, async () => {
    const first = journal(c.entries);
    const cursor = await cursorSince(first, MIDNIGHT);
    assert.equal(cursor, c.cursor);
    // The cursor leaves out exactly the sales that began before midnight.
    const kept = c.entries.filter(([id]) => id > cursor).map(([, hour]) => hour);
    assert.ok(kept.every((hour) => hour >= 0));
    assert.equal(kept.length, c.entries.filter(([, hour]) => hour >= 0).length);
  });
}

test('a long journal is searched, not read: one new sale among 100 000 old ones', async () => {
  const entries = Array.from({ length: 100_000 }, (_, i) => [i + 1, -24 + i / 10_000]);
  entries.push([100_001, 3]);
  let asked = 0;
  const first = journal(entries);
  const cursor = await cursorSince(async (after) => {
    asked += 1;
    return first(after);
  }, MIDNIGHT);
  assert.equal(cursor, 100_000);
  assert.ok(asked <= 40, `${asked} one-sale pages asked for`);
});
