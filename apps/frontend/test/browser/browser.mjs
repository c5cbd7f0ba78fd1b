// Debian's Chromium, headless, driven by playwright-core, with a page set up
// as the shell sets up its windows: the window's metadata and the shell's
// bootstrap script before any script of the page, and a fake core behind
// the bridge. Chromium has no ipc: scheme, so the test page's calls to
// ipc://localhost go to http://ipc.localhost, the policy's other bridge
// endpoint, where the fake core answers them.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { deliveryScript } from '../fake-core/core.mjs';

const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), 'tamsu-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: FLAGS,
    viewport: { width: 1100, height: 720 },
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

const REWRITE_BRIDGE = `(() => {
  const fetchOriginal = window.fetch.bind(window);
  window.fetch = (input, init) => {
    if (typeof input === 'string' && input.startsWith('ipc://localhost/')) {
      input = 'http://ipc.localhost/' + input.slice('ipc://localhost/'.length);
    }
    return fetchOriginal(input, init);
  };
})();`;

const WATCH_POLICY = `(() => {
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push({ directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample });
  });
})();`;

// Opens a page of window `label` with `core` behind the bridge.
export async function openPage(context, core, bootstrapPath, label = 'main') {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(`console: ${m.text()}`);
  });
  await page.addInitScript(WATCH_POLICY);
  await page.addInitScript(REWRITE_BRIDGE);
  await page.addInitScript(`window.__TAMSU_METADATA__ = ${JSON.stringify({ label })};`);
  await page.addInitScript(readFileSync(bootstrapPath, 'utf8'));
  await page.route('http://ipc.localhost/**', async (route) => {
    const request = route.request();
    const command = decodeURIComponent(new URL(request.url()).pathname.slice(1));
    const answer =
      request.method() === 'OPTIONS'
        ? { status: 204, body: '' }
        : await core.handle(command, request.postData() ?? '', { window: label, method: request.method() });
    await route.fulfill({
      status: answer.status,
      body: answer.body,
      headers: {
        'Content-Type': 'application/json',
        'Cache-Control': 'no-store',
        'Access-Control-Allow-Origin': '*',
      },
    });
  });
  // What the shell evaluates in the page for an event or a channel message.
  core.deliver = async (delivery) => {
    await page.evaluate(deliveryScript(delivery));
  };
  return { page, errors };
}
