// The interface benchmark: the built page in headless Chromium under the
// program's policy, a fake core behind the bridge, times taken with the
// page's Performance API.
//   - the library: from the route's mark (the click on "Library") to the
//     first frame with rows, for 2,000 and 20,000 sessions; then scrolling
//     to the end, with every long task recorded;
//   - a 3-hour and a 6-hour transcript (a turn every 6 s): from the click
//     on the session's row to the first frame with its turns, and to the
//     frame with every turn in the page; a warm-up pair, then the two sizes
//     in turns on a collected heap, held on the median pair's ratio;
//   - Search: 2,000 hits of an empty query, from the core's answer to the
//     frame that shows them, then 20 characters typed over them with every
//     long task recorded; a streamed answer of 2,000 pieces at 100 a
//     second with its long tasks, then as fast as the page takes them, a
//     warm-up run and STREAM_PAIRS pairs of 2,000 and 4,000, held on the
//     median pair's ratio of the steady figure;
//   - Settings → Mobile Sync with 10 phones and 200 refused recordings: 50
//     "sync:changed" spread over 1 s while the core takes 4 ms a status (its
//     own benchmark's figure) and 30 ms, with every long task recorded and
//     the status calls in flight counted.
// Medians of RUNS fresh pages each (TRANSCRIPT_RUNS pairs for the
// transcript). Figures: docs/benchmarks-interface.md.
//   node test/browser/bench.mjs     (after `vite build` and the core's build)
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { FakeCore } from '../fake-core/core.mjs';
import { launch, openPage } from './browser.mjs';
import { gateCommands } from './cores.mjs';
import { askCommands, HITS, hitsCommands, showHits, typeOverHits } from './search.mjs';
import { burstCommands, changeBurst } from './mobileSync.mjs';
import { pagePolicy, serve } from './serve.mjs';
import { GALLERY_ROWS } from '../gallery/rows.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const app = resolve(here, '../..');
const repo = resolve(app, '../..');
const dist = join(app, 'dist');
const bootstrap = process.env.TAMSU_SHELL_BOOTSTRAP ?? join(repo, 'shell/bootstrap/bridge.js');
const tablePath = process.env.TAMSU_COMMANDS_JSON ?? join(repo, 'build/release/app/commands.json');
const RUNS = Number(process.env.TAMSU_BENCH_RUNS ?? 5);
const TRANSCRIPT_RUNS = Number(process.env.TAMSU_BENCH_TRANSCRIPT_RUNS ?? 9);
const STREAM_PAIRS = Number(process.env.TAMSU_BENCH_STREAM_PAIRS ?? 9);
// TAMSU_BENCH_PARTS=transcript measures the transcript alone (or sync, the
// Mobile Sync burst; live, the live lines of a finalizing 4- and 8-hour
// meeting, only when asked for).
const PARTS = (process.env.TAMSU_BENCH_PARTS ?? 'library,transcript,search,sync').split(',');
const gallery = join(app, 'test-results/gallery');

const START = 1_800_000_000;

function libraryRows(count) {
  const rows = [];
  for (let i = 0; i < count; i += 1) {
    rows.push({
      session_id: `tamsu-${START - i * 3600}`,
      created_at_unix_seconds: START - i * 3600,
      finalized_at_unix_seconds: START - i * 3600 + 1800,
      duration_seconds: 1800 + (i % 7) * 300,
      title: `Weekly sync ${i}`,
      tag_ids: i % 3 === 0 ? ['t1', 't2'] : [],
      has_transcript: true,
      has_dedup: true,
      has_summary: false,
      interrupted: false,
      recording_kind: null,
      locked: false,
      waiting_for_key: false,
    });
  }
  return rows;
}

