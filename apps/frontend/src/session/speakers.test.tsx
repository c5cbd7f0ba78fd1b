import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError } from '../../test/fake-core/core.mjs';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import { VOICE_ROWS } from '../../test/gallery/rows.mjs';
import type { Speaker } from './detail';
import { countOf, countSourceLine, groupedMessage, groupsOf, inviteesNotHeard, labelMatchChoices, speakerMeta, zeroVoicesMessage, type Track } from './speakers';

vi.setConfig({ testTimeout: 20_000 });
afterEach(() => {
  vi.useRealTimers();
  removeFakeCore();
});

const S = (over: Partial<Speaker> & { cluster_id: number }): Speaker => ({
  display_name: `Speaker ${over.cluster_id}`,
  email: null,
  is_user_labeled: false,
  match_confidence: null,
  voiceprint_id: null,
  side: 'remote',
  mixed_voices: false,
  speech_ms: 12_400,
  sample_text: null,
  ...over,
});

describe('the speakers panel readings', () => {
  it.each([
    ['3', 3],
    [' 4 ', 4],
    ['0', null],
    ['-1', null],
    ['2.7', null],
    ['two', null],
    ['', null],
  ])('a count typed as %j sends %j', (text, count) => {
    expect(countOf(text)).toBe(count);
  });

  const R = (over: object) => ({ speakers: 0, segments_seen: 5, clustered: 0, count: null, segments_labeled: 0, ...over });
  it.each<[string, string | null, Track, string]>([
    ['no transcript', null, 'auto', 'This recording has no transcript yet.'],
    ['a phone in the room', 'phone_room', 'mic', 'Tamsu needs at least one clear ~1-second utterance.'],
    ['the mic', null, 'mic', 'No voices found on your microphone track.'],
    ['the system audio', null, 'others', 'No voices found in the system audio'],
    ['both tracks', null, 'both', 'No voices found on either track.'],
    ['auto', null, 'auto', 'If people were in the room with you'],
  ])('no voices found: %s', (name, kind, track, start) => {
    const result = name === 'no transcript' ? R({ segments_seen: 0 }) : R({});
    expect(zeroVoicesMessage(result, kind, track)).toContain(start);
  });

  it('says what was grouped, and when the audio separates into fewer than asked', () => {
    expect(groupedMessage({ speakers: 3, segments_seen: 9, clustered: 3, count: null, segments_labeled: 5 }, 4)).toBe(
      'Grouped 3 voices (5 segments). You asked for 4 — the audio separates into 3.',
    );
    expect(groupedMessage({ speakers: 1, segments_seen: 1, clustered: 1, count: 1, segments_labeled: 1 }, 1)).toBe('Grouped 1 voice (1 segment).');
    expect(groupedMessage({ speakers: 2, segments_seen: 1, clustered: 2, count: 2, segments_labeled: 4 }, null)).toBe('Grouped 2 voices (4 segments).');
  });

  it.each([
    [{ source: 'typed', requested: 2, found: 3 }, false, 'You asked for 2 speakers; found 3 — 1 voice split off as a separate person.'],
    [{ source: 'expected', requested: 2, found: 5 }, false, 'You expected 2 speakers; found 5 — 3 voices split off as separate people.'],
    [{ source: 'typed', requested: 1, found: 1 }, false, '1 speaker, as entered'],
    [{ source: 'attendees', requested: null, found: 4 }, false, '4 speakers, from calendar invitees'],
    [{ source: 'auto', requested: null, found: 2 }, true, '2 speakers, estimated. Enter the number of speakers in the count field to correct it.'],
    [{ source: 'auto', requested: null, found: 2 }, false, '2 speakers, estimated.'],
    [{ source: 'guess', requested: null, found: 2 }, false, null],
    [{ source: 'typed', requested: 2, found: 0 }, false, null],
  ])('the count source %j reads %j', (source, expert, line) => {
    expect(countSourceLine(source, expert)).toBe(line);
  });

  it('sorts speakers into rooms and sections; 0.69 needs review, 0.7 does not', () => {
    const groups = groupsOf([
      S({ cluster_id: 1, is_user_labeled: true, match_confidence: 0.69, voiceprint_id: 'v1' }),
      S({ cluster_id: 2, is_user_labeled: true, match_confidence: 0.7, voiceprint_id: 'v2' }),
      S({ cluster_id: 3, is_user_labeled: true }),
      S({ cluster_id: 4, side: 'room', is_user_labeled: true }),
    ]);
    expect(groups.map((g) => [g.title, g.sections.map((s) => [s.kind, s.speakers.map((p) => p.cluster_id)])])).toEqual([
      ['Your room', [['manual', [4]]]],
      [
        'Remote',
        [
          ['review', [1]],
          ['matched', [2]],
          ['manual', [3]],
        ],
      ],
    ]);
    expect(groupsOf([S({ cluster_id: 1 })])[0].title).toBeNull();
  });

  it('offers invitees not heard yet, by labelled name and any e-mail, ignoring case', () => {
    const speakers = [
      S({ cluster_id: 1, display_name: 'Ana Ruiz', is_user_labeled: true }),
      S({ cluster_id: 2, display_name: 'Bo', email: ' Carla@Example.com ' }),
      S({ cluster_id: 3, display_name: 'Dee' }),
    ];
    const attendees = [
      { role: 'self', display_name: 'Me Myself' },
      { role: 'other', display_name: ' ana ruiz ' },
      { role: 'other', display_name: 'carla@example.com' },
      { role: 'other', display_name: 'Dee' },
      { role: 'other', display_name: '' },
      { role: 'other', display_name: 'Eve' },
    ];
    // "Dee" is only a guessed name, not the user's: still offered.
    expect(inviteesNotHeard(attendees, speakers)).toEqual(['Dee', 'Eve']);
  });

  it('lists voiceprints by name without the ones named "me", which is offered itself', () => {
    const list = labelMatchChoices([
      { id: '1', display_name: 'zoe', email: null },
      { id: '2', display_name: ' ME ', email: null },
      { id: '3', display_name: 'Émile', email: 'e@x' },
      { id: '4', display_name: 'adam', email: null },
    ]);
    expect(list.map((v) => v.display_name)).toEqual(['adam', 'Émile', 'zoe']);
  });

  it('the meta line: the warning and length for a mixed group; match and link only for experts', () => {
    const s = S({ cluster_id: 1, mixed_voices: true, email: 'a@x', match_confidence: 1.4, voiceprint_id: 'v' });
    expect(speakerMeta(s, true)).toBe('⚠ not one clear voice · 12s · a@x · match 100% · linked');
    expect(speakerMeta(s, false)).toBe('⚠ not one clear voice · 12s · a@x');
    expect(speakerMeta(S({ cluster_id: 2, match_confidence: 0.834 }), true)).toBe('match 83%');
  });
});

