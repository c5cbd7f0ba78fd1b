// The browser harness: the built interface in Debian's Chromium (headless)
// under the policy the program sends with its page, with a fake core behind
// the bridge that answers only the commands of the core's table. Every
// test fails on a call outside the table, and on a policy violation or a
// page error after load and after each dialog it opens. Also checks the
// style sheet in a real engine on the element gallery, and writes
// screenshots to test-results/screenshots/.
//   node test/browser/run.mjs [text]   (after `vite build` and the core's
//   build; with a text, only the tests whose names hold it)
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import { FakeCore, DEFAULT_BUILD_INFO, appError } from '../fake-core/core.mjs';
import { GALLERY_ROWS, SPEAKER_ROWS } from '../gallery/rows.mjs';
import { launch, openPage } from './browser.mjs';
import { gateCommands } from './cores.mjs';
import { askCommands, HITS, hitsCommands, showHits, typeOverHits } from './search.mjs';
import { burstCommands, changeBurst, nowSeconds, syncOffer, syncPhone, syncStatus } from './mobileSync.mjs';
import { pagePolicy, serve } from './serve.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const app = resolve(here, '../..');
const repo = resolve(app, '../..');
const dist = join(app, 'dist');
const gallery = join(app, 'test-results/gallery');
const shots = join(app, 'test-results/screenshots');
const bootstrap = process.env.TAMSU_SHELL_BOOTSTRAP ?? join(repo, 'shell/bootstrap/bridge.js');
const tablePath = process.env.TAMSU_COMMANDS_JSON ?? join(repo, 'build/release/app/commands.json');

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
let policy;
let commandNames;
let cores = [];

// A fake core of the core's table (and, for the gallery, of the rows it
// pretends to have); the runner fails the test on any call outside it.
function makeCore(commands, { landed = [] } = {}) {
  const core = new FakeCore(commands, { names: commandNames, landed });
  cores.push(core);
  return core;
}
// The handlers of those commands the core's table has: a screen that
// needs the others does not show, and the test checks what it then shows.
function whereTable(handlers) {
  return Object.fromEntries(Object.entries(handlers).filter(([name]) => commandNames.includes(name)));
}
const galleryCore = (commands) => makeCore(commands, { landed: GALLERY_ROWS });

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

// The page kept to the policy and raised no error (up to now).
async function clean(page, errors, what) {
  equal(await violations(page), [], `${what}: policy violations`);
  equal(errors, [], `${what}: page errors`);
}
const css = (page, selector, property, pseudo = null) =>
  page.$eval(selector, (el, [p, ps]) => getComputedStyle(el, ps).getPropertyValue(p).trim(), [property, pseudo]);

// A fake core past the start gate, on the frame; a test replaces what it
// needs.
const gateCore = (over = {}, options = {}) => makeCore(gateCommands(over), options);

// Opens the app on `core`, waits for `selector`, checks the page kept to the
// policy without errors and saves a picture as `shot`.
async function screenOf(core, selector, shot, prepare = async () => {}) {
  const { page, errors } = await openApp(core);
  await page.waitForSelector(selector);
  await prepare(page);
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(shots, `${shot}.png`) });
  await clean(page, errors, shot);
  page.errors = errors;
  return page;
}

const LOCKED = { vault_status: () => ({ vault_exists: true, unlocked: false }) };

test('the built page loads under the production policy and shows build_info from the core on the unlock screen', async () => {
  const core = gateCore({ ...LOCKED, vault_trust: () => ({ kind: 'passphrase', trusted_on: null, this_machine: 'desk-1' }) });
  const { page, errors, response } = await openApp(core);
  equal(response.headers()['content-security-policy'], policy, 'served policy');
  // The shell's own script is admitted by its hash, nothing inline else.
  assert(/(^|; )script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='(;|$)/.test(policy), `the page's policy has the shell's script hash: ${policy}`);
  const stamp = await page.waitForSelector('[data-gate="unlock"] .build-stamp');
  equal(await stamp.textContent(), `build ${DEFAULT_BUILD_INFO.sha}`, 'build stamp');
  assert(core.calls.some((c) => c.command === 'build_info'), 'build_info was not called');
  equal(await page.getAttribute('html', 'data-reduce-transparency'), '1', 'reduced transparency');
  equal(await page.getAttribute('html', 'data-theme'), 'light', 'appearance');
  equal(await violations(page), [], 'policy violations');
  equal(errors, [], 'page errors');
  await page.screenshot({ path: join(shots, 'unlock-plain.png') });
  await page.close();
});

test('the terms screen leads to consent, and consent to the wizard slot', async () => {
  let eula = false;
  let consent = false;
  const core = gateCore({
    eula_status: () => eula,
    consent_status: () => consent,
    bootstrap_status: () => ({ has_bootstrap: false, profile_dir: null }),
    accept_eula: () => {
      eula = true;
      return null;
    },
    accept_consent: () => {
      consent = true;
      return null;
    },
  });
  const page = await screenOf(core, '[data-gate="eula"]', 'terms');
  await page.click('.consent-box input');
  await page.click('text=I agree — continue');
  await page.waitForSelector('[data-gate="consent"]');
  await page.screenshot({ path: join(shots, 'consent.png') });
  for (const box of await page.$$('.consent-box input')) await box.click();
  await page.click('text=I acknowledge — continue');
  await page.waitForSelector('[data-slot="wizard"]');
  equal(await violations(page), [], 'policy violations');
  await page.close();
});

test('the unlock screen in its elsewhere and key-lost variants, and the reset dialog', async () => {
  const elsewhere = await screenOf(
    gateCore({ ...LOCKED, vault_trust: () => ({ kind: 'machine', trusted_on: 'studio-pc', this_machine: 'desk-1' }) }),
    'text=Passphrase added on studio-pc',
    'unlock-elsewhere',
  );
  await elsewhere.click('text=No access to studio-pc?');
  await elsewhere.waitForSelector('[data-dialog="reset-vault"]');
  await elsewhere.fill('.modal__typed input', 'RESET');
  await elsewhere.screenshot({ path: join(shots, 'reset-dialog.png') });
  await clean(elsewhere, elsewhere.errors, 'reset dialog');
  await elsewhere.close();
  const lost = await screenOf(
    gateCore({ ...LOCKED, vault_trust: () => ({ kind: 'machine', trusted_on: 'desk-1', this_machine: 'desk-1' }) }),
    "text=This computer's key no longer opens this profile.",
    'unlock-key-lost',
  );
  await lost.close();
  // A trust record the core could not give: the reason, over the field.
  const unknown = await screenOf(
    gateCore({
      ...LOCKED,
      vault_trust: () => {
        throw appError('TAMSU-E014', 'internal error in command vault_trust', 'config: internal error in command vault_trust');
      },
    }),
    'text=Tamsu could not tell how this profile is locked: internal error in command vault_trust (TAMSU-E014)',
    'unlock-trust-unread',
  );
  await unknown.close();
});

test('the recovery entry and the recovery-words dialog', async () => {
  const entry = await screenOf(
    gateCore({ encryption_status: () => ({ content_key: 'unopenable', words_pending: false, migration: { done: 0, total: 0 } }) }),
    '[data-gate="recovery"]',
    'recovery-entry',
  );
  await entry.close();
  const words = await screenOf(
    gateCore({
      encryption_status: () => ({ content_key: 'ok', words_pending: true, migration: { done: 0, total: 0 } }),
      vault_kind: () => 'machine',
      recovery_words_show: () => ['amber', 'brick', 'cedar', 'delta', 'ember'],
    }),
    '[data-testid="recovery-words"]',
    'words-dialog',
  );
  await clean(words, words.errors, 'words dialog');
  await words.close();
});

test('the frame with its banners, and the Display settings', async () => {
  // The banner about a missing speech model shows once the core lists them.
  const listsModels = commandNames.includes('list_asr_models');
  const core = gateCore({
    ...whereTable({ list_asr_models: () => [{ id: 'base', active: false }], list_providers: () => [] }),
    check_for_update: () => ({ update_available: true, latest: '1.4.0', current: '1.3.7' }),
    list_audio_sources: () => [],
    list_css_themes: () => ['default.css'],
  });
  const page = await screenOf(core, 'text=Tamsu 1.4.0 is available.', 'frame-banners');
  equal((await page.$('text=No transcription model installed.')) !== null, listsModels, 'missing-model banner');
  const rail = await page.$$eval('[data-nav]', (els) => els.map((e) => e.getAttribute('data-nav')));
  equal(rail, ['record', 'library', 'search', 'help'], 'rail items');
  await page.click('.rail >> text=Settings');
  await page.click('.settings-tab >> text=Display');
  await page.waitForSelector('[data-section="Display"]');
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(shots, 'settings-display.png') });
  await page.keyboard.press('Control+Equal');
  await page.waitForFunction(() => document.querySelector('[data-testid="zoom-value"]')?.textContent === '110%');
  const zoom = core.calls.filter((c) => c.command === 'plugin:webview|set_webview_zoom').map((c) => c.args.value);
  equal(zoom, [1, 1.1], 'zoom applied');
  equal(core.calls.filter((c) => c.command === 'update_machine_settings').map((c) => c.args), [{ patch: { ui_zoom: 1.1 } }], 'zoom saved');
  equal(await violations(page), [], 'policy violations');
  await page.close();
});

test('a failing first check shows Retry instead of Loading... for good', async () => {
  let fail = true;
  const core = gateCore({
    eula_status: () => {
      if (fail) throw new Error('io: consent.json');
      return true;
    },
  });
  const { page, errors } = await openApp(core);
  await page.waitForSelector('[data-gate="error"]');
  fail = false;
  await page.click('text=Retry');
  await page.waitForSelector('.rail');
  // The refused call itself and the gate's console line are expected.
  const unexpected = errors.filter((e) => !e.startsWith('console: start gate:') && !e.includes('status of 400'));
  equal(unexpected, [], 'page errors');
  await page.close();
});