const WORDS = 'we ship the pricing page on friday after the review and the legal check of the new terms'.split(' ');
function transcript(hours) {
  const lines = ['# Transcript'];
  const turns = hours * 600;
  for (let i = 0; i < turns; i += 1) {
    const t = i * 6;
    const hms = [Math.floor(t / 3600), Math.floor(t / 60) % 60, t % 60].map((n) => String(n).padStart(2, '0')).join(':');
    const text = Array.from({ length: 14 }, (_, k) => WORDS[(i + k * 5) % WORDS.length]).join(' ');
    lines.push(`[${hms}] **${['Ana', 'Bo', 'Me', 'Carla'][i % 4]}**: ${text}.`);
  }
  return { md: lines.join('\n'), turns };
}

// The live lines of a meeting of `hours` still finalizing: a line every
// 1.8 s, the two tracks in turns, each its own turn.
function liveTranscript(hours) {
  const count = hours * 2000;
  return Array.from({ length: count }, (_, i) => ({
    track: i % 2 === 0 ? 'system' : 'mic',
    start_ms: i * 1800,
    end_ms: i * 1800 + 1700,
    text: `${Array.from({ length: 10 }, (_, k) => WORDS[(i + k * 5) % WORDS.length]).join(' ')}.`,
  }));
}

