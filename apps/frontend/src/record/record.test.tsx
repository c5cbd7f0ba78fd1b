import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { machineSettings } from '../../test/fake-core/gate';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import { appError, type Handler } from '../../test/fake-core/core.mjs';
import { COMMAND_NAMES } from '../bridge/contract.gen';
import { buildStartRequest, type RecordSeed } from './startRequest';
import type { Route } from '../app/route';

// The first render of a file loads the whole interface, slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  vi.useRealTimers();
  removeFakeCore();
  // A mute one test made is kept in storage for the next load of the page.
  localStorage.clear();
});

const LINK = { provider: 'sub-1', event_id: 'uid-9', recurrence_id: null, planned_start_unix_seconds: 100, planned_end_unix_seconds: 200 };

describe('the start request', () => {
  const seed: RecordSeed = {
    title: 'Planning',
    tag_id: 'cal',
    calendar_link: LINK,
    attendees: [{ display_name: ' Ana ', email: 'ana@x.org' }, { email: 'bo@x.org' }, { display_name: '', email: '' }, {}],
  };
  const base = { mic_source_id: 4, system_source_id: null, single_local_speaker: true, session_id: null };
  const cases: [string, Parameters<typeof buildStartRequest>[0], object][] = [
    [
      'no seed, no tags',
      { micSourceId: 4, singleLocalSpeaker: true, title: '  ', chosenTagIds: [], seed: null },
      { ...base, title: null, calendar_link: null },
    ],
    [
      'a seed with a tag and attendees',
      { micSourceId: 4, singleLocalSpeaker: false, title: ' Planning ', chosenTagIds: ['t1'], seed },
      {
        ...base,
        single_local_speaker: false,
        title: 'Planning',
        calendar_link: LINK,
        tag_ids: ['t1', 'cal'],
        attendees: [
          { display_name: 'Ana', role: 'other' },
          { display_name: 'bo@x.org', role: 'other' },
        ],
      },
    ],
    [
      "the seed's tag chosen too",
      { micSourceId: 4, singleLocalSpeaker: true, title: 'x', chosenTagIds: ['cal', 't1'], seed: { ...seed, attendees: [] } },
      { ...base, title: 'x', calendar_link: LINK, tag_ids: ['cal', 't1'] },
    ],
    [
      'a seed without a tag',
      { micSourceId: 4, singleLocalSpeaker: true, title: 'x', chosenTagIds: [], seed: { title: 'x' } },
      { ...base, title: 'x', calendar_link: null },
    ],
  ];
  it.each(cases)('%s', (_name, form, json) => {
    expect(JSON.parse(JSON.stringify(buildStartRequest(form)))).toEqual(json);
    // Keys without a value are absent, not null or empty.
    for (const key of ['tag_ids', 'attendees']) {
      if (!(key in json)) expect(key in buildStartRequest(form)).toBe(false);
    }
  });
});

const MIC = (id: number, description = `Mic ${id}`) => ({ id, kind: 'mic', node_name: `n${id}`, description });
const SNAPSHOT = (over: Record<string, unknown> = {}) => ({
  state: 'recording',
  session_id: 's-1',
  session_root: '/p/s-1',
  started_at_unix_seconds: 1,
  recorded_ms: 3_723_000,
  clock_running_since_unix_ms: null,
  live_mode_label: 'Local',
  single_local_speaker: true,
  ...over,
});

const OPS = { id: 't1', name: 'Ops', color_hex: '#1E81C8', prompt_md: null, vocab_md: null, created_at_unix_seconds: 1, use_count: 1 };

// Answers of the optional commands the screen calls: those of the core's
// table unless a test takes them away, the others (rows still to land) only
// when a test brings them.
const OPTIONAL: Record<string, Handler> = {
  tag_suggest_prerecord: () => null,
  list_tags: () => [OPS],
  search_tags: () => [],
  session_meta_get: () => ({ title: 'Weekly', tag_ids: ['t1'] }),
  session_meta_update: () => null,
  session_assign_tags: () => null,
  live_chat_load: () => ({ messages: [], transcript_cursor_ms: 0 }),
  live_chat_send_stream: () => null,
};
const inTable = (name: string) => (COMMAND_NAMES as readonly string[]).includes(name);

interface TableChange {
  landed?: string[];
  without?: string[];
}

function core(over: Record<string, Handler> = {}, { landed = [], without = [] }: TableChange = {}) {
  const optional = Object.fromEntries(
    Object.entries(OPTIONAL).filter(([name]) => (inTable(name) || landed.includes(name)) && !without.includes(name)),
  );
  return installFakeCore(
    {
      machine_settings: () => machineSettings({ default_mic_source_id: 9, show_live_captions: true }),
      recording_snapshot: () => null,
      list_audio_sources: () => [MIC(2), { id: 3, kind: 'monitor', node_name: 'o', description: 'Out' }, MIC(5)],
      default_recording_title: () => 'Meeting 1',
      start_recording: () => SNAPSHOT(),
      session_notes_load: () => 'old notes',
      session_notes_save: () => null,
      pause_recording: () => null,
      start_mic_meter: () => null,
      stop_mic_meter: () => null,
      ...optional,
      ...over,
    },
    { landed, without },
  );
}

async function recordScreen(first: Route = { name: 'recording' }) {
  vi.resetModules();
  const { RecordScreen } = await import('./RecordScreen');
  const route = await import('../app/route');
  const stores = await import('../bridge/stores');
  const props = {
    route: { name: 'recording' as const },
    onOpenSession: () => {},
    onStartRecording: () => {},
    onGoToProviders: () => {},
    onEnterRecoveryKey: () => {},
    onProcessingStarted: vi.fn(),
    onDiscarded: vi.fn(),
  };
  function Host() {
    const r = route.useRoute();
    return r.name === 'recording' ? <RecordScreen {...props} route={r} /> : <p>elsewhere</p>;
  }
  route.setRoute(first);
  render(<Host />);
  await act(async () => {
    await settle(30);
  });
  return { route, stores, props };
}

