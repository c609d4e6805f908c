// Checks a cashier's walk through the dashboard repeats at every step: axe-core finds no
// serious violation, the page never scrolls sideways, the header keeps its height.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
let axeSource = null;

// axe-core from tests/web/node_modules, run in the page as it ships (evaluated through the
// debugging protocol: the page's Content-Security-Policy rightly refuses an injected script).
export async function axeViolations(page) {
  const loaded = await page.evaluate(() => typeof window.axe === 'object');
  if (!loaded) {
    axeSource ??= fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
    await page.evaluate(axeSource);
  }
  const violations = await page.evaluate(async () => {
    // Also the rule that a control's accessible name holds its visible words (off by default).
    const result = await window.axe.run(document, { resultTypes: ['violations'], rules: { 'label-content-name-mismatch': { enabled: true } } });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 5) }));
  });
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

// What a step of the walk must hold at any size: no serious axe violation, nothing wider
// than the screen, the header of the height it had at the start, every tile of one height
// with nothing sticking out of it.
export async function checkStep(page, step, { headerHeight } = {}) {
  assert.deepEqual(await axeViolations(page), [], `serious accessibility violations at "${step}"`);
  const layout = await page.evaluate(() => {
    const tiles = [...document.querySelectorAll('.tile')];
    // A control or text that sticks out of its tile, by tile id.
    const spills = tiles.flatMap((tile) => {
      const box = tile.getBoundingClientRect();
      return [...tile.querySelectorAll('button:not([hidden]), p')]
        .filter((x) => x.getBoundingClientRect().height > 0 && x.getBoundingClientRect().bottom > box.bottom + 0.5)
        .map((x) => `${tile.id} ${x.className}`);
    });
    return {
      scrollWidth: document.documentElement.scrollWidth,
      clientWidth: document.documentElement.clientWidth,
      header: document.querySelector('header.top').getBoundingClientRect().height,
      heights: [...new Set(tiles.map((t) => Math.round(t.getBoundingClientRect().height)))],
      spills,
    };
  });
  assert.deepEqual(layout.spills, [], `something sticks out of its tile at "${step}"`);
  assert.ok(layout.heights.length <= 1, `tiles of different heights at "${step}": ${layout.heights}`);
  assert.ok(layout.scrollWidth <= layout.clientWidth, `the page scrolls sideways at "${step}": ${layout.scrollWidth} px on ${layout.clientWidth}`);
  if (headerHeight !== undefined) assert.equal(layout.header, headerHeight, `the header changed height at "${step}"`);
  return layout;
}
