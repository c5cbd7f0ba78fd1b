import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError } from '../../test/fake-core/core.mjs';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import type { LibraryRow, Tag } from '../bridge/types';
import { clampWidth, filterEntries, finishMark, importTitle, shownSession, sortEntries, speakerCount, storedWidth, tagMarks } from './library';

vi.setConfig({ testTimeout: 20_000 });
afterEach(() => removeFakeCore());

function row(id: string, over: Partial<LibraryRow> = {}): LibraryRow {
  return {
    session_id: id,
    created_at_unix_seconds: 1_800_000_000,
    finalized_at_unix_seconds: 1_800_000_100,
    duration_seconds: 65,
    title: id,
    tag_ids: [],
    has_transcript: true,
    has_dedup: true,
    has_summary: false,
    interrupted: false,
    recording_kind: null,
    locked: false,
    waiting_for_key: false,
    ...over,
  };
}
const tag = (id: string, name = id): Tag => ({ id, name, color_hex: '#aa5500', prompt_md: null, vocab_md: null, created_at_unix_seconds: 1, use_count: 0 });

describe('the list rules', () => {
  it('orders newest first, keeping the core order within a second', () => {
    const rows = [row('a', { created_at_unix_seconds: 5 }), row('b', { created_at_unix_seconds: 9 }), row('c', { created_at_unix_seconds: 5 })];
    expect(sortEntries(rows).map((r) => r.session_id)).toEqual(['b', 'a', 'c']);
  });

  it('shows only the rows carrying every selected tag', () => {
    const rows = [row('a', { tag_ids: ['x'] }), row('b', { tag_ids: ['x', 'y'] }), row('c', { tag_ids: ['y'] })];
    expect(filterEntries(rows, ['x', 'y']).map((r) => r.session_id)).toEqual(['b']);
    expect(filterEntries(rows, [])).toHaveLength(3);
  });

  it('falls back to the row shown until now, else the first unlocked row not being recorded', () => {
    const rows = [row('rec'), row('locked', { locked: true }), row('ok'), row('later')];
    expect(shownSession(rows, 'hidden-by-filter', 'rec')).toBe('ok');
    expect(shownSession(rows, 'later', 'rec')).toBe('later');
    expect(shownSession([row('rec')], undefined, 'rec')).toBeNull();
    // The one shown until now stays while it opens; the navigated one wins.
    expect(shownSession(rows, undefined, 'rec', 'later')).toBe('later');
    expect(shownSession(rows, 'ok', 'rec', 'later')).toBe('ok');
    expect(shownSession(rows, undefined, 'rec', 'rec')).toBe('ok');
    expect(shownSession(rows, undefined, 'rec', 'locked')).toBe('ok');
    expect(shownSession(rows, undefined, 'rec', 'gone')).toBe('ok');
  });

  it.each([
    ['120', null],
    ['180', 180],
    ['700', 700],
    ['701', null],
    ['abc', null],
    ['', null],
  ])('a stored width of %j reads as %j', (text, width) => {
    expect(storedWidth(text)).toBe(width);
  });

  it('clamps the dragged width to 180..700', () => {
    expect([clampWidth(10), clampWidth(400), clampWidth(9000)]).toEqual([180, 400, 700]);
  });

  it.each([
    ['0', null],
    ['-1', null],
    ['', null],
    ['2.7', 2],
    ['abc', null],
    ['4', 4],
  ])('a speaker count of %j sends %j', (text, count) => {
    expect(speakerCount(text)).toBe(count);
  });

  it.each([
    ['', 'a/b/c.wav', 'c.wav'],
    ['  ', 'a\\b\\c.wav', 'c.wav'],
    [' Sync ', 'a/b/c.wav', 'Sync'],
    ['', '', 'Imported meeting'],
  ])('an import titled %j from %j is processed as %j', (title, path, shown) => {
    expect(importTitle(title, path)).toBe(shown);
  });

  it.each([
    [{ finish: 'failed', finish_reason: 'complete: the recording’s audio could not be read' }, 'Didn’t finish', 'This recording didn’t finish — The recording’s audio could not be read.'],
    [{ finish: 'failed' }, 'Didn’t finish', 'This recording didn’t finish.'],
    [{ finish: 'needs_labels' }, 'New speakers', 'This recording finishes once its new speakers are named.'],
  ] as const)('an unfinished row with %j says %j', (over, text, hint) => {
    expect(finishMark(row('a', { finalized_at_unix_seconds: null, ...over }))).toMatchObject({ text, hint });
    // A finished row has nothing more to say, whatever its last status was.
    expect(finishMark(row('a', over))).toBeNull();
  });

  it('marks three known tags with two dots and "+1"', () => {
    const marks = tagMarks(row('a', { tag_ids: ['x', 'gone', 'y', 'z'] }), [tag('x'), tag('y'), tag('z')]);
    expect(marks.dots.map((t) => t.id)).toEqual(['x', 'y']);
    expect(marks.more).toBe(1);
    expect(marks.names).toBe('x, y, z');
  });
});