const calls = (c: ReturnType<typeof core>, name: string) => c.calls.filter((x) => x.command === name).map((x) => x.args);

describe('the record form', () => {
  it('falls back to the first microphone and starts with it', async () => {
    const c = core();
    await recordScreen();
    expect(screen.getByText('Session override — default not changed')).toBeTruthy();
    expect((screen.getByPlaceholderText('Meeting title') as HTMLInputElement).value).toBe('Meeting 1');
    await act(async () => {
      fireEvent.click(screen.getByText('● Start recording'));
      await settle(30);
    });
    expect(calls(c, 'start_recording')).toEqual([
      { req: { mic_source_id: 2, system_source_id: null, single_local_speaker: true, session_id: null, title: 'Meeting 1', calendar_link: null } },
    ]);
    expect(screen.getByText('REC')).toBeTruthy();
  });

  // The hot-key or the reminder started a recording while this start was on
  // its way: the core refuses this one, and the screen shows the one that runs.
  it('a start refused because another began meanwhile shows the recording that runs', async () => {
    let refuse: () => void = () => {};
    const c = core({
      start_recording: () =>
        new Promise((_resolve, reject) => {
          refuse = () => reject(appError('TAMSU-E002', 'A recording is already in progress.', 'already recording', 'AlreadyRecording'));
        }),
    });
    await recordScreen();
    await act(async () => {
      fireEvent.click(screen.getByText('● Start recording'));
      await settle(30);
    });
    await act(async () => {
      await c.emit('recording:snapshot', SNAPSHOT({ session_id: 's-hotkey' }));
      await settle(30);
    });
    await act(async () => {
      refuse();
      await settle(30);
    });
    expect(calls(c, 'start_recording')).toHaveLength(1);
    expect(screen.getByText('REC')).toBeTruthy();
    expect(screen.queryByText('● Start recording')).toBeNull();
  });

  // The window already follows the live lines (an earlier recording's view
  // was open): the new recording's first lines may come before its start's
  // answer, once its snapshot has.
  it('lines said before the start is answered stay in the new recording’s view', async () => {
    let answer: () => void = () => {};
    const c = core({ start_recording: () => new Promise((resolve) => (answer = () => resolve(SNAPSHOT()))) });
    await recordScreen();
    const { liveTranscript } = await import('../live/transcriptStore');
    const stop = liveTranscript.subscribe(() => {});
    await act(async () => {
      fireEvent.click(screen.getByText('● Start recording'));
      await settle(30);
    });
    await act(async () => {
      await c.emit('recording:snapshot', SNAPSHOT());
      await settle(30);
      await c.emit('transcript:segment', { session_id: 's-1', track: 'mic', kind: { type: 'final', text: 'Shall we begin?', start_ms: 0, end_ms: 900 } });
      await settle(10);
    });
    await act(async () => {
      answer();
      await settle(30);
    });
    expect(screen.getByText('REC')).toBeTruthy();
    expect(screen.getByText('Shall we begin?')).toBeTruthy();
    stop();
  });

  it('offers tags, and those used last time, only while the core has them', async () => {
    core({}, { without: ['list_tags', 'search_tags', 'tag_suggest_prerecord'] });
    await recordScreen();
    expect(screen.queryByText('Tags')).toBeNull();
    cleanup();
    const c = core({ tag_suggest_prerecord: () => ({ source_session_id: 's-0', tag_ids: ['t1'] }) });
    await recordScreen();
    expect(screen.getByText('Tags')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('Meeting title'), { target: { value: 'Ops review' } });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 350));
      await settle(10);
    });
    expect(calls(c, 'tag_suggest_prerecord')).toEqual([{ title: 'Ops review', calendar: null }]);
  });

  it('offers the tags of the last meeting of the series', async () => {
    const planning = { id: 't1', name: 'Planning', color_hex: '#1E81C8', prompt_md: null, vocab_md: null, created_at_unix_seconds: 1, use_count: 3 };
    const c = core({
      list_tags: () => [planning],
      tag_suggest_prerecord: ({ title }: { title: string | null }) =>
        title === 'Design review' ? { source_session_id: 'tamsu-1', tag_ids: ['t1'] } : null,
    });
    await recordScreen();
    fireEvent.change(screen.getByPlaceholderText('Meeting title'), { target: { value: 'Design review' } });
    await act(async () => {
      // The form asks once typing has paused.
      await new Promise((resolve) => setTimeout(resolve, 350));
      await settle(30);
    });
    expect(calls(c, 'tag_suggest_prerecord').at(-1)).toEqual({ title: 'Design review', calendar: null });
    expect(screen.getByText(/Tags from last time: Planning/)).toBeTruthy();
  });

  // A reminder's Open for the next meeting while the form of the one
  // before is open: the start is the next meeting's alone.
  it("another meeting opened over the form starts with its own title, tag and event", async () => {
    const team = { id: 'team', name: 'Team', color_hex: '#1E81C8', prompt_md: null, vocab_md: null, created_at_unix_seconds: 1, use_count: 3 };
    const ops = { ...team, id: 'ops', name: 'Ops' };
    const c = core({ list_tags: () => [team, ops] });
    const meeting = (uid: string, title: string, tag: string): Route => ({
      name: 'recording',
      eventSeed: {
        title,
        tag_id: tag,
        calendar_link: { provider: 'sub-1', event_id: uid, recurrence_id: null, planned_start_unix_seconds: 100, planned_end_unix_seconds: 200 },
        attendees: [{ display_name: `${title} guest`, email: null }],
      },
    });
    const { route } = await recordScreen(meeting('a', 'Design review', 'team'));
    expect((screen.getByPlaceholderText('Meeting title') as HTMLInputElement).value).toBe('Design review');
    await act(async () => {
      route.setRoute(meeting('b', 'Standup', 'ops'));
      await settle(30);
    });
    expect((screen.getByPlaceholderText('Meeting title') as HTMLInputElement).value).toBe('Standup');
    await act(async () => {
      fireEvent.click(screen.getByText('● Start recording'));
      await settle(30);
    });
    const [{ req }] = calls(c, 'start_recording') as [{ req: Record<string, unknown> }];
    expect(req).toMatchObject({
      title: 'Standup',
      tag_ids: ['ops'],
      calendar_link: { event_id: 'b' },
      attendees: [{ display_name: 'Standup guest', role: 'other' }],
    });
  });

  // A press while the microphones are still being read, or the default is
  // not chosen yet, would be told that there is none: Start waits for them.
  it.each([
    ['the microphones', 'list_audio_sources', [MIC(2), MIC(5)]],
    ['the default microphone', 'machine_settings', machineSettings({ default_mic_source_id: 9 })],
  ])('Start waits for %s to be read, then starts with the default', async (_what, slow, answer) => {
    let release: () => void = () => {};
    const c = core({ [slow]: () => new Promise((resolve) => (release = () => resolve(answer))) });
    await recordScreen();
    const start = screen.getByText('● Start recording') as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    // The disabled button is told under the list.
    expect(screen.getByText('Loading microphones…')).toBeTruthy();
    await act(async () => {
      fireEvent.click(start);
      await settle(10);
    });
    expect(screen.queryByText(/No microphones? (detected|selected)/)).toBeNull();
    expect(calls(c, 'start_recording')).toEqual([]);
    await act(async () => {
      release();
      await settle(30);
    });
    expect(start.disabled).toBe(false);
    expect(screen.queryByText('Loading microphones…')).toBeNull();
    await act(async () => {
      fireEvent.click(start);
      await settle(30);
    });
    expect(calls(c, 'start_recording').map((a) => (a as { req: { mic_source_id: number } }).req.mic_source_id)).toEqual([2]);
  });

  // This machine's settings name the default microphone; a reading that
  // fails ends the wait for it: the form says why, in the user's words, and
  // starts with the microphone the user picks.
  const pick = async (mic: string) => {
    act(() => void fireEvent.click(screen.getByRole('button', { name: 'Microphone' })));
    await act(async () => {
      fireEvent.click(within(screen.getByRole('listbox')).getByText(mic));
      await settle(5);
    });
  };
  const startedWith = (c: ReturnType<typeof core>) =>
    calls(c, 'start_recording').map((a) => (a as { req: { mic_source_id: number } }).req.mic_source_id);
  it.each([
    ['a failure of its own', () => Promise.reject(new Error('settings file is unreadable')), 'settings file is unreadable'],
    ['a refused call', () => Promise.reject(new Error('Command machine_settings not found')), "Tamsu's window asked for something"],
  ])('settings that could not be read are told, and Start goes with the microphone picked: %s', async (_what, fail, told) => {
    const c = core({ machine_settings: fail });
    await recordScreen();
    const start = screen.getByText('● Start recording') as HTMLButtonElement;
    const line = screen.getByText(/^Your default microphone could not be read: /);
    expect(line.className).toBe('meta meta--danger');
    expect(line.textContent).toContain(told);
    expect(line.textContent).toContain('Pick a microphone above to record with.');
    expect(screen.queryByText(/Command .* not found|Loading microphones/)).toBeNull();
    expect(start.disabled).toBe(false);
    await act(async () => {
      fireEvent.click(start);
      await settle(10);
    });
    expect(screen.getByText('No microphone selected. Pick one from the dropdown above.')).toBeTruthy();
    await pick('Mic 5');
    expect(screen.getByText(/^Your default microphone could not be read: /).textContent).not.toContain('Pick a microphone');
    await act(async () => {
      fireEvent.click(start);
      await settle(30);
    });
    expect(startedWith(c)).toEqual([5]);
  });

  // The settings read again later (the window shown again, a change saved
  // elsewhere): the form ends in its normal state, the default chosen
  // unless the user picked one meanwhile.
  it.each([
    ['the default is chosen', null, 5, null],
    ['a microphone picked meanwhile stays', 'Mic 2', 2, 'Session override — default not changed'],
  ])('settings read after a failed reading: %s', async (_what, picked, expected, note) => {
    const c = core({ machine_settings: () => Promise.reject(new Error('settings file is unreadable')) });
    await recordScreen();
    if (picked) await pick(picked);
    await act(async () => {
      await c.emit('machine-settings:changed', machineSettings({ default_mic_source_id: 5 }));
      await settle(20);
    });
    expect(screen.queryByText(/could not be read/)).toBeNull();
    expect(screen.getByRole('button', { name: 'Microphone' }).textContent).toContain(`Mic ${expected}`);
    expect(screen.queryByText('Session override — default not changed')?.textContent ?? null).toBe(note);
    await act(async () => {
      fireEvent.click(screen.getByText('● Start recording'));
      await settle(30);
    });
    expect(startedWith(c)).toEqual([expected]);
  });

  it('without a microphone says so and never starts', async () => {
    const c = core({ list_audio_sources: () => [] });
    await recordScreen();
    await act(async () => {
      fireEvent.click(screen.getByText('● Start recording'));
      await settle(10);
    });
    expect(screen.getByText('No microphones detected. Connect a microphone and try again.')).toBeTruthy();
    expect(calls(c, 'start_recording')).toEqual([]);
  });

  it('microphones that could not be read are told, not called missing; a device change reads them again', async () => {
    let failing = true;
    const c = core({
      list_audio_sources: () => {
        if (failing) throw appError('TAMSU-E020', 'The sound server did not answer.', 'pipewire: timeout', 'Audio');
        return [MIC(5)];
      },
    });
    await recordScreen();
    expect(screen.getByText('The sound server did not answer. (TAMSU-E020)').className).toBe('meta meta--danger');
    expect(screen.queryByText(/No microphones detected|Loading microphones/)).toBeNull();
    // Start says why it cannot go ahead: the reading failed, not that none is there.
    await act(async () => {
      fireEvent.click(screen.getByText('● Start recording'));
      await settle(10);
    });
    expect(screen.queryByText(/No microphones detected/)).toBeNull();
    expect(screen.getByText('The microphones could not be read: The sound server did not answer. (TAMSU-E020)')).toBeTruthy();
    expect(calls(c, 'start_recording')).toEqual([]);
    failing = false;
    await act(async () => {
      await c.emit('audio-sources-changed');
      await settle(20);
    });
    expect(screen.queryByText(/The sound server did not answer/)).toBeNull();
    expect(screen.getByRole('button', { name: 'Microphone' }).textContent).toContain('Mic 5');
  });

  it('a slow reading of the microphones never replaces the one read after a device change', async () => {
    let sources: unknown[] = [];
    const held: (() => void)[] = [];
    const c = core({
      list_audio_sources: () => {
        const now = sources;
        if (held.length > 0) return now;
        return new Promise((resolve) => held.push(() => resolve(now)));
      },
    });
    await recordScreen();
    sources = [MIC(5)];
    await act(async () => {
      await c.emit('audio-sources-changed');
      await settle(20);
    });
    expect(screen.queryByText('No microphones detected.')).toBeNull();
    await act(async () => {
      held.forEach((release) => release());
      await settle(20);
    });
    expect(screen.queryByText('No microphones detected.')).toBeNull();
  });
});