test('the four font families load from the page origin', async () => {
  const core = gateCore();
  const { page } = await openApp(core);
  await page.waitForSelector('.rail');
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
  const core = gateCore();
  const { page } = await openPage(browser.context, core, bootstrap);
  await page.goto(`${site.origin}/library`);
  await page.waitForSelector('.rail');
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

test('a playback copy reaches the page through the binding, as the shell serves it', async () => {
  const core = gateCore();
  const copy = 'tamsu://localhost/playback/0123456789abcdef0123456789abcdef.opus';
  core.playback.set(copy, new Uint8Array([0x4f, 0x67, 0x67, 0x53, 0xff]));
  const { page, errors } = await openApp(core);
  await page.waitForSelector('.rail');
  const fetched = await page.evaluate(async (address) => {
    const live = await fetch(address);
    const gone = await fetch(address.replace('0123', '3210'));
    return { status: live.status, bytes: [...new Uint8Array(await live.arrayBuffer())], gone: gone.status };
  }, copy);
  equal(fetched, { status: 200, bytes: [0x4f, 0x67, 0x67, 0x53, 0xff], gone: 404 }, 'playback fetches');
  await clean(page, errors, 'playback');
  await page.close();
});

test('tags come from the core and follow its library changes', async () => {
  let tags = TAGS;
  const core = galleryCore({ list_tags: () => tags });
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
  const { page } = await openGallery(galleryCore({ list_tags: () => TAGS }));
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

test('the microphone level bar turns gold past 0.7 and red past 0.9', async () => {
  const { page } = await openGallery(galleryCore({}));
  const fills = await page.$$eval('[data-testid="meters"] .mic-level__fill', (els) => els.map((el) => getComputedStyle(el).backgroundColor));
  const token = (name) => page.evaluate((n) => {
    const probe = document.createElement('div');
    probe.style.background = `var(${n})`;
    document.body.append(probe);
    const colour = getComputedStyle(probe).backgroundColor;
    probe.remove();
    return colour;
  }, name);
  equal(fills[0], await token('--success'), 'a level of 0.5');
  equal(fills[1], await token('--gold-hover'), 'a level of 0.8');
  equal(fills[2], await token('--danger'), 'a level of 0.95');
  await page.close();
});

test('a tag without a colour is gold; the toast stack keeps its room at the window\'s foot', async () => {
  const { page } = await openGallery(galleryCore({ list_tags: () => TAGS }));
  const plainDot = await page.$$eval('[data-testid="tags"] .tag-chip__dot', (els) => getComputedStyle(els[2]).backgroundColor);
  equal(plainDot, 'rgb(242, 169, 0)', 'uncoloured tag dot');
  equal(await css(page, '.bgfin-stack', 'bottom'), '18px', 'toasts at the foot');
  // The room the frame's main column and its dialogs leave the stack: its
  // height from the window's foot and a gap.
  const [room, wanted] = await page.evaluate(() => {
    const top = document.querySelector('.bgfin-stack').getBoundingClientRect().top;
    return [getComputedStyle(document.documentElement).getPropertyValue('--toast-room').trim(), `${Math.ceil(innerHeight - top) + 8}px`];
  });
  equal(room, wanted, 'the toasts\' room');
  await page.close();
});

test('more contrast makes glass opaque in both themes; reduced transparency too', async () => {
  const { page } = await openGallery(galleryCore({ list_tags: () => TAGS }));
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
  const { page } = await openGallery(galleryCore({ list_tags: () => TAGS }));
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

test('the AI provider dialog without a built-in model', async () => {
  const core = galleryCore({
    list_tags: () => TAGS,
    builtin_model_status: () => ({ model: { installed: false, warming: false, capability: 'unsupported' }, provider: { state: 'None', provider: null, hint: null } }),
    machine_settings: () => ({ machine: 'desk-1', settings: { nerd_mode: false } }),
  });
  const { page, errors } = await openGallery(core, '?ai-provider');
  await page.waitForSelector('[data-dialog="ai-provider"]');
  const buttons = await page.$$eval('[data-dialog="ai-provider"] button', (els) => els.map((b) => [b.textContent, b.classList.contains('btn--primary')]));
  equal(buttons, [['Close', false], ['Open Providers', false], ['Get an API key ↗', true]], 'dialog buttons');
  await page.screenshot({ path: join(shots, 'ai-provider-dialog.png') });
  equal(await violations(page), [], 'policy violations');
  equal(errors, [], 'page errors');
  await page.close();
});

test('dialog screenshot', async () => {
  const { page, errors } = await openGallery(galleryCore({ list_tags: () => TAGS }), '?dialog');
  await page.screenshot({ path: join(shots, 'gallery-dialog.png') });
  await clean(page, errors, 'gallery dialog');
  await page.close();
});

// The recording flow's screens.
const MICS = [
  { id: 4, kind: 'mic', node_name: 'usb', description: 'USB microphone' },
  { id: 7, kind: 'monitor', node_name: 'out', description: 'Speakers' },
];
const RECORDING = {
  state: 'recording',
  session_id: 'tamsu-1',
  session_root: '/p/sessions/tamsu-1',
  started_at_unix_seconds: 1_800_000_000,
  recorded_ms: 754_000,
  clock_running_since_unix_ms: null,
  live_mode_label: 'Local',
  single_local_speaker: true,
};
function recordingCore(over = {}) {
  return gateCore({
    list_audio_sources: () => MICS,
    default_recording_title: () => 'Meeting on Thursday',
    start_mic_meter: () => null,
    stop_mic_meter: () => null,
    session_notes_load: () => '- ship the beta\n',
    session_notes_save: () => null,
    pause_recording: () => null,
    resume_recording: () => null,
    ...whereTable({
      tag_suggest_prerecord: () => ({}),
      list_tags: () => TAGS,
      search_tags: () => [],
      session_meta_get: () => ({ title: 'Design review', tag_ids: ['t1'] }),
      live_chat_load: () => ({ messages: [], transcript_cursor_ms: 0 }),
    }),
    ...over,
  });
}

async function segments(core) {
  const line = (track, start, text, type = 'final') => ({ session_id: 'tamsu-1', track, kind: { type, text, start_ms: start, end_ms: start + 2000 } });
  await core.emit('transcript:segment', line('system', 1000, 'Shall we start with the release date?'));
  await core.emit('transcript:segment', line('mic', 4000, 'Yes, the beta is ready on Friday.'));
  await core.emit('transcript:segment', line('system', 8000, 'Great, then marketing can', 'interim'));
}

test('the record form and the live view, recording and paused', async () => {
  const form = await screenOf(recordingCore(), '.rail', 'record-form', async (p) => {
    await p.click('[data-nav="record"]');
    await p.waitForSelector('.record-card');
    await p.waitForFunction(() => document.querySelector('#record-title')?.value === 'Meeting on Thursday');
  });
  await form.close();
  const core = recordingCore({ recording_snapshot: () => RECORDING });
  const live = await screenOf(core, '.notebook', 'live-view', async (p) => {
    await p.waitForFunction(() => document.querySelector('.notebook__notes')?.value.includes('ship the beta'));
    await segments(core);
    await core.emit('recording:mic-level', { peak: 0.2 });
    await p.waitForSelector('text=Shall we start with the release date?');
  });
  await live.click('text=Pause recording');
  await live.waitForSelector('text=▶ Resume');
  await live.waitForSelector('.turn--pause');
  await live.waitForTimeout(300);
  await live.screenshot({ path: join(shots, 'live-view-paused.png') });
  equal(await violations(live), [], 'policy violations');
  await live.close();
});

// Back on the record screen mid-meeting, the remembered tags show while the
// meeting's are read again; a tag removed in that moment stays removed.
test('the live view reopened: a tag removed before the reading answers stays removed', async () => {
  let hold = false;
  const held = [];
  const core = recordingCore({
    recording_snapshot: () => RECORDING,
    session_meta_get: () => {
      const meta = { title: 'Design review', tag_ids: ['t1'] };
      return hold ? new Promise((resolve) => held.push(() => resolve(meta))) : meta;
    },
    ...whereTable({ session_assign_tags: () => null }),
  });
  const { page, errors } = await openApp(core);
  await page.waitForSelector('.notebook [title="Remove Planning"]');
  await page.click('[data-nav="search"]');
  await page.waitForFunction(() => !document.querySelector('.notebook'));
  hold = true;
  await page.click('[data-nav="record"]');
  await page.waitForSelector('.notebook [title="Remove Planning"]');
  await page.click('.notebook [title="Remove Planning"]');
  await page.waitForFunction(() => !document.querySelector('.notebook [title="Remove Planning"]'));
  equal(held.length, 1, 'the reading of the meeting is still out');
  held[0]();
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(shots, 'live-view-tag-removed-on-return.png') });
  equal(await page.$$eval('.notebook [title="Remove Planning"]', (els) => els.length), 0, 'the removed tag after the reading');
  equal(core.calls.filter((c) => c.command === 'session_assign_tags').map((c) => c.args.tagIds), [[]], 'tags sent');
  await clean(page, errors, 'live view reopened');
  await page.close();
});

// The activity meter in a real engine: a level draws tall bars, which fall
// back to the resting line once no level comes; at rest it asks for no
// frame until the next level.
test('the activity meter draws a level, comes to rest and then asks for no frames', async () => {
  const core = recordingCore({ recording_snapshot: () => ({ ...RECORDING, live_mode_label: 'off' }) });
  const { page, errors } = await openApp(core);
  const meter = 'canvas[aria-label="Microphone activity"]';
  await page.waitForSelector(meter);
  await page.evaluate(() => {
    const ask = window.requestAnimationFrame.bind(window);
    window.__frames = 0;
    window.requestAnimationFrame = (callback) => {
      window.__frames += 1;
      return ask(callback);
    };
  });
  // The tallest column of drawn pixels on the canvas (bar and caps), in
  // canvas pixels.
  const tallest = (sel) => {
    const canvas = document.querySelector(sel);
    const { data, width, height } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let most = 0;
    for (let x = 0; x < width; x += 1) {
      let rows = 0;
      for (let y = 0; y < height; y += 1) if (data[(y * width + x) * 4 + 3] > 0) rows += 1;
      most = Math.max(most, rows);
    }
    return most;
  };
  const drawn = async (what, [low, high]) => {
    let most = -1;
    for (const end = Date.now() + 5000; Date.now() < end; await page.waitForTimeout(40)) {
      most = await page.evaluate(tallest, meter);
      if (most >= low && most <= high) return;
    }
    throw new Error(`${what}: the tallest bar is ${most} px, not ${low}–${high}`);
  };
  await core.emit('recording:mic-level', { peak: 0.2 });
  await drawn('a level', [30, 1000]);
  await drawn('at rest', [1, 3]);
  const atRest = await page.evaluate(() => window.__frames);
  await page.waitForTimeout(1000);
  equal(await page.evaluate(() => window.__frames), atRest, 'frames asked for at rest');
  await core.emit('recording:mic-level', { peak: 0.2 });
  await drawn('the next level', [30, 1000]);
  await clean(page, errors, 'activity meter');
  await page.close();
});

// The live view's chat under the policy: the reply grows in its bubble as
// the core sends pieces on the call's channel, and the call carries the
// final lines heard so far.
test('the live view chat streams its reply', async () => {
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  const answer = 'The beta ships on **Friday**.';
  const core = recordingCore({
    recording_snapshot: () => RECORDING,
    ...whereTable({
      // As filed: the final lines the view hears.
      read_live_transcript: () => [
        { track: 'system', start_ms: 1000, end_ms: 3000, text: 'Shall we start with the release date?' },
        { track: 'mic', start_ms: 4000, end_ms: 6000, text: 'Yes, the beta is ready on Friday.' },
      ],
      live_chat_send_stream: async (args, context) => {
        const send = context.channel('onToken');
        await send('The beta ');
        await held;
        await send('ships on **Friday**.');
        const messages = [
          { role: 'user', content: args.req.user_text, ts: 1 },
          { role: 'assistant', content: answer, ts: 2 },
        ];
        return { reply: answer, chat: { messages, transcript_cursor_ms: args.req.tail_end_ms, transcript_seeded: false } };
      },
    }),
  });
  const { page, errors } = await openApp(core);
  await page.waitForSelector('.notebook');
  await segments(core);
  await page.waitForSelector('text=Yes, the beta is ready on Friday.');
  await page.click('.live-chat > summary');
  await page.fill('textarea[aria-label="Ask about this meeting"]', 'When does the beta ship?');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => [...document.querySelectorAll('.chat-bubble:not(.chat-bubble--me)')].pop()?.textContent.trim() === 'The beta');
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(shots, 'live-chat-streaming.png') });
  release();
  await page.waitForFunction(() => document.querySelector('.chat-bubble:not(.chat-bubble--me) strong')?.textContent === 'Friday');
  await page.waitForFunction(() => !document.querySelector('textarea[aria-label="Ask about this meeting"]').disabled);
  const sent = core.calls.filter((c) => c.command === 'live_chat_send_stream');
  equal(sent.length, 1, 'chat sends');
  equal(
    sent[0].args.req,
    {
      session_id: 'tamsu-1',
      user_text: 'When does the beta ship?',
      transcript_tail: 'Others: Shall we start with the release date?\nMe: Yes, the beta is ready on Friday.',
      tail_end_ms: 6000,
      mic_end_ms: 6000,
      system_end_ms: 3000,
    },
    'chat request',
  );
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(shots, 'live-chat-answered.png') });
  await clean(page, errors, 'live chat');
  await page.close();
});

test('the mini bar and the three reminder kinds', async () => {
  const core = recordingCore({ recording_snapshot: () => RECORDING });
  const { page, errors } = await openApp(core, 'mini');
  await page.waitForSelector('.mini__controls');
  await segments(core);
  await page.waitForSelector('text=Shall we start with the release date?');
  await page.screenshot({ path: join(shots, 'mini-bar.png') });
  equal(await violations(page), [], 'mini: policy violations');
  equal(errors, [], 'mini: page errors');
  await page.close();
  for (const payload of [{ kind: 'calendar', title: 'Quarterly planning with the design team' }, { kind: 'meeting' }, { kind: 'meeting_ended', app: 'Zoom' }]) {
    const reminder = gateCore({ reminder_payload: () => payload, reminder_action: () => null });
    const opened = await openApp(reminder, 'reminder');
    await opened.page.waitForSelector(`[data-reminder="${payload.kind}"]`);
    await opened.page.screenshot({ path: join(shots, `reminder-${payload.kind}.png`) });
    equal(await violations(opened.page), [], `${payload.kind}: policy violations`);
    equal(opened.errors, [], `${payload.kind}: page errors`);
    await opened.page.close();
  }
});

test('each step of the first-run wizard and the setup plan', async () => {
  let vault = false;
  const plan = { ai: { kind: 'builtin', installed: false }, transcription: { engine: 'nemotron', installed: false }, profile_dir: '/home/ana/Tamsu' };
  const core = recordingCore({
    bootstrap_status: () => ({ has_bootstrap: false, profile_dir: null, platform_default: '/home/ana/.local/share/tamsu', env_override: null }),
    vault_status: () => ({ vault_exists: vault, unlocked: vault }),
    env_profile_dir: () => null,
    onboarding_plan: () => plan,
    onboarding_apply: () => plan,
    bootstrap_set: () => null,
    update_settings: () => null,
    init_vault_machine_mode: () => {
      vault = true;
      return null;
    },
    download_queue_status: () => [{ id: 'gemma-4-e4b-it-q4', kind: 'llm', indeterminate: false, state: { state: 'downloading', pct: 0.427 } }],
  });
  const page = await screenOf(core, '[data-step="welcome"]', 'wizard-welcome');
  await page.click('text=Get started');
  await page.waitForSelector('[data-step="intro"]');
  await page.screenshot({ path: join(shots, 'wizard-intro.png') });
  await page.click('text=Continue');
  await page.waitForSelector('[data-step="microphone"] .mic-level');
  await page.screenshot({ path: join(shots, 'wizard-microphone.png') });
  await page.click('text=Continue');
  await page.waitForSelector('[data-step="names"]');
  await page.screenshot({ path: join(shots, 'wizard-names.png') });
  await page.click('text=Continue');
  await page.waitForSelector('text=43%');
  await page.screenshot({ path: join(shots, 'wizard-plan.png') });
  equal(await violations(page), [], 'policy violations');
  await page.close();
});

const LIBRARY_ROWS = [
  { session_id: 's1', created_at_unix_seconds: 1_800_000_000, finalized_at_unix_seconds: 1_800_000_900, duration_seconds: 2700, title: 'Vendor sync <img src=x onerror=alert(1)>', tag_ids: ['t1', 't2', 't3'], has_transcript: true, has_dedup: true, has_summary: false, interrupted: false, recording_kind: null, locked: false, waiting_for_key: false },
  { session_id: 's2', created_at_unix_seconds: 1_799_990_000, finalized_at_unix_seconds: null, duration_seconds: 60, title: null, tag_ids: [], has_transcript: false, has_dedup: false, has_summary: false, interrupted: true, recording_kind: 'imported', locked: false, waiting_for_key: false },
  { session_id: 's3', created_at_unix_seconds: 1_799_980_000, finalized_at_unix_seconds: 1_799_980_100, duration_seconds: 100, title: null, tag_ids: [], has_transcript: false, has_dedup: false, has_summary: false, interrupted: false, recording_kind: null, locked: true, waiting_for_key: false },
];

