import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError, type Handler } from '../../test/fake-core/core.mjs';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import type { SearchHit } from '../bridge/types';
import { activeFilters, excerptText, highlightPieces, highlightTerms, localDaySeconds, shownMatches } from './search';

vi.setConfig({ testTimeout: 20_000 });
const TZ = process.env.TZ;
afterEach(() => {
  process.env.TZ = TZ;
  vi.useRealTimers();
  removeFakeCore();
});

const marked = (text: string, query: string) =>
  highlightPieces(text, highlightTerms(query))
    .filter((p) => p.marked)
    .map((p) => p.text);

describe('highlighting', () => {
  it.each([
    ['budget "next quarter"', ['budget', 'next quarter']],
    ['a+b (c)', ['a+b', '(c)']],
    ['""', []],
    ['  "  " x  ', ['x']],
  ])('%j has the terms %j', (query, terms) => {
    expect(highlightTerms(query)).toEqual(terms);
  });

  it('marks terms literally and without regard to case', () => {
    expect(marked('The Budget for next quarter, not next week', 'budget "next quarter"')).toEqual(['Budget', 'next quarter']);
    expect(marked('a+b (c) and aab c', 'a+b (c)')).toEqual(['a+b', '(c)']);
    expect(marked('anything at all', '""')).toEqual([]);
    expect(marked('.*.*', '.*')).toEqual(['.*', '.*']);
    // Marks that stand for themselves in a pattern's Unicode mode but may not
    // be escaped there.
    expect(marked('Weekly check-in on e-mail, a/b and x,y=z', 'check-in e-mail a/b "x,y=z"')).toEqual(['check-in', 'e-mail', 'a/b', 'x,y=z']);
    expect(marked('tag: #q3-plan ~draft~', '#q3-plan ~draft~ :')).toEqual([':', '#q3-plan', '~draft~']);
  });

  it.each([
    ['meet meeting', 'The meeting about meet ups', ['meeting', 'meet']],
    ['plan "plan b"', 'Plan B, then the plan', ['Plan B', 'plan']],
    ['e e-mail', 'An e-mail', ['e-mail']],
  ])('%j marks each place by the longest term found there', (query, text, marks) => {
    expect(marked(text, query)).toEqual(marks);
  });
});

describe('the search rules', () => {
  it('reads From and To as local days', () => {
    process.env.TZ = 'Australia/Brisbane';
    // 2026-03-14 00:00 in Brisbane (UTC+10) is 2026-03-13 14:00 UTC
    expect(localDaySeconds('2026-03-14', false)).toBe(Date.UTC(2026, 2, 13, 14) / 1000);
    expect(localDaySeconds('2026-03-14', true)).toBe(Date.UTC(2026, 2, 14, 13, 59, 59) / 1000);
    expect(localDaySeconds('', false)).toBeUndefined();
  });

  // Where the clocks go back at midnight, the day's last hour comes twice
  // and its second pass belongs to it too; where they go forward at
  // midnight, the day starts at one.
  it.each([
    ['America/Santiago', '2026-04-04', true, Date.UTC(2026, 3, 5, 3, 59, 59)],
    ['America/Santiago', '2026-04-05', false, Date.UTC(2026, 3, 5, 4)],
    ['Asia/Beirut', '2026-10-24', true, Date.UTC(2026, 9, 24, 21, 59, 59)],
    ['America/Santiago', '2026-09-05', true, Date.UTC(2026, 8, 6, 3, 59, 59)],
    ['America/Santiago', '2026-09-06', false, Date.UTC(2026, 8, 6, 4)],
  ])('in %s, %s (end: %s) is at %i ms', (zone, day, end, ms) => {
    process.env.TZ = zone;
    expect(localDaySeconds(day, end)).toBe(ms / 1000);
  });

  it('counts tags and dates, not people', () => {
    expect(activeFilters(2, '2026-01-01', '')).toBe(3);
    expect(activeFilters(0, '', '')).toBe(0);
  });

  it.each([
    [220, 220, false],
    [221, 220, true],
  ])('an excerpt of %i characters shows %i, cut: %s', (length, kept, cut) => {
    const shown = excerptText('x'.repeat(length));
    expect(shown.replace('…', '')).toHaveLength(kept);
    expect(shown.endsWith('…')).toBe(cut);
  });

  it.each([
    ['[00:00:00] **Me**: We ship. [00:00:01] **Person A**: Friday.', '[00:00:00] Me: We ship. [00:00:01] Person A: Friday.'],
    ['a **bold** word: kept as written', 'a **bold** word: kept as written'],
  ])('an excerpt %j reads %j', (excerpt, shown) => {
    expect(excerptText(excerpt)).toBe(shown);
  });

  it('drops matches that repeat the title', () => {
    const hit = { session_id: 's', title: ' Budget Review', matches: [{ source: 'title', snippet: 'budget review ' }, { source: 'notes', snippet: 'x' }] };
    expect(shownMatches(hit as SearchHit).map((m) => m.source)).toEqual(['notes']);
  });
});