interface PanelSetup {
  speakers?: Speaker[];
  landed?: string[];
  kind?: string | null;
  attendees?: { role: string; display_name: string }[];
  unavailable?: boolean;
  handlers?: Record<string, unknown>;
}

async function panel({ speakers = [], landed = VOICE_ROWS, kind = null, attendees = [], unavailable = false, handlers = {} }: PanelSetup) {
  vi.resetModules();
  let list = speakers;
  const core = installFakeCore(
    {
      list_session_speakers: () => list,
      ...handlers,
    } as never,
    // The voiceprint rows this case leaves out are out of the table too.
    { landed, without: VOICE_ROWS.filter((row) => !landed.includes(row)) },
  );
  const { SpeakersPanel } = await import('./SpeakersPanel');
  const { ConfirmHost } = await import('../elements/Confirm');
  const onChanged = vi.fn(async () => {});
  render(
    <>
      <SpeakersPanel sessionId="s1" title="Weekly" recordingKind={kind} attendees={attendees} diarizationUnavailable={unavailable} onChanged={onChanged} />
      <ConfirmHost />
    </>,
  );
  await act(() => settle(20));
  return { core, onChanged, setList: (next: Speaker[]) => (list = next) };
}

const callsOf = (core: { calls: { command: string; args: unknown }[] }, command: string) => core.calls.filter((c) => c.command === command).map((c) => c.args);