// The library of LIBRARY_ROWS and the answers of its session detail; the
// notes are `notes.text`, each save kept in `notes.saved`.
function libraryCommands(notes = { text: '', saved: [] }) {
  return {
    list_sessions: () => LIBRARY_ROWS,
    list_tags: () => [
      { id: 't1', name: 'Planning', color_hex: '#1E81C8', use_count: 3, prompt_md: '', vocab_md: '', created_at_unix_seconds: 1 },
      { id: 't2', name: 'Legal', color_hex: '#C8451E', use_count: 2, prompt_md: '', vocab_md: '', created_at_unix_seconds: 1 },
      { id: 't3', name: 'Sales', color_hex: '#2E9E5B', use_count: 1, prompt_md: '', vocab_md: '', created_at_unix_seconds: 1 },
    ],
    read_session: ({ sessionId }) => ({
      session_id: sessionId,
      manifest_json: { session_id: sessionId, created_at_unix_seconds: 1_800_000_000, chunks: [{ duration_seconds: 2700 }] },
      transcript_md: '# Transcript\n[00:00:01] **<img src=x onerror=alert(1)>**: We ship on Friday.\n[00:00:09] **Me**: Agreed.\n[00:01:05] **Bo**: Pricing next.',
      has_dedup: true,
      has_transcript: true,
      has_summary: false,
    }),
    session_meta_get: ({ sessionId }) => ({ session_id: sessionId, title: LIBRARY_ROWS.find((r) => r.session_id === sessionId)?.title ?? null, tag_ids: ['t1'], attendees: [], has_notes: true, has_summary: false, recording_segments: 1, sent_integration_ids: [], recording_kind: null }),
    session_notes_load: () => notes.text,
    session_notes_save: ({ markdown }) => {
      notes.text = markdown;
      notes.saved.push(markdown);
      return null;
    },
    session_has_playback_audio: () => false,
    tag_suggest_for_session: () => ({ last_time: null, vocab: [] }),
    read_live_transcript: () => [],
    ...whereTable({
      // Edited by hand: "Regen. Summary" asks first.
      summary_load: () => ({ markdown: '**TL;DR.** Ship Friday\n\n## Decisions\n- <img src=x onerror=alert(1)> stays text', tldr: 'Ship Friday', user_edited: true }),
      load_session_chapters: () => ({ schema_version: 1, session_id: 's1', model: 'm', generated_at_unix_seconds: 1, chapters: [{ title: 'Pricing', start_hms: '00:01:02', summary: 'Costs' }] }),
      ai_jobs_list: () => [],
      list_prompts: () => [{ id: 'p1', name: 'Default' }],
      live_chat_load: () => ({
        messages: [
          { role: 'user', content: 'What did we decide about <b>pricing</b>?', ts: 1_800_000_100 },
          { role: 'assistant', content: 'To **ship on Friday**, with pricing next.', ts: 1_800_000_101 },
        ],
        transcript_cursor_ms: 0,
        transcript_seeded: true,
      }),
      pick_import_audio: () => '/home/ana/Recordings/call.wav',
      import_audio_meeting: () => ({ session_id: 'i1', quality_ok: false, quality_note: 'Very quiet, with clipping' }),
    }),
  };
}

test('the library, the session detail, its tabs and dialogs', async () => {
  const notes = { text: 'first\nsecond\n\n<b>raw</b>\n\n* one\n* two', saved: [] };
  const saved = notes.saved;
  const core = gateCore(libraryCommands(notes));
  // A question of the detail: its picture, the policy kept, then "Cancel".
  const question = async (page, title, shot) => {
    await page.waitForSelector(`.modal__title:has-text("${title}")`);
    await page.screenshot({ path: join(shots, `${shot}.png`) });
    await clean(page, page.errors, shot);
    await page.click('.modal button:has-text("Cancel")');
    await page.waitForFunction(() => !document.querySelector('.modal'));
  };
  const action = async (page, label) => {
    await page.click('button:has-text("Action")');
    await page.click(`.action-menu__pop .menu__item:has-text("${label}")`);
  };
  const page = await screenOf(core, '.session-row', 'library');
  if (commandNames.includes('summary_load')) {
    await page.click('[data-tab="summary"]');
    await page.waitForSelector('.summary-tab');
    await page.screenshot({ path: join(shots, 'detail-summary.png') });
    await clean(page, page.errors, 'summary tab');
  }
  const errors = page.errors;
  equal(await page.$$eval('.session-row__tagmore', (els) => els.map((e) => e.textContent)), ['+1'], 'three tags: two dots and +1');
  equal(await page.$$eval('img', (els) => els.filter((e) => e.getAttribute('src') === 'x').length), 0, 'outside text is text');
  await page.click('[data-tab="transcript"]');
  await page.waitForSelector('[data-testid="transcript-turns"] .turn');
  await page.screenshot({ path: join(shots, 'detail-transcript.png') });
  await clean(page, errors, 'transcript tab');
  await page.click('[data-tab="notes"]');
  await page.waitForSelector('.md-editor[data-editable="true"] .ProseMirror');
  await page.screenshot({ path: join(shots, 'detail-notes.png') });
  equal(await page.$$eval('.md-editor b, .md-editor img', (els) => els.length), 0, 'raw HTML in notes stays text');
  await page.click('.md-editor .ProseMirror');
  await page.keyboard.press('End');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('!');
  await page.waitForTimeout(800);
  equal(saved.length, 1, 'one save after the last key');
  const md = saved[0];
  assert(md.includes('first\\\nsecond'), `a single line break returns as a trailing backslash: ${JSON.stringify(md)}`);
  assert(md.includes('&lt;b&gt;raw&lt;/b&gt;') || md.includes('<b>raw</b>'), `raw HTML is kept as text: ${JSON.stringify(md)}`);
  assert(md.includes('- one\n- two'), `lists are tight with "-": ${JSON.stringify(md)}`);
  await clean(page, errors, 'notes tab');
  if (commandNames.includes('live_chat_load')) {
    await page.click('[data-tab="chat"]');
    await page.waitForSelector('.chat-panel .chat-bubble--me');
    equal(await page.$$eval('.chat-bubble--me', (els) => els.map((e) => [e.textContent, e.children.length])), [['What did we decide about <b>pricing</b>?', 0]], 'a chat question is text');
    await page.screenshot({ path: join(shots, 'detail-chat.png') });
    await clean(page, errors, 'chat tab');
  }
  // The date editor, opened and left.
  await page.click('.detail__when');
  await page.waitForSelector('.detail__when-edit input[type="date"]');
  await page.screenshot({ path: join(shots, 'detail-date-editor.png') });
  await clean(page, errors, 'date editor');
  await page.click('.detail__when-edit button:has-text("Cancel")');
  // The two cuts at the first turn, each asked and cancelled.
  if (commandNames.includes('split_session_at') && commandNames.includes('truncate_session_after')) {
    await page.click('[data-tab="transcript"]');
    for (const [entry, title, shot] of [
      ['Split into new meeting', 'Split into a new meeting at 00:00:01?', 'detail-split-confirm'],
      ['Delete from here', 'Delete everything after 00:00:01?', 'detail-trim-confirm'],
    ]) {
      await page.click('[data-testid="transcript-turns"] .turn >> nth=0', { button: 'right' });
      await page.click(`.ctx-menu >> text=${entry}`);
      await question(page, title, shot);
    }
  }
  await page.click('button:has-text("Action")');
  await page.waitForSelector('.action-menu__pop');
  await page.screenshot({ path: join(shots, 'detail-actions.png') });
  await page.click('.menu__item:has-text("Delete recording")');
  await page.waitForSelector('.modal__typed input');
  await page.screenshot({ path: join(shots, 'detail-delete-dialog.png') });
  await clean(page, errors, 'delete dialog');
  await page.click('.modal button:has-text("Cancel")');
  if (commandNames.includes('summary_regenerate') && commandNames.includes('list_prompts')) {
    await action(page, 'Regen. Summary');
    await page.click('.action-menu__pop--sub .menu__item:has-text("Default")');
    await question(page, 'Regenerate summary?', 'detail-regen-summary');
  }
  if (['transcribe', 'dedup', 'mark_session_complete'].every((name) => commandNames.includes(name))) {
    await action(page, 'Regen. Transcript');
    await question(page, 'Regenerate transcript?', 'detail-regen-transcript');
  }
  equal(
    core.calls.filter((c) => ['summary_regenerate', 'transcribe', 'split_session_at', 'truncate_session_after', 'session_meta_update'].includes(c.command)).map((c) => c.command),
    [],
    'nothing done by a question cancelled',
  );
  await page.click('button:has-text("+ Meeting")');
  await page.waitForSelector('[data-dialog="new-meeting"]');
  await page.screenshot({ path: join(shots, 'new-meeting-dialog.png') });
  await clean(page, errors, 'new meeting dialog');
  if (commandNames.includes('import_audio_meeting')) {
    await page.click('[data-dialog="new-meeting"] button:has-text("Choose audio…")');
    await page.click('[data-dialog="new-meeting"] button:has-text("Import & transcribe")');
    await page.waitForSelector('[data-dialog="audio-quality"] >> text=Very quiet, with clipping');
    await question(page, 'Audio looks rough', 'import-audio-rough');
  }
  await page.close();
});

// The user leaves the library while a rough import runs (the record
// hot-key takes them to the record screen); the question waits for their
// return instead of being lost.
test('a rough import answered after the library was left asks when the library shows again', async () => {
  if (!commandNames.includes('import_audio_meeting')) return;
  let answer = () => {};
  const core = gateCore({
    ...libraryCommands({ text: '', saved: [] }),
    import_audio_meeting: () => new Promise((resolve) => (answer = () => resolve({ session_id: 'i1', quality_ok: false, quality_note: 'Very quiet, with clipping' }))),
    recording_finalize_and_summarize: ({ req }) => ({ session_id: req.session_id, needs_labels: false, new_clusters: [], transcribed: true, summarized: false }),
  });
  const page = await screenOf(core, '.session-row', 'library-before-rough-import');
  await page.click('button:has-text("+ Meeting")');
  await page.click('[data-dialog="new-meeting"] button:has-text("Choose audio…")');
  await page.click('[data-dialog="new-meeting"] button:has-text("Import & transcribe")');
  await page.waitForSelector('[data-dialog="new-meeting"] button:has-text("Importing…")');
  await core.emit('hotkey:started', null);
  await page.waitForFunction(() => !document.querySelector('[data-dialog="new-meeting"]'));
  answer();
  await page.waitForTimeout(300);
  equal(await page.$$eval('[data-dialog="audio-quality"]', (els) => els.length), 0, 'no question away from the library');
  await page.click('[data-nav="library"]');
  await page.waitForSelector('[data-dialog="audio-quality"] >> text=Very quiet, with clipping');
  await page.screenshot({ path: join(shots, 'import-audio-rough-on-return.png') });
  await clean(page, page.errors, 'rough import asked on return');
  await page.click('[data-dialog="audio-quality"] button:has-text("Transcribe anyway")');
  await page.waitForFunction(() => !document.querySelector('[data-dialog="audio-quality"]'));
  await page.waitForTimeout(300);
  equal(core.calls.filter((c) => c.command === 'recording_finalize_and_summarize').map((c) => c.args.req.session_id), ['i1'], 'processed once asked');
  await page.close();
});

test('a 3-hour transcript: every turn reaches the page and find in page selects the last one', async () => {
  const count = 1800;
  const hms = (t) => [Math.floor(t / 3600), Math.floor(t / 60) % 60, t % 60].map((n) => String(n).padStart(2, '0')).join(':');
  const md = ['# Transcript', ...Array.from({ length: count }, (_, i) => `[${hms(i * 6)}] **${['Ana', 'Bo', 'Me'][i % 3]}**: turn ${i} of the review${i === count - 1 ? ' zanzibar' : ''}`)].join('\n');
  const core = gateCore({
    list_sessions: () => [{ ...LIBRARY_ROWS[0], has_transcript: true }],
    read_session: ({ sessionId }) => ({
      session_id: sessionId,
      manifest_json: { session_id: sessionId, created_at_unix_seconds: 1_800_000_000, chunks: [{ duration_seconds: count * 6 }] },
      transcript_md: md,
      has_dedup: true,
      has_transcript: true,
      has_summary: false,
    }),
    session_meta_get: ({ sessionId }) => ({ session_id: sessionId, title: 'Quarterly review', tag_ids: [], attendees: [], has_notes: false, has_summary: false, recording_segments: 1, sent_integration_ids: [], recording_kind: null }),
    session_has_playback_audio: () => false,
    tag_suggest_for_session: () => ({ last_time: null, vocab: [] }),
    read_live_transcript: () => [],
    ...whereTable({ summary_load: () => null, ai_jobs_list: () => [], list_session_speakers: () => [] }),
  });
  const page = await screenOf(core, '.session-row', 'long-transcript-open');
  const errors = page.errors;
  // The detail opens on the transcript, the only tab with something in it.
  await page.waitForSelector('[data-testid="transcript-turns"] .turn');
  await page.waitForFunction((n) => document.querySelectorAll('[data-testid="transcript-turns"] .turn').length === n, count);
  await page.keyboard.press('Control+f');
  await page.fill('.findbar__input', 'zanzibar');
  await page.press('.findbar__input', 'Enter');
  await page.waitForTimeout(300);
  const found = await page.evaluate(() => {
    const node = window.getSelection()?.anchorNode;
    const turn = (node?.nodeType === Node.TEXT_NODE ? node.parentElement : node)?.closest('.turn');
    return turn ? turn.textContent : null;
  });
  assert(found !== null && found.includes(`turn ${count - 1} of the review`), `the find lands in the last turn: ${JSON.stringify(found)}`);
  await page.screenshot({ path: join(shots, 'long-transcript-found.png') });
  await clean(page, errors, 'long transcript');
  await page.close();
});