const hit = (id: string, over: Partial<SearchHit> = {}): SearchHit => ({
  session_id: id,
  title: id,
  created_at_unix_seconds: 1_800_000_000,
  tag_ids: [],
  snippet: null,
  match_source: 'transcript',
  matches: [],
  ...over,
});

const CONFIGURED = { builtin_model_status: () => ({ provider: { state: 'Configured', provider: 'openai', hint: '' } }) };

async function page(commands: Record<string, Handler>, { query, ask = true }: { query?: string; ask?: boolean } = {}) {
  const core = installFakeCore(
    { list_contacts: () => [], list_tags: () => [], search_sessions: () => [], ...CONFIGURED, ...commands },
    // Without question answering the table lacks its row.
    { landed: ask ? ['qa_ask_stream'] : [], without: ask ? [] : ['qa_ask_stream'] },
  );
  vi.resetModules();
  const { SearchScreen } = await import('./SearchScreen');
  const askState = await import('./askState');
  const opened: { id: string; focus?: unknown }[] = [];
  const props = {
    route: query === undefined ? { name: 'search' as const } : { name: 'search' as const, query },
    onOpenSession: (id: string, focus?: unknown) => opened.push({ id, focus }),
    onStartRecording: () => {},
    onGoToProviders: () => {},
    onEnterRecoveryKey: () => {},
    onProcessingStarted: () => {},
    onDiscarded: () => {},
  };
  // The page's pause before a search is timed by the test, not by how
  // busy the machine is.
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  const view = render(<SearchScreen {...props} />);
  await wait(250);
  return { core, opened, askState, view, props, SearchScreen };
}

const wait = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
    await settle(10);
  });
const box = () => screen.getByRole('searchbox', { name: 'Search' }) as HTMLInputElement;
const type = (text: string) => fireEvent.change(box(), { target: { value: text } });
const searches = (core: { calls: { command: string; args: any }[] }) => core.calls.filter((c) => c.command === 'search_sessions').map((c) => c.args.req);