function coreFor(names, rows, transcriptMd = '', liveLines = []) {
  return new FakeCore(
    gateCommands({
      list_sessions: () => rows,
      list_tags: () => [
        { id: 't1', name: 'Planning', color_hex: '#1E81C8', use_count: 3, prompt_md: '', vocab_md: '', created_at_unix_seconds: 1 },
        { id: 't2', name: 'Legal', color_hex: '#C8451E', use_count: 2, prompt_md: '', vocab_md: '', created_at_unix_seconds: 1 },
      ],
      read_session: ({ sessionId }) => ({
        session_id: sessionId,
        manifest_json: { session_id: sessionId, created_at_unix_seconds: START, chunks: [{ duration_seconds: 1800 }] },
        transcript_md: transcriptMd,
        has_dedup: true,
        has_transcript: true,
        has_summary: false,
      }),
      session_meta_get: ({ sessionId }) => ({ session_id: sessionId, title: 'Weekly', tag_ids: [], attendees: [], has_notes: false, has_summary: false, recording_segments: 1, sent_integration_ids: [], recording_kind: null }),
      session_has_playback_audio: () => false,
      tag_suggest_for_session: () => ({ last_time: null, vocab: [] }),
      read_live_transcript: () => liveLines,
      ...Object.fromEntries(Object.entries({ summary_load: () => null, ai_jobs_list: () => [], list_session_speakers: () => [] }).filter(([n]) => names.includes(n))),
    }),
    { names },
  );
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// In the page: resolves with the time from `mark` to the first animation
// frame in which `ready()` holds.
const UNTIL_FRAME = `(mark, ready) => new Promise((resolve) => {
  const check = () => {
    if (ready()) {
      performance.measure(mark + ':done', mark);
      resolve(performance.getEntriesByName(mark + ':done').at(-1).duration);
    } else requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
})`;

async function library(browser, site, names, count) {
  const core = coreFor(names, libraryRows(count));
  const { page, errors } = await openPage(browser.context, core, bootstrap);
  await page.goto(`${site.origin}/`);
  await page.waitForSelector('.session-row');
  await page.click('.rail >> text=Settings');
  await page.waitForSelector('.session-row', { state: 'detached' });
  await page.waitForTimeout(200);
  const paint = await page.evaluate(`(() => {
    const untilFrame = ${UNTIL_FRAME};
    window.__reloadTasks = [];
    new PerformanceObserver((list) => window.__reloadTasks.push(...list.getEntries().map((e) => e.duration))).observe({ type: 'longtask' });
    performance.mark('route:library');
    document.querySelector('[data-nav="library"]').click();
    return untilFrame('route:library', () => document.querySelector('.session-row') !== null);
  })()`);
  // The reload that follows the first frame is answered and drawn before
  // the scroll starts; its long tasks are counted apart from the scroll's.
  const asked = () => core.calls.filter((c) => c.command === 'list_sessions').length;
  for (let i = 0; i < 100 && asked() < 2; i += 1) await page.waitForTimeout(50);
  await page.waitForTimeout(500);
  const reloadTask = await page.evaluate('Math.max(0, ...window.__reloadTasks)');
  // Scrolling to the end with the long tasks recorded: a screen a frame
  // through 2,000 rows; through more, a tenth of the list a frame.
  const stepShare = count > 2000 ? 0.1 : 0;
  const scroll = await page.evaluate(`new Promise((resolve) => {
    const tasks = [];
    const observer = new PerformanceObserver((list) => tasks.push(...list.getEntries().map((e) => ({ at: e.startTime - started, ms: e.duration }))));
    observer.observe({ type: 'longtask' });
    const box = document.querySelector('[data-testid="library-list"]');
    const scroller = (() => {
      for (let el = box; el; el = el.parentElement) if (el.scrollHeight > el.clientHeight + 1 && getComputedStyle(el).overflowY !== 'visible') return el;
      return box;
    })();
    const started = performance.now();
    const step = () => {
      scroller.scrollTop += ${stepShare} > 0 ? Math.ceil(scroller.scrollHeight * ${stepShare}) : scroller.clientHeight;
      if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1) {
        setTimeout(() => {
          observer.disconnect();
          const last = document.querySelectorAll('.session-row');
          resolve({ tasks, ms: performance.now() - started, lastTitle: last[last.length - 1]?.textContent ?? '' });
        }, 300);
      } else requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  })`);
  if (errors.length) throw new Error(errors.join('\n'));
  if (!scroll.lastTitle.includes(`Weekly sync ${count - 1}`)) throw new Error(`the end of the list was not reached: ${scroll.lastTitle}`);
  await page.close();
  return { paint, reloadTask, tasks: scroll.tasks, scrollMs: scroll.ms };
}

async function transcriptOpen(browser, site, names, hours, profile = false) {
  const { md, turns } = transcript(hours);
  const core = coreFor(names, libraryRows(2), md);
  const { page, errors } = await openPage(browser.context, core, bootstrap);
  await page.goto(`${site.origin}/`);
  await page.waitForSelector('.session-row');
  // The second row: its detail is not yet shown, so the click opens it.
  await page.waitForSelector('[data-testid="transcript-turns"] .turn');
  await page.waitForTimeout(200);
  // Each open starts on a collected heap, so that none pays for the
  // garbage of the first detail's render.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  if (profile) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
    await cdp.send('Profiler.start');
    await cdp.send('Performance.enable');
  }
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const before = profile ? await metrics() : null;
  // Two figures: the tab shown (the first frame with the new session's
  // turns on screen) and every turn in the page (what find in page reads).
  const { ms, allMs, longest } = await page.evaluate(`(() => {
    const untilFrame = ${UNTIL_FRAME};
    const tasks = [];
    const observer = new PerformanceObserver((list) => tasks.push(...list.getEntries().map((e) => e.duration)));
    observer.observe({ type: 'longtask' });
    const pane = () => document.querySelector('.detail[data-session="${libraryRows(2)[1].session_id}"] [data-testid="transcript-turns"]');
    const rows = document.querySelectorAll('.session-row');
    performance.mark('row:click');
    rows[1].click();
    return untilFrame('row:click', () => pane()?.querySelector('.turn') != null).then((ms) =>
      untilFrame('row:click', () => pane().querySelectorAll('.turn').length === ${turns}).then((allMs) => {
        observer.disconnect();
        return { ms, allMs, longest: Math.max(0, ...tasks) };
      }));
  })()`);
  if (profile) {
    const after = await metrics();
    for (const k of ['ScriptDuration', 'RecalcStyleDuration', 'LayoutDuration', 'TaskDuration', 'Nodes', 'LayoutCount', 'RecalcStyleCount'])
      console.log(`  ${k}: ${k.endsWith('Duration') ? ((after[k] - before[k]) * 1000).toFixed(1) + ' ms' : after[k] - before[k]}`);
    const { profile: cpu } = await cdp.send('Profiler.stop');
    printProfile(cpu);
  }
  if (errors.length) throw new Error(errors.join('\n'));
  await page.close();
  return { ms, allMs, longest, turns };
}