test('a session kept without a transcript is transcribed from its transcript tab', async () => {
  const needed = ['transcribe', 'dedup', 'mark_session_complete', 'list_asr_models'];
  if (!needed.every((name) => commandNames.includes(name))) return;
  let transcribed = false;
  const row = { ...LIBRARY_ROWS[0], session_id: 'a1', title: 'Audio only', tag_ids: [], has_transcript: false, has_dedup: false };
  const core = gateCore({
    list_sessions: () => [{ ...row, has_transcript: transcribed }],
    list_tags: () => [],
    read_session: ({ sessionId }) => ({
      session_id: sessionId,
      manifest_json: { session_id: sessionId, created_at_unix_seconds: 1_800_000_000, chunks: [{ duration_seconds: 60 }] },
      transcript_md: transcribed ? '[00:00:02] **Me**: We ship on Friday.' : null,
      has_dedup: transcribed,
      has_transcript: transcribed,
      has_summary: false,
    }),
    session_meta_get: ({ sessionId }) => ({ session_id: sessionId, title: 'Audio only', tag_ids: [], attendees: [], has_notes: false, has_summary: false, recording_segments: 1, sent_integration_ids: [], recording_kind: null }),
    session_notes_load: () => '',
    session_has_playback_audio: () => false,
    tag_suggest_for_session: () => ({ last_time: null, vocab: [] }),
    read_live_transcript: () => [],
    list_asr_models: () => [{ id: 'ggml-base.bin', engine: 'whisper', display: 'Base', installed: true, active: true, bundled_floor: false, profile_copy: false, multilingual: true, bytes: 1, license: 'MIT', license_url: '' }],
    transcribe: () => {
      transcribed = true;
      return 1;
    },
    dedup: () => ({ dropped: 0, kept: 1 }),
    mark_session_complete: () => null,
    ...whereTable({ summary_load: () => null, load_session_chapters: () => null, ai_jobs_list: () => [], list_prompts: () => [], list_providers: () => [] }),
  });
  const page = await screenOf(core, '.session-row', 'library-audio-only');
  const errors = page.errors;
  await page.click('[data-tab="transcript"]');
  await page.waitForSelector('button:has-text("Transcribe")');
  await page.screenshot({ path: join(shots, 'detail-transcribe.png') });
  await page.click('button:has-text("Transcribe")');
  await page.waitForSelector('[data-testid="transcript-turns"] .turn');
  await page.screenshot({ path: join(shots, 'detail-transcribed.png') });
  equal(core.calls.filter((c) => c.command === 'transcribe').map((c) => c.args), [{ req: { session_id: 'a1' } }], 'one transcription of the session');
  await clean(page, errors, 'transcribed');
  await page.close();
});

test('a session without its own speakers shows the live names in its transcript tab', async () => {
  if (!commandNames.includes('read_live_names')) return;
  const row = { ...LIBRARY_ROWS[0], session_id: 'l1', title: 'Vendor call', tag_ids: [], has_transcript: false, has_dedup: false };
  const core = gateCore({
    list_sessions: () => [row],
    list_tags: () => [],
    read_session: ({ sessionId }) => ({
      session_id: sessionId,
      manifest_json: { session_id: sessionId, created_at_unix_seconds: 1_800_000_000, chunks: [{ duration_seconds: 60 }] },
      transcript_md: null,
      has_dedup: false,
      has_transcript: false,
      has_summary: false,
    }),
    session_meta_get: ({ sessionId }) => ({ session_id: sessionId, title: 'Vendor call', tag_ids: [], attendees: [], has_notes: false, has_summary: false, recording_segments: 1, sent_integration_ids: [], recording_kind: null }),
    session_notes_load: () => '',
    session_has_playback_audio: () => false,
    tag_suggest_for_session: () => ({ last_time: null, vocab: [] }),
    read_live_transcript: () => [
      { track: 'system', start_ms: 1000, end_ms: 2000, text: 'We ship on Friday.' },
      { track: 'system', start_ms: 5000, end_ms: 6000, text: '<b>Monday</b> works too.' },
      { track: 'mic', start_ms: 7000, end_ms: 8000, text: 'Friday then.' },
    ],
    read_live_names: () => ({
      system: [
        { slot: 0, turns: [{ start_s: 0.5, end_s: 3 }], name: { voice_id: 'v-dana', display_name: 'Dana <i>R</i>' } },
        { slot: 1, turns: [{ start_s: 4.5, end_s: 6.5 }], name: { ordinal: 2 } },
      ],
      mic: [],
      single_local_speaker: true,
      lines: [],
    }),
    ...whereTable({ summary_load: () => null, load_session_chapters: () => null, ai_jobs_list: () => [], list_prompts: () => [], list_providers: () => [], list_asr_models: () => [] }),
  });
  const page = await screenOf(core, '.session-row', 'library-live-names');
  const errors = page.errors;
  await page.click('[data-tab="transcript"]');
  await page.waitForSelector('.transcript-tab .turn');
  await page.screenshot({ path: join(shots, 'detail-live-names.png') });
  equal(await page.$$eval('.transcript-tab .who', (els) => els.map((e) => e.textContent)), ['Dana <i>R</i>', 'Speaker 2'], 'the live names, as text');
  equal(await page.$$eval('.transcript-tab b, .transcript-tab i', (els) => els.length), 0, 'outside text is text');
  equal(core.calls.filter((c) => c.command === 'read_live_names').map((c) => c.args), [{ sessionId: 'l1' }], 'the names asked once');
  await clean(page, errors, 'live names');
  await page.close();
});

test('the windowed library list follows the scroll to its last row', async () => {
  const rows = Array.from({ length: 500 }, (_, i) => ({ ...LIBRARY_ROWS[0], session_id: `tamsu-${1_800_000_000 - i * 3600}`, created_at_unix_seconds: 1_800_000_000 - i * 3600, title: `Sync ${i}`, tag_ids: [] }));
  const core = gateCore({
    list_sessions: () => rows,
    list_tags: () => [],
    read_session: ({ sessionId }) => ({ session_id: sessionId, manifest_json: { session_id: sessionId, created_at_unix_seconds: 1, chunks: [] }, transcript_md: '', has_dedup: true, has_transcript: true, has_summary: false }),
    session_meta_get: ({ sessionId }) => ({ session_id: sessionId, title: null, tag_ids: [], attendees: [], has_notes: false, has_summary: false, recording_segments: 1, sent_integration_ids: [], recording_kind: null }),
    session_has_playback_audio: () => false,
    tag_suggest_for_session: () => ({ last_time: null, vocab: [] }),
    ...whereTable({ summary_load: () => null, ai_jobs_list: () => [], list_session_speakers: () => [] }),
  });
  const page = await screenOf(core, '.session-row', 'library-windowed');
  await page.hover('[data-testid="library-list"]');
  for (let i = 0; i < 15; i += 1) await page.mouse.wheel(0, 3000);
  await page.waitForSelector('.session-row:has-text("Sync 499")');
  await page.screenshot({ path: join(shots, 'library-scrolled-to-end.png') });
  await clean(page, page.errors, 'scrolled library');
  await page.close();
});