describe('the Search page', () => {
  it('finds a Brisbane morning meeting on its local day, not one the evening before', async () => {
    process.env.TZ = 'Australia/Brisbane';
    const morning = new Date(2026, 2, 14, 8, 0).getTime() / 1000;
    const evening = new Date(2026, 2, 13, 23, 59).getTime() / 1000;
    const meetings = [hit('morning', { created_at_unix_seconds: morning }), hit('evening', { created_at_unix_seconds: evening })];
    const { core } = await page({
      search_sessions: ({ req }) =>
        meetings.filter((m) => (req.date_from === undefined || m.created_at_unix_seconds >= req.date_from) && (req.date_to === undefined || m.created_at_unix_seconds <= req.date_to)),
    });
    fireEvent.click(screen.getByRole('button', { name: 'Filters ▾' }));
    fireEvent.change(screen.getByLabelText('From'), { target: { value: '2026-03-14' } });
    fireEvent.change(screen.getByLabelText('To'), { target: { value: '2026-03-14' } });
    await wait(250);
    expect(searches(core).at(-1)).toEqual({ date_from: Date.UTC(2026, 2, 13, 14) / 1000, date_to: Date.UTC(2026, 2, 14, 13, 59, 59) / 1000 });
    expect(screen.getByText('(2 active)')).toBeTruthy();
    expect(screen.getByText('morning')).toBeTruthy();
    expect(screen.queryByText('evening')).toBeNull();
    expect(screen.getByTestId('search-count').textContent).toBe('1 match');
  });

  it.each([
    ['abc?', false, true],
    ['ab?', true, true],
    ['?', true, true],
    [' ? ', true, true],
    ['abc', null, false],
  ])('%j: Ask disabled %s, Enter asks %s', async (query, disabled, asks) => {
    const { core } = await page({ qa_ask_stream: () => ({ answer: 'A', indexed_sessions: 1, total_chunks: 1, citations: [] }) });
    type(query);
    const button = screen.queryByRole('button', { name: 'Ask' }) as HTMLButtonElement | null;
    expect(button === null ? null : button.disabled).toBe(disabled);
    fireEvent.keyDown(box(), { key: 'Enter' });
    await wait(10);
    expect(core.calls.filter((c) => c.command === 'qa_ask_stream').map((c) => c.args.req.query)).toEqual(asks ? [query.trim()] : []);
  });

  it('a question without the search model offers its download and is asked again once it is in', async () => {
    let installed = false;
    const { core } = await page({
      qa_ask_stream: () => {
        if (!installed) {
          throw appError(
            'TAMSU-E014',
            'The search model is missing.',
            'embedding model not available: /p/models/embeddings/model.onnx missing (no search model installed: download the search model from Search, or put model.onnx and tokenizer.json in the profile\'s models/embeddings)',
            'Config',
          );
        }
        return { answer: 'Friday.', indexed_sessions: 2, total_chunks: 9, citations: [] };
      },
      download_queue_enqueue: () => null,
    });
    type('when do we ship?');
    fireEvent.click(screen.getByRole('button', { name: 'Ask' }));
    await wait(10);
    expect(screen.getByText('The search model is missing. (TAMSU-E014)')).toBeTruthy();
    expect(document.body.textContent).not.toContain('embedding model not available');
    fireEvent.click(screen.getByRole('button', { name: 'Download search model (123 MB)' }));
    await wait(10);
    expect(core.calls.filter((c) => c.command === 'download_queue_enqueue').map((c) => c.args)).toEqual([{ kind: 'search', id: 'search-model' }]);
    installed = true;
    await act(async () => {
      await core.emit('download:finished', { id: 'search-model', kind: 'search', outcome: 'installed' });
    });
    await wait(10);
    expect(core.calls.filter((c) => c.command === 'qa_ask_stream')).toHaveLength(2);
    expect(screen.getByText('Answer · 2 indexed · 9 chunks')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Download search model/ })).toBeNull();
  });

  it.each([
    [1, 'Answer · 1 indexed · 1 chunk'],
    [9, 'Answer · 1 indexed · 9 chunks'],
  ])('counts %i chunks of the answer in words', async (chunks, line) => {
    await page({ qa_ask_stream: () => ({ answer: 'Friday.', indexed_sessions: 1, total_chunks: chunks, citations: [] }) });
    type('when do we ship?');
    fireEvent.click(screen.getByRole('button', { name: 'Ask' }));
    await wait(10);
    expect(screen.getByText(line)).toBeTruthy();
  });

  it('says how many meetings could not be read for the answer', async () => {
    await page({ qa_ask_stream: () => ({ answer: 'Friday.', indexed_sessions: 2, total_chunks: 9, unreadable_sessions: 1, citations: [] }) });
    type('when do we ship?');
    fireEvent.click(screen.getByRole('button', { name: 'Ask' }));
    await wait(10);
    expect(screen.getByText("Answer · 2 indexed · 9 chunks · 1 couldn't be read")).toBeTruthy();
  });

  it('searches nothing in question mode; removing "?" searches after 200 ms and clears the answer', async () => {
    const { core, askState } = await page({ qa_ask_stream: () => ({ answer: 'Friday.', indexed_sessions: 2, total_chunks: 9, citations: [] }) });
    expect(searches(core)).toEqual([{}]);
    type('when do we ship?');
    fireEvent.click(screen.getByRole('button', { name: 'Ask' }));
    await wait(10);
    expect(screen.getByText('Answer · 2 indexed · 9 chunks')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Filters ▾' }));
    fireEvent.change(screen.getByLabelText('From'), { target: { value: '2026-01-01' } });
    await wait(250);
    expect(searches(core)).toHaveLength(1);
    type('when do we ship');
    await wait(199);
    expect(searches(core)).toHaveLength(1);
    expect(askState.askStore.get().status).toBe('idle');
    expect(screen.queryByText('Friday.')).toBeNull();
    await wait(1);
    expect(searches(core)).toHaveLength(2);
    expect(searches(core).at(-1)).toMatchObject({ query: 'when do we ship' });
  });

  it('searches a query typed key by key once, for what the box holds after the pause', async () => {
    const { core } = await page({ search_sessions: ({ req }) => [hit(req.query ?? 'none')] });
    for (const text of ['b', 'bu', 'bud', 'budg', 'budget']) {
      type(text);
      await wait(150);
    }
    expect(searches(core)).toEqual([{}]);
    await wait(50);
    expect(searches(core)).toEqual([{}, { query: 'budget' }]);
    expect(screen.getByText('budget')).toBeTruthy();
    await wait(1000);
    expect(searches(core)).toHaveLength(2);
  });

  it('never lets an older slow search replace newer hits', async () => {
    const releases: ((hits: SearchHit[]) => void)[] = [];
    await page({ search_sessions: () => new Promise((r) => releases.push(r)) });
    type('old');
    await wait(250);
    type('new');
    await wait(250);
    await act(async () => {
      releases[2]([hit('fresh')]);
      await settle(10);
      releases[1]([hit('stale')]);
      await settle(10);
    });
    expect(screen.getByText('fresh')).toBeTruthy();
    expect(screen.queryByText('stale')).toBeNull();
  });

  it('marks the title, drops a title match, and says when only filters matched', async () => {
    const { opened } = await page({
      search_sessions: () => [
        hit('s1', { title: 'Budget review', matches: [{ source: 'title', snippet: 'budget review' }, { source: 'notes', snippet: 'the budget grows' }] }),
        hit('s2', { title: 'Plan', match_source: 'metadata', matches: [{ source: 'title', snippet: 'Plan' }] }),
        hit('s3', { title: 'Plan B', match_source: 'title', matches: [{ source: 'title', snippet: 'plan b' }] }),
      ],
    });
    type('budget');
    await wait(250);
    const rows = screen.getAllByRole('button').filter((b) => b.classList.contains('search-hit'));
    expect(within(rows[0]).getAllByText('Budget', { selector: 'mark' })).toHaveLength(1);
    expect(rows[0].textContent).not.toContain('title');
    expect(rows[1].textContent).toContain('matched on metadata (date / tag filter)');
    expect(rows[2].textContent).not.toContain('matched on metadata');
    fireEvent.click(within(rows[0]).getByTitle('Open notes'));
    fireEvent.click(rows[1]);
    expect(opened).toEqual([
      { id: 's1', focus: { tab: 'notes', query: 'budget' } },
      { id: 's2', focus: undefined },
    ]);
  });

  it('shows a failed search as the sentence for the user and no "No matches"', async () => {
    await page({
      search_sessions: () => {
        throw appError('TAMSU-E010', 'Search failed.', 'index read failed', 'Io');
      },
    });
    expect(screen.getByText('Search failed. (TAMSU-E010)')).toBeTruthy();
    expect(screen.queryByText('index read failed')).toBeNull();
    expect(screen.queryByText('No matches')).toBeNull();
  });

  it.each([
    [{ state: 'Installing', provider: null, hint: 'Downloading 40%' }, 'Downloading 40%'],
    [{ state: 'Installing', provider: null }, "Tamsu's model is still downloading."],
  ])('an installing model says so and asks nothing', async (provider, text) => {
    const { core } = await page({ builtin_model_status: () => ({ provider }), qa_ask_stream: () => null });
    type('what was decided?');
    fireEvent.click(screen.getByRole('button', { name: 'Ask' }));
    await wait(10);
    expect(screen.getByText(text)).toBeTruthy();
    expect(core.calls.some((c) => c.command === 'qa_ask_stream')).toBe(false);
  });

  it('opens the AI provider dialog for "Q&A" while the status is loading', async () => {
    const { core } = await page({ builtin_model_status: () => new Promise(() => {}), qa_ask_stream: () => null });
    type('what was decided?');
    fireEvent.click(screen.getByRole('button', { name: 'Ask' }));
    await wait(10);
    expect(screen.getByRole('dialog').textContent).toContain('Q&A');
    expect(core.calls.some((c) => c.command === 'qa_ask_stream')).toBe(false);
  });

  it('hides question mode while the core cannot answer questions', async () => {
    const { core } = await page({}, { ask: false });
    type('ship date?');
    await wait(250);
    expect(screen.queryByRole('button', { name: 'Ask' })).toBeNull();
    expect(box().placeholder).toBe('Search your meetings');
    expect(searches(core).at(-1)).toEqual({ query: 'ship date?' });
  });
});

