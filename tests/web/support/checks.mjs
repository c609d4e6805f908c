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
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 5) }));
  });
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

// What a step of the walk must hold at any size: no serious axe violation, nothing wider
// than the screen, the header of the height it had at the start.
export async function checkStep(page, step, { headerHeight } = {}) {
  assert.deepEqual(await axeViolations(page), [], `serious accessibility violations at "${step}"`);
  const layout = await page.evaluate(() => ({
    scrollWidth: document.documentElement.scrollWidth,
    clientWidth: document.documentElement.clientWidth,
    header: document.querySelector('header.top').getBoundingClientRect().height,
  }));
  assert.ok(layout.scrollWidth <= layout.clientWidth, `the page scrolls sideways at "${step}": ${layout.scrollWidth} px on ${layout.clientWidth}`);
  if (headerHeight !== undefined) assert.equal(layout.header, headerHeight, `the header changed height at "${step}"`);
  return layout;
}