// A short WAV of silence: what the core hands over as a speaker's clip.
function silentWav(samples = 8000) {
  const b = Buffer.alloc(44 + samples * 2);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + samples * 2, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(16000, 24);
  b.writeUInt32LE(32000, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(samples * 2, 40);
  return [...b];
}

const SPEAKERS = [
  { cluster_id: 0, display_name: '<img src=x onerror=alert(1)>', email: null, is_user_labeled: false, match_confidence: null, voiceprint_id: null, side: 'remote', mixed_voices: true, speech_ms: 8200, sample_text: 'We ship on Friday.' },
  { cluster_id: 1, display_name: 'Bo', email: 'bo@example.com', is_user_labeled: true, match_confidence: 0.91, voiceprint_id: 'v1', side: 'remote', mixed_voices: false, speech_ms: 30000, sample_text: null },
];

// The speakers panel's answers; `labels` collects the names set.
function speakerHandlers(labels) {
  return {
    list_session_speakers: () => SPEAKERS,
    set_session_speaker_label: (args) => {
      labels.push(args);
      return null;
    },
    add_session_speaker: () => 10000,
    remove_speaker_cluster: () => null,
    diarize_session: () => ({ speakers: 3, segments_seen: 9, clustered: 3, count: 3, segments_labeled: 5 }),
    diarize_count: () => ({ source: 'typed', requested: 2, found: 3 }),
    diarize_attendee_count: () => 2,
    voice_model_status: () => ({ state: 'missing', path: '/usr/share/tamsu/voice.onnx', error: null }),
    detach_speaker_voiceprint: () => null,
    list_voiceprints: () => [{ id: 'v1', display_name: 'Bo', email: 'bo@example.com' }, { id: 'v2', display_name: ' me ', email: null }],
    session_speaker_sample_text: () => 'We ship on Friday.',
    session_speaker_sample_audio_bytes: () => silentWav(),
    enroll_voiceprint_from_speaker: () => {
      throw appError('TAMSU-E410', 'Not enough clear speech', 'too short');
    },
    rematch_all_sessions: () => 0,
  };
}

test('the participants tab with the rows the core has', async () => {
  const labels = [];
  const core = gateCore({
    list_sessions: () => [LIBRARY_ROWS[0]],
    list_tags: () => [],
    read_session: ({ sessionId }) => ({
      session_id: sessionId,
      manifest_json: { session_id: sessionId, created_at_unix_seconds: 1_800_000_000, chunks: [{ duration_seconds: 2700 }] },
      transcript_md: '[00:00:01] **Speaker 1**: We ship on Friday.\n[00:00:09] **Bo**: Agreed.',
      has_dedup: true,
      has_transcript: true,
      has_summary: false,
    }),
    session_meta_get: ({ sessionId }) => ({ session_id: sessionId, title: 'Vendor sync', tag_ids: [], attendees: [{ role: 'other', display_name: 'Carla Diaz' }, { role: 'other', display_name: 'bo' }], has_notes: false, has_summary: false, recording_segments: 1, sent_integration_ids: [], recording_kind: null }),
    session_has_playback_audio: () => false,
    tag_suggest_for_session: () => ({ last_time: null, vocab: [] }),
    read_live_transcript: () => [],
    ...whereTable({
      ...speakerHandlers(labels),
      summary_load: () => null,
      ai_jobs_list: () => [],
      transcribe: () => 1,
      dedup: () => ({ dropped: 0, kept: 2 }),
      mark_session_complete: () => null,
      // The session's status file, once it is followed: its voices wait for names.
      read_finalize_status: () => ({ stage: 'awaiting-labels', progress: 0.75, message: '[0]', updated_at_unix: Math.floor(Date.now() / 1000) }),
    }),
  });
  const page = await screenOf(core, '[data-panel="speakers"]', 'detail-participants');
  const errors = page.errors;
  equal(await page.$$eval('img', (els) => els.filter((e) => e.getAttribute('src') === 'x').length), 0, 'a speaker name is text');
  equal(await page.$$eval('.speakers__invitees li span', (els) => els.map((e) => e.textContent)), ['Carla Diaz'], 'invitees not heard yet');
  await page.click('.speaker-row__name >> nth=0');
  await page.waitForSelector('[data-dialog="label-speaker"]');
  await page.fill('[data-dialog="label-speaker"] input[type="text"]', 'Ana');
  await page.screenshot({ path: join(shots, 'detail-label-speaker.png') });
  await clean(page, errors, 'label dialog');
  await page.click('[data-dialog="label-speaker"] button:has-text("Save")');
  await page.waitForSelector('[data-dialog="label-speaker"]', { state: 'detached' });
  equal(labels, [{ sessionId: 's1', clusterId: 0, displayName: 'Ana', email: null }], 'the name set');
  await page.click('.speakers__invitees button:has-text("+ Add")');
  await page.waitForSelector('[data-dialog="add-participant"]');
  await page.screenshot({ path: join(shots, 'detail-add-participant.png') });
  await clean(page, errors, 'add participant dialog');
  await page.click('[data-dialog="add-participant"] button:has-text("Cancel")');
  // A re-transcription is followed by the status toast; the voices waiting
  // for names give "Label speakers", which opens the prompt with the panel.
  if (['transcribe', 'dedup', 'mark_session_complete', 'read_finalize_status'].every((name) => commandNames.includes(name))) {
    await page.click('button:has-text("Action")');
    await page.click('.action-menu__pop .menu__item:has-text("Regen. Transcript")');
    await page.click('.modal button:has-text("Regenerate")');
    await page.click('.bgfin-toast .bgfin-action:has-text("Label speakers")');
    await page.waitForSelector('[data-dialog="label-speakers"] [data-panel="speakers"] .speaker-row');
    await page.screenshot({ path: join(shots, 'label-speakers-prompt.png') });
    await clean(page, errors, 'label speakers prompt');
  }
  await page.close();
});

test('the speakers panel with every control, once the voiceprint rows land', async () => {
  const labels = [];
  const core = makeCore(speakerHandlers(labels), { landed: [...GALLERY_ROWS, ...SPEAKER_ROWS] });
  const { page, errors } = await openGallery(core, '?speakers&unavailable');
  await page.waitForSelector('[data-panel="speakers"] .speaker-row');
  // Without the voice models the panel offers their download.
  await page.waitForSelector('[data-panel="speakers"] button:has-text("Download voice models")');
  await page.waitForSelector('text=You asked for 2 speakers; found 3 — 1 voice split off as a separate person.');
  await page.screenshot({ path: join(shots, 'speakers-panel.png') });
  await clean(page, errors, 'speakers panel');
  await page.click('.speaker-row__name >> nth=0');
  await page.waitForSelector('[data-dialog="label-speaker"] >> text=This group does not read as one clear voice');
  await page.click('button:has-text("▶ Play sample audio")');
  await page.waitForSelector('button:has-text("▶ Play again")');
  const clip = await page.$eval('.speakers__clip', (el) => el.getAttribute('src')?.slice(0, 5));
  // Chromium on Linux gets the clip as a data: address, as WebKitGTK does.
  equal(clip, 'data:', 'the clip address');
  await page.click('[data-dialog="label-speaker"] .select__trigger');
  equal(await page.$$eval('[role="option"]', (els) => els.map((e) => e.textContent)), ['— New voice —', 'Me', 'Bo · bo@example.com'], 'match choices');
  await page.click('[role="option"]:has-text("Me")');
  equal(await page.$eval('[data-dialog="label-speaker"] input[type="text"]', (el) => el.value), 'Me', 'choosing "Me" names the speaker');
  await page.screenshot({ path: join(shots, 'speakers-label-dialog.png') });
  await clean(page, errors, 'label dialog');
  await page.click('[data-dialog="label-speaker"] button:has-text("Save")');
  await page.waitForSelector('[data-dialog="label-speaker"]', { state: 'detached' });
  equal(labels, [{ sessionId: 's1', clusterId: 0, displayName: 'Me', email: null }], 'a failed enrolment still names the speaker');
  await page.waitForSelector('text=Saved name. Voiceprint enrollment skipped: Not enough clear speech (TAMSU-E410)');
  await page.screenshot({ path: join(shots, 'speakers-enrol-skipped.png') });
  await clean(page, errors, 'after saving');
  await page.close();
});

test('the recording settings', async () => {
  const core = recordingCore({
    machine_settings: () => ({
      machine: 'desk-1',
      settings: {
        nerd_mode: true,
        appearance: 'light',
        ui_zoom: 1,
        default_mic_source_id: 4,
        live_speaker_names: true,
        show_live_captions: true,
        aec_mode_override: 'auto',
        denoise_enabled: false,
        debug_level: 'off',
        record_hotkey: null,
        meeting_prompt: { enabled: true, stop_enabled: true, snooze_until: null },
      },
    }),
    ...whereTable({ list_providers: () => [] }),
    meeting_detection_support: () => ({ supported: true, reason: null }),
    speech_levels_list: () => [{ device: 'USB microphone', effective_dbfs: -27.5, source: 'learned', samples: 3, override_dbfs: null }],
    encryption_status: () => ({ content_key: 'ok', words_pending: false, migration: { done: 0, total: 0 } }),
  });
  const page = await screenOf(core, '.rail', 'settings-recordings', async (p) => {
    await p.click('.rail >> text=Settings');
    await p.waitForSelector('[data-section="Recordings"]');
    await p.waitForSelector('text=learned from 3 meetings');
  });
  await page.close();
});

// The settings sections: each one, its editors and its dialogs, under the
// shipped policy, on a core that answers what they call.
const GB = 1024 * 1024 * 1024;
const MB = 1024 * 1024;
const asrModel = (id, over = {}) => ({
  id,
  engine: 'whisper',
  display: id,
  installed: false,
  active: false,
  bundled_floor: false,
  profile_copy: false,
  multilingual: true,
  bytes: 147 * MB,
  license: 'MIT',
  license_url: 'https://github.com/openai/whisper/blob/main/LICENSE',
  ...over,
});
const BUILTIN = {
  model: {
    id: 'gemma-4-e4b-it-q4',
    display: 'Gemma 4 E4B',
    installed: false,
    bytes: 5 * GB,
    license: 'Apache-2.0',
    license_url: 'https://www.apache.org/licenses/LICENSE-2.0',
    capability: 'fast',
    capability_line: 'Runs well on this computer.',
    partial_bytes: 1.5 * MB,
    warming: false,
    warm_failed: null,
  },
  provider: { state: 'Configured', provider: 'ollama', hint: null },
};
const VOICEPRINTS = [
  { id: 'v2', display_name: 'Émile Durand', email: null, session_count: 3, sample_count: 7 },
  { id: 'v1', display_name: 'ana Lima', email: 'ana@example.com', session_count: 12, sample_count: 20 },
];
const INTEGRATION_ROWS = [
  { id: 'i1', name: 'Zapier — meeting notes', enabled: true, kind: 'webhook', webhook_url: 'https://hooks.zapier.com/hooks/catch/123456/abcdef/', auth_kind: 'header', auth_header_name: 'X-Api-Key', payloads: { summary: true, notes: false, transcript: true } },
  { id: 'i2', name: 'Local n8n', enabled: false, kind: 'webhook', webhook_url: 'http://127.0.0.1:5678/webhook/meetings', auth_kind: 'bearer', auth_header_name: null, payloads: { summary: false, notes: false, transcript: false } },
];

function settingsCore(over = {}, { expert = true } = {}) {
  const machine = {
    nerd_mode: expert,
    appearance: 'light',
    ui_zoom: 1,
    css_theme: null,
    default_mic_source_id: null,
    live_speaker_names: true,
    show_live_captions: true,
    aec_mode_override: 'auto',
    denoise_enabled: false,
    debug_level: 'off',
    record_hotkey: 'Control+Alt+R',
    ai_provider: 'ollama',
    asr: { active: 'nemo', whisper: { language: null, window_cap_s: 30, threads: 0, hop_ladder_ms: null } },
    meeting_prompt: { enabled: false, stop_enabled: false, snooze_until: null },
  };
  return gateCore({
    machine_settings: () => ({ machine: 'desk-1', settings: { ...machine } }),
    update_machine_settings: ({ patch }) => {
      Object.assign(machine, patch);
      return null;
    },
    read_settings: () => ({ nav_order: null, auto_update_check: true, reminder_lead_seconds: 60, user_display_name: 'Ana', voice_match_tolerance: 65 }),
    update_settings: () => null,
    bootstrap_status: () => ({ has_bootstrap: true, profile_dir: '/home/ana/Tamsu', platform_default: '/home/ana/.local/share/tamsu', env_override: null }),
    list_audio_sources: () => MICS,
    list_css_themes: () => ['default.css'],
    list_calendar_subscriptions: () => [],
    list_integrations: () => INTEGRATION_ROWS,
    mcp_status: () => ({ enabled: false, running: false, port: 7340, token: '', endpoint: 'http://127.0.0.1:7340/mcp', claude_command: '' }),
    mcp_port_available: () => true,
    meeting_detection_support: () => ({ supported: true, reason: null }),
    speech_levels_list: () => [],
    start_mic_meter: () => null,
    stop_mic_meter: () => null,
    list_providers: () => [
      { name: 'openai', has_key: true, model: 'gpt-4o-mini', base_url: null, context_tokens: null },
      { name: 'ollama', has_key: false, model: 'llama3.1', base_url: 'http://127.0.0.1:11434/v1', context_tokens: 8192 },
      { name: 'tamsu_gateway', has_key: false, model: null, base_url: null, context_tokens: null },
    ],
    list_provider_models: () => ['llama3.1', 'qwen2.5:14b', 'gemma2'],
    probe_context_length: () => null,
    set_provider: () => null,
    set_ai_provider: () => null,
    list_asr_models: () => [
      asrModel('nemo', { engine: 'nemotron', display: 'Nemotron 0.6B', multilingual: false, installed: true, active: true, profile_copy: true, bytes: 640 * MB }),
      asrModel('ggml-base.bin', { display: 'Whisper Base', installed: true, profile_copy: true }),
      asrModel('ggml-small.bin', { display: 'Whisper Small', bytes: 466 * MB }),
    ],
    download_queue_status: () => [],
    builtin_model_status: () => BUILTIN,
    builtin_model_delete: () => null,
    delete_asr_model: () => null,
    recordings_stats: () => ({ session_count: 14, wav_bytes: 9.2 * GB, opus_bytes: 410 * MB, deletable_session_count: 11, deletable_bytes: 8.7 * GB }),
    vault_kind: () => 'passphrase',
    pick_directory: () => '/media/usb/Tamsu',
    probe_profile_dir: () => ({ is_current: false, has_profile: false, empty: true }),
    check_for_update: () => ({ current: '1.3.7', latest: '1.4.0', update_available: true, notes: 'Faster summaries.\nA calmer record screen.', url: null }),
    list_prompts: () => PROMPT_ROWS,
    sync_status: () => syncStatus(),
    ...whereTable({
      list_voiceprints: () => VOICEPRINTS,
      voice_model_status: () => ({ state: 'ready', path: '/usr/share/tamsu/voiceprint/model.onnx', error: null }),
    }),
    ...over,
  });
}

async function openSection(page, name) {
  if (!(await page.$('.settings-tab'))) await page.click('.rail >> text=Settings');
  await page.click(`.settings-tab >> text="${name}"`);
  await page.waitForFunction((n) => document.querySelector('.settings-tab.is-on')?.textContent === n, name);
  await page.waitForTimeout(250);
}
async function picture(page, errors, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(250);
  await page.screenshot({ path: join(shots, `${name}.png`) });
  await clean(page, errors, name);
}
const scrollSection = (page, selector) => page.$eval(selector, (el) => el.scrollIntoView({ block: 'start' }));
const notFoundTexts = (page) => page.evaluate(() => document.body.innerText.match(/Command \S+ not found/g) ?? []);

test('every settings section in Nerd Mode shows without a missing command or a violation', async () => {
  const { page, errors } = await openApp(settingsCore());
  await page.waitForSelector('.rail');
  await page.click('.rail >> text=Settings');
  await page.waitForSelector('.settings-tab');
  const names = await page.$$eval('.settings-tab', (tabs) => tabs.map((t) => t.textContent));
  equal(names.length, 13, 'sections');
  for (const name of names) {
    await openSection(page, name);
    equal(await notFoundTexts(page), [], `${name}: not-found texts`);
    await clean(page, errors, name);
  }
  // Mobile Sync with no phone paired: its button and its empty list, no
  // placeholder and no error line.
  await openSection(page, 'Mobile Sync');
  await page.waitForSelector('button >> text="Pair a device"');
  await page.waitForSelector('text=No device is paired with this computer.');
  equal(await page.$$eval('.meta--danger', (els) => els.length), 0, 'Mobile Sync: error lines');
  equal((await page.evaluate(() => document.body.innerText)).includes('Not available in this version.'), false, 'Mobile Sync: placeholder');
  await page.close();
});

// What of the page as it stands a user could not reach in its window: a
// control that ends past the window's right edge, and a box that scrolls
// sideways (its overflow cut off out of sight).
const outOfSight = (page) =>
  page.evaluate(() => {
    const found = [];
    const width = document.documentElement.clientWidth;
    const name = (el) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? `.${el.className.trim().split(/\s+/)[0]}` : ''}`;
    for (const el of document.querySelectorAll('button, input, select, textarea, a, [role="tab"]')) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      if (box.right > width + 1) found.push(`${name(el)} "${(el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 24)}" ends at ${Math.round(box.right)} px`);
    }
    for (const el of document.querySelectorAll('*')) {
      if (!/auto|scroll/.test(getComputedStyle(el).overflowX)) continue;
      if (el.scrollWidth > el.clientWidth + 1) found.push(`${name(el)} scrolls ${el.scrollWidth - el.clientWidth} px sideways`);
    }
    return found;
  });

test('in a window of 800×600 the library, its session tabs, the record form and every settings section keep their controls in sight', async () => {
  const { page, errors } = await openApp(settingsCore(libraryCommands()));
  await page.setViewportSize({ width: 800, height: 600 });
  await page.waitForSelector('.session-row');
  const seen = {};
  const look = async (what) => {
    await page.evaluate(() => document.fonts.ready);
    await page.waitForTimeout(250);
    const found = await outOfSight(page);
    if (found.length > 0) seen[what] = found;
  };
  for (const tab of ['summary', 'notes', 'transcript', 'participants']) {
    if (!(await page.$(`[data-tab="${tab}"]`))) continue;
    await page.click(`[data-tab="${tab}"]`);
    await look(`library, ${tab} tab`);
  }
  await page.screenshot({ path: join(shots, 'small-library.png') });
  await page.click('.rail >> text=Record');
  await page.waitForSelector('text=Start recording');
  await look('record form');
  await page.click('.rail >> text=Settings');
  await page.waitForSelector('.settings-tab');
  for (const name of await page.$$eval('.settings-tab', (tabs) => tabs.map((t) => t.textContent))) {
    await openSection(page, name);
    await look(`Settings → ${name}`);
  }
  await page.click('.settings-tab >> text="Display"');
  await page.waitForTimeout(250);
  await page.screenshot({ path: join(shots, 'small-settings-display.png') });
  equal(seen, {}, 'out of sight');
  await clean(page, errors, 'small window');
  await page.close();
});

// The phone's camera: the QR code zbarimg reads off a saved picture.
function readQr(png) {
  return execFileSync('zbarimg', ['--quiet', '--raw', png], { encoding: 'utf8' }).replace(/\r?\n$/, '');
}

// Mobile Sync through a pairing as the core would answer it: no offer, an
// offer with its QR and key, the key expired at its end second by the
// section's own clock, a new key, then a phone paired and the list with its
// rename, its refusals and the firewall line.
test('Mobile Sync: the offer states and the paired devices, each under the policy; the QR reads back as its text', async () => {
  let current = syncStatus();
  let offers = 0;
  const core = settingsCore({
    sync_status: () => current,
    // The first key ends 4 s from now, so that the picture is taken while
    // it shows and the section's clock then ends it.
    sync_pairing_begin: () => {
      offers += 1;
      const offer = offers === 1 ? syncOffer(nowSeconds() + 4) : syncOffer(nowSeconds() + 600, 'Z3Y4X5W6V7T8S9R0');
      current = { ...current, window: offer };
      return offer;
    },
    sync_pairing_cancel: () => {
      current = { ...current, window: null };
      return null;
    },
    ...whereTable({ linux_firewall_hint: () => ({ firewall: 'ufw', command: 'sudo ufw allow from 192.168.1.0/24 to any port 7845 proto tcp' }) }),
  });
  const { page, errors } = await openApp(core);
  await page.waitForSelector('.rail');
  await openSection(page, 'Mobile Sync');
  await page.waitForSelector('button >> text="Pair a device"');
  await page.waitForSelector('text=No device is paired with this computer.');
  await picture(page, errors, 'settings-mobile-sync');

  await page.click('button >> text="Pair a device"');
  const qr = await page.waitForSelector('svg[role="img"][aria-label="Pairing code"]');
  equal(await page.textContent('pre.command-block'), current.window.key_text, 'the key shown');
  await page.waitForSelector('text=Anyone who can see this key while it is showing can pair a device.');
  equal(await qr.getAttribute('shape-rendering'), 'crispEdges', 'the QR drawn edge to edge');
  equal(await qr.evaluate((svg) => [svg.getBoundingClientRect().width, svg.querySelectorAll('path').length]), [270, 1], 'the QR: 270 px, one path');
  await picture(page, errors, 'settings-mobile-sync-offer');
  equal(readQr(join(shots, 'settings-mobile-sync-offer.png')), current.window.qr_text, 'the QR read off the picture');

  await page.waitForSelector('text=This key expired. Show a new one?', { timeout: 8000 });
  equal(await page.$('svg[aria-label="Pairing code"]'), null, 'the expired key\'s QR');
  equal(await page.$('pre.command-block >> text=K7M2-9XQD-4R8T-HN3W'), null, 'the expired key');
  await picture(page, errors, 'settings-mobile-sync-expired');
  await page.click('button >> text="Show a new key"');
  await page.waitForSelector('pre.command-block >> text=Z3Y4-X5W6-V7T8-S9R0');
  equal(core.calls.filter((c) => c.command === 'sync_pairing_cancel').length, 0, 'no cancel sent for an expired key');

  // A phone pairs: the core says so and the section follows without a click.
  const phones = [
    syncPhone(1, { name: 'Work phone', phone_name: 'Pixel 8', last_hello_unix: nowSeconds() - 3600 }),
    syncPhone(2, { name: 'iPhone', phone_name: 'iPhone', platform: 'ios', out_of_date: 'phone' }),
    syncPhone(3, { name: '<img src=x onerror=alert(1)>', phone_name: '<img src=x onerror=alert(1)>' }),
  ];
  current = syncStatus({
    paired: phones,
    refused: [
      { session: 'tamsu-1', device_id: phones[0].device_id, reason: 'sealed' },
      { session: 'tamsu-2', device_id: phones[0].device_id, reason: 'sealed' },
      { session: 'tamsu-3', device_id: 'f'.repeat(32), reason: 'undecodable' },
    ],
  });
  await core.emit('sync:changed');
  await page.waitForSelector('button[aria-label="Actions for Work phone"]');
  await page.waitForSelector('button >> text="Pair a device"');
  equal(await page.$('svg[aria-label="Pairing code"]'), null, 'the QR once paired');
  // The rename's name with the phone's own muted below it; the out-of-date
  // sentence in place of the dates; a name of markup as its text.
  const rows = await page.$$eval('.sync-phone__name', (els) => els.map((e) => [e.textContent, e.nextElementSibling?.textContent ?? '']));
  equal(rows.map(([name]) => name), phones.map((p) => p.name), 'the names');
  equal(rows[0][1], 'Pixel 8', "the renamed phone's own name");
  equal(rows[1][1], 'Your iOS device is out of date. Please update it to complete the sync. Sync has NOT been done.', 'out of date');
  assert(rows[2][1].startsWith('paired '), `the third row's dates: ${rows[2][1]}`);
  await page.waitForSelector('text=/· last seen /');
  equal(await page.$$eval('.sync-phones img', (els) => els.length), 0, 'a phone text drawn as markup');
  await page.waitForSelector('text=2 recordings from Work phone are sealed to a key this computer does not hold. Unpair the device and pair it again to sync them.');
  await page.waitForSelector('text=One recording from a device is missing playable audio. Delete it on the phone to clear it.');
  await page.waitForSelector('[data-testid="sync-reach"] >> text=Devices reach this computer at desk.local on port 7845.');
  if (commandNames.includes('linux_firewall_hint')) await page.waitForSelector('text=Tamsu requires ports 7845 and 5353 to sync with local devices. Run the following command:');
  // A taller window, so that the one picture holds the whole section.
  await page.setViewportSize({ width: 1100, height: 1000 });
  await picture(page, errors, 'settings-mobile-sync-paired');
  await page.close();
});