// A session without its transcript yet: from the click on its row to the
// frame with every live line in the page, and the longest task meanwhile.
async function liveOpen(browser, site, names, hours) {
  const lines = liveTranscript(hours);
  const core = coreFor(names, libraryRows(2), '', lines);
  const { page, errors } = await openPage(browser.context, core, bootstrap);
  await page.goto(`${site.origin}/`);
  await page.waitForSelector('.session-row');
  await page.waitForSelector('.live-off-card--banner', { timeout: 120000 });
  await page.waitForTimeout(200);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const { allMs, longest } = await page.evaluate(`(() => {
    const untilFrame = ${UNTIL_FRAME};
    const tasks = [];
    const observer = new PerformanceObserver((list) => tasks.push(...list.getEntries().map((e) => e.duration)));
    observer.observe({ type: 'longtask' });
    const pane = () => document.querySelector('.detail[data-session="${libraryRows(2)[1].session_id}"] .transcript-tab');
    performance.mark('row:live');
    document.querySelectorAll('.session-row')[1].click();
    return untilFrame('row:live', () => pane()?.querySelectorAll('.turn').length === ${lines.length}).then((allMs) => {
      observer.disconnect();
      return { allMs, longest: Math.max(0, ...tasks) };
    });
  })()`);
  if (errors.length) throw new Error(errors.join('\n'));
  await page.close();
  return { allMs, longest, lines: lines.length };
}

// With TAMSU_BENCH_PROFILE=1: the functions the 6-hour open spent most in.
function printProfile(cpu) {
  const self = new Map();
  const byId = new Map(cpu.nodes.map((n) => [n.id, n]));
  const counts = new Map();
  for (const id of cpu.samples) counts.set(id, (counts.get(id) ?? 0) + 1);
  for (const [id, n] of counts) {
    const f = byId.get(id).callFrame;
    const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').at(-1)}:${f.lineNumber}`;
    self.set(key, (self.get(key) ?? 0) + n);
  }
  const total = cpu.samples.length;
  for (const [key, n] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`  ${((n / total) * 100).toFixed(1)}%  ${key}`);
}

// One fresh page: 2,000 hits shown, then a query typed over them.
async function searchHits(browser, site, names) {
  const { commands, answeredAt } = hitsCommands(HITS);
  const core = new FakeCore(gateCommands(commands), { names });
  const { page, errors } = await openPage(browser.context, core, bootstrap);
  await page.goto(`${site.origin}/`);
  const { paint, shown } = await showHits(page, HITS, answeredAt);
  const tasks = await typeOverHits(page);
  if (errors.length) throw new Error(errors.join('\n'));
  await page.close();
  return { paint, shown, tasks };
}

// The streamed answer on the element gallery's Search page (its fake core
// has the question's row).
async function streamedAnswer(browser, gallerySite, names) {
  const { commands, streamer } = askCommands();
  const core = new FakeCore(commands, { names, landed: GALLERY_ROWS });
  const { page, errors } = await openPage(browser.context, core, bootstrap);
  await page.goto(`${gallerySite.origin}/index.html?search`);
  await page.waitForSelector('.page-header__title');
  const stream = await streamer(page);
  const lost = [];
  const run = async (pieces, perSecond) => {
    const r = await stream(pieces, perSecond);
    if (!r.whole) lost.push(`${pieces} at ${perSecond || 'full speed'}`);
    return r;
  };
  // At the rate a model writes, 100 pieces a second: 2,000 of them (20 s).
  const paced = await run(2000, 100);
  // Then as fast as the page takes them: one run of 2,000 to warm the
  // engine's compiled code, then 2,000 and 4,000 in turn, so that each
  // pair meets the same load on a shared machine.
  await run(2000, 0);
  const pairs = [];
  for (let i = 0; i < STREAM_PAIRS; i += 1) pairs.push({ two: await run(2000, 0), four: await run(4000, 0) });
  if (errors.length) throw new Error(errors.join('\n'));
  await page.close();
  return { paced, pairs, lost };
}