describe('the record form without a speech model', () => {
  it('says the recording will be audio-only, and leads to the models', async () => {
    core({ list_asr_models: () => [{ id: 'ggml-base.en.bin', active: false, installed: false }] }, { landed: ['list_asr_models'] });
    const { route } = await recordScreen();
    expect(screen.getByText('This recording will be audio-only.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Open Settings' }));
    expect(route.routeStore.get()).toEqual({ name: 'settings', section: 'Providers' });
  });

  it('says nothing once a model is active', async () => {
    core({ list_asr_models: () => [{ id: 'ggml-base.en.bin', active: true, installed: true }] }, { landed: ['list_asr_models'] });
    await recordScreen();
    expect(screen.queryByText('This recording will be audio-only.')).toBeNull();
  });
});

describe('the live view', () => {
  it('adopts a running recording, and a pause adds its marker at the clock', async () => {
    const c = core({ recording_snapshot: () => SNAPSHOT() });
    await recordScreen();
    expect((screen.getByLabelText('Title') as HTMLInputElement).value).toBe('Weekly');
    expect((screen.getByLabelText('Notes') as HTMLTextAreaElement).value).toBe('old notes');
    await act(async () => {
      fireEvent.click(screen.getByText(/Pause recording/));
      await settle(30);
    });
    expect(calls(c, 'pause_recording')).toHaveLength(1);
    expect(screen.getByText('[paused at 01:02:03]')).toBeTruthy();
    expect(screen.getByText('▶ Resume')).toBeTruthy();
  });

  it('a title typed before the adopted recording is read stays', async () => {
    let answer: () => void = () => {};
    core({
      recording_snapshot: () => SNAPSHOT(),
      session_meta_get: () => new Promise((resolve) => (answer = () => resolve({ title: 'Weekly', tag_ids: ['t1'] }))),
    });
    await recordScreen();
    fireEvent.change(screen.getByLabelText('Title'), { target: { value: 'Board prep' } });
    await act(async () => {
      answer();
      await settle(10);
    });
    expect((screen.getByLabelText('Title') as HTMLInputElement).value).toBe('Board prep');
  });

  // Reopened mid-meeting, the screen shows the tags it remembers and reads
  // the meeting's again; a tag removed in the moment before that reading
  // answers is what the core now holds.
  it('a tag removed before the reopened recording is read stays removed', async () => {
    let hold = false;
    let answer: () => void = () => {};
    const c = core({
      recording_snapshot: () => SNAPSHOT(),
      session_meta_get: () => {
        const meta = { title: 'Weekly', tag_ids: ['t1'] };
        return hold ? new Promise((resolve) => (answer = () => resolve(meta))) : meta;
      },
    });
    const { route } = await recordScreen();
    expect(screen.getByTitle('Remove Ops')).toBeTruthy();
    await act(async () => {
      route.setRoute({ name: 'library' });
      await settle(10);
    });
    hold = true;
    await act(async () => {
      route.setRoute({ name: 'recording' });
      await settle(10);
    });
    await act(async () => {
      fireEvent.click(screen.getByTitle('Remove Ops'));
      await settle(10);
    });
    await act(async () => {
      answer();
      await settle(10);
    });
    expect(calls(c, 'session_assign_tags')).toEqual([{ sessionId: 's-1', tagIds: [] }]);
    expect(screen.queryByTitle('Remove Ops')).toBeNull();
  });

  // What the live view offers of a recording started elsewhere, by the rows
  // the core has: a control shows only where what the user does with it is
  // kept.
  const offered = () => ({
    titleField: (screen.queryByLabelText('Title') as HTMLInputElement | null)?.value ?? null,
    titleText: document.querySelector('h2.notebook__title')?.textContent ?? null,
    tags: [...document.querySelectorAll('.notebook__tags .tag-chip')].map((chip) => chip.textContent),
    tagPicker: document.querySelector('.notebook .tag-combobox') !== null,
    chat: screen.queryByText('Ask about this meeting') !== null,
  });
  const none = { titleField: null, titleText: null, tags: [], tagPicker: false, chat: false };
  // The table with only `kept` of the rows the live view asks about.
  const ASKED = [
    'session_meta_get',
    'session_meta_update',
    'list_tags',
    'session_assign_tags',
    'search_tags',
    'update_tag',
    'live_chat_load',
    'live_chat_send_stream',
  ];
  const keeping = (kept: string[]): TableChange => ({
    landed: kept.filter((name) => !inTable(name)),
    without: ASKED.filter((name) => !kept.includes(name)),
  });
  it.each([
    ['none of them', [], none],
    ['the title to read', ['session_meta_get'], { ...none, titleText: 'Weekly' }],
    ['the title to rename', ['session_meta_get', 'session_meta_update'], { ...none, titleField: 'Weekly' }],
    ['the tags to assign', ['session_meta_get', 'list_tags', 'session_assign_tags'], { ...none, titleText: 'Weekly', tags: ['Ops×'] }],
    ['the tags to pick', ['session_meta_get', 'list_tags', 'session_assign_tags', 'search_tags'], { ...none, titleText: 'Weekly', tags: ['Ops×'], tagPicker: true }],
    ['the tags to edit', ['session_meta_get', 'list_tags', 'session_assign_tags', 'update_tag'], { ...none, titleText: 'Weekly', tags: ['Ops✎×'] }],
    ['the chat', ['live_chat_load', 'live_chat_send_stream'], { ...none, chat: true }],
  ])('offers only what the core keeps: %s', async (_name, kept, expected) => {
    core({ recording_snapshot: () => SNAPSHOT() }, keeping(kept));
    await recordScreen();
    expect(offered()).toEqual(expected);
  });

  it('names the microphone the core switched to on its own, and only that notice moves it', async () => {
    const c = core({ recording_snapshot: () => SNAPSHOT() });
    await recordScreen();
    const picked = () => screen.getByRole('button', { name: 'Microphone' }).textContent;
    expect(picked()).toContain('Mic 2');
    await act(async () => {
      await c.emit('audio-warning', { kind: 'mic-muted-externally' });
      await settle(10);
    });
    expect(picked()).toContain('Mic 2');
    await act(async () => {
      await c.emit('audio-warning', { kind: 'mic-failed-over', to: 'Mic 5', id: 5 });
      await settle(10);
    });
    expect(picked()).toContain('Mic 5');
    // Followed, not asked for: no switch goes back to the core.
    expect(calls(c, 'switch_recording_mic')).toEqual([]);
  });

  it.each([
    ['the microphone', 'switch_recording_mic', async () => {
      for (const mic of ['Mic 5', 'Mic 2', 'Mic 5']) {
        act(() => void fireEvent.click(screen.getByRole('button', { name: 'Microphone' })));
        await act(async () => {
          fireEvent.click(within(screen.getByRole('listbox')).getByText(mic));
          await settle(5);
        });
      }
    }, () => screen.getByRole('button', { name: 'Microphone' }).textContent, 'Mic 5'],
    ['the mute', 'set_mic_muted', async () => {
      for (let i = 0; i < 3; i += 1) {
        await act(async () => {
          fireEvent.click(screen.getByRole('button', { name: /Mute mic|Mic muted/ }));
          await settle(5);
        });
      }
    }, () => screen.getByRole('button', { name: /Mute mic|Mic muted/ }).textContent, 'Mic muted'],
  ])('a slow failure of %s never undoes a later change the core took', async (_name, command, change, shown, expected) => {
    const answers: ((ok: boolean) => void)[] = [];
    core({
      recording_snapshot: () => SNAPSHOT(),
      [command]: () =>
        new Promise((resolve, reject) => answers.push((ok) => (ok ? resolve(null) : reject(appError('TAMSU-E020', 'The microphone could not be changed.', 'pw', 'Recording'))))),
    });
    await recordScreen();
    await change();
    // The first fails, once the later ones are made; they go through.
    await act(async () => {
      answers[0](false);
      await settle(10);
      for (let i = 1; i < answers.length; i += 1) {
        answers[i](true);
        await settle(10);
      }
    });
    expect(answers).toHaveLength(3);
    expect(shown()).toContain(expected);
  });

  it('renames the meeting through the core when the title is left', async () => {
    const c = core({ recording_snapshot: () => SNAPSHOT() });
    await recordScreen();
    fireEvent.change(screen.getByLabelText('Title'), { target: { value: '  Weekly sync ' } });
    fireEvent.blur(screen.getByLabelText('Title'));
    await act(() => settle(10));
    expect(calls(c, 'session_meta_update')).toEqual([{ req: { session_id: 's-1', title: 'Weekly sync' } }]);
  });

  it("keeps the recording's title when the screen comes back, though the core cannot tell it", async () => {
    const c = core({}, { without: ['session_meta_get', 'session_meta_update'] });
    const { route } = await recordScreen();
    await act(async () => {
      fireEvent.click(screen.getByText('● Start recording'));
      await settle(30);
    });
    const title = () => document.querySelector('.notebook__title')?.textContent ?? null;
    expect(title()).toBe('Meeting 1');
    await act(async () => {
      route.setRoute({ name: 'library' });
      await settle(10);
    });
    await act(async () => {
      await c.emit('recording:snapshot', SNAPSHOT());
      route.setRoute({ name: 'recording' });
      await settle(30);
    });
    expect(title()).toBe('Meeting 1');
  });

  it.each([
    [
      'a rename',
      'session_meta_update',
      () => {
        fireEvent.change(screen.getByLabelText('Title'), { target: { value: 'Weekly sync' } });
        fireEvent.blur(screen.getByLabelText('Title'));
      },
    ],
    ['a removed tag', 'session_assign_tags', () => fireEvent.click(screen.getByTitle('Remove Ops'))],
  ])('%s that the core refuses says why', async (_name, command, change) => {
    const c = core({
      recording_snapshot: () => SNAPSHOT(),
      [command]: () => {
        throw appError('TAMSU-E017', 'Unlock the vault first.', 'vault is locked', 'VaultLocked');
      },
    });
    await recordScreen();
    await act(async () => {
      change();
      await settle(10);
    });
    expect(calls(c, command)).toHaveLength(1);
    expect(screen.getByText('Unlock the vault first. (TAMSU-E017)').className).toBe('meta meta--danger');
  });

  it('a removed tag the core refused shows again', async () => {
    core({
      recording_snapshot: () => SNAPSHOT(),
      session_assign_tags: () => {
        throw appError('TAMSU-E017', 'Unlock the vault first.', 'vault is locked', 'VaultLocked');
      },
    });
    await recordScreen();
    await act(async () => {
      fireEvent.click(screen.getByTitle('Remove Ops'));
      await settle(10);
    });
    expect(screen.getByTitle('Remove Ops')).toBeTruthy();
  });

  it('a rename the core refused is sent again when the title is next left', async () => {
    let failing = true;
    const c = core({
      recording_snapshot: () => SNAPSHOT(),
      session_meta_update: () => {
        if (failing) throw appError('TAMSU-E017', 'Unlock the vault first.', 'vault is locked', 'VaultLocked');
        return null;
      },
    });
    await recordScreen();
    const title = screen.getByLabelText('Title');
    fireEvent.change(title, { target: { value: 'Weekly sync' } });
    await act(async () => {
      fireEvent.blur(title);
      await settle(10);
    });
    failing = false;
    await act(async () => {
      fireEvent.blur(title);
      await settle(10);
    });
    expect(calls(c, 'session_meta_update')).toEqual([
      { req: { session_id: 's-1', title: 'Weekly sync' } },
      { req: { session_id: 's-1', title: 'Weekly sync' } },
    ]);
  });

  it('sends a cleared title as the empty title', async () => {
    const c = core({ recording_snapshot: () => SNAPSHOT(), session_meta_update: () => null });
    await recordScreen();
    const title = screen.getByLabelText('Title');
    fireEvent.change(title, { target: { value: '  ' } });
    await act(async () => {
      fireEvent.blur(title);
      await settle(10);
    });
    expect(calls(c, 'session_meta_update')).toEqual([{ req: { session_id: 's-1', title: '' } }]);
  });

  it('saves notes typed just before the screen is left', async () => {
    const c = core({ recording_snapshot: () => SNAPSHOT() });
    const { route } = await recordScreen();
    fireEvent.change(screen.getByLabelText('Notes'), { target: { value: 'decided: ship it' } });
    await act(async () => {
      route.setRoute({ name: 'library' });
      await settle(10);
    });
    expect(screen.getByText('elsewhere')).toBeTruthy();
    expect(calls(c, 'session_notes_save')).toEqual([{ sessionId: 's-1', markdown: 'decided: ship it' }]);
  });

  it.each(['pagehide', 'beforeunload'])('saves notes and a title typed just before the page is loaded again (%s)', async (event) => {
    const c = core({ recording_snapshot: () => SNAPSHOT() });
    await recordScreen();
    fireEvent.change(screen.getByLabelText('Notes'), { target: { value: 'decided: ship it' } });
    fireEvent.change(screen.getByLabelText('Title'), { target: { value: 'Ship review' } });
    await act(async () => {
      window.dispatchEvent(new Event(event));
      await settle(10);
    });
    expect(calls(c, 'session_notes_save')).toEqual([{ sessionId: 's-1', markdown: 'decided: ship it' }]);
    expect(calls(c, 'session_meta_update')).toEqual([{ req: { session_id: 's-1', title: 'Ship review' } }]);
  });

  it('discarding saves notes typed just before it first, and nothing after the session is gone', async () => {
    const c = core({ recording_snapshot: () => SNAPSHOT(), cancel_recording: () => null });
    await recordScreen();
    fireEvent.change(screen.getByLabelText('Notes'), { target: { value: 'half a thought' } });
    fireEvent.click(screen.getByRole('button', { name: 'Recording actions' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Discard recording' }));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Discard' }));
      await settle(30);
    });
    await act(() => settle(600));
    const order = c.calls.map((x) => x.command).filter((x) => x === 'session_notes_save' || x === 'cancel_recording');
    expect(order).toEqual(['session_notes_save', 'cancel_recording']);
  });

  // The toasts stand above the dialog: one's Open takes the user to
  // another screen while the recording is being thrown away.
  it('a discard answered after the record screen was left leaves the user where they went', async () => {
    let answer: () => void = () => {};
    const c = core({ recording_snapshot: () => SNAPSHOT(), cancel_recording: () => new Promise<null>((resolve) => (answer = () => resolve(null))) });
    const { route, props } = await recordScreen();
    fireEvent.click(screen.getByRole('button', { name: 'Recording actions' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Discard recording' }));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Discard' }));
      await settle(30);
    });
    expect(calls(c, 'cancel_recording')).toHaveLength(1);
    act(() => route.setRoute({ name: 'search' }));
    expect(screen.getByText('elsewhere')).toBeTruthy();
    await act(async () => {
      answer();
      await settle(30);
    });
    expect(props.onDiscarded).not.toHaveBeenCalled();
  });

  it('marks a pause made elsewhere at the recorder\'s time, and a sleep told after it in its place', async () => {
    const c = core({ recording_snapshot: () => SNAPSHOT() });
    await recordScreen();
    const markers = () => [...document.querySelectorAll('.turn--pause')].map((m) => m.textContent);
    await act(async () => {
      await c.emit('recording:snapshot', SNAPSHOT({ state: 'paused', recorded_ms: 65_400 }));
      await settle(10);
    });
    expect(markers()).toEqual(['[paused at 00:01:05]']);
    expect(screen.getByText('▶ Resume')).toBeTruthy();
    await act(async () => {
      await c.emit('recording:snapshot', SNAPSHOT());
      await settle(10);
    });
    const { onSlept, sleepSentence } = await import('../toasts/capture');
    await act(async () => {
      onSlept({ session_id: 's-1', paused_at_unix_seconds: 100, resumed_at_unix_seconds: 700, resumed: true });
      await settle(10);
    });
    expect(markers()).toEqual([`[${sleepSentence(100, 700)}]`]);
    // The view's own pause is marked once.
    await act(async () => {
      fireEvent.click(screen.getByText(/Pause recording/));
      await settle(30);
    });
    expect(markers()).toHaveLength(2);
  });

  it('says when typed notes could not be saved, and saves them again with the next flush', async () => {
    let full = true;
    const c = core({
      recording_snapshot: () => SNAPSHOT(),
      session_notes_save: () => {
        if (full) throw appError('TAMSU-E900', 'The disk is full', 'io: disk full', 'Io');
        return null;
      },
    });
    await recordScreen();
    const { toastList } = await import('../elements/toasts');
    const notes = screen.getByLabelText('Notes');
    fireEvent.change(notes, { target: { value: 'decided: ship it' } });
    await act(async () => {
      fireEvent.blur(notes);
      await settle(10);
    });
    expect(toastList.get().find((t) => t.id === 'notes-save-s-1')).toMatchObject({
      severity: 'error',
      title: 'Notes could not be saved',
      body: 'The disk is full (TAMSU-E900)',
    });
    full = false;
    await act(async () => {
      fireEvent.click(screen.getByText(/Pause recording/));
      await settle(30);
    });
    expect(calls(c, 'session_notes_save')).toEqual([
      { sessionId: 's-1', markdown: 'decided: ship it' },
      { sessionId: 's-1', markdown: 'decided: ship it' },
    ]);
  });

  it('pauses once on a double click while the notes are still being saved', async () => {
    let saved: () => void = () => {};
    let paused = false;
    const c = core({
      recording_snapshot: () => SNAPSHOT(),
      session_notes_save: () => new Promise<null>((resolve) => (saved = () => resolve(null))),
      pause_recording: () => {
        if (paused) throw appError('TAMSU-E001', 'Nothing is being recorded.', 'not recording', 'NotRecording');
        paused = true;
        return 'paused';
      },
    });
    await recordScreen();
    const notes = screen.getByLabelText('Notes');
    fireEvent.change(notes, { target: { value: 'decided: ship it' } });
    await act(async () => {
      fireEvent.blur(notes);
      await settle(5);
    });
    for (let i = 0; i < 2; i += 1) {
      await act(async () => {
        fireEvent.click(screen.getByText(/Pause recording|Pausing/));
        await settle(5);
      });
    }
    await act(async () => {
      saved();
      await settle(30);
    });
    expect(calls(c, 'pause_recording')).toHaveLength(1);
    expect(screen.getByText('PAUSED')).toBeTruthy();
    expect(screen.queryByText('Nothing is being recorded.', { exact: false })).toBeNull();
  });

  // The tray or the sleep watch made the change first: the core refuses
  // this one, and the screen shows the state the recorder announced.
  it.each([
    ['pause', /Pause recording/, 'recording', 'pause_recording', 'paused', 'PAUSED', 'Paused -> Paused', 'The recording is already paused.'],
    ['resume', /Resume/, 'paused', 'resume_recording', 'recording', 'REC', 'Recording -> Recording', 'The recording is already running.'],
  ])('a %s made elsewhere meanwhile leaves the state the recorder has', async (_name, button, from, command, to, shown, move, friendly) => {
    let refuse: () => void = () => {};
    const c = core({
      recording_snapshot: () => SNAPSHOT({ state: from }),
      [command]: () =>
        new Promise((_resolve, reject) => {
          refuse = () =>
            reject(appError('TAMSU-E010', friendly, `recording: invalid state transition: ${move}`, 'Recording'));
        }),
    });
    await recordScreen();
    await act(async () => {
      fireEvent.click(screen.getByText(button));
      await settle(30);
    });
    await act(async () => {
      await c.emit('recording:snapshot', SNAPSHOT({ state: to }));
      await settle(30);
    });
    await act(async () => {
      refuse();
      await settle(30);
    });
    expect(calls(c, command)).toHaveLength(1);
    expect(screen.getByText(shown)).toBeTruthy();
    expect(screen.getByText(`${friendly} (TAMSU-E010)`)).toBeTruthy();
  });

  // The core keeps the microphone muted while the screen is away: coming
  // back, the button says so, and one press unmutes.
  it('shows a mute it made again when the screen comes back', async () => {
    const c = core({ recording_snapshot: () => SNAPSHOT(), set_mic_muted: () => null });
    const { route } = await recordScreen();
    await act(async () => {
      fireEvent.click(screen.getByText('Mute mic'));
      await settle(30);
    });
    expect(calls(c, 'set_mic_muted')).toEqual([{ muted: true }]);
    await act(async () => {
      route.setRoute({ name: 'library' });
      await settle(30);
    });
    await act(async () => {
      route.setRoute({ name: 'recording' });
      await settle(30);
    });
    await act(async () => {
      fireEvent.click(screen.getByText('Mic muted'));
      await settle(30);
    });
    expect(calls(c, 'set_mic_muted')).toEqual([{ muted: true }, { muted: false }]);
  });

  it('draws the recording level from the square root of the peak', async () => {
    const c = core({ recording_snapshot: () => SNAPSHOT() });
    await recordScreen();
    await act(async () => {
      await c.emit('recording:mic-level', { peak: 0.25 });
      await settle(5);
    });
    const meter = screen.getByRole('meter', { name: 'Microphone level' });
    expect(meter.getAttribute('aria-valuenow')).toBe('80');
  });
});