// A burst of changes while the core takes its time to answer: the section
// keeps one status call in flight and ends on the last change's status
// (its long tasks are the benchmark's figure, docs/benchmarks-interface.md).
test('Mobile Sync: 50 "sync:changed" in one second keep one status call in flight and end on the last', async () => {
  const burst = burstCommands();
  const core = settingsCore(burst.commands);
  const { page, errors } = await openApp(core);
  await page.waitForSelector('.rail');
  await openSection(page, 'Mobile Sync');
  const run = await changeBurst(page, core, burst);
  console.log(`  50 sync:changed: ${run.asked} status calls, at most ${run.most} in flight; shown after ${run.shownMs} ms; long tasks ${JSON.stringify(run.tasks)}`);
  equal(run.most, 1, 'status calls in flight at once');
  assert(run.asked >= 2 && run.asked < 50, `the 50 changes coalesce: ${run.asked} status calls`);
  await clean(page, errors, 'sync:changed burst');
  await page.close();
});

test('Integrations: the destinations and the editor', async () => {
  const { page, errors } = await openApp(settingsCore());
  await page.waitForSelector('.rail');
  await openSection(page, 'Integrations');
  await page.waitForSelector('[data-integration="Local n8n"] >> text=disabled');
  await picture(page, errors, 'settings-integrations');
  await page.click('[data-integration="Zapier — meeting notes"] >> text=Edit');
  await page.waitForSelector('text=Currently using header “X-Api-Key”');
  await picture(page, errors, 'settings-integration-editor');
  await page.close();
});

// The reading after a deletion takes its time: the deleted row is gone at
// once, with no Edit left to send a destination that is gone.
test('Integrations: a deleted destination leaves the list before the list is read again', async () => {
  let rows = INTEGRATION_ROWS;
  const held = [];
  const core = settingsCore({
    list_integrations: () => {
      const now = rows;
      return held.length === 0 && rows !== INTEGRATION_ROWS ? new Promise((resolve) => held.push(() => resolve(now))) : now;
    },
    delete_integration: ({ id }) => {
      rows = rows.filter((row) => row.id !== id);
      return null;
    },
  });
  const { page, errors } = await openApp(core);
  await page.waitForSelector('.rail');
  await openSection(page, 'Integrations');
  await page.waitForSelector('[data-integration="Zapier — meeting notes"]');
  await page.click('[aria-label="Actions for Zapier — meeting notes"]');
  await page.click('.menu__item:has-text("Delete")');
  await page.click('.modal button:has-text("Delete")');
  await page.waitForFunction(() => !document.querySelector('.modal'));
  await page.waitForTimeout(200);
  equal(held.length, 1, 'the reading after the deletion is still out');
  equal(await page.$$eval('[data-integration="Zapier — meeting notes"]', (els) => els.length), 0, 'the deleted row, before the reading');
  await picture(page, errors, 'settings-integration-deleted');
  held[0]();
  await page.waitForTimeout(200);
  equal(await page.$$eval('[data-integration="Zapier — meeting notes"]', (els) => els.length), 0, 'the deleted row, after the reading');
  await page.close();
});

test('Providers: the speech models, the built-in model, the cards and their dialogs', async () => {
  const core = settingsCore({
    download_queue_status: () => [{ id: 'ggml-small.bin', kind: 'asr', indeterminate: false, state: { state: 'downloading', pct: 0.42 } }],
  });
  const { page, errors } = await openApp(core);
  await page.waitForSelector('.rail');
  await openSection(page, 'Providers');
  await page.waitForSelector('[data-model="ggml-small.bin"] >> text=42%');
  await picture(page, errors, 'settings-providers');
  await scrollSection(page, '[data-testid="builtin-model"]');
  await picture(page, errors, 'settings-providers-builtin');
  await page.click('[data-provider="ollama"] >> text=Edit');
  await page.waitForSelector('[data-provider="ollama"][data-step="1"]');
  await scrollSection(page, '[data-provider="ollama"]');
  await picture(page, errors, 'settings-provider-step-1');
  await page.click('[data-provider="ollama"] >> text=Test connection & list models →');
  await page.waitForSelector('[data-provider="ollama"][data-step="2"]');
  await page.fill('[data-provider="ollama"] [aria-label="Custom model name"]', 'mistral-nemo');
  await picture(page, errors, 'settings-provider-step-2');
  await page.click('[data-provider="ollama"] >> text=Cancel');
  await page.click('[aria-label="Actions for the stopped download of Gemma 4 E4B"]');
  await page.click('text=Remove partial download (1.5 MB)');
  await page.waitForSelector('.modal >> text=Remove the partial download of Gemma 4 E4B?');
  await picture(page, errors, 'settings-providers-remove-partial');
  await page.click('.modal >> text=Cancel');
  // While a speech model downloads, the list's other actions wait.
  equal(
    await page.$eval('[data-testid="speech-models"]', (list) => [...list.querySelectorAll('.asr-model button')].filter((b) => !b.disabled && !b.classList.contains('btn-link')).map((b) => b.textContent)),
    ['Cancel'],
    'enabled while downloading',
  );
  await core.emit('download-queue:changed', []);
  await page.waitForSelector('[aria-label="Actions for Whisper Base"]:not([disabled])');
  await page.click('[aria-label="Actions for Whisper Base"]');
  await page.click('[role="menuitem"] >> text=Delete');
  await page.waitForSelector('.modal >> text=Delete Whisper Base?');
  await picture(page, errors, 'settings-providers-delete-model');
  await page.click('.modal >> text=Cancel');
  await page.click('.set-group__summary >> text=Transcription tuning');
  await scrollSection(page, '[data-testid="whisper-tuning"]');
  await picture(page, errors, 'settings-providers-tuning');
  await page.close();
});

test('Recordings: the shortcut field captures a shortcut by its keys', async () => {
  const core = settingsCore();
  const { page, errors } = await openApp(core);
  await page.waitForSelector('.rail');
  await openSection(page, 'Recordings');
  await page.click('.hotkey-field__button');
  await page.waitForSelector('text=Press a shortcut, Esc to cancel');
  await picture(page, errors, 'settings-hotkey-capturing');
  await page.keyboard.press('Shift');
  await page.keyboard.press('Control+Shift+KeyK');
  await page.waitForSelector('.hotkey-field__button[data-accel="Control+Shift+K"]');
  equal(core.calls.filter((c) => c.command === 'update_machine_settings').map((c) => c.args), [{ patch: { record_hotkey: 'Control+Shift+K' } }], 'saved');
  equal(await page.$$eval('.hotkey-field .keycap', (els) => els.map((e) => e.textContent)), ['Ctrl', 'Shift', 'K'], 'keycaps');
  await picture(page, errors, 'settings-hotkey');
  await page.close();
});

test('Storage: the figures, the clear dialog and a clearing in progress', async () => {
  const core = settingsCore({ recordings_delete_all: () => new Promise(() => {}) });
  const { page, errors } = await openApp(core);
  await page.waitForSelector('.rail');
  await openSection(page, 'Storage');
  await page.waitForSelector('text=Clear 11 recordings…');
  await picture(page, errors, 'settings-storage');
  await page.click('text=Clear 11 recordings…');
  await page.fill('.modal__typed input', 'DELETE');
  await picture(page, errors, 'settings-storage-dialog');
  await page.click('.modal >> text=Delete the audio');
  await page.waitForSelector('text=Clearing 0/0');
  await core.emit('tamsu://recordings/delete_progress', { done: 4, total: 11, current: 'tamsu-1799999999' });
  await page.waitForSelector('text=Clearing 4/11 — tamsu-1799999999');
  await picture(page, errors, 'settings-storage-clearing');
  await page.close();
});

