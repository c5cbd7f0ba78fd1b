import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { Editor } from '@tiptap/core';
import { useState } from 'react';
import { afterEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { appError } from '../../test/fake-core/core.mjs';
import { machineSettings } from '../../test/fake-core/gate';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import { automaticTab, exportFileName, manifestDuration, summaryBody, type OpenRequest } from './detail';
import { cutTime, highlightedTurn, namedTurns, parseTranscript, quoteOf, tintOf, tsSeconds, untrimmedSentence, type Turn } from './transcript';

vi.setConfig({ testTimeout: 20_000 });
afterEach(() => {
  vi.useRealTimers();
  removeFakeCore();
});

describe('reading a transcript', () => {
  it('reads turns, plain lines and skips headings and notes in underscores', () => {
    const turns = parseTranscript(['# Transcript', '', '[00:01:05] **Ana**: We ship on Friday.', 'Me: sounds good', '_recorded on a phone_', 'a line without a name'].join('\n'));
    expect(turns).toEqual([
      { ts: '00:01:05', name: 'Ana', side: 'them', text: 'We ship on Friday.' },
      { ts: null, name: 'Me', side: 'me', text: 'sounds good' },
      { ts: null, name: null, side: null, text: 'a line without a name' },
    ]);
  });

  it.each([
    ['Ana', tintOf('Ana')],
    ['Speaker 1', tintOf('Speaker 1')],
  ])('tints %s the same every time, from the six', (name, tint) => {
    expect(tintOf(name)).toBe(tint);
    expect(['#F1E5D8', '#E5EDE2', '#E1E6F0', '#EFE0E8', '#E6EDEC', '#EEE3D4']).toContain(tint);
  });

  it('hashes as (value × 31 + unit) mod 2^32', () => {
    // "a" is 97: 97 % 6 = 1; "ab" is 97·31 + 98 = 3105: 3105 % 6 = 3.
    expect(tintOf('a')).toBe('#E5EDE2');
    expect(tintOf('ab')).toBe('#EFE0E8');
    // Long names wrap at 2^32 rather than losing precision.
    const long = 'x'.repeat(40);
    let v = 0;
    for (const ch of long) v = (v * 31 + ch.charCodeAt(0)) % 2 ** 32;
    expect(tintOf(long)).toBe(['#F1E5D8', '#E5EDE2', '#E1E6F0', '#EFE0E8', '#E6EDEC', '#EEE3D4'][v % 6]);
  });

  const T = (ts: string | null, text = 'x'): Turn => ({ ts, name: 'Ana', side: 'them', text });
  it('marks the turn a time or a word points at', () => {
    const turns = [T(null, 'intro'), T('00:00:10', 'budget talk'), T('00:00:20'), T('00:00:30', 'hiring')];
    expect(highlightedTurn(turns, 5_000, [])).toBe(1);
    expect(highlightedTurn(turns, 25_000, [])).toBe(2);
    expect(highlightedTurn(turns, 99_000, [])).toBe(3);
    expect(highlightedTurn(turns, undefined, ['hiring'])).toBe(3);
    expect(highlightedTurn(turns, undefined, [])).toBeNull();
  });

  it.each<[string, Turn[], number, number | null]>([
    ['where the next stamp starts', [T('00:00:10'), T('00:00:20'), T('00:00:40')], 0, 20_000],
    ['two turns in the next second both go', [T('00:00:10'), T('00:00:20'), T('00:00:20')], 0, 20_000],
    ['adjacent stamps a second apart', [T('00:00:10'), T('00:00:20'), T('00:00:21')], 0, 20_000],
    ['the last timed turn', [T('00:00:10'), T(null)], 0, null],
    ['the other track in the same second stays', [T('00:00:00'), T('00:00:00'), T('00:00:07'), T('00:00:20')], 0, 7_000],
    ['only the same second after it', [T('00:00:05'), T('00:00:05')], 0, null],
    [
      'times of the turns themselves, overlapping',
      [
        { ...T('00:00:10'), startMs: 10_000, endMs: 21_500 },
        { ...T('00:00:20'), startMs: 20_400, endMs: 30_000 },
      ],
      0,
      21_500,
    ],
  ])('cuts after a turn: %s', (_name, turns, at, cut) => {
    expect(cutTime(turns, at)).toBe(cut);
  });

  it.each([
    ['00:01:05', 65],
    ['01:02:03', 3723],
    // Two parts are hours and minutes.
    ['1:02', 3720],
    ['1', 3600],
    ['x:5:09', 309],
    ['', 0],
  ])('reads the stamp %j as %i seconds', (ts, seconds) => {
    expect(tsSeconds(ts)).toBe(seconds);
  });

  it('quotes 90 characters and names the files left untrimmed', () => {
    expect(quoteOf('a'.repeat(91))).toBe(`${'a'.repeat(90)}…`);
    expect(quoteOf('a'.repeat(90))).toBe('a'.repeat(90));
    expect(untrimmedSentence([])).toBe('');
    expect(untrimmedSentence(['live_transcript.jsonl', 'telemetry.jsonl'])).toBe(
      ' The live transcript and live caption timings could not be trimmed and still hold the words after the cut.',
    );
    expect(untrimmedSentence(['telemetry.jsonl'])).toContain('still holds');
  });
});

describe('the detail readings', () => {
  it.each([
    [[{ duration_seconds: 2700 }], '45m'],
    [[{ duration_seconds: 3000 }, { duration_seconds: 900 }], '1h 5m'],
    [[{ duration_seconds: 7200 }], '2h'],
    [[], '—'],
  ])('a manifest of %j lasts %s', (chunks, text) => {
    expect(manifestDuration({ chunks })).toBe(text);
  });

  it.each([
    ['!!!', 'meeting.md'],
    ['Cafe\u0301 sync: Q3/Q4?', 'Café_sync_Q3_Q4.md'],
    ['x'.repeat(59) + ' y', `${'x'.repeat(59)}.md`],
    // Never a hidden file, nor one a shell reads as an option.
    ['.env', 'env.md'],
    ['..', 'meeting.md'],
    ['../../etc/passwd', 'etc_passwd.md'],
    ['-rf notes', 'rf_notes.md'],
    ['Minutes.', 'Minutes.md'],
    ['a' + '\u{20BB7}'.repeat(70), 'a' + '\u{20BB7}'.repeat(59) + '.md'],
  ])('exports %j as %s', (title, name) => {
    expect(exportFileName(title, 'md')).toBe(name);
  });

  it('starts the summary body after its TL;DR line', () => {
    expect(summaryBody('Intro\n**TL;DR.** Short\n\n## Decisions\n- one')).toBe('## Decisions\n- one');
    expect(summaryBody('## Only')).toBe('## Only');
  });

  it.each<[string, Parameters<typeof automaticTab>[0], string]>([
    ['an unlabelled speaker', { speakers: [{ is_user_labeled: false }], summaryMarkdown: 'x', providerState: 'Configured', offered: ['summary', 'notes', 'transcript', 'participants'] }, 'participants'],
    ['a weak match', { speakers: [{ is_user_labeled: true, match_confidence: 0.69 }], summaryMarkdown: 'x', providerState: 'Configured', offered: ['summary', 'participants'] }, 'participants'],
    ['a match of 0.7', { speakers: [{ is_user_labeled: true, match_confidence: 0.7 }], summaryMarkdown: 'x', providerState: 'Configured', offered: ['summary', 'participants'] }, 'summary'],
    ['a summary without a configured provider', { speakers: [], summaryMarkdown: 'x', providerState: 'None', offered: ['summary'] }, 'transcript'],
    ['no summary tab', { speakers: [], summaryMarkdown: null, providerState: 'Configured', offered: ['notes', 'transcript'] }, 'transcript'],
  ])('opens on the right tab with %s', (_name, input, tab) => {
    expect(automaticTab(input)).toBe(tab);
  });
});

describe('the notes editor', () => {
  const make = async (content: string) => {
    const { EDITOR_EXTENSIONS, markdownOf } = await import('./MarkdownEditor');
    const editor = new Editor({ extensions: EDITOR_EXTENSIONS, content });
    return { editor, markdown: () => markdownOf(editor) };
  };
  it('writes a single line break back as a trailing backslash', async () => {
    const { markdown } = await make('first\nsecond');
    expect(markdown()).toBe('first\\\nsecond');
  });
  it('keeps raw HTML as text and writes tight "-" lists', async () => {
    const html = await make('<img src=x onerror=alert(1)>');
    expect(html.editor.getHTML()).not.toContain('<img');
    expect(html.markdown()).toContain('img src=x onerror=alert(1)');
    const list = await make('* one\n* two');
    expect(list.markdown()).toBe('- one\n- two');
  });
});

const VIEW = (id: string) => ({
  session_id: id,
  manifest_json: { session_id: id, created_at_unix_seconds: 1_800_000_000, chunks: [{ duration_seconds: 60 }] },
  transcript_md: '[00:00:01] **<img src=x onerror=alert(1)>**: <b>bold?</b>\n[00:00:03] **Me**: agreed\n[00:00:05] **Ana**: last words',
  has_dedup: true,
  has_transcript: true,
  has_summary: false,
});
const META = (id: string, title: string | null) => ({
  session_id: id,
  title,
  tag_ids: [],
  attendees: [],
  has_notes: true,
  has_summary: false,
  recording_segments: 1,
  sent_integration_ids: [],
  recording_kind: null,
});

async function detail(over: Record<string, unknown> = {}, sessionId = 's1', without: string[] = [], focus?: OpenRequest) {
  vi.resetModules();
  const saves: [string, string][] = [];
  const core = installFakeCore(
    {
    read_session: ({ sessionId: id }: { sessionId: string }) => VIEW(id),
    session_meta_get: ({ sessionId: id }: { sessionId: string }) => META(id, id === 's1' ? 'Weekly' : null),
    session_notes_load: ({ sessionId: id }: { sessionId: string }) => `notes of ${id}`,
    session_notes_save: ({ sessionId: id, markdown }: { sessionId: string; markdown: string }) => {
      saves.push([id, markdown]);
      return null;
    },
    session_has_playback_audio: () => false,
    tag_suggest_for_session: () => ({ last_time: null, vocab: [] }),
    summary_load: () => null,
    session_meta_update: () => null,
    delete_session: () => null,
    ...over,
    } as never,
    { without },
  );
  const { SessionDetail } = await import('./SessionDetail');
  const { ConfirmHost } = await import('../elements/Confirm');
  const props = { onMetaChanged: vi.fn(), onDeleted: vi.fn() };
  // As the library shows it: a new screen for every session.
  const at = (id: string, request?: OpenRequest) => (
    <>
      <SessionDetail key={id} sessionId={id} focus={request} {...props} />
      <ConfirmHost />
    </>
  );
  const view = render(at(sessionId, focus));
  await act(() => settle(20));
  const show = (id: string) => view.rerender(at(id));
  return { core, saves, props, show, SessionDetail };
}

describe('the session detail', () => {
  const sales = { id: 'x', name: 'Sales', color_hex: '#aa5500', prompt_md: null, vocab_md: null, created_at_unix_seconds: 1, use_count: 1 };
  const legal = { ...sales, id: 'y', name: 'Legal' };
  it.each<[string, string[], string[], string[]]>([
    ['two tags removed', ['x', 'y'], ['Remove Sales', 'Remove Legal'], []],
    ['a tag removed and a suggested one taken', ['x'], ['Remove Sales', 'Suggested tag: Legal'], ['y']],
    ['a suggested tag taken and removed again', [], ['Suggested tag: Sales', 'Remove Sales'], []],
  ])('%s in quick turn keep both changes, though the first has not come back', async (_name, before, presses, after) => {
    let release: () => void = () => {};
    const { core } = await detail({
      list_tags: () => [sales, legal],
      session_meta_get: ({ sessionId: id }: { sessionId: string }) => ({ ...META(id, 'Weekly'), tag_ids: before }),
      tag_suggest_for_session: () => ({ last_time: null, vocab: [{ tag_id: 'x', evidence: [] }, { tag_id: 'y', evidence: [] }] }),
      session_assign_tags: () => new Promise<null>((resolve) => (release = () => resolve(null))),
    });
    for (const name of presses) {
      await act(async () => {
        fireEvent.click(screen.queryByTitle(name) ?? screen.getByRole('button', { name }));
        await settle(5);
      });
    }
    await act(async () => {
      release();
      await settle(20);
    });
    const sent = core.calls.filter((c) => c.command === 'session_assign_tags').map((c) => (c.args as { tagIds: string[] }).tagIds);
    expect(sent.at(-1)).toEqual(after);
  });

  // The core holds the meeting's tags; each write of them waits until the
  // test lets it land, in the order sent.
  it('tags from last time applied, then a tag picked before the apply came back, keeps them all', async () => {
    let stored: string[] = [];
    const held: (() => void)[] = [];
    const write = (tagIds: string[]) => new Promise<null>((resolve) => held.push(() => ((stored = tagIds), resolve(null))));
    const { core } = await detail({
      list_tags: () => [sales, legal],
      search_tags: () => [],
      session_meta_get: ({ sessionId: id }: { sessionId: string }) => ({ ...META(id, 'Weekly'), tag_ids: stored }),
      tag_suggest_for_session: () => ({ last_time: { source_session_id: 's0', tag_ids: ['x'] }, vocab: [] }),
      session_apply_tag_suggestions: ({ tagIds }: { tagIds: string[] }) => write(tagIds),
      session_assign_tags: ({ tagIds }: { tagIds: string[] }) => write(tagIds),
    });
    fireEvent.click(await screen.findByRole('button', { name: /Tags from last time/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    await act(() => settle(10));
    fireEvent.focus(screen.getByRole('combobox'));
    fireEvent.click(await screen.findByRole('option', { name: /Legal/ }));
    for (let i = 0; i < 4; i += 1) {
      await act(async () => {
        held.shift()?.();
        await settle(20);
      });
    }
    expect(core.calls.filter((c) => c.command === 'session_apply_tag_suggestions')).toHaveLength(1);
    expect(stored).toEqual(['x', 'y']);
    expect(screen.getByTitle('Remove Sales')).toBeTruthy();
    expect(screen.getByTitle('Remove Legal')).toBeTruthy();
  });

  it('shows outside text as text, with "Me" untinted', async () => {
    const speaker = (display_name: string, side: string) => ({ cluster_id: 0, display_name, email: null, is_user_labeled: true, match_confidence: null, voiceprint_id: null, side, mixed_voices: false, speech_ms: 4000, sample_text: null });
    await detail({ list_session_speakers: () => [speaker('Me', 'room'), speaker('Ana', 'remote')] });
    expect(await screen.findByText('<b>bold?</b>')).toBeTruthy();
    expect(screen.getByText('<img src=x onerror=alert(1)>')).toBeTruthy();
    expect(document.querySelector('img')).toBeNull();
    // "Me" is known to the speakers as in the room, yet shows neither name,
    // badge nor tint; another speaker shows all three.
    const mine = screen.getByText('agreed').closest('.turn') as HTMLElement;
    expect(mine.classList.contains('me')).toBe(true);
    expect(mine.classList.contains('turn--tinted')).toBe(false);
    expect(mine.style.getPropertyValue('--turn-tint')).toBe('');
    expect(mine.querySelector('.who, .who-side-badge')).toBeNull();
    const theirs = screen.getByText('last words').closest('.turn') as HTMLElement;
    expect(theirs.classList.contains('turn--tinted')).toBe(true);
    expect(theirs.style.getPropertyValue('--turn-tint')).toBe(tintOf('Ana'));
    expect(theirs.querySelector('.who')?.firstChild?.textContent).toBe('Ana');
    expect(theirs.querySelector('.who-side-badge')?.textContent).toBe('Remote');
  });

  // The readings arrive in turn; the provider last. The automatic choice
  // would be the participants tab (a voice to review).
  it.each<[string, OpenRequest | undefined, () => void, string]>([
    ['nothing', undefined, () => {}, 'participants'],
    ['a click on another tab', undefined, () => fireEvent.click(screen.getByRole('tab', { name: 'notes' })), 'notes'],
    ['an open request naming a tab', { tab: 'transcript', query: 'words' }, () => {}, 'transcript'],
    ['a toast opening the summary', undefined, () => void window.dispatchEvent(new CustomEvent('tamsu:show-summary', { detail: { sessionId: 's1' } })), 'summary'],
  ])('the tab chosen before the readings arrive by %s', async (_name, focus, choose, tab) => {
    let provider: (status: unknown) => void = () => {};
    await detail(
      {
        summary_load: () => ({ markdown: '## Decisions\n- ship', tldr: '', user_edited: false }),
        list_session_speakers: () => [{ cluster_id: 0, display_name: 'Speaker 1', email: null, is_user_labeled: false, match_confidence: null, voiceprint_id: null, side: 'remote', mixed_voices: false, speech_ms: 4000, sample_text: null }],
        builtin_model_status: () => new Promise((resolve) => (provider = resolve)),
      },
      's1',
      [],
      focus,
    );
    await screen.findByRole('tablist');
    act(choose);
    await act(async () => {
      provider({ provider: { state: 'Configured', provider: 'openai', hint: '' } });
      await settle(20);
    });
    expect(screen.getByRole('tab', { selected: true }).textContent).toBe(tab);
  });

  it('opens on the participants tab for a speaker to review, and a rename there reloads the session', async () => {
    let named = false;
    const { core, props } = await detail({
      list_session_speakers: () => [
        { cluster_id: 0, display_name: named ? 'Ana' : 'Speaker 1', email: null, is_user_labeled: named, match_confidence: null, voiceprint_id: null, side: 'remote', mixed_voices: false, speech_ms: 4000, sample_text: null },
      ],
      set_session_speaker_label: () => {
        named = true;
        return null;
      },
    });
    expect(await screen.findByRole('tab', { name: 'participants', selected: true })).toBeTruthy();
    expect(screen.getByText('Needs review')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Speaker 1' }));
    fireEvent.change(screen.getByPlaceholderText(/^e\.g\. /), { target: { value: 'Ana' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(await screen.findByText('Manually Added')).toBeTruthy();
    expect(props.onMetaChanged).toHaveBeenCalled();
    expect(core.calls.filter((c) => c.command === 'read_session').length).toBeGreaterThan(1);
  });

  it('Escape keeps the title; a rename sends the trimmed text', async () => {
    const { core } = await detail();
    fireEvent.click(await screen.findByText('Weekly'));
    const field = screen.getByLabelText('Title');
    fireEvent.change(field, { target: { value: 'Other' } });
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(screen.getByText('Weekly')).toBeTruthy();
    expect(core.calls.some((c) => c.command === 'session_meta_update')).toBe(false);
    fireEvent.click(screen.getByText('Weekly'));
    fireEvent.change(screen.getByLabelText('Title'), { target: { value: '  Renamed  ' } });
    fireEvent.blur(screen.getByLabelText('Title'));
    await waitFor(() => expect(core.calls.find((c) => c.command === 'session_meta_update')?.args).toEqual({ req: { session_id: 's1', title: 'Renamed' } }));
  });

  it('the title is renamed from the keyboard: Enter on it opens the field, Enter in the field saves and gives the focus back', async () => {
    const { core } = await detail();
    const heading = await screen.findByText('Weekly');
    expect(heading.tabIndex).toBe(0);
    heading.focus();
    fireEvent.keyDown(heading, { key: 'Enter' });
    const field = screen.getByLabelText('Title');
    fireEvent.change(field, { target: { value: 'Weekly sync' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(core.calls.find((c) => c.command === 'session_meta_update')?.args).toEqual({ req: { session_id: 's1', title: 'Weekly sync' } }));
    await waitFor(() => expect(document.activeElement?.classList.contains('summary-pane__title')).toBe(true));
  });

  // The core runs commands side by side: a second rename sent before the
  // first came back may be written before it.
  it('a second rename made while the first is out starts from the first and is written after it', async () => {
    let stored: string | null = 'Weekly';
    const pending: (() => void)[] = [];
    const { core } = await detail({
      session_meta_get: ({ sessionId: id }: { sessionId: string }) => META(id, stored),
      session_meta_update: ({ req }: { req: { title: string } }) =>
        new Promise<null>((resolve) =>
          pending.push(() => {
            stored = req.title;
            resolve(null);
          }),
        ),
    });
    fireEvent.click(await screen.findByText('Weekly'));
    fireEvent.change(screen.getByLabelText('Title'), { target: { value: 'First' } });
    fireEvent.blur(screen.getByLabelText('Title'));
    await act(() => settle(10));
    fireEvent.click(screen.getByText('First'));
    expect((screen.getByLabelText('Title') as HTMLInputElement).value).toBe('First');
    fireEvent.change(screen.getByLabelText('Title'), { target: { value: 'Second' } });
    fireEvent.blur(screen.getByLabelText('Title'));
    await act(() => settle(10));
    // Whatever order the answers take, the one typed last is written last.
    while (pending.length > 0) {
      await act(async () => {
        pending.pop()?.();
        await settle(20);
      });
    }
    expect(core.calls.filter((c) => c.command === 'session_meta_update').map((c) => (c.args as { req: { title: string } }).req.title)).toEqual(['First', 'Second']);
    expect(stored).toBe('Second');
    expect(screen.getByText('Second')).toBeTruthy();
  });

  it('a title left as it was sends nothing, so a rename made elsewhere meanwhile is not outdated by a newer copy of the old one', async () => {
    const { core } = await detail();
    fireEvent.click(await screen.findByText('Weekly'));
    fireEvent.change(screen.getByLabelText('Title'), { target: { value: ' Weekly ' } });
    fireEvent.blur(screen.getByLabelText('Title'));
    await act(() => settle(10));
    expect(screen.getByText('Weekly')).toBeTruthy();
    expect(core.calls.some((c) => c.command === 'session_meta_update')).toBe(false);
  });

  it('a title cleared to blanks is sent as the empty title, which clears it, not as null, which keeps it', async () => {
    let stored: string | null = 'Weekly';
    const { core } = await detail({
      session_meta_get: ({ sessionId: id }: { sessionId: string }) => META(id, stored),
      // As the core takes the request: null leaves the title, text replaces it.
      session_meta_update: ({ req }: { req: { title?: string | null } }) => {
        if (req.title !== undefined && req.title !== null) stored = req.title.trim() === '' ? null : req.title;
        return null;
      },
    });
    fireEvent.click(await screen.findByText('Weekly'));
    fireEvent.change(screen.getByLabelText('Title'), { target: { value: '   ' } });
    fireEvent.blur(screen.getByLabelText('Title'));
    await waitFor(() => expect(core.calls.find((c) => c.command === 'session_meta_update')?.args).toEqual({ req: { session_id: 's1', title: '' } }));
    await waitFor(() => expect(screen.queryByText('Weekly')).toBeNull());
    expect(stored).toBeNull();
  });

  it.each<[string, string, () => Promise<void>]>([
    ['a rename', 'session_meta_update', async () => {
      fireEvent.click(await screen.findByText('Weekly'));
      fireEvent.change(screen.getByLabelText('Title'), { target: { value: 'Weekly sync' } });
      fireEvent.blur(screen.getByLabelText('Title'));
    }],
    ['a change of the date', 'session_meta_update', async () => {
      fireEvent.click(await screen.findByTitle('Click to change the recording date & time'));
      fireEvent.change(screen.getByLabelText('Date'), { target: { value: '2027-02-20' } });
      fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    }],
    ['a tag taken off', 'session_assign_tags', async () => {
      const chip = await screen.findByTitle('Remove Sales').catch(() => screen.getByRole('button', { name: 'Remove Sales' }));
      fireEvent.click(chip);
    }],
  ])('%s that failed and then went through leaves no failure on the page', async (_name, command, change) => {
    let fail = true;
    await detail({
      list_tags: () => [sales],
      session_meta_get: ({ sessionId: id }: { sessionId: string }) => ({ ...META(id, 'Weekly'), tag_ids: ['x'] }),
      [command]: () => {
        if (fail) throw appError('TAMSU-E013', 'The meeting could not be saved.', 'io: write meta.json');
        return null;
      },
    });
    await change();
    await act(() => settle(20));
    expect(screen.getByText('The meeting could not be saved. (TAMSU-E013)')).toBeTruthy();
    fail = false;
    await change();
    await act(() => settle(20));
    expect(screen.queryByText('The meeting could not be saved. (TAMSU-E013)')).toBeNull();
  });

  // The editor shows minutes only, and a wall time of the hour a change of
  // clocks repeats names two instants: neither may move a date left as shown.
  it.each<[string, number, string | undefined]>([
    ['on a whole minute', 1_800_000_000, undefined],
    ['seconds past the minute', 1_800_000_042, undefined],
    ['in the hour repeated when the clocks go back', 1_793_514_600, 'America/New_York'],
  ])('saving the date unchanged sends nothing: %s', async (_name, created, zone) => {
    const before = process.env.TZ;
    if (zone) process.env.TZ = zone;
    try {
      const { core } = await detail({
        read_session: ({ sessionId: id }: { sessionId: string }) => ({
          ...VIEW(id),
          manifest_json: { ...VIEW(id).manifest_json, created_at_unix_seconds: created },
        }),
      });
      fireEvent.click(await screen.findByTitle('Click to change the recording date & time'));
      fireEvent.click(screen.getByRole('button', { name: 'Save' }));
      await act(() => settle(10));
      expect(core.calls.some((c) => c.command === 'session_meta_update')).toBe(false);
    } finally {
      if (before === undefined) delete process.env.TZ;
      else process.env.TZ = before;
    }
  });

  it('deletes only after "DELETE" is typed', async () => {
    const { core, props } = await detail();
    fireEvent.click(await screen.findByRole('button', { name: /Action/ }));
    fireEvent.click(screen.getByRole('menuitem', { name: '✕ Delete recording…' }));
    const confirm = screen.getByRole('button', { name: 'Delete' }) as HTMLButtonElement;
    fireEvent.change(screen.getByPlaceholderText('DELETE'), { target: { value: 'delete' } });
    expect(confirm.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('DELETE'), { target: { value: 'DELETE' } });
    fireEvent.click(confirm);
    await waitFor(() => expect(props.onDeleted).toHaveBeenCalledWith('s1'));
    expect(core.calls.filter((c) => c.command === 'delete_session')).toHaveLength(1);
  });

  const CHAT_ROWS = { live_chat_send_stream: () => null, live_chat_delete: () => null };
  const damaged = () => {
    throw appError('TAMSU-E014', 'parse call-chat: expected value', 'config: parse call-chat: expected value at line 1 column 1', 'Config');
  };
  it.each<[string, () => unknown, boolean]>([
    ['a chat with messages', () => ({ messages: [{ role: 'user', content: 'Hi?' }], transcript_cursor_ms: 0 }), true],
    ['no chat yet', () => ({ messages: [], transcript_cursor_ms: 0 }), false],
    ['a chat file that does not parse', damaged, true],
    ['a locked vault', () => { throw appError('TAMSU-E017', 'The vault is locked.', 'vault is locked', 'VaultLocked'); }, false],
  ])('offers to delete the chat for %s', async (_name, load, offered) => {
    const { core } = await detail({ ...CHAT_ROWS, live_chat_load: load });
    fireEvent.click(await screen.findByRole('button', { name: /Action/ }));
    const item = screen.queryByRole('menuitem', { name: '✕ Delete chat…' });
    expect(item !== null).toBe(offered);
    if (!offered || load !== damaged) return;
    fireEvent.click(item!);
    fireEvent.click(await screen.findByRole('button', { name: 'Delete' }));
    await waitFor(() => expect(core.calls.filter((c) => c.command === 'live_chat_delete')).toHaveLength(1));
  });

  const REPAIR_ITEM = '✚ Repair missing files';
  const actionItems = async () => {
    fireEvent.click(await screen.findByRole('button', { name: /Action/ }));
    return screen.getAllByRole('menuitem').map((item) => item.textContent);
  };

  it.each<[string, boolean, string[], boolean]>([
    ['in expert mode', true, [], true],
    ['outside expert mode', false, [], false],
    ['on a core without the row', true, ['repair_session'], false],
  ])('offers the repair %s', async (_, expert, without, offered) => {
    await detail({ machine_settings: () => machineSettings({ nerd_mode: expert }) }, 's1', without);
    expect((await actionItems()).includes(REPAIR_ITEM)).toBe(offered);
  });

  it('a repair sends the session, reloads it and says what came of it, a failure in the user\'s words', async () => {
    const answers: (() => number)[] = [
      () => {
        throw appError('TAMSU-E023', 'This session is being recorded, finalized or transcribed — try again once it is done.', 'session busy: s1', 'SessionBusy');
      },
      () => 0,
      () => 2,
    ];
    const { core } = await detail({ machine_settings: () => machineSettings({ nerd_mode: true }), repair_session: () => answers.shift()!() });
    const reads = () => core.calls.filter((c) => c.command === 'read_session').length;
    const repair = async () => {
      await actionItems();
      fireEvent.click(screen.getByRole('menuitem', { name: REPAIR_ITEM }));
      await act(() => settle(20));
    };
    const busy = 'This session is being recorded, finalized or transcribed — try again once it is done. (TAMSU-E023)';

    await repair();
    expect(screen.getByText(busy)).toBeTruthy();
    expect(screen.queryByText(/session busy: s1/)).toBeNull();

    const before = reads();
    await repair();
    expect(screen.queryByText(busy)).toBeNull();
    expect(screen.getByText('Nothing to repair — all files present.')).toBeTruthy();
    expect(reads()).toBe(before + 1);

    await repair();
    expect(screen.queryByText('Nothing to repair — all files present.')).toBeNull();
    expect(reads()).toBe(before + 2);
    expect(core.calls.filter((c) => c.command === 'repair_session').map((c) => c.args)).toEqual([{ sessionId: 's1' }, { sessionId: 's1' }, { sessionId: 's1' }]);
  });

  it('a meeting that fails to read offers its repair, which opens it once mended, and its deletion', async () => {
    const damaged = 'A file in your profile is damaged, so it can\'t be read. (TAMSU-E013)';
    let mended = false;
    const { core, props } = await detail({
      read_session: ({ sessionId: id }: { sessionId: string }) => {
        if (!mended) throw appError('TAMSU-E013', 'A file in your profile is damaged, so it can\'t be read.', 'io: stream did not contain valid UTF-8', 'Io');
        return VIEW(id);
      },
      repair_session: () => {
        mended = true;
        return 1;
      },
    });
    expect(screen.getByText(`Failed to load: ${damaged}`, { exact: false })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '✚ Repair missing files' }));
    await act(() => settle(20));
    expect(core.calls.filter((c) => c.command === 'repair_session').map((c) => c.args)).toEqual([{ sessionId: 's1' }]);
    expect(screen.queryByText(/Failed to load/)).toBeNull();
    expect(screen.getByRole('button', { name: /Action/ })).toBeTruthy();

    mended = false;
    cleanup();
    const again = await detail({
      read_session: () => {
        throw appError('TAMSU-E013', 'A file in your profile is damaged, so it can\'t be read.', 'io: stream did not contain valid UTF-8', 'Io');
      },
    });
    fireEvent.click(screen.getByRole('button', { name: '✕ Delete recording…' }));
    fireEvent.change(await screen.findByPlaceholderText('DELETE'), { target: { value: 'DELETE' } });
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    await act(() => settle(20));
    expect(again.core.calls.filter((c) => c.command === 'delete_session').map((c) => c.args)).toEqual([{ sessionId: 's1' }]);
    expect(again.props.onDeleted).toHaveBeenCalledWith('s1');
    expect(props.onDeleted).not.toHaveBeenCalled();
  });

  it('an export that fails is told in the alert in the user\'s words', async () => {
    await detail({
      session_export_md: () => {
        throw appError('TAMSU-E009', 'Tamsu could not read a file', 'io: /profile/sessions/s1/transcript.jsonl: permission denied', 'Io');
      },
    });
    await actionItems();
    fireEvent.click(screen.getByRole('menuitem', { name: '⇩ Export .md' }));
    await act(() => settle(20));
    const alert = screen.getByRole('dialog', { name: "Couldn't save" });
    expect(alert.querySelector('.modal__body')?.textContent).toBe('Tamsu could not read a file (TAMSU-E009)');
  });

  it('sends to an enabled destination from "Send To…", marks one already sent and shows a failure as the page message', async () => {
    const row = (id: string, name: string, enabled: boolean) => ({
      id,
      name,
      enabled,
      kind: 'webhook',
      webhook_url: 'https://h.example/x',
      auth_kind: 'none',
      auth_header_name: null,
      payloads: { summary: true, notes: false, transcript: false },
    });
    let rows = [row('a', 'Team hook', true), row('b', 'Ops', true), row('c', 'Old', false)];
    const pushes: unknown[] = [];
    const { core } = await detail({
      session_meta_get: ({ sessionId: id }: { sessionId: string }) => ({ ...META(id, 'Weekly'), sent_integration_ids: ['b'] }),
      list_integrations: () => rows,
      integration_push: (args: unknown) => {
        pushes.push(args);
        if (pushes.length > 1) throw appError('TAMSU-E030', 'The destination refused the meeting', 'provider: webhook returned 404 Not Found: gone');
        return null;
      },
    });
    const openSendTo = async () => {
      fireEvent.click(await screen.findByRole('button', { name: /Action/ }));
      await act(() => settle(20));
      fireEvent.click(screen.getByRole('menuitem', { name: '↗ Send To… ◂' }));
    };
    await openSendTo();
    expect(screen.getAllByRole('menuitem', { name: /Team hook|Ops|Old/ }).map((item) => item.textContent)).toEqual(['Team hook', 'Ops ✓']);
    expect(screen.getByRole('img', { name: 'already sent' })).toBeTruthy();
    const reads = core.calls.filter((c) => c.command === 'read_session').length;
    fireEvent.click(screen.getByRole('menuitem', { name: 'Team hook' }));
    await act(() => settle(20));
    expect(pushes).toEqual([{ sessionId: 's1', integrationId: 'a' }]);
    expect(core.calls.filter((c) => c.command === 'read_session').length).toBe(reads + 1);

    await openSendTo();
    fireEvent.click(screen.getByRole('menuitem', { name: /Ops/ }));
    await act(() => settle(20));
    expect(screen.getByText('The destination refused the meeting (TAMSU-E030)')).toBeTruthy();

    // Read again on each opening: none enabled leaves the way to define one.
    rows = [row('c', 'Old', false)];
    await openSendTo();
    expect(screen.getByText('Define in Settings > Integrations')).toBeTruthy();
    expect(screen.queryByRole('menuitem', { name: 'Old' })).toBeNull();
  });

  it('a repair that could not rebuild a file says which and why, never that nothing was missing', async () => {
    const reason = 'Could not rebuild the meeting audio: build meeting.opus: io error at /s1: no audio to encode';
    const { core } = await detail({
      machine_settings: () => machineSettings({ nerd_mode: true }),
      repair_session: () => {
        throw appError('TAMSU-E014', reason, `config: ${reason}`, 'Config');
      },
    });
    const reads = () => core.calls.filter((c) => c.command === 'read_session').length;
    const before = reads();
    await actionItems();
    fireEvent.click(screen.getByRole('menuitem', { name: REPAIR_ITEM }));
    await act(() => settle(20));
    expect(screen.getByText(`${reason} (TAMSU-E014)`)).toBeTruthy();
    expect(screen.queryByText('Nothing to repair — all files present.')).toBeNull();
    expect(reads()).toBe(before + 1);
  });

  it('a cut at the last turn says so and calls nothing', async () => {
    vi.resetModules();
    const { core } = await detailWithCuts();
    fireEvent.contextMenu(await screen.findByText('last words'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete from here' }));
    const { toastList } = await import('../elements/toasts');
    await waitFor(() => expect(toastList.get().some((t) => t.body === 'Nothing recorded after this turn.')).toBe(true));
    expect(core.calls.some((c) => c.command === 'truncate_session_after')).toBe(false);
  });
});

describe('a cut of the recording', () => {
  // The menu names a turn by its place; a transcript that came in anew
  // meanwhile (finalization, a re-transcription) has another turn there.
  it('a menu opened before the transcript changed cuts nothing at the place it named', async () => {
    vi.resetModules();
    let transcript = VIEW('s1').transcript_md;
    const { core } = await detailWithCuts({ read_session: ({ sessionId: id }: { sessionId: string }) => ({ ...VIEW(id), transcript_md: transcript }) });
    fireEvent.contextMenu(await screen.findByText('agreed'));
    expect(screen.getByRole('menuitem', { name: 'Split into new meeting' })).toBeTruthy();
    transcript = `[00:00:00] **Ana**: hello all\n${transcript}`;
    await act(async () => {
      await core.emit('library:changed', { kind: 'updated', session_id: 's1' });
      await settle(30);
    });
    expect(screen.getByText('hello all')).toBeTruthy();
    const item = screen.queryByRole('menuitem', { name: 'Split into new meeting' });
    if (item) {
      fireEvent.click(item);
      const dialog = await screen.findByRole('dialog');
      expect(dialog.textContent).toContain('“agreed”');
    }
    // Opened again, it names the turn under the pointer.
    fireEvent.contextMenu(screen.getByText('agreed'));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Split into new meeting' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Split here' }));
    await waitFor(() => expect(core.calls.filter((c) => c.command === 'split_session_at')).toHaveLength(1));
    expect(core.calls.find((c) => c.command === 'split_session_at')?.args).toEqual({ sessionId: 's1', cutMs: 5_000 });
  });

  it.each([
    ['Delete from here', "1 chunk removed. Regenerate the summary when you're ready.", 'Delete from here', { truncate_session_after: () => ({ chunks_removed: 1, duration_seconds: 5, untrimmed_logs: [] }) }],
    ['Delete from here', "Regenerate the summary when you're ready.", 'Delete from here', { truncate_session_after: () => ({ chunks_removed: 0, duration_seconds: 5, untrimmed_logs: [] }) }],
    ['Split into new meeting', '2 chunks moved to “Split recording”. Both need their summaries regenerated.', 'Split here', { split_session_at: () => ({ chunks_moved: 2, untrimmed_logs: [] }) }],
  ])('%s says "%s"', async (item, body, confirm, over) => {
    vi.resetModules();
    await detailWithCuts(over);
    fireEvent.contextMenu(await screen.findByText('agreed'));
    fireEvent.click(screen.getByRole('menuitem', { name: item }));
    fireEvent.click(await screen.findByRole('button', { name: confirm }));
    const { toastList } = await import('../elements/toasts');
    await waitFor(() => expect(toastList.get().find((t) => t.id === 'cut-s1')?.body).toBe(body));
  });
});

describe('the copy button', () => {
  const HEADERS = {
    transcript: ['You are an analyst summarizing a meeting transcript.', '## Transcript\n\n'],
    summary: ['The text below under "## Summary" is an AI-generated meeting summary produced by Tamsu.', '## Summary\n\n'],
  };
  it.each<[string, 'transcript' | 'summary', string, boolean, boolean, string]>([
    ['a transcript, with a summarizer', 'transcript', 'Ana: hi', true, false, 'Copied ✓'],
    ['a transcript, without one', 'transcript', 'Ana: hi', false, true, 'Copied ✓'],
    ['a summary, without one', 'summary', '## Decisions', false, true, 'Copied ✓'],
    ['5,242,880 characters', 'transcript', 'x'.repeat(5_242_880), true, false, 'Copied ✓'],
    ['one character more', 'transcript', 'x'.repeat(5_242_881), true, false, 'Copied (large — may truncate)'],
  ])('copies %s', async (_name, kind, text, configured, header, label) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    vi.resetModules();
    const core = installFakeCore({} as never);
    const { CopyButton } = await import('./CopyButton');
    render(<CopyButton kind={kind} text={text} configured={configured} />);
    const button = screen.getByRole('button', { name: 'Copy' });
    expect(button.getAttribute('title')).toBe(configured ? 'Copy to clipboard' : 'Copy with an AI prompt header (no summarizer configured — paste into ChatGPT, Claude, etc.)');
    fireEvent.click(button);
    expect(await screen.findByRole('button', { name: label })).toBeTruthy();
    const copied = core.clipboard[0] as string;
    if (header) {
      const [opening, closing] = HEADERS[kind];
      expect(copied.startsWith(opening)).toBe(true);
      expect(copied.endsWith(`${closing}${text}`)).toBe(true);
    } else {
      expect(copied).toBe(text);
    }
    act(() => void vi.advanceTimersByTime(2500));
    expect(screen.getByRole('button', { name: 'Copy' })).toBeTruthy();
  });

  it('is off for an empty text', async () => {
    vi.resetModules();
    installFakeCore({} as never);
    const { CopyButton } = await import('./CopyButton');
    render(<CopyButton kind="summary" text="" configured />);
    expect((screen.getByRole('button', { name: 'Copy' }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('polishing the transcript from the actions menu', () => {
  const item = () => screen.queryByRole('menuitem', { name: '✦ Polish Transcript' }) as HTMLButtonElement | null;
  async function menu(state: string, nerd: boolean, without: string[] = [], over: Record<string, unknown> = {}) {
    const t = await detail(
      {
        machine_settings: () => machineSettings({ nerd_mode: nerd }),
        builtin_model_status: () => ({ provider: { state, provider: null, hint: '' } }),
        ...over,
      },
      's1',
      without,
    );
    await act(() => settle(20));
    fireEvent.click(await screen.findByRole('button', { name: /Action/ }));
    return t;
  }

  it.each([
    ['Configured', true, [], 'on'],
    ['None', true, [], 'off'],
    ['Installing', true, [], 'off'],
    ['Configured', false, [], 'absent'],
    ['Configured', true, ['polish'], 'absent'],
  ])('with the provider %s, Nerd Mode %s and without %j the item is %s', async (state, nerd, without, shown) => {
    await menu(state, nerd, without);
    if (shown === 'absent') {
      expect(item()).toBeNull();
      return;
    }
    expect(item()?.disabled).toBe(shown === 'off');
    expect(item()?.title).toBe('Clean up punctuation/casing and redact secrets via the AI provider. Sends the transcript to your configured provider.');
  });

  it('asks first, then polishes the session in the background and says what it did, failed parts as a warning', async () => {
    const { core } = await menu('Configured', true, [], { polish: () => ({ batches: 2, segments_polished: 7, segments_unchanged: 1, failed_batches: 1 }) });
    fireEvent.click(item()!);
    expect(await screen.findByText('Polish transcript?')).toBeTruthy();
    expect(screen.getByText('Sends the transcript to your AI provider to clean up punctuation/casing and redact secrets, then overwrites the transcript text.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await act(() => settle(10));
    expect(core.calls.some((c) => c.command === 'polish')).toBe(false);
    fireEvent.click(await screen.findByRole('button', { name: /Action/ }));
    fireEvent.click(item()!);
    fireEvent.click(await screen.findByRole('button', { name: 'Polish' }));
    const { toastList } = await import('../elements/toasts');
    await waitFor(() => expect(toastList.get().find((t) => t.id === 'polish:s1')).toMatchObject({ severity: 'warning', title: 'Transcript partly polished', body: '7 segments cleaned · 1 of 2 parts failed and kept their text' }));
    expect(core.calls.filter((c) => c.command === 'polish').map((c) => c.args)).toEqual([{ req: { session_id: 's1' } }]);
  });
});

// The page's fetch of a playback copy answers 8 bytes, which the player
// gets as "blob:test/8", while `run` runs.
async function withEightByteCopy(run: () => Promise<void>) {
  vi.stubGlobal('fetch', vi.fn(async () => new Response(new Uint8Array(8))));
  const { createObjectURL, revokeObjectURL } = URL;
  URL.createObjectURL = () => 'blob:test/8';
  URL.revokeObjectURL = () => {};
  try {
    await run();
  } finally {
    URL.createObjectURL = createObjectURL;
    URL.revokeObjectURL = revokeObjectURL;
    vi.unstubAllGlobals();
  }
}

describe('audio that comes after the page opened', () => {
  it('shows the player at the library change that follows it, without a reopen', async () => {
    await withEightByteCopy(async () => {
      // An imported session opens while its meeting.opus is still being made.
      let present = false;
      const t = await detail({
        session_has_playback_audio: () => present,
        session_playback_url: () => 'tamsu://localhost/playback/1.opus',
        session_playback_release: () => true,
      });
      expect(document.querySelector('audio.playback__audio')).toBeNull();
      present = true;
      await act(async () => {
        await t.core.emit('library:changed', { kind: 'updated', session_id: 's1' });
        await settle(30);
      });
      expect(document.querySelector('audio.playback__audio')?.getAttribute('src')).toBe('blob:test/8');
    });
  });
});

describe('the page as first drawn', () => {
  // The page is drawn once what stands above its tabs is known, so nothing
  // comes in over them later, under a user's pointer.
  const tabsShown = () => screen.queryAllByRole('tab').length > 0;

  it('holds the player’s place, empty, while the audio is read, and the player takes it', async () => {
    await withEightByteCopy(async () => {
      let probe = (_present: boolean) => {};
      let copy = () => {};
      await detail({
        session_has_playback_audio: () => new Promise<boolean>((resolve) => (probe = resolve)),
        session_playback_url: () => new Promise<string>((resolve) => (copy = () => resolve('tamsu://localhost/playback/1.opus'))),
        session_playback_release: () => true,
      });
      expect(tabsShown()).toBe(false);
      expect(screen.getByText('Loading…')).toBeTruthy();
      await act(async () => {
        probe(true);
        await settle(20);
      });
      const place = document.querySelector('.playback');
      expect(tabsShown()).toBe(true);
      expect(place?.querySelector('audio.playback__held')).not.toBeNull();
      expect(document.querySelector('audio.playback__audio')).toBeNull();
      await act(async () => {
        copy();
        await settle(30);
      });
      expect(document.querySelector('.playback')).toBe(place);
      expect(place?.querySelector('audio.playback__audio')?.getAttribute('src')).toBe('blob:test/8');
      expect(document.querySelector('audio.playback__held')).toBeNull();
    });
  });

  it.each<[string, () => unknown, string | null]>([
    ['without audio', () => false, null],
    [
      'whose audio could not be asked for',
      () => {
        throw appError('TAMSU-E017', 'The vault is locked.', 'vault is locked', 'VaultLocked');
      },
      'The vault is locked. (TAMSU-E017)',
    ],
  ])('draws a session %s with no place for a player', async (_name, answer, error) => {
    await detail({ session_has_playback_audio: answer });
    expect(tabsShown()).toBe(true);
    expect(document.querySelector('.playback')).toBeNull();
    expect(document.querySelector('.playback__err')?.textContent ?? null).toBe(error);
  });

  it('draws a session not finished once its finish is read, the notice with the tabs', async () => {
    let answer = () => {};
    const now = Math.floor(Date.now() / 1000);
    await detail({
      read_finalize_status: () => new Promise((resolve) => (answer = () => resolve({ stage: 'transcribing', progress: 0.2, message: null, updated_at_unix: now }))),
    });
    expect(tabsShown()).toBe(false);
    await act(async () => {
      answer();
      await settle(20);
    });
    expect(tabsShown()).toBe(true);
    expect(document.querySelector('[data-testid="finish-progress"]')).not.toBeNull();
  });
});

describe('the player across quick session switches', () => {
  // The core as it is: one live copy at a time, a new copy ends the last,
  // a release says whether it still held that copy, and the page fetches a
  // copy only while it is live. Every probe and copy answers when the case
  // says, named by the screen that asked: A1 and A2 for the two visits of
  // s1, B for s2.
  async function switching() {
    const pending = new Map<string, () => void>();
    const visits: Record<string, number> = {};
    const copies = new Map<string, string>();
    let live: string | null = null;
    const asker = (kind: string, id: string) => {
      const key = `${id}:${kind}`;
      visits[key] = (visits[key] ?? 0) + 1;
      return id === 's2' ? 'B' : `A${visits[key]}`;
    };
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string) => (url === live ? new Response(new Uint8Array(Number(/(\d+)\.opus$/.exec(url)?.[1]))) : new Response('gone', { status: 404 }))),
    );
    const { createObjectURL, revokeObjectURL } = URL;
    const revoked: string[] = [];
    URL.createObjectURL = (blob: Blob) => `blob:test/${blob.size}`;
    URL.revokeObjectURL = (url: string) => void revoked.push(url);
    const restore = () => {
      URL.createObjectURL = createObjectURL;
      URL.revokeObjectURL = revokeObjectURL;
      vi.unstubAllGlobals();
    };
    const t = await detail({
      session_has_playback_audio: ({ sessionId }: { sessionId: string }) => new Promise((resolve) => pending.set(`${asker('probe', sessionId)} probe`, () => resolve(true))),
      session_playback_url: ({ sessionId }: { sessionId: string }) =>
        new Promise((resolve) =>
          pending.set(`${asker('copy', sessionId)} copy`, () => {
            const url = `tamsu://localhost/playback/${copies.size + 1}.opus`;
            copies.set(url, sessionId);
            live = url;
            resolve(url);
          }),
        ),
      session_playback_release: ({ url }: { url: string }) => {
        const held = url === live;
        if (held) live = null;
        return held;
      },
    });
    const answer = async (name: string) => {
      const go = pending.get(name);
      if (!go) throw new Error(`nothing waits for "${name}"; waiting: ${[...pending.keys()].join(', ')}`);
      pending.delete(name);
      await act(async () => {
        go();
        await settle(30);
      });
    };
    // The session the player's copy was made for, or null.
    const playing = () => {
      const src = document.querySelector('audio.playback__audio')?.getAttribute('src');
      if (!src) return null;
      return copies.get(`tamsu://localhost/playback/${src.slice('blob:test/'.length)}.opus`) ?? `unknown ${src}`;
    };
    return { ...t, answer, pending, copies, revoked, playing, restore };
  }

  it.each([
    ['in the order asked', ['A1 copy', 'B probe', 'A2 probe', 'A2 copy']],
    ['the newest first', ['A2 probe', 'A2 copy', 'B probe', 'A1 copy']],
    ['the old copy between the new probe and its copy', ['A2 probe', 'A1 copy', 'B probe', 'A2 copy']],
  ])('A → B → A, answered %s: never the old audio, each copy released once', async (_name, order) => {
    const t = await switching();
    try {
      // A1 learns there is audio and asks for its copy; then B, then A again.
      await t.answer('A1 probe');
      t.show('s2');
      await act(() => settle(20));
      t.show('s1');
      await act(() => settle(20));
      for (const step of order) {
        await t.answer(step);
        expect(t.playing() === null || t.playing() === 's1').toBe(true);
      }
      expect(t.playing()).toBe('s1');
      expect(t.pending.size).toBe(0);
      // B was gone before its probe answered: no copy was made for it.
      expect([...t.copies.values()]).toEqual(expect.not.arrayContaining(['s2']));
      cleanup();
      await act(() => settle(20));
      const released = t.core.calls.filter((c) => c.command === 'session_playback_release').map((c) => (c.args as { url: string }).url);
      expect(released.sort()).toEqual([...t.copies.keys()].sort());
      expect(t.revoked.sort()).toEqual([...t.copies.keys()].map((url) => `blob:test/${/(\d+)\.opus$/.exec(url)?.[1]}`).sort());
    } finally {
      t.restore();
    }
  });
});

describe('a long transcript', () => {
  // A turn every 6 s, each with its own words, so that a turn drawn twice,
  // out of order or not at all shows.
  const LONG = 1000;
  const hms = (t: number) => [Math.floor(t / 3600), Math.floor(t / 60) % 60, t % 60].map((n) => String(n).padStart(2, '0')).join(':');
  const longMd = ['# Transcript', ...Array.from({ length: LONG }, (_, i) => `[${hms(i * 6)}] **${i % 2 ? 'Ana' : 'Bo'}**: line number ${i}`)].join('\n');
  const shownLines = () => [...document.querySelectorAll('[data-testid="transcript-turns"] .turn-text')].map((el) => /line number (\d+)/.exec(el.textContent ?? '')?.[1]);

  async function tab(seekMs?: number) {
    vi.resetModules();
    installFakeCore({} as never);
    const { TranscriptTab } = await import('./TranscriptTab');
    const noop = async () => {};
    const at = (sessionId: string, transcript: string) => (
      <TranscriptTab sessionId={sessionId} transcript={transcript} finalizing={false} seekMs={seekMs} seek={() => {}} chapters={null} chaptersBusy={false} providerUnusable={false} aiJobs={[]} onReload={noop} onCut={noop} />
    );
    const view = render(at('s1', longMd));
    return { show: (sessionId: string, transcript: string) => view.rerender(at(sessionId, transcript)) };
  }

  it('opens with its first turns and then holds every turn once, in order', async () => {
    await tab();
    expect(shownLines().length).toBeGreaterThan(0);
    expect(shownLines().length).toBeLessThan(LONG);
    await waitFor(() => expect(shownLines()).toHaveLength(LONG));
    expect(shownLines()).toEqual(Array.from({ length: LONG }, (_, i) => String(i)));
  });

  it('a reload of the session keeps its turns drawn; another session starts again at its first ones', async () => {
    const { show } = await tab();
    await waitFor(() => expect(shownLines()).toHaveLength(LONG));
    // Trimmed after turn 899: the view stays where it was.
    const trimmed = longMd.split('\n').slice(0, 901).join('\n');
    show('s1', trimmed);
    expect(shownLines()).toHaveLength(900);
    show('s2', longMd);
    expect(shownLines().length).toBeLessThan(LONG);
    await waitFor(() => expect(shownLines()).toHaveLength(LONG));
  });

  it('a seek to a turn far down draws it at once, marks it and scrolls it into view', async () => {
    const scrolled: Element[] = [];
    const original = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this);
    };
    try {
      // 900 turns in: 5,400 s, a few hundred milliseconds into that turn.
      await tab(5_400_300);
      // Drawn with the tab's first commit, before any later slice.
      expect(shownLines()).toContain('900');
      await waitFor(() => expect(scrolled).toHaveLength(1));
      expect(scrolled[0].textContent).toContain('line number 900');
      expect(scrolled[0].classList.contains('turn--found')).toBe(true);
    } finally {
      Element.prototype.scrollIntoView = original;
    }
  });
});

describe('transcribing a session kept without a transcript', () => {
  const MODEL = { id: 'ggml-base.bin', engine: 'whisper', display: 'Base', installed: true, active: true, bundled_floor: false, profile_copy: false, multilingual: true, bytes: 1, license: 'MIT', license_url: '' };
  it('asks for a model first, then transcribes on "Transcribe" and shows the transcript', async () => {
    let transcribed = false;
    let finish = () => {};
    const { core } = await detail({
      read_session: ({ sessionId: id }: { sessionId: string }) => ({ ...VIEW(id), transcript_md: transcribed ? '[00:00:02] **Ana**: we ship friday' : null, has_transcript: transcribed }),
      read_live_transcript: () => [],
      list_asr_models: () => [{ ...MODEL, installed: false, active: false }],
      transcribe: () =>
        new Promise<number>((resolve) => {
          finish = () => {
            transcribed = true;
            resolve(1);
          };
        }),
      dedup: () => ({ dropped: 0, kept: 1 }),
      mark_session_complete: () => null,
    });
    expect(await screen.findByText('No transcript yet')).toBeTruthy();
    expect(await screen.findByTestId('transcribe-needs-model')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Transcribe' })).toBeNull();

    // A model arrives: the card offers the job.
    await act(() => core.emit('models:changed', [MODEL]));
    fireEvent.click(await screen.findByRole('button', { name: 'Transcribe' }));
    expect(await screen.findByText('Transcribing…')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Transcribe' })).toBeNull();
    expect(core.calls.find((c) => c.command === 'transcribe')?.args).toEqual({ req: { session_id: 's1' } });
    // Never a stop: a recording running beside it goes on.
    expect(core.calls.some((c) => c.command === 'stop_recording')).toBe(false);

    await act(async () => {
      finish();
      await settle(20);
    });
    expect(await screen.findByText('we ship friday')).toBeTruthy();
    expect(core.calls.map((c) => c.command)).toEqual(expect.arrayContaining(['dedup', 'mark_session_complete']));
  });

  it('offers nothing where the core cannot transcribe a session', async () => {
    vi.resetModules();
    installFakeCore(
      {
        read_session: ({ sessionId: id }: { sessionId: string }) => ({ ...VIEW(id), transcript_md: null, has_transcript: false }),
        session_meta_get: ({ sessionId: id }: { sessionId: string }) => META(id, 'Weekly'),
        session_has_playback_audio: () => false,
        tag_suggest_for_session: () => ({ last_time: null, vocab: [] }),
        summary_load: () => null,
        read_live_transcript: () => [],
        list_asr_models: () => [MODEL],
      } as never,
      { without: ['transcribe'] },
    );
    const { SessionDetail } = await import('./SessionDetail');
    render(<SessionDetail sessionId="s1" onMetaChanged={() => {}} onDeleted={() => {}} />);
    await act(() => settle(20));
    expect(await screen.findByText('No transcript yet')).toBeTruthy();
    await act(() => settle(10));
    expect(screen.queryByRole('button', { name: 'Transcribe' })).toBeNull();
  });
});

describe('the live speaker names of a session without its own', () => {
  const LINES = [
    { track: 'system', start_ms: 1000, end_ms: 2000, text: 'we ship friday' },
    { track: 'system', start_ms: 2500, end_ms: 3500, text: 'or monday' },
    { track: 'system', start_ms: 5000, end_ms: 6000, text: 'who knows' },
    { track: 'mic', start_ms: 7000, end_ms: 8000, text: 'friday then' },
  ];
  const NAMES = {
    system: [
      { slot: 0, turns: [{ start_s: 0.5, end_s: 4 }], name: { voice_id: 'v-dana', display_name: 'Dana' } },
      { slot: 1, turns: [{ start_s: 4.5, end_s: 6.5 }], name: { ordinal: 2 } },
    ],
    mic: [],
    single_local_speaker: true,
    lines: [],
  };
  const WITHOUT = { read_session: ({ sessionId: id }: { sessionId: string }) => ({ ...VIEW(id), transcript_md: null, has_transcript: false }) };

  it('puts the live lines under the names the live workers gave, a turn for each voice', async () => {
    const { core } = await detail({ ...WITHOUT, read_live_transcript: () => LINES, read_live_names: () => NAMES });
    expect(await screen.findByText('Live transcript — finalizing…')).toBeTruthy();
    expect(core.calls.find((c) => c.command === 'read_live_names')?.args).toEqual({ sessionId: 's1' });
    expect(screen.getByText('Dana')).toBeTruthy();
    expect(screen.getByText('we ship friday or monday')).toBeTruthy();
    expect(screen.getByText('Speaker 2')).toBeTruthy();
    expect(screen.getByText('who knows')).toBeTruthy();
    expect(screen.queryByText('Them')).toBeNull();
  });

  it('reads Me and Them where the core has no names or cannot answer', async () => {
    for (const names of [() => null, () => Promise.reject(new Error('unreadable'))]) {
      await detail({ ...WITHOUT, read_live_transcript: () => LINES, read_live_names: names });
      expect((await screen.findAllByText('Them')).length).toBe(1);
      expect(screen.getByText('we ship friday or monday who knows')).toBeTruthy();
      expect(screen.queryByText('Dana')).toBeNull();
      cleanup();
    }
  });

  it('never asks a core without the row', async () => {
    vi.resetModules();
    const core = installFakeCore(
      {
        ...WITHOUT,
        session_meta_get: ({ sessionId: id }: { sessionId: string }) => META(id, 'Weekly'),
        session_has_playback_audio: () => false,
        tag_suggest_for_session: () => ({ last_time: null, vocab: [] }),
        summary_load: () => null,
        read_live_transcript: () => LINES,
      } as never,
      { without: ['read_live_names'] },
    );
    const { SessionDetail } = await import('./SessionDetail');
    render(<SessionDetail sessionId="s1" onMetaChanged={() => {}} onDeleted={() => {}} />);
    expect(await screen.findByText('we ship friday or monday who knows')).toBeTruthy();
    expect(core.calls.some((c) => c.command === 'read_live_names')).toBe(false);
  });
});

describe('the live speaker names over a transcript without speakers', () => {
  const SLOTS = {
    system: [
      { slot: 0, turns: [{ start_s: 0.5, end_s: 4 }], name: { voice_id: 'v-dana', display_name: 'Dana' } },
      { slot: 1, turns: [{ start_s: 4.5, end_s: 6.5 }], name: { ordinal: 2 } },
      { slot: 2, turns: [{ start_s: 3700, end_s: 3702 }] },
    ],
    mic: [{ slot: 0, turns: [{ start_s: 2, end_s: 3 }], name: { display_name: 'Dana' } }],
    single_local_speaker: true,
  };
  const line = (track: string, start_ms: number, end_ms: number, text: string) => ({ track, start_ms, end_ms, text });

  it('joins a line to its own track across the other side, stamps and names each turn', () => {
    const turns = namedTurns({
      ...SLOTS,
      lines: [
        line('system', 2500, 3500, 'or monday'),
        line('system', 1000, 2000, 'we ship friday'),
        line('mic', 2100, 2900, 'friday then'),
        line('system', 5000, 6000, 'who knows'),
        line('system', 3_700_400, 3_701_000, 'an hour in'),
        line('system', 9000, 9500, '  '),
      ],
    } as never);
    expect(turns.map(({ ts, name, side, text }) => [ts, name, side, text])).toEqual([
      // The microphone line came between; the system line still joins its turn.
      ['00:00:01', 'Dana', 'them', 'we ship friday or monday'],
      // One voice on the microphone is the user, whatever its slot says.
      ['00:00:02', 'Me', 'me', 'friday then'],
      ['00:00:05', 'Speaker 2', 'them', 'who knows'],
      // A slot with no name reads as the other side; an hour writes "01".
      ['01:01:40', 'Them', 'them', 'an hour in'],
    ]);
    expect(turns[0]).toMatchObject({ startMs: 1000, endMs: 3500 });
  });

  it('an hour of lines each reads only the turns around it, and each goes under its own turn', () => {
    // Four voices taking 3 s turns in rotation, a line in each turn; every
    // turn counts the reads of its times.
    let reads = 0;
    const turn = (start: number, end: number) => ({
      get start_s() {
        reads += 1;
        return start;
      },
      get end_s() {
        reads += 1;
        return end;
      },
    });
    const system = [0, 1, 2, 3].map((slot) => ({ slot, turns: [] as { start_s: number; end_s: number }[], name: { ordinal: slot + 1 } }));
    for (let t = 0; t < 3600; t += 3) system[(t / 3) % 4].turns.push(turn(t, t + 2.9));
    const lines = Array.from({ length: 1200 }, (_, i) => line('system', i * 3000 + 500, i * 3000 + 2000, `line ${i}`));
    const turns = namedTurns({ system, mic: [], single_local_speaker: true, lines } as never);
    expect(turns.map((t) => t.name)).toEqual(lines.map((_, i) => `Speaker ${(i % 4) + 1}`));
    // Once per time of each turn, not once per line.
    expect(reads).toBeLessThanOrEqual(2 * 1200);
  });

  it('shows the named turns where the core has them and the transcript as written where it has none', async () => {
    const view = { ...SLOTS, lines: [line('system', 1000, 2000, 'we ship friday'), line('system', 5000, 6000, 'who knows')] };
    const { core } = await detail({ read_live_names: () => view });
    expect(await screen.findByText('Speaker 2')).toBeTruthy();
    expect(screen.getByText('Dana')).toBeTruthy();
    expect(screen.getByText('who knows')).toBeTruthy();
    expect(screen.queryByText('last words')).toBeNull();
    expect(core.calls.find((c) => c.command === 'read_live_names')?.args).toEqual({ sessionId: 's1' });
    cleanup();
    for (const answer of [() => null, () => ({ ...SLOTS, lines: [] }), () => Promise.reject(new Error('unreadable'))]) {
      await detail({ read_live_names: answer });
      expect(await screen.findByText('last words')).toBeTruthy();
      expect(screen.queryByText('Speaker 2')).toBeNull();
      cleanup();
    }
  });
});

async function detailWithCuts(over: Record<string, unknown> = {}) {
  const core = installFakeCore(
    {
      read_session: ({ sessionId: id }: { sessionId: string }) => VIEW(id),
      session_meta_get: ({ sessionId: id }: { sessionId: string }) => META(id, 'Weekly'),
      session_has_playback_audio: () => false,
      tag_suggest_for_session: () => ({ last_time: null, vocab: [] }),
      summary_load: () => null,
      truncate_session_after: () => ({ chunks_removed: 1, duration_seconds: 5, untrimmed_logs: [] }),
      split_session_at: () => ({ chunks_moved: 1, untrimmed_logs: [] }),
      ...over,
    } as never,
    { landed: ['truncate_session_after', 'split_session_at'] },
  );
  const { SessionDetail } = await import('./SessionDetail');
  const { ConfirmHost } = await import('../elements/Confirm');
  render(
    <>
      <SessionDetail sessionId="s1" onMetaChanged={() => {}} onDeleted={() => {}} />
      <ConfirmHost />
    </>,
  );
  await act(() => settle(20));
  return { core };
}

describe('saving notes', () => {
  it('saves once, 500 ms after the last change, and a switch saves to the old session', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    vi.resetModules();
    const saves: [string, string][] = [];
    installFakeCore({
      session_notes_save: ({ sessionId, markdown }: { sessionId: string; markdown: string }) => {
        saves.push([sessionId, markdown]);
        return null;
      },
    } as never);
    const { SessionNotes } = await import('./NotesTab');
    const a = new SessionNotes('a', () => {});
    a.change('h');
    vi.advanceTimersByTime(300);
    a.change('he');
    vi.advanceTimersByTime(300);
    a.change('hey');
    expect(saves).toEqual([]);
    vi.advanceTimersByTime(500);
    await act(() => settle(10));
    expect(saves).toEqual([['a', 'hey']]);
    a.change('hey there');
    vi.advanceTimersByTime(200);
    await a.flush();
    expect(saves).toEqual([
      ['a', 'hey'],
      ['a', 'hey there'],
    ]);
    vi.advanceTimersByTime(1000);
    expect(saves).toHaveLength(2);
  });

  it('hiding the window saves what waits at once; showing it saves nothing', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    vi.resetModules();
    const saves: [string, string][] = [];
    installFakeCore({
      session_notes_load: () => 'loaded',
      session_notes_save: ({ sessionId, markdown }: { sessionId: string; markdown: string }) => {
        saves.push([sessionId, markdown]);
        return null;
      },
    } as never);
    const { useSessionNotes } = await import('./NotesTab');
    let notes: ReturnType<typeof useSessionNotes> | null = null;
    function Holder() {
      notes = useSessionNotes('s1', true, () => {});
      return <p>{notes.text}</p>;
    }
    render(<Holder />);
    expect(await screen.findByText('loaded')).toBeTruthy();
    const visibility = (state: 'hidden' | 'visible') => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
      document.dispatchEvent(new Event('visibilitychange'));
    };
    try {
      act(() => notes!.change('typed'));
      visibility('visible');
      await act(() => settle(10));
      expect(saves).toEqual([]);
      visibility('hidden');
      await act(() => settle(10));
      // Well before the 500 ms.
      expect(saves).toEqual([['s1', 'typed']]);
      vi.advanceTimersByTime(1000);
      visibility('hidden');
      await act(() => settle(10));
      expect(saves).toHaveLength(1);
    } finally {
      delete (document as { visibilityState?: unknown }).visibilityState;
    }
  });

  it('a return to the session before its last save has landed reads the notes once that save has', async () => {
    vi.resetModules();
    let stored = 'agenda';
    let land: () => void = () => {};
    installFakeCore({
      session_notes_load: () => stored,
      session_notes_save: ({ markdown }: { markdown: string }) =>
        new Promise<null>((resolve) => {
          land = () => {
            stored = markdown;
            resolve(null);
          };
        }),
    } as never);
    const { useSessionNotes } = await import('./NotesTab');
    let notes: ReturnType<typeof useSessionNotes> | null = null;
    function Holder() {
      notes = useSessionNotes('s1', true, () => {});
      return <p data-testid="notes">{notes.text ?? 'not read'}</p>;
    }
    const first = render(<Holder />);
    expect(await screen.findByText('agenda')).toBeTruthy();
    act(() => notes!.change('agenda and decisions'));
    // Another session, then straight back: the save the switch sent is still out.
    first.unmount();
    render(<Holder />);
    await act(() => settle(10));
    expect(screen.getByTestId('notes').textContent).toBe('not read');
    await act(async () => {
      land();
      await settle(10);
    });
    expect(screen.getByTestId('notes').textContent).toBe('agenda and decisions');
  });

  it('notes typed just before the screen goes, whose save fails, are saved from the toast', async () => {
    vi.resetModules();
    const saves: [string, string][] = [];
    let fail = true;
    installFakeCore({
      session_notes_load: () => 'loaded',
      session_notes_save: ({ sessionId, markdown }: { sessionId: string; markdown: string }) => {
        if (fail) throw appError('TAMSU-E013', 'The disk is full', 'io: disk full', 'Io');
        saves.push([sessionId, markdown]);
        return null;
      },
    } as never);
    const { useSessionNotes } = await import('./NotesTab');
    const { ToastStack } = await import('../elements/ToastStack');
    let notes: ReturnType<typeof useSessionNotes> | null = null;
    function Holder() {
      notes = useSessionNotes('s1', true, () => {});
      return <p>{notes.text}</p>;
    }
    const screenView = render(<Holder />);
    render(<ToastStack />);
    expect(await screen.findByText('loaded')).toBeTruthy();
    act(() => notes!.change('last words'));
    screenView.unmount();
    await act(() => settle(10));
    expect(await screen.findByText('Notes could not be saved')).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await act(() => settle(10));
    expect(saves).toEqual([['s1', 'last words']]);
    expect(screen.queryByText('Notes could not be saved')).toBeNull();
  });

  it('the page line of a failed notes save goes once a later save lands, and a newer line stays', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    vi.resetModules();
    let fail = true;
    installFakeCore({
      session_notes_load: () => 'loaded',
      session_notes_save: () => {
        if (fail) throw appError('TAMSU-E013', 'Operation not permitted', 'io: write notes.md', 'Io');
        return null;
      },
    } as never);
    const { useSessionNotes } = await import('./NotesTab');
    let notes: ReturnType<typeof useSessionNotes> | null = null;
    let setLine: (m: string | null) => void = () => {};
    function Page() {
      const [line, setShown] = useState<string | null>(null);
      setLine = setShown;
      notes = useSessionNotes('s1', true, setShown, line);
      return <p data-testid="line">{line ?? 'none'}</p>;
    }
    render(<Page />);
    await act(() => settle(10));
    const typeAndWait = async (text: string) => {
      act(() => notes!.change(text));
      await act(async () => {
        vi.advanceTimersByTime(500);
        await settle(10);
      });
    };
    await typeAndWait('one');
    expect(screen.getByTestId('line').textContent).toBe('Operation not permitted (TAMSU-E013)');
    fail = false;
    await typeAndWait('one two');
    expect(screen.getByTestId('line').textContent).toBe('none');
    // A line another action put up since the failure is not the notes' to clear.
    fail = true;
    await typeAndWait('one two three');
    act(() => setLine('Nothing to repair — all files present.'));
    fail = false;
    await typeAndWait('one two three four');
    expect(screen.getByTestId('line').textContent).toBe('Nothing to repair — all files present.');
  });

  it.each<[string, (notes: { flush(): Promise<void> }) => Promise<void>]>([
    ['the timed save', async () => {
      vi.advanceTimersByTime(500);
      await act(() => settle(10));
    }],
    ['a flush', (notes) => notes.flush()],
  ])('text whose save failed in %s is saved by the next flush, unless newer text came', async (_name, failOnce) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    vi.resetModules();
    const saves: string[] = [];
    let fail = true;
    installFakeCore({
      session_notes_save: ({ markdown }: { markdown: string }) => {
        if (fail) throw appError('TAMSU-E013', 'The disk is full', 'io: disk full', 'Io');
        saves.push(markdown);
        return null;
      },
    } as never);
    const { SessionNotes } = await import('./NotesTab');
    const told: string[] = [];
    const notes = new SessionNotes('s1', (m) => told.push(m));
    notes.change('typed');
    await failOnce(notes);
    fail = false;
    await notes.flush();
    expect(saves).toEqual(['typed']);
    fail = true;
    notes.change('first');
    await failOnce(notes);
    notes.change('newer');
    fail = false;
    await notes.flush();
    expect(saves).toEqual(['typed', 'newer']);
  });

  it.each<[string, string, boolean[]]>([
    ['the session view', 'both saves fail', [false, false]],
    ['the session view', 'the older save fails, the newer one lands', [false, true]],
    ['the live view', 'both saves fail', [false, false]],
    ['the live view', 'the older save fails, the newer one lands', [false, true]],
  ])('in %s, when %s, the next flush never brings the older text back', async (view, _case, outcomes) => {
    vi.resetModules();
    const saves: string[] = [];
    const answers = [...outcomes];
    installFakeCore({
      session_notes_save: ({ markdown }: { markdown: string }) => {
        if (answers.length > 0 && !answers.shift()) throw appError('TAMSU-E201', 'The vault is locked', 'vault locked', 'VaultLocked');
        saves.push(markdown);
        return null;
      },
    } as never);
    const { SessionNotes } = await import('./NotesTab');
    const { NotesSaver } = await import('../record/notes');
    const notes = view === 'the live view' ? new NotesSaver('s1') : new SessionNotes('s1', () => {});
    // Two saves in flight at once: the older text's, then the newer text's.
    notes.change('older');
    const first = notes.flush();
    notes.change('older, then newer');
    const second = notes.flush();
    await Promise.all([first, second]);
    await notes.flush();
    expect(saves[saves.length - 1]).toBe('older, then newer');
    expect(saves).not.toContain('older');
  });

  it('a failed flush raises the notes toast; a blocked session saves nothing', async () => {
    vi.resetModules();
    installFakeCore({ session_notes_save: () => { throw appError('TAMSU-E900', 'The disk is full', 'io: disk full', 'Io'); } } as never);
    const { SessionNotes } = await import('./NotesTab');
    const { toastList } = await import('../elements/toasts');
    const failing = new SessionNotes('s9', () => {});
    failing.change('text');
    await failing.flush();
    expect(toastList.get().find((t) => t.id === 'notes-save-s9')).toMatchObject({ severity: 'error', title: 'Notes could not be saved', body: 'The disk is full (TAMSU-E900)' });
    const blocked = new SessionNotes('s10', () => {});
    blocked.blocked = true;
    blocked.change('never');
    await blocked.flush();
    expect(toastList.get().some((t) => t.id === 'notes-save-s10')).toBe(false);
  });

  it('opening notes saves nothing back, and another session loads its own', async () => {
    const { saves, show } = await detail();
    fireEvent.click(await screen.findByRole('tab', { name: 'notes' }));
    await screen.findByText('notes of s1');
    const box = document.querySelector('.ProseMirror') as HTMLElement;
    expect(box.getAttribute('contenteditable')).toBe('true');
    show('s2');
    await act(() => settle(20));
    // Nothing typed: nothing saved, and the new session loads its own notes.
    fireEvent.click(await screen.findByRole('tab', { name: 'notes' }));
    await screen.findByText('notes of s2');
    expect(saves).toEqual([]);
  });

  it('a notes load failure blocks the editor', async () => {
    await detail({ session_notes_load: () => { throw appError('TAMSU-E901', 'The notes file is damaged', 'x'); } });
    fireEvent.click(await screen.findByRole('tab', { name: 'notes' }));
    expect(await screen.findByText(/These notes could not be opened\. The notes file is damaged/)).toBeTruthy();
    expect(document.querySelector('.ProseMirror')).toBeNull();
  });
});

describe('the summary tab', () => {
  const SUMMARY_ROWS = ['summary_load', 'summary_save_edit', 'summary_regenerate', 'ai_jobs_list'];
  async function summaryTab(state: string, summary: unknown, jobs: unknown[] = [], focus?: { tab: 'summary'; query: string }, more: Record<string, unknown> = {}) {
    vi.resetModules();
    installFakeCore(
      {
        read_session: ({ sessionId: id }: { sessionId: string }) => VIEW(id),
        session_meta_get: ({ sessionId: id }: { sessionId: string }) => META(id, 'Weekly'),
        session_has_playback_audio: () => false,
        tag_suggest_for_session: () => ({ last_time: null, vocab: [] }),
        summary_load: () => summary,
        ai_jobs_list: () => jobs,
        builtin_model_status: () => ({ provider: { state, provider: null, hint: '' } }),
        ...more,
      } as never,
      { landed: SUMMARY_ROWS },
    );
    const { SessionDetail } = await import('./SessionDetail');
    const { ConfirmHost } = await import('../elements/Confirm');
    render(
      <>
        <SessionDetail sessionId="s1" focus={focus} onMetaChanged={() => {}} onDeleted={() => {}} />
        <ConfirmHost />
      </>,
    );
    await act(() => settle(30));
    if (!focus) fireEvent.click(await screen.findByRole('tab', { name: 'summary' }));
  }

  it.each([
    [true, 1],
    [false, 0],
  ])('"Regen. Summary" of a summary edited by hand (%s) asks %i time(s) first', async (edited, asked) => {
    await summaryTab('Configured', { markdown: 'x', tldr: '', user_edited: edited }, [], undefined, {
      list_prompts: () => [{ id: 'p1', name: 'Default' }],
      summary_regenerate: () => null,
    });
    fireEvent.click(await screen.findByRole('button', { name: /Action/ }));
    fireEvent.click(await screen.findByRole('menuitem', { name: '↻ Regen. Summary ◂' }));
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Default' }));
    await act(() => settle(10));
    expect(screen.queryAllByText('Regenerate summary?')).toHaveLength(asked);
  });

  it('the prompts that the pointer opened stay open when their heading is clicked', async () => {
    await summaryTab('Configured', { markdown: 'x', tldr: '', user_edited: false }, [], undefined, {
      list_prompts: () => [{ id: 'p1', name: 'Default' }],
      summary_regenerate: () => null,
    });
    fireEvent.click(await screen.findByRole('button', { name: /Action/ }));
    const head = await screen.findByRole('menuitem', { name: '↻ Regen. Summary ◂' });
    // A mouse comes over the heading before it presses it.
    fireEvent.mouseEnter(head.parentElement!);
    expect(screen.getByRole('menuitem', { name: 'Default' })).toBeTruthy();
    fireEvent.click(head);
    expect(screen.getByRole('menuitem', { name: 'Default' })).toBeTruthy();
  });

  it('a search opens the summary on the block holding its words', async () => {
    await summaryTab('Configured', { markdown: '**TL;DR.** x\n\n## Decisions\n- Ship the “pricing” page', tldr: 'x', user_edited: false }, [], {
      tab: 'summary',
      query: '"Pricing"',
    });
    const item = await screen.findByText(/Ship the/);
    await waitFor(() => expect(item.classList.contains('md-found')).toBe(true));
    expect(screen.getByText('Decisions').classList.contains('md-found')).toBe(false);
  });

  it('"None" without a hint reads "No AI provider selected." and takes a pasted summary', async () => {
    await summaryTab('None', null);
    expect(await screen.findByText(/^No AI provider selected\. Copy the transcript/)).toBeTruthy();
    const save = screen.getByRole('button', { name: 'Save summary' }) as HTMLButtonElement;
    fireEvent.change(screen.getByPlaceholderText('Paste a summary from any LLM here, or write your own.'), { target: { value: '   ' } });
    expect(save.disabled).toBe(true);
  });

  it.each([
    ['VaultLocked', [], false, null, 'Run the summary LLM over the transcript to identify topic chapters.'],
    ['Installing', [], true, null, 'Chapters need an AI provider. Set one up in Settings → Providers.'],
    ['Configured', [{ session_id: 'other', kind: 'summary' }], true, 'Another AI task is still running', 'Another AI task is still running'],
  ])('with the provider %s and jobs %j, "Generate summary" and "Extract chapters" disabled: %s', async (state, jobs, disabled, title, chaptersTitle) => {
    await summaryTab(state, null, jobs);
    const button = (await screen.findByRole('button', { name: 'Generate summary' })) as HTMLButtonElement;
    expect(button.disabled).toBe(disabled);
    expect(button.getAttribute('title')).toBe(title);
    if (state === 'VaultLocked') expect(screen.getByText('The vault is locked — unlock the app to use summaries.')).toBeTruthy();
    fireEvent.click(screen.getByRole('tab', { name: 'transcript' }));
    const chapters = (await screen.findByRole('button', { name: 'Extract chapters' })) as HTMLButtonElement;
    expect(chapters.disabled).toBe(disabled);
    expect(chapters.getAttribute('title')).toBe(chaptersTitle);
  });

  // An edit keeps the generated summary's `tldr` beside the text the user
  // wrote: the TL;DR line shown is the one in that text.
  it.each([
    ['its TL;DR line changed', { markdown: '**TL;DR.** Ship it on Friday\n\nThe body.', tldr: 'Ship it', user_edited: true }, 'Ship it on Friday'],
    ['pasted with a TL;DR line of its own', { markdown: '**TL;DR:** Pricing agreed.\n\nThe body.', tldr: '', user_edited: true }, 'Pricing agreed.'],
  ])('a summary edited by hand, %s, shows that line in the callout', async (_name, summary, shown) => {
    await summaryTab('Configured', summary);
    expect(await screen.findByText('The body.')).toBeTruthy();
    expect(document.querySelector('.tldr-callout')?.textContent).toBe(`TL;DR. ${shown}`);
  });

  // The editor stays open while its save is out: what is typed then is
  // the user's too.
  it('words typed while a save is out stay in the editor, and the next save sends them', async () => {
    let stored = { markdown: 'Old text.', tldr: '', user_edited: false };
    let release: () => void = () => {};
    const sent: string[] = [];
    await summaryTab('Configured', null, [], undefined, {
      summary_load: () => stored,
      summary_save_edit: ({ markdown }: { markdown: string }) => {
        sent.push(markdown);
        return new Promise<null>((resolve) => {
          release = () => {
            stored = { markdown, tldr: '', user_edited: true };
            resolve(null);
          };
        });
      },
    });
    // The editor scrolls its caret into view, which measures ranges that
    // jsdom does not lay out.
    const range = Range.prototype as unknown as Record<string, unknown>;
    range.getClientRects = () => [];
    range.getBoundingClientRect = () => new DOMRect();
    onTestFinished(() => {
      delete range.getClientRects;
      delete range.getBoundingClientRect;
    });
    fireEvent.click(await screen.findByText('Old text.'));
    const box = (await waitFor(() => document.querySelector('.ProseMirror'))) as HTMLElement & { editor: Editor };
    act(() => void box.editor.commands.insertContent(' Ship it.'));
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    act(() => void box.editor.commands.insertContent(' Tell Ana.'));
    await act(async () => {
      release();
      await settle(30);
    });
    expect(sent).toEqual(['Old text. Ship it.']);
    expect(document.querySelector('.ProseMirror')?.textContent).toBe('Old text. Ship it. Tell Ana.');
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await act(async () => {
      release();
      await settle(30);
    });
    expect(sent).toEqual(['Old text. Ship it.', 'Old text. Ship it. Tell Ana.']);
    expect(document.querySelector('.ProseMirror')).toBeNull();
    expect(screen.getByText('Old text. Ship it. Tell Ana.')).toBeTruthy();
  });

  it('shows the body after the TL;DR line, the callout only for a TL;DR, outside text as text', async () => {
    await summaryTab('Configured', { markdown: 'Intro\n**TL;DR.** Ship it\n\n## Decisions\n- <img src=x onerror=alert(1)>', tldr: '', user_edited: false });
    expect(await screen.findByText('Decisions')).toBeTruthy();
    expect(screen.queryByText('Intro')).toBeNull();
    expect(document.querySelector('.tldr-callout')).toBeNull();
    expect(screen.getByText('<img src=x onerror=alert(1)>')).toBeTruthy();
    expect(document.querySelector('img')).toBeNull();
  });
});

describe('the chapters panel', () => {
  it('a chapter at "1:02" plays from 1 h 2 min; without audio its row is off', async () => {
    vi.resetModules();
    installFakeCore({} as never);
    const { TranscriptTab } = await import('./TranscriptTab');
    const seek = vi.fn();
    const noop = async () => {};
    const at = (withAudio: boolean) => (
      <TranscriptTab
        sessionId="s1"
        transcript="[01:01:00] **Ana**: before"
        finalizing={false}
        seek={withAudio ? seek : undefined}
        chapters={[{ title: 'Pricing', start_hms: '1:02' }]}
        chaptersBusy={false}
        providerUnusable={false}
        aiJobs={[]}
        onReload={noop}
        onCut={noop}
      />
    );
    const view = render(at(true));
    fireEvent.click(screen.getByText('Pricing').closest('button')!);
    expect(seek).toHaveBeenCalledWith(3720);
    view.rerender(at(false));
    expect((screen.getByText('Pricing').closest('button') as HTMLButtonElement).disabled).toBe(true);
  });

  it('lists the saved chapters and starts one extraction for two presses', async () => {
    vi.resetModules();
    let release: (v: unknown) => void = () => {};
    const core = installFakeCore({
      read_session: ({ sessionId: id }: { sessionId: string }) => VIEW(id),
      session_meta_get: ({ sessionId: id }: { sessionId: string }) => META(id, 'Weekly'),
      session_has_playback_audio: () => false,
      tag_suggest_for_session: () => ({ last_time: null, vocab: [] }),
      summary_load: () => null,
      builtin_model_status: () => ({ provider: { state: 'Configured', provider: 'openai', hint: '' } }),
      load_session_chapters: () => ({ schema_version: 1, session_id: 's1', model: 'm', generated_at_unix_seconds: 1, chapters: [{ title: 'Pricing', start_hms: '00:01:02', summary: 'Costs' }] }),
      extract_session_chapters: () => new Promise((resolve) => (release = resolve)),
    } as never);
    const { SessionDetail } = await import('./SessionDetail');
    render(<SessionDetail sessionId="s1" onMetaChanged={() => {}} onDeleted={() => {}} />);
    await act(() => settle(30));
    fireEvent.click(await screen.findByRole('tab', { name: 'transcript' }));
    expect(await screen.findByText('Chapters (1)')).toBeTruthy();
    expect(screen.getByText('Pricing')).toBeTruthy();
    const button = screen.getByRole('button', { name: 'Regenerate Chapters' });
    fireEvent.click(button);
    fireEvent.click(button);
    await act(() => settle(10));
    expect(core.calls.filter((c) => c.command === 'extract_session_chapters')).toHaveLength(1);
    release({ chapters: [], skipped: true, reason: null });
    expect(await screen.findByText('Chapter extraction was skipped — the transcript may be empty.')).toBeTruthy();
  });
});

describe('the finish of a recording on its page', () => {
  it('follows a finish another run started: its stage, then its failure with the reason and Resume', async () => {
    const now = Math.floor(Date.now() / 1000);
    let status: unknown = { stage: 'transcribing', progress: 0.2, message: null, updated_at_unix: now };
    const t = await detail({ read_finalize_status: () => status, retry_finalize: () => null });
    const progress = () => document.querySelector('[data-testid="finish-progress"]')?.textContent;
    const failed = () => document.querySelector('[data-testid="finish-failed"]')?.textContent;
    const actions = () => screen.getByRole('button', { name: /^Action/ });
    expect(progress()).toBe('Finishing this recording — Transcribing · step 3 of 10');
    expect(actions()).toHaveProperty('disabled', true);
    await act(async () => {
      await t.core.emit('tamsu://session/s1/progress', { stage: 'compressing', progress: 0.92, message: null });
      await settle(5);
    });
    expect(progress()).toBe('Finishing this recording — Compressing audio · step 9 of 10');
    status = { stage: 'error', progress: 0.92, message: "config: complete: the recording's audio could not be read", updated_at_unix: now };
    await act(async () => {
      await t.core.emit('library:changed', { kind: 'updated', session_id: 's1' });
      await settle(20);
    });
    expect(progress()).toBeUndefined();
    expect(failed()).toBe("This recording didn’t finish. Stopped at: Compressing audio — The recording's audio could not be read.");
    expect(actions()).toHaveProperty('disabled', false);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Resume' }));
      await settle(10);
    });
    expect(t.core.calls.filter((c) => c.command === 'retry_finalize').map((c) => c.args)).toEqual([{ sessionId: 's1' }]);
  });

  it('shows the restarts the start-up recovery gave up with its reason and Resume, until the resumed run reports', async () => {
    const long = Math.floor(Date.now() / 1000) - 3600;
    // The last restart died while transcribing: its stage was never restamped.
    const t = await detail({
      read_finalize_status: () => ({ stage: 'transcribing', progress: 0.2, message: null, updated_at_unix: long }),
      finalize_recovery: () => ({ attempts: 3, failed: true, reason: "We couldn't finish processing this recording.", updated_at_unix: long }),
      retry_finalize: () => null,
    });
    const failed = () => document.querySelector('[data-testid="finish-failed"]')?.textContent;
    expect(failed()).toBe("This recording didn’t finish. Stopped at: Transcribing — We couldn't finish processing this recording.");
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Resume' }));
      await settle(10);
    });
    expect(t.core.calls.filter((c) => c.command === 'retry_finalize').map((c) => c.args)).toEqual([{ sessionId: 's1' }]);
    await act(async () => {
      await t.core.emit('tamsu://session/s1/progress', { stage: 'finalizing', progress: 0.05, message: 'retrying' });
      await settle(5);
    });
    expect(failed()).toBeUndefined();
    expect(document.querySelector('[data-testid="finish-progress"]')?.textContent).toBe('Finishing this recording — Finalizing audio · step 1 of 10');
  });

  it('shows nothing for a finished session, nor for a stage no run has stamped for a long while', async () => {
    const now = Math.floor(Date.now() / 1000);
    const cases: [unknown, unknown][] = [
      [{ stage: 'error', progress: 0.8, message: 'provider: down', updated_at_unix: now }, now],
      [{ stage: 'transcribing', progress: 0.2, message: null, updated_at_unix: now - 3600 }, null],
    ];
    for (const [status, finalized] of cases) {
      await detail({
        read_session: ({ sessionId: id }: { sessionId: string }) => ({ ...VIEW(id), manifest_json: { ...VIEW(id).manifest_json, finalized_at_unix_seconds: finalized } }),
        read_finalize_status: () => status,
      });
      expect(document.querySelector('[data-testid="finish-progress"], [data-testid="finish-failed"]')).toBeNull();
      cleanup();
      removeFakeCore();
    }
  });
});