describe('the microphone meter', () => {
  it('retries a failing preview after 1, 2 and 10 s and shows the dash from the third failure', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    let fail = true;
    const c = installFakeCore({
      start_mic_meter: () => {
        if (fail) throw new Error('busy');
        return null;
      },
      stop_mic_meter: () => null,
    });
    vi.resetModules();
    const { MicLevelMeter } = await import('./MicLevelMeter');
    const view = render(<MicLevelMeter sourceId={7} />);
    const starts = () => calls(c, 'start_mic_meter').length;
    await act(async () => {
      await settle(10);
    });
    expect(starts()).toBe(1);
    for (const [ms, expected] of [
      [999, 1],
      [1, 2],
      [2000, 3],
      [9999, 3],
      [1, 4],
    ] as const) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(ms);
        await settle(10);
      });
      expect(starts()).toBe(expected);
    }
    expect(screen.getByTitle('Mic level unavailable')).toBeTruthy();
    const id = calls(c, 'start_mic_meter')[0].requestId as string;
    expect(id).toMatch(/^mic-meter-7-[0-9a-z]{8}$/);
    fail = false;
    await act(async () => {
      await c.emit(`mic-level:${id}`, { rms: 0.25 });
      await settle(5);
    });
    expect(screen.getByRole('meter').getAttribute('aria-valuenow')).toBe('80');
    view.unmount();
    expect(calls(c, 'stop_mic_meter')).toEqual([{ requestId: id }]);
  });
});