// A clearing of a big library: the core's progress events, as fast as it
// sends them, keep the window responsive (docs/benchmarks-interface.md).
test('Storage: a clearing of 2,000 sessions renders its progress without a long task', async () => {
  const SESSIONS = 2000;
  let finish;
  const core = settingsCore({
    recordings_delete_all: () => new Promise((resolve) => (finish = resolve)),
    recordings_stats: () => ({ session_count: SESSIONS, wav_bytes: 900 * GB, opus_bytes: 40 * GB, deletable_session_count: SESSIONS, deletable_bytes: 860 * GB }),
  });
  const { page, errors } = await openApp(core);
  await page.waitForSelector('.rail');
  await openSection(page, 'Storage');
  await page.click(`text=Clear ${SESSIONS} recordings…`);
  await page.fill('.modal__typed input', 'DELETE');
  await page.click('.modal >> text=Delete the audio');
  await page.waitForSelector('text=Clearing 0/0');
  assert(core.listens('tamsu://recordings/delete_progress'), 'the window listens to the progress');
  // The events arrive as the shell hands them to the page: 2,000 spread
  // over one second, while long tasks are counted.
  const measured = await page.evaluate(
    (n) =>
      new Promise((resolve) => {
        const tasks = [];
        const observer = new PerformanceObserver((list) => tasks.push(...list.getEntries().map((e) => e.duration)));
        observer.observe({ type: 'longtask' });
        const started = performance.now();
        for (let i = 1; i <= n; i += 1) {
          setTimeout(() => {
            window.__TAMSU_IPC__.event({ event: 'tamsu://recordings/delete_progress', payload: { done: i, total: n, current: `tamsu-${1800000000 + i}` } });
          }, (i * 1000) / n);
        }
        const shown = `Clearing ${n}/${n} — tamsu-${1800000000 + n}`;
        const check = () => {
          if (document.body.textContent.includes(shown)) {
            setTimeout(() => {
              observer.disconnect();
              resolve({ tasks, ms: performance.now() - started });
            }, 100);
          } else requestAnimationFrame(check);
        };
        check();
      }),
    SESSIONS,
  );
  console.log(`  clearing of ${SESSIONS}: shown in ${Math.round(measured.ms)} ms; long tasks ${JSON.stringify(measured.tasks.map(Math.round))}`);
  assert(measured.tasks.every((ms) => ms <= 50), `a long task over 50 ms: ${JSON.stringify(measured.tasks)}`);
  await picture(page, errors, 'settings-storage-clearing-2000');
  finish({ deleted_sessions: SESSIONS, freed_bytes: 860 * GB });
  await page.waitForSelector(`text=Cleared audio from ${SESSIONS} sessions — freed 860 GB.`);
  await page.close();
});

test('Voiceprints: the list, the rename dialog and the tuning, once its rows land', async () => {
  const core = galleryCore({
    ...settingsCore().commands,
    list_voiceprints: () => VOICEPRINTS,
    rematch_all_sessions: () => ({ sessions_scanned: 1, clusters_matched: 1 }),
  });
  const { page, errors } = await openGallery(core, '?settings=Voiceprints');
  await page.waitForSelector('[data-voiceprint="v1"]');
  equal(await page.$$eval('[data-voiceprint] td:first-child', (els) => els.map((e) => e.textContent)), ['ana Lima', 'Émile Durand'], 'order');
  await page.click('text=Rematch all sessions');
  await page.waitForSelector('text=Scanned 1 session, labelled 1 new speaker.');
  await page.click('.set-group__summary >> text=Speaker recognition tuning');
  await picture(page, errors, 'settings-voiceprints');
  await page.click('[data-voiceprint="v1"] >> text=Rename');
  await page.waitForSelector('[data-dialog="rename-voiceprint"]');
  await picture(page, errors, 'settings-voiceprints-rename');
  await page.click('[data-dialog="rename-voiceprint"] >> text=Cancel');
  await page.click('[aria-label="Actions for Émile Durand"]');
  await page.click('[role="menuitem"] >> text=Delete');
  await page.waitForSelector('.modal >> text=Delete Émile Durand?');
  await picture(page, errors, 'settings-voiceprints-delete');
  await page.close();
});

test('Profile: the folder, the vault panel, the switch and recovery dialogs', async () => {
  const core = settingsCore({ recovery_words_show: () => ['amber', 'brick', 'cedar', 'delta', 'ember'] });
  const { page, errors } = await openApp(core);
  await page.waitForSelector('.rail');
  await openSection(page, 'Profile');
  await page.waitForSelector('text=Passphrase-protected.');
  await picture(page, errors, 'settings-profile');
  await page.click('text=Change passphrase…');
  await page.fill('[placeholder="Current passphrase"]', 'the old passphrase, long enough');
  await page.fill('[placeholder="New passphrase"]', 'x'.repeat(21));
  await page.fill('[placeholder="Confirm new passphrase"]', 'x'.repeat(21));
  await page.click('text=Save new passphrase');
  await page.waitForSelector('text=New passphrase must be at least 22 characters.');
  await scrollSection(page, '[data-form="change"]');
  await picture(page, errors, 'settings-profile-change');
  equal(core.calls.some((c) => c.command === 'change_vault_passphrase'), false, 'nothing sent');
  await page.click('[data-form="change"] >> text=Cancel');
  await page.click('text=Switch profile…');
  await page.waitForSelector('.modal >> text=Create a new profile here?');
  await picture(page, errors, 'settings-profile-switch');
  await page.click('.modal >> text=Cancel');
  await page.click('text=Show recovery key…');
  await page.waitForSelector('[data-dialog="recovery-words"]');
  await page.fill('#words-passphrase', 'the passphrase');
  await page.click('[data-dialog="recovery-words"] >> text="Show recovery key"');
  await page.waitForSelector('[data-testid="recovery-words"] li');
  await picture(page, errors, 'settings-profile-recovery-words');
  await page.close();
});

test('About: the build, the licences, the documents and the update alert', async () => {
  const core = settingsCore({ open_external: () => null });
  const { page, errors } = await openApp(core);
  await page.waitForSelector('.rail');
  await openSection(page, 'About');
  await page.waitForSelector('text=For testing purposes only — do not distribute');
  await picture(page, errors, 'settings-about');
  await page.click('text=/^Open-source licenses/');
  await page.waitForSelector('[data-testid="model-licences"]');
  await scrollSection(page, '[data-testid="licences"]');
  await picture(page, errors, 'settings-about-licences');
  equal(await page.$$eval('[data-testid="model-licences"] li', (els) => els.length), 7, 'model licences');
  const windows = browser.context.pages().length;
  await page.click('[data-testid="model-credits"] >> text=huggingface.co/ggerganov/whisper.cpp');
  await page.waitForTimeout(300);
  equal(core.calls.filter((c) => c.command === 'open_external').map((c) => c.args.url), ['https://huggingface.co/ggerganov/whisper.cpp'], 'credit opened');
  equal(browser.context.pages().length, windows, 'no window opened');
  await page.click('text=View Terms & Privacy');
  await page.waitForSelector('[data-dialog="documents"]');
  await picture(page, errors, 'settings-about-documents');
  await page.click('[data-dialog="documents"] >> text=Close');
  await page.click('text=Check for new version now');
  await page.waitForSelector('.modal >> text=Version 1.4.0 is available');
  await picture(page, errors, 'settings-about-update');
  await page.close();
});

const SETTINGS_TAGS = [
  { id: 't1', name: 'Planning', color_hex: '#1E81C8', use_count: 1, prompt_md: 'Track the launch date.', vocab_md: 'Northwind', created_at_unix_seconds: 1 },
  { id: 't2', name: 'Legal <img src=x onerror=alert(1)>', color_hex: '#C8451E', use_count: 2, prompt_md: null, vocab_md: null, created_at_unix_seconds: 1 },
];
const PROMPT_ROWS = [
  { id: 'builtin:tamsu', name: 'Tamsu Summarizer', directive_md: 'Summarize the meeting: decisions, action items, open questions.', output: 'sectioned', builtin: true },
  { id: 'builtin:pm', name: 'Project Manager coaching', directive_md: 'Coach me as a project manager would.', output: 'classic', builtin: true },
  { id: 'user:1', name: 'Standup notes', directive_md: 'List blockers and owners.', output: 'sectioned', builtin: false },
];

test('the Tags and Prompts settings with their dialogs', async () => {
  const core = gateCore({
    list_tags: () => SETTINGS_TAGS,
    list_prompts: () => PROMPT_ROWS,
    delete_tag: () => {
      throw appError('TAMSU-E022', 'Meetings still carry this tag. Remove it from them to delete it.', '2 session(s) reference this tag — pass force to detach and delete', 'TagInUse');
    },
    ...whereTable({ list_providers: () => [] }),
  });
  const page = await screenOf(core, '.rail', 'settings-tags', async (p) => {
    await p.click('.rail >> text=Settings');
    await p.click('.settings-tab:has-text("Tags")');
    await p.waitForSelector('[data-section="tags"] .option-row');
    await p.click('.option-row:has-text("Legal")');
  });
  const errors = page.errors;
  equal(await page.$$eval('img', (els) => els.filter((e) => e.getAttribute('src') === 'x').length), 0, 'a tag name is text');
  await page.click('button:has-text("Delete tag")');
  await page.waitForSelector('.modal');
  await page.screenshot({ path: join(shots, 'settings-tags-delete.png') });
  await page.click('.modal button:has-text("Delete tag")');
  await page.waitForSelector('.modal__title:has-text("Detach and delete?")');
  await page.screenshot({ path: join(shots, 'settings-tags-detach.png') });
  await clean(page, errors, 'tag delete dialogs');
  await page.click('.modal button:has-text("Cancel")');
  await page.click('button:has-text("+ New tag")');
  await page.fill('input[placeholder="e.g. Weekly stand-up"]', 'Planning review');
  await page.screenshot({ path: join(shots, 'settings-tags-new.png') });
  await clean(page, errors, 'new tag editor');
  await page.click('.settings-tab:has-text("Prompts")');
  await page.waitForSelector('[data-section="prompts"] textarea');
  await page.screenshot({ path: join(shots, 'settings-prompts.png') });
  await page.click('.select__trigger[aria-label="Prompt"]');
  await page.click('.select__option:has-text("Project Manager coaching")');
  await page.click('summary:has-text("See an example")');
  await page.screenshot({ path: join(shots, 'settings-prompts-example.png') });
  await page.fill('[data-section="prompts"] textarea', 'Coach me gently.');
  await page.click('.select__trigger[aria-label="Prompt"]');
  await page.click('.select__option:has-text("Standup notes")');
  await page.waitForSelector('.modal__title:has-text("Discard unsaved changes?")');
  await page.screenshot({ path: join(shots, 'settings-prompts-discard.png') });
  await clean(page, errors, 'prompts section');
  // The user's prompt: "Save as…" opens its name row, "Delete" asks first.
  await page.click('.modal button:has-text("Discard")');
  await page.waitForFunction(() => !document.querySelector('.modal'));
  await page.click('button:has-text("Save as…")');
  await page.fill('input[placeholder="New prompt name"]', 'Standup notes, short');
  await page.screenshot({ path: join(shots, 'settings-prompts-save-as.png') });
  await page.click('[data-section="prompts"] button:has-text("Cancel")');
  await page.click('[data-section="prompts"] button:has-text("Delete")');
  await page.waitForSelector('.modal__title:has-text("Delete this prompt?")');
  await page.screenshot({ path: join(shots, 'settings-prompts-delete.png') });
  await clean(page, errors, 'prompt dialogs');
  await page.close();
});

