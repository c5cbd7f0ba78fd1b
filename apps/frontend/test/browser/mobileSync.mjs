// Settings → Mobile Sync against a fake core, shared by the browser harness
// (the offer and list states, and a burst of "sync:changed" checked for the
// status calls it makes) and the interface benchmark (the burst's long
// tasks): the core's status of this computer, its phones and refusals, and
// a burst of changes as the shell hands them to the page.
import { WATCH_LONG_TASKS } from './search.mjs';

export const nowSeconds = () => Math.floor(Date.now() / 1000);

// A key as the core shows it and the QR text that carries the same code.
export function syncOffer(expires, code = 'K7M29XQD4R8THN3W') {
  return {
    qr_text: `tamsu-pair:2:${code}@desk.local:7845`,
    key_text: code.match(/.{4}/g).join('-'),
    expires_unix: expires,
  };
}

export function syncPhone(i, over = {}) {
  return {
    device_id: i.toString(16).padStart(32, '0'),
    name: `Phone ${i}`,
    phone_name: `Phone ${i}`,
    platform: 'android',
    paired_at_unix: 1_800_000_000 - i * 86_400,
    last_hello_unix: null,
    out_of_date: null,
    ...over,
  };
}

export function syncStatus(over = {}) {
  return {
    device_id: 'd'.repeat(32),
    machine_name: 'desk.example.org',
    paired: [],
    window: null,
    host: 'desk.local',
    port: 7845,
    listening: true,
    bluetooth: 'unsupported',
    refused: [],
    platform: 'linux',
    ...over,
  };
}

const REASONS = ['sealed', 'undecodable', 'unsupported'];

// The core's side of a computer with `phones` paired phones and `refused`
// refused recordings, whose status names the number of changes made before
// it was asked for; each answer takes `answerMs`. Counts the status calls.
export function burstCommands({ phones = 10, refused = 200, answerMs = 30 } = {}) {
  let changes = 0;
  let asked = 0;
  const paired = Array.from({ length: phones }, (_, i) => syncPhone(i + 1, { last_hello_unix: 1_800_000_000 + i }));
  const refusals = Array.from({ length: refused }, (_, i) => ({
    session: `tamsu-${1_800_000_000 + i}`,
    device_id: paired[i % phones].device_id,
    reason: REASONS[i % REASONS.length],
  }));
  return {
    commands: {
      sync_status: async () => {
        asked += 1;
        const seen = changes;
        await new Promise((resolve) => setTimeout(resolve, answerMs));
        const first = { ...paired[0], name: `After ${seen} changes` };
        return syncStatus({ paired: [first, ...paired.slice(1)], refused: refusals });
      },
    },
    change: () => {
      changes += 1;
    },
    asked: () => asked,
  };
}

// In the page: counts the status calls between the bridge's request and
// its answer, and the most of them at once.
const COUNT_STATUS_CALLS = () => {
  const original = window.fetch;
  const calls = { now: 0, most: 0 };
  window.__statusCalls = calls;
  window.fetch = (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    if (!url.startsWith('ipc://localhost/sync_status')) return original(input, init);
    calls.now += 1;
    calls.most = Math.max(calls.most, calls.now);
    return original(input, init).finally(() => {
      calls.now -= 1;
    });
  };
};

// On a page showing the section over `burst`'s commands: `count` changes
// spread over `ms`, each followed by its "sync:changed" as the shell
// delivers it, with every long task recorded and the status calls in
// flight counted in the page; resolves once the section shows the status
// of the last change.
export async function changeBurst(page, core, burst, count = 50, ms = 1000) {
  await page.waitForSelector('text="After 0 changes"');
  const before = burst.asked();
  await page.evaluate(COUNT_STATUS_CALLS);
  await page.evaluate(WATCH_LONG_TASKS);
  const started = Date.now();
  for (let i = 1; i <= count; i += 1) {
    const wait = started + (i * ms) / count - Date.now();
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    burst.change();
    await core.emit('sync:changed');
  }
  await page.waitForSelector(`text="After ${count} changes"`);
  const shownMs = Date.now() - started;
  const tasks = await page.evaluate(() => window.__longTasks());
  const most = await page.evaluate(() => window.__statusCalls.most);
  return { tasks, asked: burst.asked() - before, most, shownMs };
}