const SESSION_VIEW = (id: string, transcript: string | null) => ({
  session_id: id,
  manifest_json: { session_id: id, created_at_unix_seconds: 1_800_000_000, chunks: [{ duration_seconds: 2700 }] },
  transcript_md: transcript,
  has_dedup: true,
  has_transcript: transcript !== null,
  has_summary: false,
});
const META = (id: string, title: string | null, tagIds: string[] = []) => ({
  session_id: id,
  title,
  tag_ids: tagIds,
  attendees: [],
  has_notes: false,
  has_summary: false,
  recording_segments: 1,
  sent_integration_ids: [],
  recording_kind: null,
});

async function openLibrary(rows: LibraryRow[], over: Record<string, (args: never) => unknown> = {}, options: { landed?: string[] } = {}) {
  vi.resetModules();
  const core = installFakeCore(
    {
      list_sessions: () => rows,
      list_tags: () => [tag('x', 'Sales'), tag('y', 'Legal')],
      read_session: ({ sessionId }: { sessionId: string }) => SESSION_VIEW(sessionId, '[00:00:01] **Ana**: Hello there\nMe: hi'),
      session_meta_get: ({ sessionId }: { sessionId: string }) => META(sessionId, rows.find((r) => r.session_id === sessionId)?.title ?? null),
      session_notes_load: () => '',
      session_notes_save: () => null,
      session_has_playback_audio: () => false,
      tag_suggest_for_session: () => ({ last_time: null, vocab: [] }),
      read_live_transcript: () => [],
      summary_load: () => null,
      ...over,
    } as never,
    options,
  );
  const { LibraryScreen } = await import('./LibraryScreen');
  const route = await import('../app/route');
  const props = {
    onOpenSession: vi.fn((id: string) => route.setRoute({ name: 'library', sessionId: id })),
    onStartRecording: vi.fn(),
    onGoToProviders: vi.fn(),
    onEnterRecoveryKey: vi.fn(),
    onProcessingStarted: vi.fn(),
    onDiscarded: vi.fn(),
  };
  function Harness() {
    return <LibraryScreen route={route.useRoute()} {...props} />;
  }
  render(<Harness />);
  await act(() => settle(20));
  return { core, props, route };
}

