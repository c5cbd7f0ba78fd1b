// Debian's Chromium, headless, driven by playwright-core, with a page set up
// as the shell sets up its windows: the window's metadata and the shell's
// bootstrap script before any script of the page, and a fake core behind
// the bridge. Chromium has no ipc: or tamsu: scheme, which the program's
// policy admits for the bridge and the playback copies: the page's fetches
// of those two go through a page binding to the fake core instead of the
// network, and every other connection meets the policy as served.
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

// The page's side of the binding: a fetch of the bridge or of a playback
// copy becomes a call of the binding, whose answer is the fake core's.
const BRIDGE_BINDING = `(() => {
  const fetchOriginal = window.fetch.bind(window);
  const bridged = (url) => url.startsWith('ipc://localhost/') || url.startsWith('tamsu://localhost/playback/');
  window.fetch = async (input, init = {}) => {
    const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
    if (!bridged(url)) return fetchOriginal(input, init);
    const body = typeof init.body === 'string' ? init.body : '';
    const answer = await window.__tamsuBridge({ url, method: init.method ?? 'GET', body });
    // The bridge's answers come as text: decoding a large one from base64
    // character by character would be a long task the shell never makes.
    const content = 'text' in answer ? answer.text : Uint8Array.from(atob(answer.base64), (c) => c.charCodeAt(0));
    return new Response(answer.status === 204 ? null : content, { status: answer.status, headers: { 'Content-Type': answer.type } });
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
  await page.exposeBinding('__tamsuBridge', async (_source, { url, method, body }) => {
    if (url.startsWith('tamsu://localhost/playback/')) {
      const bytes = method === 'GET' ? core.playback.get(url) : undefined;
      return bytes
        ? { status: 200, type: 'audio/ogg', base64: Buffer.from(bytes).toString('base64') }
        : { status: 404, type: 'text/plain', base64: '' };
    }
    const command = decodeURIComponent(url.slice('ipc://localhost/'.length));
    const answer = await core.handle(command, body, { window: label, method });
    return { status: answer.status, type: 'application/json', text: answer.body };
  });
  await page.addInitScript(WATCH_POLICY);
  await page.addInitScript(BRIDGE_BINDING);
  await page.addInitScript(`window.__TAMSU_METADATA__ = ${JSON.stringify({ label })};`);
  await page.addInitScript(readFileSync(bootstrapPath, 'utf8'));
  // What the shell evaluates in the page for an event or a channel message.
  core.deliver = async (delivery) => {
    await page.evaluate(deliveryScript(delivery));
  };
  return { page, errors };
}