test('the Search page with hits and filters, and a question answered', async () => {
  let channel = null;
  let answer = null;
  const core = gateCore({
    builtin_model_status: () => ({ model: { installed: false, warming: false, capability: 'unsupported' }, provider: { state: 'Configured', provider: 'openai', hint: null } }),
    qa_ask_stream: ({ onToken }) => {
      channel = Number(/(\d+)$/.exec(onToken)[1]);
      return new Promise((resolve) => (answer = resolve));
    },
    list_tags: () => SETTINGS_TAGS,
    list_contacts: () => [{ id: 'c1', display_name: 'Ana Ruiz', emails: ['ana@example.com'], created_at_unix_seconds: 1 }],
    search_sessions: ({ req }) => [
      { session_id: 's1', title: 'Budget review <img src=x onerror=alert(1)>', created_at_unix_seconds: 1_800_000_000, tag_ids: [], snippet: null, match_source: 'transcript', matches: [{ source: 'transcript', snippet: `… the ${req.query ?? 'budget'} for next quarter …` }, { source: 'action', snippet: 'Send the budget to finance' }] },
      { session_id: 's2', title: '', created_at_unix_seconds: 1_799_000_000, tag_ids: ['t1'], snippet: null, match_source: 'metadata', matches: [] },
    ],
  });
  const page = await screenOf(core, '.rail', 'search', async (p) => {
    await p.click('.rail >> text=Search');
    await p.fill('input[type="search"]', 'budget "next quarter"');
    await p.waitForSelector('.search-hit mark');
  });
  const errors = page.errors;
  equal(await page.$$eval('.search-hit__title mark', (els) => els.map((e) => e.textContent)), ['Budget'], 'the title is marked');
  equal(await page.$$eval('img', (els) => els.filter((e) => e.getAttribute('src') === 'x').length), 0, 'a title is text');
  await page.click('button:has-text("Filters ▾")');
  await page.click('.tag-chip--ghost:has-text("Planning")');
  await page.waitForSelector('text=(1 active)');
  await page.screenshot({ path: join(shots, 'search-filters.png') });
  await page.fill('input[type="search"]', 'nothing here');
  await page.evaluate(() => {});
  await clean(page, errors, 'search page');
  // A question: its answer streams into a card, then shows with its
  // sources; an excerpt's markup is text.
  await page.fill('input[type="search"]', 'when do we ship?');
  await page.click('button:has-text("Ask")');
  for (let i = 0; i < 50 && channel === null; i += 1) await new Promise((r) => setTimeout(r, 20));
  assert(channel !== null, 'the question was asked');
  await page.evaluate((id) => window.__TAMSU_IPC__.channel(id, 'We ship on Friday, '), channel);
  await page.waitForSelector('[data-card="streaming"]:has-text("We ship on Friday,")');
  // A long answer is cut into blocks of whole lines as it grows: it takes
  // the height of the same text as one paragraph, also once the window is
  // narrowed while it streams.
  const asOneParagraph = async () => {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r)))));
    return page.evaluate(() => {
      const shown = document.querySelector('[data-card="streaming"] .qa-answer');
      const whole = shown.cloneNode(false);
      whole.textContent = shown.textContent;
      shown.after(whole);
      const heights = [shown.getBoundingClientRect().height, whole.getBoundingClientRect().height];
      whole.remove();
      return { same: heights[0] === heights[1], heights, blocks: shown.querySelectorAll('span').length };
    });
  };
  for (let i = 0; i < 4; i += 1) {
    await page.evaluate(
      ([id, from]) => {
        for (let k = from; k < from + 150; k += 1) window.__TAMSU_IPC__.channel(id, `word ${k} `);
      },
      [channel, i * 150],
    );
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
  }
  let laid = await asOneParagraph();
  assert(laid.same && laid.blocks > 2, `the streamed blocks as one paragraph: ${JSON.stringify(laid)}`);
  await page.screenshot({ path: join(shots, 'search-answer-streaming.png') });
  await page.setViewportSize({ width: 860, height: 720 });
  laid = await asOneParagraph();
  assert(laid.same, `the streamed blocks after a narrower window: ${JSON.stringify(laid)}`);
  await page.setViewportSize({ width: 1100, height: 720 });
  laid = await asOneParagraph();
  assert(laid.same, `the streamed blocks after a wider window: ${JSON.stringify(laid)}`);
  answer({
    answer: 'We ship on Friday, once the review is done.',
    indexed_sessions: 2,
    total_chunks: 9,
    citations: [
      { session_id: 's1', session_title: 'Budget review', created_at_unix_seconds: 1_800_000_000, start_ms: 65_000, score: 0.81, excerpt: 'We ship on Friday <img src=x onerror=alert(1)> after the review.' },
      { session_id: 's2', session_title: '', score: 0.42, excerpt: 'Friday works for design.' },
    ],
  });
  await page.waitForSelector('[data-card="answer"] :text("Sources")');
  equal(await page.$$eval('img', (els) => els.filter((e) => e.getAttribute('src') === 'x').length), 0, 'an excerpt is text');
  await page.screenshot({ path: join(shots, 'search-answer.png') });
  await clean(page, errors, 'search answer');
  await page.close();
});

test('the Analyzer with a stored result, a run and its discard question', async () => {
  const runs = [];
  const result = (prompt_id, prompt_name, markdown) => ({ session_id: 's1', prompt_id, prompt_name, markdown, model: 'm', generated_at_unix_seconds: 1_800_000_500 });
  const core = gateCore({
    machine_settings: () => ({ machine: 'desk-1', settings: { nerd_mode: true, appearance: 'light', css_theme: null, ui_zoom: 1, show_tray_icon: true, minimize_on_close: null } }),
    list_sessions: () => LIBRARY_ROWS,
    list_tags: () => SETTINGS_TAGS,
    list_prompts: () => PROMPT_ROWS,
    builtin_model_status: () => ({ model: { installed: false, warming: false, capability: 'unsupported' }, provider: { state: 'Configured', provider: 'openai', hint: null } }),
    analysis_load: ({ sessionId, promptId }) => (sessionId === 's1' && promptId === 'builtin:pm' ? result('builtin:pm', 'Project Manager coaching', '## Coaching\n- <img src=x onerror=alert(1)> stays text\n- Close the pilot scope') : null),
    run_analysis: ({ req }) => {
      runs.push(req);
      return result(req.prompt_id ?? 'adhoc', req.prompt_id ? 'Standup notes' : 'Ad Hoc', '## Blockers\n- None this week');
    },
  });
  const page = await screenOf(core, '.rail', 'analyzer', async (p) => {
    await p.click('.rail [data-nav="analyzer"]');
    await p.waitForSelector('[data-page="analyzer"] [data-result="analysis"]');
  });
  const errors = page.errors;
  equal(await page.$$eval('img', (els) => els.filter((e) => e.getAttribute('src') === 'x').length), 0, 'a result is text');
  await page.click('.select__trigger[aria-label="Topic"]');
  await page.click('.select__option:has-text("Standup notes")');
  await page.waitForFunction(() => !document.querySelector('[data-result="analysis"]'));
  await page.click('button:has-text("Run Analysis")');
  await page.waitForSelector('[data-result="analysis"] :text("None this week")');
  equal(runs, [{ session_id: 's1', prompt_id: 'user:1' }], 'a saved prompt runs by its id');
  await page.screenshot({ path: join(shots, 'analyzer-run.png') });
  await page.fill('[data-page="analyzer"] textarea', 'List blockers, owners and dates.');
  await page.click('.select__trigger[aria-label="Topic"]');
  await page.click('.select__option:has-text("Ad Hoc…")');
  await page.waitForSelector('.modal__title:has-text("Discard unsaved changes?")');
  await page.screenshot({ path: join(shots, 'analyzer-discard.png') });
  await clean(page, errors, 'analyzer');
  // Leaving the page with the edits asks too.
  await page.click('.modal button:has-text("Cancel")');
  await page.waitForFunction(() => !document.querySelector('.modal'));
  await page.click('.rail >> text=Library');
  await page.waitForSelector('.modal__title:has-text("Discard unsaved prompt edits?")');
  await page.screenshot({ path: join(shots, 'analyzer-leave.png') });
  await clean(page, errors, 'analyzer leave question');
  await page.close();
});

test('Workflows and History: the list, the editor and an expanded run', async () => {
  const flow = (over) => ({
    id: 'w1',
    name: 'Plan notes',
    enabled: true,
    trigger: 'finalized',
    condition: { type: 'all', children: [{ type: 'title_contains', needle: 'plan' }, { type: 'any', children: [] }] },
    actions: [{ type: 'run_prompt', prompt_id: 'builtin:pm', send_to_integration: null, write_to_dir: '/home/ana/notes' }],
    created_at_unix_seconds: 1_800_000_000,
    ...over,
  });
  const run = (over) => ({
    run_id: 'r1',
    at_unix_seconds: 1_800_000_100,
    workflow_id: 'w1',
    workflow_name: 'Plan notes',
    session_id: 'tamsu-1',
    session_title: 'Sprint plan <img src=x onerror=alert(1)>',
    trigger: 'finalized',
    status: 'ok',
    steps: [{ label: 'Run prompt: Project manager', status: 'ok', duration_ms: 1840 }],
    ...over,
  });
  const core = gateCore({
    machine_settings: () => ({ machine: 'desk-1', settings: { nerd_mode: true, appearance: 'light', css_theme: null, ui_zoom: 1, show_tray_icon: true, minimize_on_close: null } }),
    workflows_list: () => [flow({ id: 'w2', name: 'Tell the team', enabled: false, trigger: 'deleted', condition: { type: 'all', children: [] }, actions: [{ type: 'push_integration', integration_id: 'i1' }] }), flow()],
    workflow_upsert: ({ req }) => req,
    workflow_delete: () => null,
    list_prompts: () => PROMPT_ROWS,
    pick_directory: () => null,
    workflow_history_read: ({ skip }) => (skip > 0 ? [] : [run(), run({ run_id: 'r2', at_unix_seconds: 1_800_000_050, status: 'partial', session_title: null, steps: [{ label: 'Run prompt: Project manager', status: 'ok', duration_ms: 900 }, { label: 'Send to Team hook', status: 'error: POST https://hooks.example: 502', duration_ms: 120 }] })]),
    workflow_queue_state: () => [{ run_id: 'q1', workflow_id: 'w1', workflow_name: 'Plan notes', session_id: 'tamsu-2', session_title: 'Standup', tag_ids: [], trigger: 'finalized', actions: [], attempts: 0, created_at_unix_seconds: 1_800_000_200 }],
    ...whereTable({
      list_integrations: () => [],
      integration_history: ({ skip }) => (skip > 0 ? [] : [{ at_unix_seconds: 1_800_000_100, session_id: 'tamsu-1', meeting_id: 'm', meeting_title: 'Sprint plan', integration_id: 'i1', integration_name: 'Team hook', kind: 'webhook', payloads_sent: ['summary'], status: 'ok', run_id: 'r1' }]),
    }),
  });
  const page = await screenOf(core, '.rail', 'workflows-list', async (p) => {
    await p.click('.rail [data-nav="tasks"]');
    await p.waitForSelector('.workflow-row__name:has-text("Plan notes")');
  });
  const errors = page.errors;
  equal(await page.$$eval('.workflow-row__name', (els) => els.map((e) => e.textContent)), ['Plan notes', 'Tell the team'], 'switched-on workflows first');
  await page.click('[data-workflow="w1"] button:has-text("Edit")');
  await page.waitForSelector('text=An empty ANY group never matches.');
  await picture(page, errors, 'workflows-editor');
  await page.click('button:has-text("Cancel")');
  await page.click('.rail [data-nav="history"]');
  await page.waitForSelector('tr[data-kind="run"]');
  await page.click('tr[data-kind="run"] >> nth=1');
  await page.waitForSelector('.history-steps :text("Send to Team hook")');
  equal(await page.$$eval('img', (els) => els.filter((e) => e.getAttribute('src') === 'x').length), 0, 'a title is text');
  await picture(page, errors, 'history-expanded');
  await page.close();
});

// A big library on the Search page: every hit of an empty query, then a
// query typed over them. Their times are the benchmark's (bench.mjs,
// docs/benchmarks-interface.md); here, that every hit arrives.
test('Search: of 2,000 hits fifty are in the page, a query typed over them marks its words, and scrolling brings the rest', async () => {
  const { commands, answeredAt } = hitsCommands(HITS);
  const core = gateCore(commands);
  const { page, errors } = await openApp(core);
  const { shown } = await showHits(page, HITS, answeredAt);
  assert(shown > 0 && shown < HITS, `${shown} of ${HITS} hits in the page`);
  await typeOverHits(page);
  // Scrolling to the end brings every later hit in.
  for (let n = 0; n < 100; n += 1) {
    const count = await page.evaluate(() => {
      const scroller = document.querySelector('[data-page="search"]');
      scroller.scrollTop = scroller.scrollHeight;
      return document.querySelectorAll('.search-hit').length;
    });
    if (count === HITS) break;
    await page.waitForTimeout(50);
  }
  const titles = await page.$$eval('.search-hit', (els) => els.map((e) => e.textContent));
  equal(titles.length, HITS, 'every hit in the page at the end');
  assert(titles[HITS - 1].includes(`Weekly planning ${HITS - 1}`), `the last hit: ${titles[HITS - 1]}`);
  await clean(page, errors, 'search hits');
  await page.close();
});

// A streamed answer paced as a model writes, and one as fast as the page
// takes its pieces: each card holds every piece, in order.
test('Search: a streamed answer, paced or as fast as it comes, holds every piece in order', async () => {
  const { commands, streamer } = askCommands();
  const core = galleryCore(commands);
  const { page, errors } = await openGallery(core, '?search');
  const stream = await streamer(page);
  for (const [pieces, perSecond] of [
    [300, 100],
    [4000, 0],
  ]) {
    const run = await stream(pieces, perSecond);
    assert(run.whole, `the streaming card of ${pieces} pieces at ${perSecond || 'full speed'} lost or reordered a piece`);
  }
  await clean(page, errors, 'streamed answer');
  await page.close();
});

async function main() {
  if (!existsSync(join(dist, 'index.html'))) throw new Error('dist/ is missing: run `vite build` first');
  if (!existsSync(bootstrap)) throw new Error(`the shell's bootstrap script is missing: ${bootstrap}`);
  if (!existsSync(tablePath)) throw new Error(`the core's command table ${tablePath} is missing: build the core first (scripts/build.sh release)`);
  commandNames = JSON.parse(readFileSync(tablePath, 'utf8')).commands.map((row) => row.name);
  policy = pagePolicy();
  execFileSync(process.execPath, [join(app, 'node_modules/vite/bin/vite.js'), 'build', '--config', 'test/gallery/vite.config.ts', '--logLevel', 'error'], { cwd: app, stdio: 'inherit' });
  mkdirSync(shots, { recursive: true });
  site = await serve(dist, policy);
  gallerySite = await serve(gallery, policy);
  browser = await launch();
  let passed = 0;
  let failed = 0;
  try {
    const only = process.argv[2];
    for (const t of tests.filter((each) => !only || each.name.includes(only))) {
      cores = [];
      try {
        await t.fn();
        // A call the core could not answer is a screen the user would see
        // fail with "Command … not found".
        const strays = cores.flatMap((core) => core.strays);
        assert(strays.length === 0, `called outside the core's table: ${[...new Set(strays)].join(', ')}`);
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