describe('the speakers panel', () => {
  it('groups voices with the count typed and says what it found', async () => {
    let finish: (v: unknown) => void = () => {};
    const { core, onChanged, setList } = await panel({
      handlers: {
        diarize_session: () => new Promise((resolve) => (finish = resolve)),
        diarize_count: () => ({ source: 'typed', requested: 4, found: 3 }),
        diarize_attendee_count: () => 2,
      },
    });
    expect(screen.getByText('No participants matched yet. Group voices on-device.')).toBeTruthy();
    const count = screen.getByPlaceholderText('2') as HTMLInputElement;
    fireEvent.change(count, { target: { value: '4' } });
    const started = vi.fn();
    window.addEventListener('tamsu:diarize-start', started);
    fireEvent.click(screen.getByRole('button', { name: 'Diarize voices' }));
    await act(() => settle(10));
    expect(screen.getByRole('button', { name: 'Diarizing…' })).toHaveProperty('disabled', true);
    expect(started).toHaveBeenCalledTimes(1);
    expect((started.mock.calls[0][0] as CustomEvent).detail).toEqual({ sessionId: 's1', title: 'Weekly' });
    window.removeEventListener('tamsu:diarize-start', started);
    setList([S({ cluster_id: 0 }), S({ cluster_id: 1 }), S({ cluster_id: 2 })]);
    finish({ speakers: 3, segments_seen: 9, clustered: 3, count: 3, segments_labeled: 5 });
    expect(await screen.findByText('Grouped 3 voices (5 segments). You asked for 4 — the audio separates into 3.')).toBeTruthy();
    expect(callsOf(core, 'diarize_session')).toEqual([{ sessionId: 's1', expectedSpeakers: 4, track: null }]);
    expect(onChanged).toHaveBeenCalled();
    expect(screen.getByText('Needs review')).toBeTruthy();
  });

  it('a slow reading asked before a change never replaces the one read after it', async () => {
    const held: (() => void)[] = [];
    let answer: () => Speaker[] | Promise<Speaker[]> = () => [S({ cluster_id: 0 })];
    const { core } = await panel({ handlers: { list_session_speakers: () => answer() } });
    expect(screen.getByText('Speaker 0')).toBeTruthy();
    answer = () => new Promise((resolve) => held.push(() => resolve([S({ cluster_id: 0 })])));
    await act(async () => {
      await core.emit('library:changed', { kind: 'updated', session_id: 's1' });
      await settle(10);
    });
    answer = () => [S({ cluster_id: 0, display_name: 'Dana', is_user_labeled: true })];
    await act(async () => {
      await core.emit('library:changed', { kind: 'updated', session_id: 's1' });
      await settle(10);
    });
    expect(screen.getByText('Dana')).toBeTruthy();
    await act(async () => {
      held.forEach((release) => release());
      await settle(10);
    });
    expect(screen.getByText('Dana')).toBeTruthy();
    expect(screen.queryByText('Speaker 0')).toBeNull();
  });

  it('a reading that fails after the list was shown keeps the speakers, and offers no first grouping', async () => {
    let fail = false;
    const { core } = await panel({
      handlers: {
        list_session_speakers: () => {
          if (fail) throw appError('TAMSU-E013', 'The speakers could not be read.', 'io: read speakers.json');
          return [S({ cluster_id: 0, display_name: 'Dana', is_user_labeled: true })];
        },
      },
    });
    expect(screen.getByText('Dana')).toBeTruthy();
    fail = true;
    await act(async () => {
      await core.emit('library:changed', { kind: 'updated', session_id: 's1' });
      await settle(10);
    });
    expect(screen.getByText('Dana')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Diarize voices' })).toBeNull();
  });

  it('a phone in the room shows no track choice and searches the microphone', async () => {
    const { core } = await panel({ kind: 'phone_room', handlers: { diarize_session: () => ({ speakers: 0, segments_seen: 4, clustered: 0, count: null, segments_labeled: 0 }) } });
    expect(screen.queryByText('Voices on')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Diarize voices' }));
    expect(await screen.findByText('No voices found in this recording. Tamsu needs at least one clear ~1-second utterance.')).toBeTruthy();
    expect(callsOf(core, 'diarize_session')).toEqual([{ sessionId: 's1', expectedSpeakers: null, track: 'mic' }]);
  });

  it('a diarization already running joins it, and the panel starts busy', async () => {
    let finish: (v: unknown) => void = () => {};
    const { core } = await panel({ handlers: { diarize_session: () => new Promise((resolve) => (finish = resolve)) } });
    const { runDiarization, isDiarizing } = await import('./speakers');
    const first = runDiarization('s1', 'Weekly', null, 'auto');
    const second = runDiarization('s1', 'Other', 3, 'mic');
    expect(second).toBe(first);
    await act(() => settle(5));
    expect(screen.getByRole('button', { name: 'Diarizing…' })).toBeTruthy();
    const done = vi.fn();
    window.addEventListener('tamsu:diarize-done', done);
    finish({ speakers: 1, segments_seen: 1, clustered: 1, count: null, segments_labeled: 1 });
    await act(() => first.then(() => settle(5)));
    window.removeEventListener('tamsu:diarize-done', done);
    expect(isDiarizing('s1')).toBe(false);
    expect((done.mock.calls[0][0] as CustomEvent).detail).toMatchObject({ sessionId: 's1', ok: true, result: { clustered: 1 } });
    expect(callsOf(core, 'diarize_session')).toHaveLength(1);
    expect(screen.getByRole('button', { name: 'Diarize voices' })).toBeTruthy();
  });

  it('a re-transcription groups the voices through the runner, so its toasts and panels see it', async () => {
    vi.resetModules();
    const core = installFakeCore(
      {
        transcribe: () => ({ chunks: 1 }),
        dedup: () => null,
        mark_session_complete: () => null,
        diarize_session: () => ({ speakers: 2, segments_seen: 4, clustered: 2, count: null, segments_labeled: 4 }),
      } as never,
      { landed: ['diarize_session'] },
    );
    const seen: string[] = [];
    const note = (e: Event) => seen.push(`${e.type}:${(e as CustomEvent<{ sessionId: string }>).detail.sessionId}`);
    window.addEventListener('tamsu:diarize-start', note);
    window.addEventListener('tamsu:diarize-done', note);
    const { runSessionJob } = await import('../status/jobs');
    await runSessionJob('s4', 'regen-transcript');
    await waitFor(() => expect(seen).toEqual(['tamsu:diarize-start:s4', 'tamsu:diarize-done:s4']));
    window.removeEventListener('tamsu:diarize-start', note);
    window.removeEventListener('tamsu:diarize-done', note);
    expect(callsOf(core, 'diarize_session')).toEqual([{ sessionId: 's4', expectedSpeakers: null, track: null }]);
  });

  it('a diarization refused for missing voice models offers their download, and ends ready', async () => {
    let finish: (v: unknown) => void = () => {};
    const { core } = await panel({
      handlers: {
        diarize_session: () => {
          throw appError('TAMSU-E014', 'voiceprint model: voiceprint model missing: /p/model.onnx missing (download the voice models in Settings → Voiceprints)', 'missing', 'Config');
        },
        download_queue_enqueue: () => new Promise((resolve) => (finish = resolve)),
      },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Diarize voices' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Download voice models (32 MB)' }));
    expect(callsOf(core, 'download_queue_enqueue')).toEqual([{ kind: 'voice', id: 'voice-models' }]);
    await act(async () => {
      finish(null);
      await core.emit('download-queue:changed', [{ id: 'voice-models', kind: 'voice', indeterminate: false, state: { state: 'downloading', pct: 0.5 } }]);
    });
    expect(screen.getByTestId('model-download-progress').textContent).toBe('Downloading — 50%');
    await act(async () => {
      await core.emit('download-queue:changed', []);
      await core.emit('download:finished', { id: 'voice-models', kind: 'voice', outcome: 'installed' });
      await settle(10);
    });
    expect(screen.queryByTestId('model-download-progress')).toBeNull();
    expect(screen.queryByText(/download the voice models/)).toBeNull();
    expect(screen.getByRole('button', { name: 'Diarize voices' })).toBeTruthy();
  });

  it('the banner follows the voice model, the count line the source', async () => {
    await panel({
      unavailable: true,
      speakers: [S({ cluster_id: 1, is_user_labeled: true })],
      handlers: {
        voice_model_status: () => ({ state: 'unreadable', path: '/opt/m.onnx', error: null }),
        diarize_count: () => ({ source: 'typed', requested: 2, found: 3 }),
      },
    });
    expect(await screen.findByText(/couldn't read the on-device voice model at \/opt\/m\.onnx \(unknown error\)/)).toBeTruthy();
    expect(screen.getByText('You asked for 2 speakers; found 3 — 1 voice split off as a separate person.')).toBeTruthy();
  });

  it('without the voiceprint rows: naming and removing only, and a name saved as is', async () => {
    const { core } = await panel({
      landed: [],
      speakers: [S({ cluster_id: 7, display_name: '<img src=x onerror=alert(1)>', sample_text: 'we ship' })],
      handlers: { set_session_speaker_label: () => null },
    });
    expect(screen.queryByRole('button', { name: /Re-diarize|Diarize voices/ })).toBeNull();
    const name = screen.getByRole('button', { name: '<img src=x onerror=alert(1)>' });
    expect(document.querySelector('img')).toBeNull();
    expect(name.getAttribute('title')).toBe('Sample: "we ship"');
    fireEvent.click(name);
    const dialog = screen.getByRole('dialog', { name: 'Label speaker' });
    expect(within(dialog).queryByText('▶ Play sample audio')).toBeNull();
    expect(within(dialog).queryByText(/Save voiceprint/)).toBeNull();
    fireEvent.change(within(dialog).getByPlaceholderText(/^e\.g\. /), { target: { value: ' Ana ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Label speaker' })).toBeNull());
    expect(callsOf(core, 'set_session_speaker_label')).toEqual([{ sessionId: 's1', clusterId: 7, displayName: 'Ana', email: null }]);
    expect(core.calls.some((c) => c.command === 'enroll_voiceprint_from_speaker')).toBe(false);
  });

  it('the sample player is started within the click, before its clip has come, and plays the clip once it has it', async () => {
    // The web engine refuses sound that a script starts outside the user's
    // click: the bytes come after it.
    const started: (string | null)[] = [];
    const play = vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(function (this: HTMLMediaElement) {
      started.push(this.getAttribute('src'));
      return Promise.resolve();
    });
    const { createObjectURL, revokeObjectURL } = URL;
    URL.createObjectURL = () => 'blob:test/clip';
    URL.revokeObjectURL = () => {};
    try {
      let give: (bytes: number[]) => void = () => {};
      await panel({
        speakers: [S({ cluster_id: 3 })],
        handlers: { session_speaker_sample_audio_bytes: () => new Promise<number[]>((resolve) => (give = resolve)) },
      });
      fireEvent.click(screen.getByRole('button', { name: 'Speaker 3' }));
      const dialog = screen.getByRole('dialog', { name: 'Label speaker' });
      fireEvent.click(within(dialog).getByRole('button', { name: '▶ Play sample audio' }));
      expect(started).toEqual([null]);
      const clip = dialog.querySelector('audio.speakers__clip') as HTMLAudioElement;
      expect(clip.hidden).toBe(true);
      await act(async () => {
        give([82, 73, 70, 70]);
        await settle(20);
      });
      expect(started).toEqual([null, 'blob:test/clip']);
      expect(dialog.querySelector('audio.speakers__clip')).toBe(clip);
      expect(clip.hidden).toBe(false);
      fireEvent.click(within(dialog).getByRole('button', { name: '▶ Play again' }));
      expect(started).toEqual([null, 'blob:test/clip', 'blob:test/clip']);
    } finally {
      URL.createObjectURL = createObjectURL;
      URL.revokeObjectURL = revokeObjectURL;
      play.mockRestore();
    }
  });

  it('"Also check past meetings" waits for "Save voiceprint"; a failed enrolment still names and says so', async () => {
    const { core } = await panel({
      speakers: [S({ cluster_id: 2 })],
      handlers: {
        enroll_voiceprint_from_speaker: () => {
          throw appError('TAMSU-E410', 'Not enough clear speech', 'x');
        },
        set_session_speaker_label: () => null,
        list_voiceprints: () => [{ id: 'v9', display_name: 'Zed', email: 'zed@x' }],
        session_speaker_sample_text: () => 'a fresh sample',
      },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Speaker 2' }));
    const dialog = screen.getByRole('dialog', { name: 'Label speaker' });
    expect(await within(dialog).findByText('“a fresh sample”')).toBeTruthy();
    const save = within(dialog).getByRole('checkbox', { name: /Save voiceprint/ }) as HTMLInputElement;
    const past = within(dialog).getByRole('checkbox', { name: /Also check past meetings/ }) as HTMLInputElement;
    expect(save.checked).toBe(true);
    fireEvent.click(save);
    expect(past.disabled).toBe(true);
    fireEvent.click(save);
    expect(past.disabled).toBe(false);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Match to existing voice' }));
    fireEvent.click(screen.getByRole('option', { name: 'Zed · zed@x' }));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Label speaker' })).toBeNull());
    expect(callsOf(core, 'enroll_voiceprint_from_speaker')).toEqual([
      { req: { session_id: 's1', cluster_id: 2, display_name: 'Zed', email: 'zed@x', allow_mixed: false } },
    ]);
    expect(callsOf(core, 'set_session_speaker_label')).toEqual([{ sessionId: 's1', clusterId: 2, displayName: 'Zed', email: 'zed@x' }]);
    const { toastList } = await import('../elements/toasts');
    expect(toastList.get().find((t) => t.id === 'label-s1-2')).toMatchObject({
      severity: 'warning',
      title: 'Saved name. Voiceprint enrollment skipped: Not enough clear speech (TAMSU-E410)',
    });
  });

  it('an enrolment that saved the voiceprint but could not update the rest says what was left', async () => {
    const { core } = await panel({
      speakers: [S({ cluster_id: 2 })],
      handlers: {
        enroll_voiceprint_from_speaker: () => ({
          voiceprint_id: 'v1',
          vector_dim: 256,
          samples_ms: 30000,
          not_updated: ["This meeting's speaker name was not saved (disk full)."],
        }),
        set_session_speaker_label: () => null,
        list_voiceprints: () => [],
        session_speaker_sample_text: () => 'a fresh sample',
      },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Speaker 2' }));
    const dialog = screen.getByRole('dialog', { name: 'Label speaker' });
    fireEvent.change(within(dialog).getByLabelText('Name'), { target: { value: 'Ana' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Label speaker' })).toBeNull());
    expect(callsOf(core, 'set_session_speaker_label')).toEqual([]);
    const { toastList } = await import('../elements/toasts');
    expect(toastList.get().find((t) => t.id === 'label-s1-2')).toMatchObject({
      severity: 'warning',
      title: "Voiceprint saved. This meeting's speaker name was not saved (disk full).",
    });
  });

  // The panel shows one label dialog at a time and an answer closes
  // whichever is open: the dialog waits for its own change, as it does
  // for a naming, so the answer cannot close another speaker's.
  it.each<[string, string, () => Promise<void>]>([
    ['Clear label', 'set_session_speaker_label', async () => {}],
    ['Remove cluster', 'remove_speaker_cluster', async () => {
      fireEvent.click(await screen.findByRole('button', { name: 'Remove' }));
    }],
  ])('%s under way keeps the dialog until it answers', async (button, command, confirm) => {
    let answer: () => void = () => {};
    const { core } = await panel({
      landed: [],
      speakers: [S({ cluster_id: 2, is_user_labeled: true, display_name: 'Ana' }), S({ cluster_id: 3 })],
      handlers: { [command]: () => new Promise((resolve) => (answer = () => resolve(null))) },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Ana' }));
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Label speaker' })).getByRole('button', { name: button }));
    await confirm();
    await act(() => settle(10));
    const shown = () => within(screen.getByRole('dialog', { name: 'Label speaker' })).getByLabelText('Name');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(shown()).toHaveProperty('value', 'Ana');
    fireEvent.click(document.querySelector('[data-dialog="label-speaker"]') as HTMLElement);
    expect(shown()).toHaveProperty('value', 'Ana');
    await act(async () => {
      answer();
      await settle(10);
    });
    expect(screen.queryByRole('dialog', { name: 'Label speaker' })).toBeNull();
    expect(callsOf(core, command)).toHaveLength(1);
  });

  it('a failed naming keeps the dialog open with the reason', async () => {
    await panel({
      landed: [],
      speakers: [S({ cluster_id: 2, is_user_labeled: true, display_name: 'Ana' })],
      handlers: {
        set_session_speaker_label: () => {
          throw appError('TAMSU-E300', 'The vault is locked', 'x', 'VaultLocked');
        },
      },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Ana' }));
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(await screen.findByText('The vault is locked (TAMSU-E300)')).toBeTruthy();
    expect(screen.getByRole('dialog', { name: 'Label speaker' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Save' })).toHaveProperty('disabled', false);
  });

  it('removes a speaker after the confirmation; "Wrong match" only on a matched one', async () => {
    const { core } = await panel({
      speakers: [S({ cluster_id: 3, display_name: 'Ana', is_user_labeled: true, voiceprint_id: 'v1', match_confidence: 0.9 }), S({ cluster_id: 4, display_name: 'Bo', is_user_labeled: true })],
      handlers: { remove_speaker_cluster: () => null, detach_speaker_voiceprint: () => null },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Actions for Ana' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Wrong match' }));
    await waitFor(() => expect(callsOf(core, 'detach_speaker_voiceprint')).toEqual([{ sessionId: 's1', clusterId: 3 }]));
    fireEvent.click(screen.getByRole('button', { name: 'Actions for Bo' }));
    expect(screen.queryByRole('menuitem', { name: 'Wrong match' })).toBeNull();
    fireEvent.click(screen.getByRole('menuitem', { name: 'Remove' }));
    expect(await screen.findByText('Remove Bo?')).toBeTruthy();
    expect(screen.getByText('Their segments stay in the transcript but lose this label.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    await waitFor(() => expect(callsOf(core, 'remove_speaker_cluster')).toEqual([{ sessionId: 's1', clusterId: 4 }]));
  });

  // A new grouping numbers its voices afresh: a name or a removal chosen
  // for cluster 1 before it would land on whoever cluster 1 is after it.
  it('a grouping that starts while a speaker is being named or removed lets neither land on the new numbering', async () => {
    let finish: (v: unknown) => void = () => {};
    const { core, setList } = await panel({
      speakers: [S({ cluster_id: 0, display_name: 'Person A' }), S({ cluster_id: 1, display_name: 'Person B', sample_text: 'the budget' })],
      handlers: {
        diarize_session: () => new Promise((resolve) => (finish = resolve)),
        set_session_speaker_label: () => null,
        remove_speaker_cluster: () => null,
      },
    });
    const { runDiarization } = await import('./speakers');
    const regroup = async () => {
      const run = runDiarization('s1', 'Weekly', null, 'auto');
      await act(() => settle(5));
      // Held in a box: an async function returning the run would wait for it.
      return { run };
    };
    const regrouped = async ({ run }: { run: Promise<unknown> }) => {
      setList([S({ cluster_id: 0, display_name: 'Person A' }), S({ cluster_id: 1, display_name: 'Person B', sample_text: 'someone else' })]);
      finish({ speakers: 2, segments_seen: 4, clustered: 2, count: null, segments_labeled: 4 });
      await act(() => run.then(() => settle(10)));
    };

    fireEvent.click(screen.getByRole('button', { name: 'Person B' }));
    const dialog = screen.getByRole('dialog', { name: 'Label speaker' });
    fireEvent.change(within(dialog).getByPlaceholderText(/^e\.g\. /), { target: { value: 'Dana' } });
    fireEvent.click(within(dialog).getByRole('checkbox', { name: /Save voiceprint/ }));
    let run = await regroup();
    expect(screen.queryByRole('dialog', { name: 'Label speaker' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Person B' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: 'Actions for Person A' })).toHaveProperty('disabled', true);
    await regrouped(run);
    expect(callsOf(core, 'set_session_speaker_label')).toEqual([]);

    fireEvent.click(screen.getByRole('button', { name: 'Actions for Person A' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Remove' }));
    expect(await screen.findByText('Remove Person A?')).toBeTruthy();
    run = await regroup();
    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    await regrouped(run);
    fireEvent.click(screen.getByRole('button', { name: 'Person B' }));
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Label speaker' })).getByRole('button', { name: 'Remove cluster' }));
    expect(await screen.findByText('Remove this voice cluster?')).toBeTruthy();
    run = await regroup();
    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    await regrouped(run);
    expect(callsOf(core, 'remove_speaker_cluster')).toEqual([]);

    // Once the grouping is in, the speakers it found are named as usual.
    fireEvent.click(screen.getByRole('button', { name: 'Person B' }));
    const again = screen.getByRole('dialog', { name: 'Label speaker' });
    fireEvent.change(within(again).getByPlaceholderText(/^e\.g\. /), { target: { value: 'Dana' } });
    fireEvent.click(within(again).getByRole('checkbox', { name: /Save voiceprint/ }));
    fireEvent.click(within(again).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(callsOf(core, 'set_session_speaker_label')).toEqual([{ sessionId: 's1', clusterId: 1, displayName: 'Dana', email: null }]));
  });

  it('adds an invitee with the name filled in and a chosen voice', async () => {
    const { core } = await panel({
      speakers: [S({ cluster_id: 1, display_name: 'Ana', is_user_labeled: true })],
      attendees: [
        { role: 'other', display_name: 'ANA' },
        { role: 'other', display_name: 'Carla Diaz' },
      ],
      handlers: { add_session_speaker: () => 10000, list_voiceprints: () => [{ id: 'v2', display_name: 'Carla', email: 'carla@x' }] },
    });
    const invite = screen.getByText('From Invite').parentElement as HTMLElement;
    expect(within(invite).queryByText('ANA')).toBeNull();
    fireEvent.click(within(invite).getByRole('button', { name: '+ Add' }));
    const dialog = screen.getByRole('dialog', { name: 'Add participant' });
    expect((within(dialog).getByPlaceholderText(/^e\.g\. /) as HTMLInputElement).value).toBe('Carla Diaz');
    fireEvent.click(await within(dialog).findByRole('button', { name: 'Match to existing voice (optional)' }));
    fireEvent.click(screen.getByRole('option', { name: 'Carla · carla@x' }));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Add' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Add participant' })).toBeNull());
    // The name typed stays; the blank e-mail takes the voice's.
    expect(callsOf(core, 'add_session_speaker')).toEqual([{ sessionId: 's1', displayName: 'Carla Diaz', email: 'carla@x', voiceprintId: 'v2' }]);
  });
});

describe('the "Label speakers" prompt', () => {
  // The label prompt of session s1 opened over a core whose speakers come
  // from `listSpeakers`; the fake core, to emit on.
  async function openLabelPromptOn(listSpeakers: () => Speaker[] | Promise<Speaker[]>) {
    vi.resetModules();
    const core = installFakeCore(
      {
        list_session_speakers: listSpeakers,
        session_meta_get: () => ({ session_id: 's1', title: null, tag_ids: [], attendees: [], has_notes: false, has_summary: false, recording_segments: 1, sent_integration_ids: [], recording_kind: 'phone_room' }),
        diarize_count: () => null,
      } as never,
      { landed: ['diarize_session', 'diarize_count'] },
    );
    const { LabelPrompt, openLabelPrompt } = await import('../status/StatusToasts');
    render(<LabelPrompt />);
    act(() => openLabelPrompt('s1', 'Weekly'));
    await act(() => settle(20));
    return core;
  }

  it.each([
    ['all named by the user', [S({ cluster_id: 1, display_name: 'Ana', is_user_labeled: true, match_confidence: 0.9 })], 'Save'],
    ['one on a weak match', [S({ cluster_id: 1, display_name: 'Ana', is_user_labeled: true, match_confidence: 0.69 })], 'Finish later'],
    ['one not named', [S({ cluster_id: 1, display_name: 'Speaker 1' })], 'Finish later'],
  ])('shows the panel, and its footer reads "%s" → %s', async (_name, speakers, footer) => {
    await openLabelPromptOn(() => speakers);
    const dialog = screen.getByRole('dialog', { name: 'Label speakers' });
    expect(within(dialog).getByRole('button', { name: speakers[0].display_name })).toBeTruthy();
    expect(within(dialog).getByRole('button', { name: footer })).toBeTruthy();
  });

  it('a slow reading asked before the last label never turns the footer back to "Finish later"', async () => {
    const held: (() => void)[] = [];
    let answer: () => Speaker[] | Promise<Speaker[]> = () => new Promise((resolve) => held.push(() => resolve([S({ cluster_id: 1, display_name: 'Speaker 1' })])));
    const core = await openLabelPromptOn(() => answer());
    answer = () => [S({ cluster_id: 1, display_name: 'Ana', is_user_labeled: true, match_confidence: 0.9 })];
    await act(async () => {
      await core.emit('library:changed', { kind: 'updated', session_id: 's1' });
      await settle(20);
    });
    const dialog = screen.getByRole('dialog', { name: 'Label speakers' });
    expect(within(dialog).getByRole('button', { name: 'Save' })).toBeTruthy();
    await act(async () => {
      held.forEach((release) => release());
      await settle(20);
    });
    expect(within(dialog).getByRole('button', { name: 'Save' })).toBeTruthy();
    expect(within(dialog).queryByRole('button', { name: 'Finish later' })).toBeNull();
  });
});
