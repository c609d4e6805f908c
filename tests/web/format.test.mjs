// How the page words figures: statuses it does not know keep their names, an amount typed
// finer than the station takes is caught, gridlines are labelled at their true values, money
// keeps its two decimals in the station's currency.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { niceMax, tickLabel } from '../../web/js/chart.js';
import { decimalsOf, money, setCurrency, stateWords } from '../../web/js/format.js';

test('statuses: known ones in words, expired says nothing was delivered, an unknown one by its name', () => {
  const cases = [['closed', 'Closed'], ['expired', 'Expired (nothing delivered)'], ['held', 'held'], ['constructor', 'constructor']];
  for (const [status, words] of cases) assert.equal(stateWords(status), words, status);
});

test('decimals of a typed amount', () => {
  const cases = [['3', 0], ['0.01', 2], ['0.015', 3], ['12,5', 1], [' 7.250 ', 3], ['', 0], ['1e3', null], ['-1', null]];
  for (const [text, decimals] of cases) assert.equal(decimalsOf(text), decimals, JSON.stringify(text));
});

test('gridlines are labelled at their true values', () => {
  const cases = [[4.2, ['0', '2.5', '5']], [0.7, ['0', '0.5', '1']], [180, ['0', '100', '200']], [0, ['0', '5', '10']]];
  for (const [most, labels] of cases) {
    const top = niceMax(most);
    assert.deepEqual([0, 0.5, 1].map((f) => tickLabel(f * top)), labels, `highest bar ${most}`);
  }
});

test('money keeps its two decimals in the currency, and is plain without one', () => {
  setCurrency('JPY');
  assert.match(money(1234.5), /1,?234\.50/, 'a currency without minor units still shows hundredths');
  assert.match(money(1234.5), /¥|JPY/);
  setCurrency(null);
  assert.equal(money(0.1), '0.10');
  assert.equal(money(null), '—', 'unknown is never 0');
  setCurrency('rub');
  assert.equal(money(5), '5.00', 'a malformed code names no currency');
});