describe('questions over the stream channel', () => {
  function streamed() {
    let send: (piece: string) => Promise<void> = async () => {};
    let release: (answer: unknown) => void = () => {};
    const handler: Handler = (_args, context) => {
      send = context.channel('onToken');
      return new Promise((r) => (release = r));
    };
    return { handler, piece: (p: string) => act(() => send(p)), finish: (a: unknown) => act(async () => (release(a), await settle(10))) };
  }

  it('cancelling hides the streaming card at once and drops later pieces and the outcome', async () => {
    const s = streamed();
    const { core, askState } = await page({ qa_ask_stream: s.handler });
    type('what did we decide?');
    fireEvent.click(screen.getByRole('button', { name: 'Ask' }));
    await wait(10);
    await s.piece('We chose ');
    expect(screen.getByText('Answer · streaming…')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Thinking…' })).toBeTruthy();
    // a second question while one is asked is ignored
    fireEvent.keyDown(box(), { key: 'Enter' });
    await wait(10);
    expect(core.calls.filter((c) => c.command === 'qa_ask_stream')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByText('Answer · streaming…')).toBeNull();
    await s.piece('Friday.');
    await s.finish({ answer: 'We chose Friday.', indexed_sessions: 1, total_chunks: 2, citations: [] });
    expect(screen.queryByText(/We chose/)).toBeNull();
    expect(askState.askStore.get().status).toBe('cancelled');
  });

  it('a long streamed answer shows whole, in pieces that each hold whole characters', async () => {
    const s = streamed();
    await page({ qa_ask_stream: s.handler });
    type('what did we decide?');
    fireEvent.click(screen.getByRole('button', { name: 'Ask' }));
    await wait(10);
    // An emoji across the first cut (code units 511 and 512), then enough
    // pieces for several cuts.
    const pieces = ['a'.repeat(511), '😀', ...Array.from({ length: 300 }, (_, i) => `word ${i} `)];
    for (const p of pieces) await s.piece(p);
    const shown = document.querySelector('[data-card="streaming"] .qa-answer') as HTMLElement;
    expect(shown.textContent).toBe(pieces.join(''));
    const parts = [...shown.querySelectorAll('span')].map((e) => e.textContent ?? '');
    expect(parts.length).toBeGreaterThan(3);
    expect(parts.filter((t) => /[\uD800-\uDBFF]$/.test(t) || /^[\uDC00-\uDFFF]/.test(t))).toEqual([]);
    await s.finish({ answer: 'Done.', indexed_sessions: 1, total_chunks: 1, citations: [] });
  });

  it('the "Answer ready" toast opens the answer without asking again', async () => {
    const s = streamed();
    const { core, askState, view, props, SearchScreen } = await page({ qa_ask_stream: s.handler });
    type('when do we ship?');
    fireEvent.click(screen.getByRole('button', { name: 'Ask' }));
    await wait(10);
    view.unmount();
    const citation = { session_id: 's9', session_title: 'Pilot sync', score: 0.814, excerpt: 'We ship on the 14th.' };
    await s.finish({ answer: 'On the 14th.', indexed_sessions: 4, total_chunks: 31, citations: [citation] });
    expect(askState.askStore.get().status).toBe('done');
    // what the toast asks the frame for
    const { toastList } = await import('../elements/toasts');
    const route = await import('../app/route');
    render(<askState.AskToast />);
    await settle(5);
    act(() => toastList.get().find((t) => t.id === 'qa-ask')?.onClick?.());
    expect(route.routeStore.get()).toEqual({ name: 'search', query: 'when do we ship?' });
    const opened: { id: string; focus?: unknown }[] = [];
    render(<SearchScreen {...props} route={{ name: 'search', query: 'when do we ship?' }} onOpenSession={(id, focus) => opened.push({ id, focus })} />);
    await wait(250);
    expect(screen.getByText('On the 14th.')).toBeTruthy();
    expect(core.calls.filter((c) => c.command === 'qa_ask_stream')).toHaveLength(1);
    // a citation without a moment opens the transcript at its start
    const link = screen.getByRole('button', { name: 'Pilot sync' });
    expect(link.title).toBe('Open the recording');
    expect(screen.getByText('score 0.81')).toBeTruthy();
    fireEvent.click(link);
    expect(opened).toEqual([{ id: 's9', focus: { tab: 'transcript' } }]);
  });

  it('shows a timed citation with its moment', async () => {
    const { opened } = await page({
      qa_ask_stream: () => ({
        answer: 'Yes.',
        indexed_sessions: 1,
        total_chunks: 1,
        citations: [{ session_id: 's1', session_title: '', created_at_unix_seconds: 1_800_000_000, start_ms: 65_000, score: 1, excerpt: 'x' }],
      }),
    });
    type('did we?');
    fireEvent.click(screen.getByRole('button', { name: 'Ask' }));
    await wait(10);
    const link = screen.getByTitle('Open the recording at this moment');
    expect(link.textContent).toMatch(/^s1 · .+ · 0?0?:?01:05 ▸$/);
    fireEvent.click(link);
    expect(opened).toEqual([{ id: 's1', focus: { tab: 'transcript', seekMs: 65_000 } }]);
  });

  it('shows the empty index answer without "Sources"', async () => {
    const text = 'No transcripts indexed yet. Record + transcribe a meeting first.';
    await page({ qa_ask_stream: () => ({ answer: text, indexed_sessions: 0, total_chunks: 0, citations: [] }) });
    type('anything?');
    fireEvent.keyDown(box(), { key: 'Enter' });
    await wait(10);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByText('Sources')).toBeNull();
  });
});