describe('the library screen', () => {
  it('lists the rows, filters by two tags and opens the shown session', async () => {
    const rows = [
      row('s1', { title: 'Both', tag_ids: ['x', 'y'] }),
      row('s2', { title: 'Sales only', tag_ids: ['x'], finalized_at_unix_seconds: null }),
      row('s3', { title: 'Locked', locked: true }),
    ];
    await openLibrary(rows);
    const list = screen.getByTestId('library-list');
    expect(within(list).getByText('Both')).toBeTruthy();
    expect(within(list).getByText('…')).toBeTruthy();
    expect(within(list).getByText('Locked recording')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Sales' }));
    fireEvent.click(screen.getByRole('button', { name: 'Legal' }));
    await waitFor(() => expect(within(list).queryByText('Sales only')).toBeNull());
    expect(within(list).getByText('Both')).toBeTruthy();
    // The detail of the first shown row, on its transcript.
    expect(await screen.findByText('Hello there')).toBeTruthy();
    expect(screen.getByText(/45m/)).toBeTruthy();
  });

  it('a return shows the last list at once, then the reload that follows it', async () => {
    let rows = [row('s1', { title: 'Kept from before' })];
    const { core, props, route } = await openLibrary(rows, { list_sessions: () => rows });
    const { LibraryScreen } = await import('./LibraryScreen');
    cleanup();
    rows = [row('s2', { title: 'Added meanwhile', created_at_unix_seconds: 1_900_000_000 }), ...rows];
    const asked = core.calls.filter((c) => c.command === 'list_sessions').length;
    render(<LibraryScreen route={route.routeStore.get()} {...props} />);
    // In the first render, before any answer.
    expect(screen.getByText('Kept from before')).toBeTruthy();
    expect(screen.queryByText('Added meanwhile')).toBeNull();
    expect(await screen.findByText('Added meanwhile')).toBeTruthy();
    expect(core.calls.filter((c) => c.command === 'list_sessions').length).toBe(asked + 1);
  });

  it('a slow answer asked before a change never replaces the list read after it', async () => {
    const held: ((rows: LibraryRow[]) => void)[] = [];
    let answer: LibraryRow[] | null = null;
    const { core } = await openLibrary([], {
      list_sessions: () => (answer !== null ? answer : new Promise<LibraryRow[]>((resolve) => held.push(resolve))),
    });
    expect(held).toHaveLength(1);
    answer = [row('s1', { title: 'Finalized title' })];
    await act(async () => {
      await core.emit('library:changed', { kind: 'finalized', session_id: 's1' });
      await settle(20);
    });
    const list = screen.getByTestId('library-list');
    expect(within(list).getByText('Finalized title')).toBeTruthy();
    await act(async () => {
      held[0]([row('s1', { title: 'Recording…' })]);
      await settle(20);
    });
    expect(within(list).getByText('Finalized title')).toBeTruthy();
    expect(within(list).queryByText('Recording…')).toBeNull();
  });

  it('a failed finish reads "Didn’t finish" until the session runs again or the list reads it finished', async () => {
    let rows = [row('s1', { title: 'Budget review', finalized_at_unix_seconds: null, finish: 'failed', finish_reason: 'complete: the audio could not be read' })];
    const { core } = await openLibrary(rows, { list_sessions: () => rows });
    const list = screen.getByTestId('library-list');
    const mark = within(list).getByText('Didn’t finish');
    expect(mark.getAttribute('title')).toBe('This recording didn’t finish — The audio could not be read.');
    expect(within(list).queryByText('…')).toBeNull();
    // Resumed: its progress comes before any library change.
    await act(async () => {
      await core.emit('tamsu://session/s1/progress', { stage: 'finalizing', progress: 0.05, message: 'retrying' });
      await settle(10);
    });
    expect(within(list).queryByText('Didn’t finish')).toBeNull();
    expect(within(list).getByText('…')).toBeTruthy();
    // Failed again: the library change brings the mark back.
    await act(async () => {
      rows = [{ ...rows[0] }];
      await core.emit('library:changed', { kind: 'updated', session_id: 's1' });
      await settle(20);
    });
    expect(within(list).getByText('Didn’t finish')).toBeTruthy();
    await act(async () => {
      rows = [row('s1', { title: 'Budget review' })];
      await core.emit('library:changed', { kind: 'finalized', session_id: 's1' });
      await settle(20);
    });
    expect(within(list).queryByText('Didn’t finish')).toBeNull();
    expect(within(list).getByText('1:05')).toBeTruthy();
  });

  it('a deleted meeting leaves the list and the detail at once, while the list is still read again', async () => {
    let rows = [row('s1', { title: 'Old standup', created_at_unix_seconds: 1_800_000_100 }), row('s2', { title: 'Planning' })];
    const held: (() => void)[] = [];
    let deleted = false;
    await openLibrary(rows, {
      // Reading the list after the deletion takes its time.
      list_sessions: () => (deleted ? new Promise<LibraryRow[]>((resolve) => held.push(() => resolve(rows))) : rows),
      read_session: ({ sessionId }: { sessionId: string }) => {
        if (!rows.some((r) => r.session_id === sessionId)) throw appError('TAMSU-E004', 'That recording is gone.', `session ${sessionId} not found`, 'NotFound');
        return SESSION_VIEW(sessionId, '[00:00:01] **Ana**: Hello there');
      },
      delete_session: ({ sessionId }: { sessionId: string }) => {
        rows = rows.filter((r) => r.session_id !== sessionId);
        deleted = true;
        return null;
      },
    });
    const list = screen.getByTestId('library-list');
    await waitFor(() => expect(document.querySelector('.detail[data-session="s1"]')).not.toBeNull());
    fireEvent.click(await screen.findByRole('button', { name: /Action/ }));
    fireEvent.click(screen.getByRole('menuitem', { name: '✕ Delete recording…' }));
    fireEvent.change(screen.getByPlaceholderText('DELETE'), { target: { value: 'DELETE' } });
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    await act(() => settle(20));
    expect(held.length).toBeGreaterThan(0);
    expect(within(list).queryByText('Old standup')).toBeNull();
    expect(screen.queryByText(/Failed to load/)).toBeNull();
    expect(document.querySelector('.detail[data-session="s2"]')).not.toBeNull();
    await act(async () => {
      for (const answer of held) answer();
      await settle(20);
    });
    expect(within(list).queryByText('Old standup')).toBeNull();
    expect(within(list).getByText('Planning')).toBeTruthy();
  });

  // The page opens on the newest meeting without a click; what the user
  // writes there must not go because a newer meeting came into the list.
  it('a meeting arriving above the one shown without a click leaves it shown, with what is being written in it', async () => {
    let rows = [row('s1', { title: 'Standup' }), row('s2', { title: 'Planning', created_at_unix_seconds: 1_700_000_000 })];
    const { core, route } = await openLibrary(
      rows,
      { list_sessions: () => rows, builtin_model_status: () => ({ provider: { state: 'None', provider: null, hint: '' } }) },
      { landed: ['summary_load', 'summary_save_edit'] },
    );
    await waitFor(() => expect(document.querySelector('.detail[data-session="s1"]')).not.toBeNull());
    fireEvent.click(await screen.findByRole('tab', { name: 'summary' }));
    fireEvent.change(await screen.findByPlaceholderText('Paste a summary from any LLM here, or write your own.'), { target: { value: 'Ship on Friday.' } });
    rows = [row('s3', { title: 'Imported call', created_at_unix_seconds: 1_900_000_000 }), ...rows];
    await act(async () => {
      await core.emit('library:changed', { kind: 'added', session_id: 's3' });
      await settle(30);
    });
    expect(within(screen.getByTestId('library-list')).getByText('Imported call')).toBeTruthy();
    expect(document.querySelector('.detail[data-session="s1"]')).not.toBeNull();
    expect((screen.getByPlaceholderText('Paste a summary from any LLM here, or write your own.') as HTMLTextAreaElement).value).toBe('Ship on Friday.');
    // A meeting opened by the user is shown, and one that leaves the list
    // gives way to the newest.
    act(() => route.setRoute({ name: 'library', sessionId: 's2' }));
    await waitFor(() => expect(document.querySelector('.detail[data-session="s2"]')).not.toBeNull());
    rows = rows.filter((r) => r.session_id !== 's2');
    await act(async () => {
      await core.emit('library:changed', { kind: 'deleted', session_id: 's2' });
      await settle(30);
    });
    expect(document.querySelector('.detail[data-session="s3"]')).not.toBeNull();
  });

  // The rail's Library, pressed while the library shows an older meeting,
  // goes back to the newest, as it does from any other screen.
  it('a new way into the library shows the newest meeting, though another was shown', async () => {
    const rows = [row('s1', { title: 'Standup', created_at_unix_seconds: 1_900_000_000 }), row('s2', { title: 'Planning' })];
    const { route } = await openLibrary(rows);
    await waitFor(() => expect(document.querySelector('.detail[data-session="s1"]')).not.toBeNull());
    fireEvent.click(within(screen.getByTestId('library-list')).getByText('Planning'));
    await waitFor(() => expect(document.querySelector('.detail[data-session="s2"]')).not.toBeNull());
    act(() => route.setRoute({ name: 'library' }));
    await waitFor(() => expect(document.querySelector('.detail[data-session="s1"]')).not.toBeNull());
  });

  it('shows the locked panel while the content key is missing', async () => {
    vi.resetModules();
    const stores = await import('../bridge/stores');
    stores.pushContentKey('missing');
    await openLibrary([row('s1')]);
    // openLibrary reset the modules; the key state lives in the new copy.
    const fresh = await import('../bridge/stores');
    act(() => fresh.pushContentKey('missing'));
    expect(await screen.findByText('Waiting for your other desktop')).toBeTruthy();
    act(() => fresh.pushContentKey('unopenable'));
    expect(await screen.findByText('Your recordings are locked')).toBeTruthy();
  });

  it('two suggested tags taken on a row before the list is read again are both kept, sent in the order taken', async () => {
    let rows = [row('s1'), row('s2', { title: 'Untagged' })];
    const held: (() => void)[] = [];
    let tagged = false;
    const { core } = await openLibrary(
      rows,
      {
        // Reading the list again after the first tag takes its time.
        list_sessions: () => (tagged ? new Promise<LibraryRow[]>((resolve) => held.push(() => resolve(rows))) : rows),
        tag_suggest_for_session: () => ({ last_time: null, vocab: [{ tag_id: 'x', evidence: [] }, { tag_id: 'y', evidence: [] }] }),
        session_assign_tags: ({ sessionId, tagIds }: { sessionId: string; tagIds: string[] }) => {
          tagged = true;
          rows = rows.map((r) => (r.session_id === sessionId ? { ...r, tag_ids: tagIds } : r));
          return null;
        },
      },
      { landed: ['tag_suggest_for_session', 'session_assign_tags'] },
    );
    const untagged = within(screen.getByTestId('library-list').querySelector<HTMLElement>('[data-session="s2"]')!);
    fireEvent.click(await untagged.findByRole('button', { name: 'Suggested tag: Sales' }));
    await act(() => settle(10));
    fireEvent.click(untagged.getByRole('button', { name: 'Suggested tag: Legal' }));
    await act(() => settle(10));
    const sent = core.calls.filter((c) => c.command === 'session_assign_tags').map((c) => c.args);
    expect(sent).toEqual([
      { sessionId: 's2', tagIds: ['x'] },
      { sessionId: 's2', tagIds: ['x', 'y'] },
    ]);
    await act(async () => {
      for (const answer of held) answer();
      await settle(20);
    });
    expect(rows.find((r) => r.session_id === 's2')?.tag_ids).toEqual(['x', 'y']);
  });

  it('a suggested tag the core refuses to add says so', async () => {
    const { core } = await openLibrary(
      [row('s1'), row('s2', { title: 'Untagged' })],
      {
        tag_suggest_for_session: () => ({ last_time: null, vocab: [{ tag_id: 'x', evidence: [{ term: 'pricing', count: 3 }] }] }),
        session_assign_tags: () => {
          throw appError('TAMSU-E017', 'Unlock the vault first.', 'vault is locked', 'VaultLocked');
        },
      },
      { landed: ['tag_suggest_for_session', 'session_assign_tags'] },
    );
    const { toastList } = await import('../elements/toasts');
    const untagged = within(screen.getByTestId('library-list').querySelector<HTMLElement>('[data-session="s2"]')!);
    fireEvent.click(await untagged.findByRole('button', { name: 'Suggested tag: Sales' }));
    await act(() => settle(10));
    expect(core.calls.find((c) => c.command === 'session_assign_tags')?.args).toEqual({ sessionId: 's2', tagIds: ['x'] });
    expect(toastList.get().map((t) => [t.severity, t.title, t.body])).toEqual([['error', 'The tag was not added to Untagged', 'Unlock the vault first. (TAMSU-E017)']]);
  });

  it('creates a note-only meeting; blank notes keep Create disabled', async () => {
    const created: unknown[] = [];
    const { props } = await openLibrary([], {
      create_note_session: ({ req }: { req: unknown }) => {
        created.push(req);
        return 'n1';
      },
    });
    expect(screen.getByText('No meetings yet')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '+ Meeting' }));
    const create = screen.getByRole('button', { name: 'Create' }) as HTMLButtonElement;
    fireEvent.change(screen.getByPlaceholderText('Paste or type your meeting notes…'), { target: { value: '   ' } });
    expect(create.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('Paste or type your meeting notes…'), { target: { value: 'Agreed on pricing' } });
    expect(create.disabled).toBe(false);
    fireEvent.click(create);
    await waitFor(() => expect(props.onOpenSession).toHaveBeenCalledWith('n1'));
    expect(created).toEqual([{ title: null, notes_md: 'Agreed on pricing', tag_ids: [] }]);
  });

  it('Escape closes the tag list inside the new meeting dialog first, then the dialog', async () => {
    await openLibrary([], { search_tags: () => [] });
    fireEvent.click(screen.getByRole('button', { name: '+ Meeting' }));
    const dialog = () => document.querySelector('[data-dialog="new-meeting"]');
    fireEvent.focus(screen.getByPlaceholderText('+ add tag'));
    expect(screen.getByRole('listbox')).toBeTruthy();
    fireEvent.keyDown(screen.getByPlaceholderText('+ add tag'), { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(dialog()).not.toBeNull();
    fireEvent.keyDown(screen.getByPlaceholderText('Paste or type your meeting notes…'), { key: 'Escape' });
    expect(dialog()).toBeNull();
  });

  it('an import of rough audio asks first; Cancel leaves it unprocessed', async () => {
    const { core } = await openLibrary(
      [],
      {
        pick_import_audio: () => 'a/b/c.wav',
        import_audio_meeting: () => ({ session_id: 'i1', quality_ok: false, quality_note: 'Very quiet' }),
      },
      { landed: ['import_audio_meeting'] },
    );
    fireEvent.click(screen.getByRole('button', { name: '+ Meeting' }));
    fireEvent.click(screen.getByRole('button', { name: 'Choose audio…' }));
    expect(await screen.findByText('c.wav')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('Auto-detect'), { target: { value: '2.7' } });
    fireEvent.click(screen.getByRole('button', { name: 'Import & transcribe' }));
    expect(await screen.findByText('Audio looks rough')).toBeTruthy();
    const sent = core.calls.find((c) => c.command === 'import_audio_meeting')?.args as { req: { expected_speakers: number } };
    expect(sent.req.expected_speakers).toBe(2);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await act(() => settle(10));
    expect(screen.queryByText('Audio looks rough')).toBeNull();
    expect(core.calls.some((c) => c.command === 'recording_finalize_and_summarize')).toBe(false);
  });

  // The user left the library while a rough import ran: the meeting exists
  // and waits, unprocessed, for the question, which is asked once the
  // library shows again and only until it is answered.
  it('a rough import answered after the library was left asks when the library shows again', async () => {
    const answers: (() => void)[] = [];
    const { core, props, route } = await openLibrary(
      [],
      {
        pick_import_audio: () => 'a/b/c.wav',
        import_audio_meeting: () =>
          new Promise((resolve) => {
            const id = `i${answers.length + 1}`;
            answers.push(() => resolve({ session_id: id, quality_ok: false, quality_note: `Very quiet ${id}` }));
          }),
        recording_finalize_and_summarize: ({ req }: { req: { session_id: string } }) => ({
          session_id: req.session_id,
          needs_labels: false,
          new_clusters: [],
          transcribed: true,
          summarized: false,
        }),
      },
      { landed: ['import_audio_meeting'] },
    );
    const { LibraryScreen } = await import('./LibraryScreen');
    const shows = async () => {
      render(<LibraryScreen route={{ name: 'library' }} {...props} />);
      await act(() => settle(10));
    };
    const importFile = async () => {
      fireEvent.click(screen.getByRole('button', { name: '+ Meeting' }));
      fireEvent.click(screen.getByRole('button', { name: 'Choose audio…' }));
      expect(await screen.findByText('c.wav')).toBeTruthy();
      fireEvent.click(screen.getByRole('button', { name: 'Import & transcribe' }));
      await act(() => settle(5));
    };
    const finalized = () =>
      core.calls.filter((c) => c.command === 'recording_finalize_and_summarize').map((c) => (c.args as { req: { session_id: string } }).req.session_id);
    // Two imports, each left behind before the core answered it.
    await importFile();
    act(() => route.setRoute({ name: 'recording' }));
    cleanup();
    await shows();
    await importFile();
    cleanup();
    await act(async () => {
      answers.forEach((answer) => answer());
      await settle(20);
    });
    expect(answers).toHaveLength(2);
    expect(finalized()).toEqual([]);

    await shows();
    expect(screen.getByText(/^Very quiet i1\. Tamsu can still transcribe it/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Transcribe anyway' }));
    await waitFor(() => expect(finalized()).toEqual(['i1']));
    expect(props.onOpenSession).toHaveBeenLastCalledWith('i1');
    // The second import's question follows; Cancel leaves it unprocessed.
    expect(await screen.findByText(/^Very quiet i2\./)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await act(() => settle(10));
    expect(screen.queryByText('Audio looks rough')).toBeNull();
    cleanup();
    await shows();
    expect(screen.queryByText('Audio looks rough')).toBeNull();
    expect(finalized()).toEqual(['i1']);
  });

  // A toast's Open (the running recording's, a reminder's) takes the user
  // to another screen while the command runs; the toasts stay above the
  // dialogs.
  it.each<[string, string, () => Promise<void>, string | null]>([
    ['an import', 'import_audio_meeting', async () => {
      fireEvent.click(screen.getByRole('button', { name: '+ Meeting' }));
      fireEvent.click(screen.getByRole('button', { name: 'Choose audio…' }));
      expect(await screen.findByText('c.wav')).toBeTruthy();
      fireEvent.click(screen.getByRole('button', { name: 'Import & transcribe' }));
    }, 'recording_finalize_and_summarize'],
    ['a deletion', 'delete_session', async () => {
      fireEvent.click(await screen.findByRole('button', { name: /Action/ }));
      fireEvent.click(screen.getByRole('menuitem', { name: '✕ Delete recording…' }));
      fireEvent.change(screen.getByPlaceholderText('DELETE'), { target: { value: 'DELETE' } });
      fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    }, null],
  ])('%s answered after the library was left does not take the user back to it', async (_name, command, start, followed) => {
    let answer: () => void = () => {};
    const answers: Record<string, unknown> = { import_audio_meeting: { session_id: 'i1', quality_ok: true, quality_note: null }, delete_session: null };
    const { core, props, route } = await openLibrary(
      [row('s1', { title: 'Standup' })],
      {
        pick_import_audio: () => 'a/b/c.wav',
        [command]: () => new Promise((resolve) => (answer = () => resolve(answers[command]))),
        recording_finalize_and_summarize: () => ({ session_id: 'i1', needs_labels: false, new_clusters: [], transcribed: true, summarized: false }),
      },
      { landed: ['import_audio_meeting'] },
    );
    await start();
    await act(() => settle(5));
    const opened = props.onOpenSession.mock.calls.length;
    act(() => route.setRoute({ name: 'recording' }));
    cleanup();
    await act(async () => {
      answer();
      await settle(20);
    });
    expect(props.onOpenSession.mock.calls.length).toBe(opened);
    expect(route.routeStore.get()).toEqual({ name: 'recording' });
    // What the user asked for still happens: the import is processed.
    if (followed !== null) await waitFor(() => expect(core.calls.some((c) => c.command === followed)).toBe(true));
  });
});

describe('the tag suggestion cache', () => {
  it('a slow answer asked before a change of the session is not kept, nor joined by the ask after it', async () => {
    const held: (() => void)[] = [];
    let vocab = ['t-old'];
    const core = installFakeCore(
      {
        tag_suggest_for_session: () => {
          const now = { last_time: null, vocab };
          if (held.length > 0) return now;
          return new Promise((resolve) => held.push(() => resolve(now)));
        },
      } as never,
      { landed: ['tag_suggest_for_session'] },
    );
    vi.resetModules();
    const { cachedSuggestions, loadSuggestions } = await import('./suggestions');
    const first = loadSuggestions('s1');
    await settle(5);
    vocab = ['t-new'];
    await core.emit('library:changed', { kind: 'updated', session_id: 's1' });
    await settle(5);
    const second = loadSuggestions('s1');
    held.forEach((release) => release());
    await Promise.all([first, second]);
    await settle(5);
    expect((await second)?.vocab).toEqual(['t-new']);
    expect(cachedSuggestions('s1')?.vocab).toEqual(['t-new']);
  });
});