describe('the mini bar', () => {
  async function mini(over: Record<string, Handler>) {
    const c = core(over);
    vi.resetModules();
    const { MiniBar } = await import('../mini/MiniBar');
    render(<MiniBar />);
    await act(async () => {
      await settle(30);
    });
    await act(async () => {
      fireEvent.click(screen.getByText('● Record'));
      await settle(30);
    });
    return c;
  }

  it('records with the first microphone when the default is gone, and sends no speaker flag', async () => {
    const c = await mini({});
    expect(calls(c, 'start_recording')).toEqual([{ req: { mic_source_id: 2, system_source_id: null, session_id: null, title: null } }]);
  });

  it('says so when no live text can come, rather than wait for it', async () => {
    core({ recording_snapshot: () => SNAPSHOT({ live_mode_label: 'off' }) });
    vi.resetModules();
    const { MiniBar, NO_LIVE_TEXT } = await import('../mini/MiniBar');
    render(<MiniBar />);
    await act(async () => {
      await settle(30);
    });
    expect(screen.getByText(NO_LIVE_TEXT)).toBeTruthy();
    expect(screen.queryByText('Waiting for others to speak…')).toBeNull();
    // The microphone is the interface's own drawing, never an emoji.
    expect(document.querySelector('.mini__mic svg')).not.toBeNull();
    expect(document.querySelector('.mini__bar')?.textContent).not.toMatch(/\p{Extended_Pictographic}/u);
  });

  it.each([
    ['Pause', 'recording', 'pause_recording'],
    ['Resume', 'paused', 'resume_recording'],
  ])('%s that the core refuses says why in place of the lines', async (label, state, command) => {
    const c = core({
      recording_snapshot: () => SNAPSHOT({ state }),
      [command]: () => {
        throw appError('TAMSU-E001', 'Nothing is being recorded.', 'not recording', 'NotRecording');
      },
    });
    vi.resetModules();
    const { MiniBar } = await import('../mini/MiniBar');
    render(<MiniBar />);
    await act(async () => {
      await settle(30);
    });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: label }));
      await settle(10);
    });
    expect(calls(c, command)).toHaveLength(1);
    expect(screen.getByText('Nothing is being recorded. (TAMSU-E001)').className).toBe('meta meta--danger');
  });

  it('Stop that the core refuses says why in place of the lines and brings the main window', async () => {
    const c = core({
      recording_snapshot: () => SNAPSHOT({ state: 'recording' }),
      finish_recording: () => {
        throw appError('TAMSU-E001', 'Nothing is being recorded.', 'not recording', 'NotRecording');
      },
      show_main_window: () => null,
    });
    vi.resetModules();
    const { MiniBar } = await import('../mini/MiniBar');
    const { ConfirmHost } = await import('../elements/Confirm');
    render(
      <>
        <MiniBar />
        <ConfirmHost />
      </>,
    );
    await act(async () => {
      await settle(30);
    });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Stop' }));
      await settle(10);
    });
    await act(async () => {
      fireEvent.click(within(screen.getByRole('dialog', { name: 'Stop recording?' })).getByRole('button', { name: 'Stop' }));
      await settle(10);
    });
    expect(calls(c, 'finish_recording')).toHaveLength(1);
    expect(calls(c, 'show_main_window')).toHaveLength(1);
    expect(screen.getByText('Nothing is being recorded. (TAMSU-E001)').className).toBe('meta meta--danger');
  });

  it('without a microphone shows its line and never starts', async () => {
    const c = await mini({ list_audio_sources: () => [] });
    expect(screen.getByText('No microphone detected.')).toBeTruthy();
    expect(calls(c, 'start_recording')).toEqual([]);
  });
});