// One fresh page on Settings → Mobile Sync, then the burst of changes.
async function syncBurst(browser, site, names, answerMs) {
  const burst = burstCommands({ answerMs });
  const quiet = { list_asr_models: () => [], list_providers: () => [], list_tags: () => [], list_sessions: () => [], list_audio_sources: () => [], list_calendar_subscriptions: () => [], linux_firewall_hint: () => null };
  const core = new FakeCore(gateCommands({ ...Object.fromEntries(Object.entries(quiet).filter(([n]) => names.includes(n))), ...burst.commands }), { names });
  const { page, errors } = await openPage(browser.context, core, bootstrap);
  await page.goto(`${site.origin}/`);
  await page.waitForSelector('.rail');
  await page.click('.rail >> text=Settings');
  await page.click('.settings-tab >> text="Mobile Sync"');
  const run = await changeBurst(page, core, burst);
  if (errors.length) throw new Error(errors.join('\n'));
  await page.close();
  return run;
}

async function main() {
  for (const [what, path] of [
    ['dist/ (vite build)', join(dist, 'index.html')],
    ["the shell's bootstrap script", bootstrap],
    ["the core's command table", tablePath],
  ]) {
    if (!existsSync(path)) throw new Error(`${what} is missing: ${path}`);
  }
  const names = JSON.parse(readFileSync(tablePath, 'utf8')).commands.map((row) => row.name);
  const site = await serve(dist, pagePolicy());
  let gallerySite = null;
  if (PARTS.includes('search')) {
    execFileSync(process.execPath, [join(app, 'node_modules/vite/bin/vite.js'), 'build', '--config', 'test/gallery/vite.config.ts', '--logLevel', 'error'], { cwd: app, stdio: 'inherit' });
    gallerySite = await serve(gallery, pagePolicy());
  }
  const browser = await launch();
  const failures = [];
  try {
    if (PARTS.includes('library')) {
      const lib = {};
      // The two sizes take turns, so that the shared machine's load weighs on
      // both alike.
      const byCount = { 2000: [], 20000: [] };
      for (let i = 0; i < RUNS; i += 1) for (const count of [2000, 20000]) byCount[count].push(await library(browser, site, names, count));
      for (const count of [2000, 20000]) {
        const runs = byCount[count];
        const tasks = runs.flatMap((r) => r.tasks);
        const longest = tasks.reduce((a, t) => (t.ms > a.ms ? t : a), { at: 0, ms: 0 });
        lib[count] = { paint: median(runs.map((r) => r.paint)), scrollMs: median(runs.map((r) => r.scrollMs)) };
        console.log(
          `library ${count} rows: first rows ${lib[count].paint.toFixed(1)} ms (runs: ${runs.map((r) => r.paint.toFixed(1)).join(', ')}); ` +
            `scroll to the end ${lib[count].scrollMs.toFixed(0)} ms; long tasks ${tasks.length}, over 50 ms ${tasks.filter((t) => t.ms > 50).length}` +
            (longest.ms > 0 ? `, longest ${longest.ms.toFixed(0)} ms at ${longest.at.toFixed(0)} ms into the scroll` : '') +
            `; the reload's longest task ${median(runs.map((r) => r.reloadTask)).toFixed(0)} ms (median)`,
        );
      }
      const ratio = lib[20000].paint / lib[2000].paint;
      console.log(`library: 20,000 rows paint at ${ratio.toFixed(2)}× the 2,000`);
      // Nothing before the first frame grows with the list: its rows are
      // drawn from the window's last list and the reload follows the frame.
      if (ratio > 1.5) failures.push(`20,000 library rows took ${ratio.toFixed(2)}× the 2,000 to paint (at most 1.5×)`);
      if (lib[2000].paint > 300) failures.push(`2,000 library rows took ${lib[2000].paint.toFixed(0)} ms to paint (at most 300 ms)`);
    }
    if (PARTS.includes('transcript')) {
      // A warm-up pair first (the engine's compiled code, the caches), then
      // the two sizes take turns; the bound is held on the median of the
      // pairs' ratios, which one slow run on the shared machine does not move.
      await transcriptOpen(browser, site, names, 3);
      await transcriptOpen(browser, site, names, 6);
      const opens = { 3: [], 6: [] };
      const ratios = [];
      for (let i = 0; i < TRANSCRIPT_RUNS; i += 1) {
        for (const hours of [3, 6]) opens[hours].push(await transcriptOpen(browser, site, names, hours));
        ratios.push(opens[6][i].ms / opens[3][i].ms);
      }
      if (process.env.TAMSU_BENCH_PROFILE) await transcriptOpen(browser, site, names, 6, true);
      const open = {};
      const all = {};
      for (const hours of [3, 6]) {
        const runs = opens[hours];
        open[hours] = median(runs.map((r) => r.ms));
        all[hours] = median(runs.map((r) => r.allMs));
        console.log(
          `transcript ${hours} h (${runs[0].turns} turns): shown ${open[hours].toFixed(1)} ms after the click (runs: ${runs.map((r) => r.ms.toFixed(1)).join(', ')}); ` +
            `every turn in the page after ${all[hours].toFixed(1)} ms (runs: ${runs.map((r) => r.allMs.toFixed(0)).join(', ')}); ` +
            `the longest task from the click on: ${median(runs.map((r) => r.longest)).toFixed(0)} ms (median)`,
        );
      }
      const transcriptRatio = median(ratios);
      const allRatios = opens[6].map((r, i) => r.allMs / opens[3][i].allMs);
      console.log(`transcript: 6 h shown at ${transcriptRatio.toFixed(2)}× the 3 h, median of the pairs (pairs: ${ratios.map((r) => r.toFixed(2)).join(', ')})`);
      console.log(`transcript: every turn in the page, 6 h at ${median(allRatios).toFixed(2)}× the 3 h (pairs: ${allRatios.map((r) => r.toFixed(2)).join(', ')})`);
      if (open[3] > 500) failures.push(`a 3-hour transcript took ${open[3].toFixed(0)} ms to open (at most 500 ms)`);
      if (transcriptRatio > 2.2) failures.push(`a 6-hour transcript took ${transcriptRatio.toFixed(2)}× the 3-hour one to open (at most 2.2×)`);
    }
    if (PARTS.includes('live')) {
      // Not in the default parts: the live lines of a finalizing meeting.
      for (const hours of [4, 8]) {
        const runs = [];
        for (let i = 0; i < RUNS; i += 1) runs.push(await liveOpen(browser, site, names, hours));
        console.log(
          `live lines ${hours} h (${runs[0].lines} lines): every line in the page ${median(runs.map((r) => r.allMs)).toFixed(0)} ms after the click (runs: ${runs.map((r) => r.allMs.toFixed(0)).join(', ')}); ` +
            `the longest task ${median(runs.map((r) => r.longest)).toFixed(0)} ms (median)`,
        );
      }
    }
    if (PARTS.includes('search')) {
      const runs = [];
      for (let i = 0; i < RUNS; i += 1) runs.push(await searchHits(browser, site, names));
      const paint = median(runs.map((r) => r.paint));
      const typed = runs.flatMap((r) => r.tasks);
      console.log(
        `search ${HITS} hits: painted ${paint} ms after the core's answer (runs: ${runs.map((r) => r.paint).join(', ')}); ${runs[0].shown} rows in the page; ` +
          `typing 20 characters over them: long tasks ${JSON.stringify(runs.map((r) => r.tasks))}`,
      );
      if (paint > 300) failures.push(`${HITS} search hits took ${paint} ms to paint (at most 300 ms)`);
      if (typed.some((ms) => ms > 50)) failures.push(`a long task over 50 ms while typing over ${HITS} hits: ${JSON.stringify(typed)}`);

      const { paced, pairs, lost } = await streamedAnswer(browser, gallerySite, names);
      console.log(`search: a streamed answer of 2,000 pieces paced at 100/s: ${Math.round(paced.ms)} ms; long tasks ${JSON.stringify(paced.tasks)}`);
      if (paced.tasks.some((ms) => ms > 50)) failures.push(`a long task over 50 ms in a paced streamed answer: ${JSON.stringify(paced.tasks)}`);
      // The appends' cost is the pieces' own tasks; the engine's style and
      // layout of the growing answer between them is printed beside it.
      // The bound holds the median of the pairs' ratios of the steady
      // figure; the plain sums are printed beside it.
      const figure = (size, key) => median(pairs.map((p) => p[size][key]));
      const ratio = median(pairs.map((p) => p.four.steady / p.two.steady));
      const sums = figure('four', 'cost') / figure('two', 'cost');
      console.log(
        `search: at once, 2,000 pieces in ${Math.round(figure('two', 'ms'))} ms (appends ${Math.round(figure('two', 'cost'))} ms, steady ${Math.round(figure('two', 'steady'))} ms, style and layout ${Math.round(figure('two', 'layout'))} ms), ` +
          `4,000 in ${Math.round(figure('four', 'ms'))} ms (appends ${Math.round(figure('four', 'cost'))} ms, steady ${Math.round(figure('four', 'steady'))} ms, style and layout ${Math.round(figure('four', 'layout'))} ms); ` +
          `4,000 beside 2,000: ${ratio.toFixed(2)}× steady, ${sums.toFixed(2)}× in the sums; pairs ${JSON.stringify(pairs.map((p) => +(p.four.steady / p.two.steady).toFixed(2)))}`,
      );
      if (ratio > 2.2) failures.push(`the appends of 4,000 streamed pieces cost ${ratio.toFixed(2)}× those of 2,000 (at most 2.2×)`);
      if (lost.length) failures.push(`a streamed answer lost or reordered pieces: ${lost.join('; ')}`);
    }
    if (PARTS.includes('sync')) {
      for (const answerMs of [4, 30]) {
        const runs = [];
        for (let i = 0; i < RUNS; i += 1) runs.push(await syncBurst(browser, site, names, answerMs));
        const tasks = runs.flatMap((r) => r.tasks);
        const most = Math.max(...runs.map((r) => r.most));
        console.log(
          `mobile sync: 50 sync:changed in 1 s over 10 phones and 200 refusals, ${answerMs} ms a status: status calls ${JSON.stringify(runs.map((r) => r.asked))}, at most ${most} in flight; ` +
            `the last change shown after ${median(runs.map((r) => r.shownMs))} ms (runs: ${runs.map((r) => r.shownMs).join(', ')}); long tasks ${JSON.stringify(runs.map((r) => r.tasks))}`,
        );
        if (tasks.some((ms) => ms > 50)) failures.push(`a long task over 50 ms in a burst of sync:changed: ${JSON.stringify(tasks)}`);
        if (most > 1) failures.push(`${most} sync_status calls in flight at once in a burst of sync:changed (at most 1)`);
      }
    }
  } finally {
    await browser.close();
    await site.close();
    await gallerySite?.close();
  }
  if (failures.length) {
    console.error(failures.join('\n'));
    process.exitCode = 1;
  }
}

await main();