describe('the Search page after a library change', () => {
  it('searches the same query again, once for a burst, and keeps the list it shows', async () => {
    let meetings = [hit('alpha'), hit('beta')];
    const { core } = await page({ search_sessions: () => meetings });
    type('budget');
    await wait(250);
    expect(screen.getByText('beta')).toBeTruthy();
    const before = searches(core).length;
    const list = document.querySelector('.search-hit')?.parentElement;
    meetings = [hit('alpha')];
    await act(async () => {
      await core.emit('library:changed', { kind: 'deleted', session_id: 'beta' });
      await core.emit('library:changed', { kind: 'updated', session_id: 'alpha' });
    });
    expect(screen.queryByText('beta')).toBeNull();
    expect(searches(core)).toHaveLength(before);
    await wait(250);
    expect(searches(core).slice(before)).toEqual([{ query: 'budget' }]);
    expect(screen.queryByText('beta')).toBeNull();
    expect(box().value).toBe('budget');
    // the same list element: its window of rows and its scroll are kept
    expect(document.querySelector('.search-hit')?.parentElement).toBe(list);
  });

  // The core reads every meeting per search: one asked before the deletion
  // can answer after it, still holding the meeting that is gone.
  it('a search answered after one of its meetings was deleted does not show it', async () => {
    let meetings = [hit('alpha'), hit('beta')];
    const held: (() => void)[] = [];
    const { core } = await page({
      search_sessions: () => {
        const now = meetings;
        return new Promise((resolve) => held.push(() => resolve(now)));
      },
    });
    type('budget');
    await wait(250);
    meetings = [hit('alpha')];
    await act(() => core.emit('library:changed', { kind: 'deleted', session_id: 'beta' }));
    await act(async () => {
      held.splice(0).forEach((answer) => answer());
      await settle(10);
    });
    expect(screen.getByText('alpha')).toBeTruthy();
    expect(screen.queryByText('beta')).toBeNull();
    expect(screen.getByTestId('search-count').textContent).toBe('1 match');
    // The search that follows the change agrees.
    await wait(250);
    await act(async () => {
      held.splice(0).forEach((answer) => answer());
      await settle(10);
    });
    expect(screen.queryByText('beta')).toBeNull();
  });

  const ANSWER = {
    answer: 'On the 14th.',
    indexed_sessions: 2,
    total_chunks: 9,
    citations: [
      { session_id: 's1', session_title: 'Pilot sync', score: 0.9, excerpt: 'We ship on the 14th.' },
      { session_id: 's2', session_title: 'Retro', score: 0.5, excerpt: 'Friday was too soon.' },
    ],
  };
  const OUTDATED = 'A meeting this answer quotes has changed or been deleted since it was asked, so the answer may be out of date.';

  it.each([
    // change, the sources that still open, the excerpts still quoted
    [{ kind: 'deleted', session_id: 's2' }, ['Pilot sync'], ['We ship on the 14th.'], true],
    [{ kind: 'updated', session_id: 's1' }, ['Pilot sync', 'Retro'], ['Friday was too soon.'], true],
    [{ kind: 'added', session_id: 's3' }, ['Pilot sync', 'Retro'], ['We ship on the 14th.', 'Friday was too soon.'], false],
    [{ kind: 'updated', session_id: 's9' }, ['Pilot sync', 'Retro'], ['We ship on the 14th.', 'Friday was too soon.'], false],
  ])('a kept answer after %j', async (change, links, excerpts, outdated) => {
    const { core } = await page({ qa_ask_stream: () => ANSWER });
    type('when do we ship?');
    fireEvent.click(screen.getByRole('button', { name: 'Ask' }));
    await wait(10);
    await act(() => core.emit('library:changed', change));
    await wait(10);
    const card = document.querySelector('[data-card="answer"]') as HTMLElement;
    expect(within(card).queryAllByRole('button', { name: /Pilot sync|Retro/ }).map((b) => b.textContent)).toEqual(links);
    for (const c of ANSWER.citations) expect(card.textContent?.includes(c.excerpt)).toBe(excerpts.includes(c.excerpt));
    expect(screen.queryByText(OUTDATED) !== null).toBe(outdated);
    if (change.kind === 'deleted') expect(card.textContent).toContain('Retro (deleted)');
    if (!outdated) return;
    fireEvent.click(screen.getByRole('button', { name: 'Ask again' }));
    await wait(10);
    expect(core.calls.filter((c) => c.command === 'qa_ask_stream').map((c) => c.args.req.query)).toEqual(['when do we ship?', 'when do we ship?']);
    expect(screen.queryByText(OUTDATED)).toBeNull();
  });

  it('an answer asked again from the page opened by the rail, under an empty box, stays shown', async () => {
    const { core, view, props, SearchScreen } = await page({ qa_ask_stream: () => ANSWER });
    type('when do we ship?');
    fireEvent.click(screen.getByRole('button', { name: 'Ask' }));
    await wait(10);
    view.unmount();
    await act(() => core.emit('library:changed', { kind: 'updated', session_id: 's1' }));
    render(<SearchScreen {...props} route={{ name: 'search' }} />);
    await wait(250);
    expect(box().value).toBe('');
    fireEvent.click(screen.getByRole('button', { name: 'Ask again' }));
    await wait(250);
    expect(core.calls.filter((c) => c.command === 'qa_ask_stream')).toHaveLength(2);
    expect(document.querySelector('[data-card="answer"]')?.textContent).toContain('On the 14th.');
    expect(screen.queryByText(OUTDATED)).toBeNull();
    expect(box().value).toBe('when do we ship?');
  });

  it('an answer whose source was deleted while the page was closed says so when it opens again', async () => {
    const { core, view, props, SearchScreen } = await page({ qa_ask_stream: () => ANSWER });
    type('when do we ship?');
    fireEvent.click(screen.getByRole('button', { name: 'Ask' }));
    await wait(10);
    view.unmount();
    await act(() => core.emit('library:changed', { kind: 'deleted', session_id: 's1' }));
    render(<SearchScreen {...props} route={{ name: 'search', query: 'when do we ship?' }} />);
    await wait(250);
    expect(screen.getByText(OUTDATED)).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Pilot sync/ })).toBeNull();
    expect(core.calls.filter((c) => c.command === 'qa_ask_stream')).toHaveLength(1);
  });
});
