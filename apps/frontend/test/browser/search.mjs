// The Search page under load, shared by the browser harness (which checks
// that the hits and the streamed answer arrive whole) and the interface
// benchmark (which times them): 2,000 hits of an empty query with a query
// typed over them, and a streamed answer of many pieces, each a message of
// the call's channel as the shell hands it to the page.

// In the page: records every long task until `window.__longTasks()`.
export const WATCH_LONG_TASKS = () => {
  const tasks = [];
  const observer = new PerformanceObserver((list) => tasks.push(...list.getEntries().map((e) => Math.round(e.duration))));
  observer.observe({ type: 'longtask' });
  window.__longTasks = async () => {
    await new Promise((r) => setTimeout(r, 100));
    observer.disconnect();
    return tasks;
  };
};

// In the page: resolves once `selector` shows `text` and the frame after it
// has drawn.
export const PAINTED = ([selector, text]) =>
  new Promise((resolve) => {
    const check = () => {
      if (document.querySelector(selector)?.textContent.includes(text)) requestAnimationFrame(() => requestAnimationFrame(resolve));
      else requestAnimationFrame(check);
    };
    check();
  });

export const HITS = 2000;

// The core's side of a library of `count` sessions, every one a hit of the
// empty query; `answeredAt()` is when it last answered a search.
export function hitsCommands(count = HITS) {
  let answeredAt = 0;
  const hits = Array.from({ length: count }, (_, i) => ({
    session_id: `s${i}`,
    title: `Weekly planning ${i}`,
    created_at_unix_seconds: 1_800_000_000 - i * 3600,
    tag_ids: [],
    snippet: null,
    match_source: 'transcript',
    matches: [{ source: 'transcript', snippet: `… we agreed the planning budget for quarter ${(i % 4) + 1} stays as it is …` }],
  }));
  return {
    commands: {
      list_tags: () => [],
      list_contacts: () => [],
      search_sessions: () => {
        answeredAt = Date.now();
        return hits;
      },
    },
    answeredAt: () => answeredAt,
  };
}

// From the rail to the frame after "{count} matches" shows: the time from
// the core's answer to that frame, and the hits in the page then.
export async function showHits(page, count, answeredAt) {
  await page.waitForSelector('.rail');
  await page.click('.rail >> text=Search');
  await page.evaluate(PAINTED, ['[data-testid="search-count"]', `${count} matches`]);
  const paintedAt = await page.evaluate(() => Date.now());
  return { paint: paintedAt - answeredAt(), shown: await page.$$eval('.search-hit', (els) => els.length) };
}

// Twenty characters at ten a second, as keys pressed in the field, until
// the answer to them marks its words; the long tasks meanwhile.
export async function typeOverHits(page) {
  await page.focus('input[type="search"]');
  await page.evaluate(WATCH_LONG_TASKS);
  await page.keyboard.type('planning budget 2027', { delay: 100 });
  await page.waitForTimeout(400);
  const tasks = await page.evaluate(() => window.__longTasks());
  await page.waitForFunction(() => {
    const marked = new Set([...document.querySelectorAll('.search-hit__snippet mark')].map((e) => e.textContent));
    return marked.size === 2 && marked.has('planning') && marked.has('budget');
  });
  return tasks;
}

// Pieces a block of the streamed answer's steady figure.
export const BLOCK = 250;

// The core's side of a question whose answer streams in as the case sends
// it: `commands` for the fake core (of the element gallery, whose Search
// page has the question), `stream(page)` for the runs.
export function askCommands() {
  let channel = null;
  let finish = null;
  const commands = {
    list_tags: () => [],
    list_contacts: () => [],
    search_sessions: () => [],
    builtin_model_status: () => ({ model: { installed: false, warming: false, capability: 'unsupported' }, provider: { state: 'Configured', provider: 'openai', hint: null } }),
    qa_ask_stream: ({ onToken }) => {
      channel = Number(/(\d+)$/.exec(onToken)[1]);
      return new Promise((resolve) => (finish = resolve));
    },
  };
  // One run: a question, its answer in `pieces` pieces at `perSecond` (0:
  // as fast as the page takes them), then the finished answer. Returns the
  // time, the appends' own cost in all and by block of BLOCK pieces, the
  // steady figure (the median block's cost times the blocks), the engine's
  // script and style-and-layout time, the long tasks, and whether the
  // streaming card held every piece, in order, before the answer came.
  const streamer = async (page) => {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    return async (pieces, perSecond) => {
      channel = null;
      await page.fill('input[type="search"]', `what did we decide about pricing ${pieces}?`);
      await page.click('button:has-text("Ask")');
      for (let i = 0; i < 50 && channel === null; i += 1) await new Promise((r) => setTimeout(r, 20));
      if (channel === null) throw new Error('the question was not asked');
      // Each run starts on a collected heap, so that none pays for the
      // garbage of the run before it.
      await cdp.send('HeapProfiler.collectGarbage');
      await page.evaluate(WATCH_LONG_TASKS);
      const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
      const start = await metrics();
      const ms = await page.evaluate(
        ([id, n, rate, block]) =>
          new Promise((resolve) => {
            const started = performance.now();
            let i = 0;
            // Each piece a task of its own, as the shell hands them over; at
            // full speed through a message port, which no timer clamps.
            const port = new MessageChannel();
            const next = () => (rate ? setTimeout(send, 1000 / rate) : port.port2.postMessage(null));
            // The appends' own cost: each piece's task, with the render it
            // starts in the microtask after it, without the frames drawn
            // between tasks; summed whole and per block of BLOCK pieces.
            let cost = 0;
            const blocks = new Array(Math.ceil(n / block)).fill(0);
            const send = () => {
              const before = performance.now();
              const at = Math.floor(i / block);
              window.__TAMSU_IPC__.channel(id, i === n - 1 ? 'END. ' : `word ${i} `);
              queueMicrotask(() =>
                queueMicrotask(() => {
                  const spent = performance.now() - before;
                  cost += spent;
                  blocks[at] += spent;
                }),
              );
              i += 1;
              if (i < n) next();
              else {
                const shown = () => {
                  const card = document.querySelector('[data-card="streaming"] .qa-answer');
                  if (card?.textContent.includes('END.')) {
                    const text = card.textContent;
                    requestAnimationFrame(() => requestAnimationFrame(() => resolve({ ms: performance.now() - started, cost, blocks, text })));
                  } else requestAnimationFrame(shown);
                };
                shown();
              }
            };
            port.port1.onmessage = send;
            send();
          }),
        [channel, pieces, perSecond, BLOCK],
      );
      const end = await metrics();
      const spent = (name) => (end[name] - start[name]) * 1000;
      const sorted = [...ms.blocks].sort((x, y) => x - y);
      const middle = (sorted[(sorted.length - 1) >> 1] + sorted[sorted.length >> 1]) / 2;
      const expected = Array.from({ length: pieces }, (_, i) => (i === pieces - 1 ? 'END. ' : `word ${i} `)).join('');
      const measured = {
        ms: ms.ms,
        cost: ms.cost,
        blocks: ms.blocks,
        whole: ms.text === expected,
        steady: middle * sorted.length,
        script: spent('ScriptDuration'),
        layout: spent('LayoutDuration') + spent('RecalcStyleDuration'),
        tasks: await page.evaluate(() => window.__longTasks()),
      };
      finish({ answer: 'Done.', indexed_sessions: 1, total_chunks: 1, citations: [] });
      await page.waitForSelector('[data-card="answer"]');
      return measured;
    };
  };
  return { commands, streamer };
}
