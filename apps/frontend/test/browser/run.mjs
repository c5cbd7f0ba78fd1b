// The browser harness: the built interface in Debian's Chromium (headless)
// under the production content-security policy, with a fake core behind
// the bridge. Also checks the style sheet in a real engine on the element
// gallery, and writes screenshots to test-results/screenshots/.
//   node test/browser/run.mjs      (after `vite build`)
import { existsSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import { FakeCore, DEFAULT_BUILD_INFO } from '../fake-core/core.mjs';
import { launch, openPage } from './browser.mjs';
import { PRODUCTION_CSP, serve } from './serve.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const app = resolve(here, '../..');
const repo = resolve(app, '../..');
const dist = join(app, 'dist');
const gallery = join(app, 'test-results/gallery');
const shots = join(app, 'test-results/screenshots');
const bootstrap = process.env.TAMSU_SHELL_BOOTSTRAP ?? join(repo, 'shell/bootstrap/bridge.js');

const FAMILIES = ['16px Inter', '600 16px Archivo', '700 16px "Cormorant Garamond"', '16px "JetBrains Mono"'];
const TAGS = [
  { id: 't1', name: 'Planning', color_hex: '#1E81C8', use_count: 12, prompt_md: '', vocab_md: '' },
  { id: 't3', name: 'Plain', color_hex: null, use_count: 1, prompt_md: '', vocab_md: '' },
];

function assert(condition, message) {
  if (!condition) throw new Error(message);
}
function equal(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  assert(a === e, `${what}: expected ${e}, got ${a}`);
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

let browser;
let site;
let gallerySite;

async function openApp(core, label = 'main') {
  const opened = await openPage(browser.context, core, bootstrap, label);
  const response = await opened.page.goto(`${site.origin}/`);
  return { ...opened, response };
}

async function openGallery(core, query = '') {
  const opened = await openPage(browser.context, core, bootstrap);
  await opened.page.goto(`${gallerySite.origin}/index.html${query}`);
  await opened.page.waitForSelector('.page-header__title');
  await opened.page.evaluate(() => document.fonts.ready);
  return opened;
}

const violations = (page) => page.evaluate(() => window.__cspViolations);
const css = (page, selector, property, pseudo = null) =>
  page.$eval(selector, (el, [p, ps]) => getComputedStyle(el, ps).getPropertyValue(p).trim(), [property, pseudo]);

test('the built page loads under the production policy and shows build_info from the core', async () => {
  const core = new FakeCore();
  const { page, errors, response } = await openApp(core);
  equal(response.headers()['content-security-policy'], PRODUCTION_CSP, 'served policy');
  const stamp = await page.waitForSelector('[data-testid="build-stamp"]');
  equal(await stamp.textContent(), `v${DEFAULT_BUILD_INFO.version} · ${DEFAULT_BUILD_INFO.sha} (dev)`, 'build stamp');
  assert(core.calls.some((c) => c.command === 'build_info'), 'build_info was not called');
  equal(await violations(page), [], 'policy violations');
  equal(errors, [], 'page errors');
  await page.screenshot({ path: join(shots, 'page-light.png') });
  await page.close();
});

test('the four font families load from the page origin', async () => {
  const core = new FakeCore();
  const { page } = await openApp(core);
  await page.waitForSelector('[data-testid="build-stamp"]');
  const checks = await page.evaluate(async (families) => {
    await Promise.all(families.map((f) => document.fonts.load(f)));
    const loaded = [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, ''));
    return { check: families.map((f) => document.fonts.check(f)), loaded: [...new Set(loaded)].sort() };
  }, FAMILIES);
  equal(checks.check, [true, true, true, true], 'document.fonts.check');
  equal(checks.loaded, ['Archivo', 'Cormorant Garamond', 'Inter', 'JetBrains Mono'], 'loaded families');
  for (const file of ['inter-normal-latin', 'archivo-normal-latin', 'cormorant-garamond-normal-latin', 'jetbrains-mono-normal-latin']) {
    assert(site.requested.includes(`/fonts/${file}.woff2`), `${file}.woff2 was not requested`);
  }
  equal(await violations(page), [], 'policy violations');
  await page.close();
});

test('the policy refuses outside connections and inline scripts; unknown paths yield the page', async () => {
  const core = new FakeCore();
  const { page } = await openPage(browser.context, core, bootstrap);
  await page.goto(`${site.origin}/library`);
  await page.waitForSelector('[data-testid="build-stamp"]');
  const refused = await page.evaluate(async () => {
    // 127.0.0.2 is refused by the policy before any packet is sent.
    const fetched = await fetch('http://127.0.0.2:9/x').then(() => 'fetched', () => 'refused');
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(s);
    await new Promise((r) => setTimeout(r, 50));
    return { fetched, inlineRan: window.__inlineRan === true };
  });
  equal(refused, { fetched: 'refused', inlineRan: false }, 'refusals');
  const directives = (await violations(page)).map((v) => v.directive).sort();
  equal(directives, ['connect-src', 'script-src-elem'], 'violations seen');
  await page.close();
});

test('tags come from the core and follow its library changes', async () => {
  let tags = TAGS;
  const core = new FakeCore({ list_tags: () => tags });
  const { page, errors } = await openGallery(core);
  await page.click('.tag-combobox__input');
  await page.waitForSelector('.tag-combobox__option');
  const names = () => page.$$eval('.tag-combobox__name', (els) => els.map((e) => e.textContent));
  equal(await names(), ['Planning', 'Plain'], 'tags from the core');
  tags = [TAGS[0]];
  await core.emit('library:changed', { kind: 'updated', session_id: '' });
  await page.waitForFunction(() => document.querySelectorAll('.tag-combobox__name').length === 1);
  equal(await violations(page), [], 'policy violations');
  equal(errors, [], 'page errors');
  await page.close();
});

test('light tokens apply without a theme; dark ones with data-theme="dark"', async () => {
  const { page } = await openGallery(new FakeCore({ list_tags: () => TAGS }));
  equal(await css(page, 'body', 'background-color'), 'rgb(244, 239, 230)', 'light page');
  equal(await css(page, '.brand-wordmark', 'font-family'), '"Cormorant Garamond", Georgia, serif', 'brand font');
  // The user's turn is gold-tinted in light, the other party's neutral; the
  // reverse in dark.
  const me = () => css(page, '[data-testid="turn-me"]', 'background-color');
  const them = () => css(page, '[data-testid="turn-them"]', 'background-color');
  equal(await them(), 'rgb(255, 255, 255)', 'their turn, light');
  assert((await me()) !== (await them()), 'my turn is tinted in light');
  await page.screenshot({ path: join(shots, 'gallery-light.png'), fullPage: false });
  await page.$eval('.page', (el) => el.scrollTo(0, el.scrollHeight));
  await page.screenshot({ path: join(shots, 'gallery-light-lower.png') });
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  equal(await css(page, 'body', 'background-color'), 'rgb(12, 12, 14)', 'dark page');
  equal(await me(), 'rgb(28, 28, 33)', 'my turn, dark');
  assert((await them()) !== 'rgb(28, 28, 33)', 'their turn is tinted in dark');
  equal(await css(page, ':root', 'color-scheme'), 'dark', 'colour scheme');
  // Let the state transitions finish before the picture.
  await page.waitForTimeout(400);
  await page.screenshot({ path: join(shots, 'gallery-dark.png') });
  await page.close();
});

test('a tag without a colour is gold; the toast stack rises above the control bar', async () => {
  const { page } = await openGallery(new FakeCore({ list_tags: () => TAGS }));
  const plainDot = await page.$$eval('[data-testid="tags"] .tag-chip__dot', (els) => getComputedStyle(els[2]).backgroundColor);
  equal(plainDot, 'rgb(242, 169, 0)', 'uncoloured tag dot');
  equal(await css(page, '.bgfin-stack', 'bottom'), '89px', 'toasts over the control bar');
  await page.evaluate(() => document.querySelector('.notebook__controls')?.remove());
  // The stack moves down in --dur-move.
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.bgfin-stack')).bottom === '18px', null, { timeout: 2000 });
  await page.close();
});

test('more contrast makes glass opaque in both themes; reduced transparency too', async () => {
  const { page } = await openGallery(new FakeCore({ list_tags: () => TAGS }));
  const rail = () => css(page, '.rail', 'background-color');
  assert((await rail()).startsWith('color(srgb') || (await rail()).startsWith('rgba'), `glass rail is translucent: ${await rail()}`);
  await page.emulateMedia({ contrast: 'more' });
  equal(await rail(), 'rgb(250, 246, 238)', 'opaque rail, light, more contrast');
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  equal(await rail(), 'rgb(20, 20, 23)', 'opaque rail, dark, more contrast');
  await page.emulateMedia({ contrast: 'no-preference' });
  await page.evaluate(() => document.documentElement.setAttribute('data-reduce-transparency', '1'));
  equal(await rail(), 'rgb(20, 20, 23)', 'opaque rail, reduced transparency');
  equal(await css(page, '.rail', 'backdrop-filter'), 'none', 'no blur');
  await page.close();
});

test('reduced motion stops pulsing dots and sweeps; hover colours still change', async () => {
  const { page } = await openGallery(new FakeCore({ list_tags: () => TAGS }));
  equal(await css(page, '.notebook__rec-dot', 'animation-name'), 'pulse', 'pulsing dot');
  await page.emulateMedia({ reducedMotion: 'reduce' });
  equal(await css(page, '.notebook__rec-dot', 'animation-name'), 'none', 'dot with reduced motion');
  equal(await css(page, '.nav-item--record__dot--live', 'animation-name'), 'none', 'record dot');
  equal(await css(page, '.btn--working', 'animation-name', '::after'), 'none', 'working sweep');
  equal(await css(page, '.btn', 'transition-duration'), '0s, 0s, 0s', 'durations');
  const before = await css(page, '.nav-item:not(.active):not(.nav-item--record)', 'background-color');
  await page.hover('.nav-item:not(.active):not(.nav-item--record)');
  const after = await css(page, '.nav-item:not(.active):not(.nav-item--record)', 'background-color');
  assert(before !== after, 'hover colour changes');
  await page.close();
});

test('dialog screenshot', async () => {
  const { page } = await openGallery(new FakeCore({ list_tags: () => TAGS }), '?dialog');
  await page.screenshot({ path: join(shots, 'gallery-dialog.png') });
  equal(await violations(page), [], 'policy violations');
  await page.close();
});

async function main() {
  if (!existsSync(join(dist, 'index.html'))) throw new Error('dist/ is missing: run `vite build` first');
  if (!existsSync(bootstrap)) throw new Error(`the shell's bootstrap script is missing: ${bootstrap}`);
  execFileSync(process.execPath, [join(app, 'node_modules/vite/bin/vite.js'), 'build', '--config', 'test/gallery/vite.config.ts', '--logLevel', 'error'], { cwd: app, stdio: 'inherit' });
  mkdirSync(shots, { recursive: true });
  site = await serve(dist);
  gallerySite = await serve(gallery);
  browser = await launch();
  let passed = 0;
  let failed = 0;
  try {
    for (const t of tests) {
      try {
        await t.fn();
        passed += 1;
        console.log(`ok - ${t.name}`);
      } catch (e) {
        failed += 1;
        console.log(`not ok - ${t.name}\n  ${String(e?.stack ?? e).split('\n').join('\n  ')}`);
      }
    }
  } finally {
    await browser.close();
    await site.close();
    await gallerySite.close();
  }
  console.log(`browser: ${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 ? 0 : 1;
}

await main();
