import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import type { ShellPageApi } from '../bridge/shell';
import {
  ERROR_SHOWN_MS,
  LiveTranscriptStore,
  filedPauses,
  isMarker,
  sleepSentence,
  shownLabels,
  speakerLabel,
  type Line,
  type LiveSpeakersPayload,
  type SegmentPayload,
  type SpeakerSlot,
  type Track,
} from './transcriptStore';

const S = 'tamsu-1700000000';

function final(track: Track, text: string, start: number, end: number): SegmentPayload {
  return { session_id: S, track, kind: { type: 'final', text, start_ms: start, end_ms: end } };
}

function store(): LiveTranscriptStore {
  const s = new LiveTranscriptStore();
  s.reset(S);
  return s;
}

function lines(s: LiveTranscriptStore): Line[] {
  return s.get().finals.filter((e): e is Line => !isMarker(e));
}

function speakers(track: Track, slots: { slot: number; turns: [number, number][]; name?: SpeakerSlot['name'] }[], full = true): LiveSpeakersPayload {
  return {
    session_id: S,
    track,
    full,
    tracks: slots.map((x) => ({
      slot: x.slot,
      turns: x.turns.map(([a, b]) => ({ start_s: a, end_s: b })),
      open: null,
      name: x.name ?? null,
    })),
  };
}

afterEach(() => {
  vi.useRealTimers();
  removeFakeCore();
});

describe('joining final lines', () => {
  it('joins an unfinished line with the next, then stops at the gap or a new voice', () => {
    const s = store();
    s.onSegment(final('mic', 'so what we', 0, 1000));
    s.onSegment(final('mic', ' decided was this.', 1200, 2500));
    expect(lines(s)).toHaveLength(1);
    expect(lines(s)[0].text).toBe('so what we decided was this.');
    expect(lines(s)[0].parts).toHaveLength(2);
    expect(lines(s)[0].end_ms).toBe(2500);

    // After a sentence end a line joins only within 2,000 ms.
    s.onSegment(final('mic', 'Later.', 4501, 5000));
    expect(lines(s)).toHaveLength(2);
    s.onSegment(final('mic', 'Right after.', 7000, 7500));
    expect(lines(s)).toHaveLength(2);
    expect(lines(s)[1].text).toBe('Later. Right after.');
  });

  it('does not join across tracks or a pause marker', () => {
    const s = store();
    s.onSegment(final('mic', 'one', 0, 500));
    s.onSegment(final('system', 'two', 600, 900));
    s.addPauseMarker('00:00:01');
    s.onSegment(final('system', 'three', 1000, 1200));
    expect(s.get().finals).toHaveLength(4);
  });

  it('starts a new entry once a turn holds three sentences', () => {
    const s = store();
    s.onSegment(final('system', 'One here. Two here. Three here.', 0, 3000));
    s.onSegment(final('system', 'Four.', 3100, 3500));
    expect(lines(s).map((l) => l.text)).toEqual(['One here. Two here. Three here.', 'Four.']);
  });

  it('does not join a line of another voice after a sentence end', () => {
    const s = store();
    s.onLiveSpeakers(speakers('system', [{ slot: 0, turns: [[0, 2]] }, { slot: 1, turns: [[2, 4]] }]));
    s.onSegment(final('system', 'Hello there.', 0, 2000));
    s.onSegment(final('system', 'Hi.', 2100, 3900));
    expect(lines(s)).toHaveLength(2);
  });

  it('keeps interim lines per track and clears them with a final line', () => {
    const s = store();
    s.onSegment({ session_id: S, track: 'mic', kind: { type: 'interim', text: 'so wh', start_ms: 0, end_ms: 300 } });
    s.onSegment({ session_id: S, track: 'system', kind: { type: 'interim', text: 'ok', start_ms: 0, end_ms: 300 } });
    expect(s.get().interimMic?.text).toBe('so wh');
    expect(s.get().interimMic?.isInterim).toBe(true);
    s.onSegment(final('mic', 'so what', 0, 600));
    expect(s.get().interimMic).toBeNull();
    expect(s.get().interimSystem?.text).toBe('ok');
  });
});

describe('live speakers', () => {
  it('splits a joined line whose parts turn out to be two people', () => {
    const s = store();
    s.onSegment(final('system', 'so I think', 0, 2000));
    s.onSegment(final('system', 'yes agreed', 2500, 4000));
    expect(lines(s)).toHaveLength(1);
    s.onLiveSpeakers(
      speakers('system', [
        { slot: 0, turns: [[0, 2.2]], name: { display_name: 'Ana' } },
        { slot: 1, turns: [[2.3, 4]], name: { ordinal: 2 } },
      ]),
    );
    expect(lines(s).map((l) => l.text)).toEqual(['so I think', 'yes agreed']);
    const { finals } = s.get();
    expect(shownLabels(finals, s.get().speakers, false)).toEqual(['Ana', 'Speaker 2']);
  });

  it('reads a slot the naming has not numbered yet as the other side', () => {
    const slots = [{ slot: 0, turns: [{ start_s: 0, end_s: 2 }], name: { ordinal: 0 } }];
    const line = { track: 'system' as const, text: 'hi', start_ms: 0, end_ms: 1000, isInterim: false };
    expect(speakerLabel(line, slots, false)).toBe('Them');
    expect(speakerLabel({ ...line, track: 'mic' }, slots, false)).toBeNull();
  });

  it('leaves lines alone that no changed turn overlaps', () => {
    const s = store();
    s.onSegment(final('system', 'first part', 0, 1000));
    s.onSegment(final('system', 'second part', 1100, 2000));
    s.addPauseMarker('00:00:05');
    s.onSegment(final('system', 'later on', 10_000, 11_000));
    s.onSegment(final('system', 'still later', 11_100, 12_000));
    const before = s.get().finals;
    s.onLiveSpeakers(speakers('system', [{ slot: 0, turns: [[10, 11]] }, { slot: 1, turns: [[11.05, 12]] }]));
    const after = s.get().finals;
    expect(after[0]).toBe(before[0]);
    expect(after.filter((e) => !isMarker(e))).toHaveLength(3);
  });

  it('adds partial turns to the closed ones and keeps slots not named', () => {
    const s = store();
    s.onLiveSpeakers(speakers('system', [{ slot: 1, turns: [[0, 1]] }, { slot: 0, turns: [[1, 2]] }]));
    s.onLiveSpeakers(speakers('system', [{ slot: 1, turns: [[5, 6]] }], false));
    const slots = s.get().speakers.system;
    expect(slots.map((x) => x.slot)).toEqual([0, 1]);
    expect(slots[1].turns).toEqual([
      { start_s: 0, end_s: 1 },
      { start_s: 5, end_s: 6 },
    ]);
    // A full update starts over.
    s.onLiveSpeakers(speakers('system', [{ slot: 2, turns: [[7, 8]] }]));
    expect(s.get().speakers.system.map((x) => x.slot)).toEqual([2]);
  });

  it('shows open turns after the closed ones without keeping them', () => {
    const s = store();
    s.onLiveSpeakers({ session_id: S, track: 'mic', full: true, tracks: [{ slot: 0, turns: [{ start_s: 0, end_s: 1 }], open: { start_s: 1, end_s: 2 } }] });
    s.onLiveSpeakers({ session_id: S, track: 'mic', full: false, tracks: [{ slot: 0, turns: [{ start_s: 1, end_s: 3 }], open: null }] });
    expect(s.get().speakers.mic[0].turns).toEqual([
      { start_s: 0, end_s: 1 },
      { start_s: 1, end_s: 3 },
    ]);
  });

  it('ignores an update of another session', () => {
    const s = store();
    const before = s.get();
    s.onLiveSpeakers({ ...speakers('system', [{ slot: 0, turns: [[0, 1]] }]), session_id: 'tamsu-1' });
    expect(s.get()).toBe(before);
  });
});

describe('labels', () => {
  it('labels every mic line "Me" with a single local speaker, shown once a run', () => {
    const s = store();
    s.onSegment(final('mic', 'One.', 0, 500));
    s.onSegment(final('system', 'Two.', 3000, 3500));
    s.onSegment(final('mic', 'Three here. Four. Five.', 6000, 7000));
    s.onSegment(final('mic', 'Six.', 9500, 10_000));
    expect(shownLabels(s.get().finals, s.get().speakers, true)).toEqual(['Me', 'Them', 'Me', null]);
  });

  it('gives a mic line without a speaker no label when several share the room', () => {
    const s = store();
    s.onSegment(final('mic', 'One.', 0, 500));
    s.onSegment(final('system', 'Two.', 3000, 3500));
    expect(shownLabels(s.get().finals, s.get().speakers, false)).toEqual([null, 'Them']);
  });

  it('shows the label again after a pause marker', () => {
    const s = store();
    s.onSegment(final('system', 'One.', 0, 500));
    s.addPauseMarker('00:00:10');
    s.onSegment(final('system', 'Two.', 9000, 9500));
    expect(shownLabels(s.get().finals, s.get().speakers, false)).toEqual(['Them', null, 'Them']);
  });
});

describe('errors, markers and sessions', () => {
  it('shows a live error for 5 s after the last one', () => {
    vi.useFakeTimers();
    const s = store();
    const error = (message: string): SegmentPayload => ({ session_id: S, track: 'mic', kind: { type: 'error', message } });
    s.onSegment(error('first'));
    vi.advanceTimersByTime(3000);
    s.onSegment(error('second'));
    vi.advanceTimersByTime(ERROR_SHOWN_MS - 1);
    expect(s.get().liveError).toBe('second');
    vi.advanceTimersByTime(1);
    expect(s.get().liveError).toBeNull();
  });

  it('resetting cancels a pending error timer', () => {
    vi.useFakeTimers();
    const s = store();
    s.onSegment({ session_id: S, track: 'mic', kind: { type: 'error', message: 'x' } });
    s.reset('tamsu-2');
    s.onSegment({ session_id: 'tamsu-2', track: 'mic', kind: { type: 'error', message: 'y' } });
    vi.advanceTimersByTime(4000);
    expect(s.get().liveError).toBe('y');
  });

  it('adds a sleep marker only for its own session', () => {
    const s = store();
    s.addSleepMarker('tamsu-other', 'x');
    s.addSleepMarker(S, 'Recording paused while the computer slept (10:00–10:30)');
    expect(s.get().finals).toEqual([{ marker: 'pause', at: '', note: 'Recording paused while the computer slept (10:00–10:30)' }]);
  });

  it('drops a late line of an earlier session', () => {
    const s = store();
    s.onSegment({ ...final('mic', 'old line', 0, 100), session_id: 'tamsu-1' });
    expect(s.get().finals).toEqual([]);
  });

  it('starts over when the recording snapshot names a new session', async () => {
    let snapshot: object | null = null;
    const core = installFakeCore({ recording_snapshot: () => snapshot });
    // Fresh stores that listen to this core: the module graph is shared
    // with the files that ran before in this worker.
    vi.resetModules();
    const { liveTranscript } = await import('./transcriptStore');
    const { recordingSnapshotStore } = await import('../bridge/stores');
    const seen = vi.fn();
    liveTranscript.subscribe(seen);
    await settle(10);
    const snap = (id: string) => ({
      state: 'recording', session_id: id, started_at_unix_seconds: 1, recorded_ms: 0,
      clock_running_since_unix_ms: null, live_mode_label: 'on', single_local_speaker: true,
    });
    await core.emit('recording:snapshot', snap('tamsu-10'));
    expect(liveTranscript.get().sessionId).toBe('tamsu-10');
    await core.emit('transcript:segment', { ...final('mic', 'hello', 0, 100), session_id: 'tamsu-10' });
    expect(liveTranscript.get().finals).toHaveLength(1);

    snapshot = snap('tamsu-11');
    await recordingSnapshotStore.refresh();
    expect(liveTranscript.get().sessionId).toBe('tamsu-11');
    expect(liveTranscript.get().finals).toEqual([]);
    // A late line of the old session stays out.
    await core.emit('transcript:segment', { ...final('mic', 'late', 200, 300), session_id: 'tamsu-10' });
    expect(liveTranscript.get().finals).toEqual([]);
  });

  it('listens once per event after a registration that failed is tried again', async () => {
    const core = installFakeCore({ recording_snapshot: () => null });
    // The shell refuses the second registration once, as it does while the
    // core is not yet taking calls; the first has gone through.
    const page = (globalThis as unknown as { __TAMSU__: ShellPageApi }).__TAMSU__;
    const shellListen = page.listen;
    let refuse = true;
    page.listen = (event, handler) => {
      if (event === 'live-speakers' && refuse) {
        refuse = false;
        return Promise.reject('the core is not ready for calls yet');
      }
      return shellListen(event, handler);
    };
    vi.resetModules();
    const { liveTranscript } = await import('./transcriptStore');
    liveTranscript.subscribe(() => {});
    await settle(10);
    liveTranscript.subscribe(() => {});
    await settle(10);
    expect(core.listens('live-speakers')).toBe(true);
    liveTranscript.reset(S);
    await core.emit('transcript:segment', final('mic', 'so what we', 0, 1000));
    await core.emit('live-speakers', speakers('mic', [{ slot: 1, turns: [[0, 1]] }]));
    expect(lines(liveTranscript)).toEqual([{ track: 'mic', text: 'so what we', start_ms: 0, end_ms: 1000, isInterim: false }]);
    expect(liveTranscript.get().speakers.mic).toHaveLength(1);
  });
});

describe('a page loaded during the recording', () => {
  const filed = (track: Track, text: string, start_ms: number, end_ms: number) => ({ track, text, start_ms, end_ms });
  const texts = (s: LiveTranscriptStore) => lines(s).map((l) => `${l.track}: ${l.text}`);

  it('puts the filed lines first and shows none twice', () => {
    const s = store();
    // Came as events while the file was read: a system line the file holds
    // too, and a later one it does not.
    s.onSegment(final('system', 'Sounds good.', 3000, 4000));
    s.onSegment(final('system', 'Next item.', 9000, 9500));
    s.fill(
      [
        filed('mic', 'so what we', 0, 1000),
        filed('mic', ' decided was this.', 1200, 2500),
        filed('system', 'Welcome all.', 100, 900),
        filed('system', 'Sounds good.', 3000, 4000),
      ],
      null,
    );
    expect(texts(s)).toEqual(['mic: so what we decided was this.', 'system: Welcome all.', 'system: Sounds good.', 'system: Next item.']);
    // The event of a filed line joined into the one before it comes late:
    // dropped, and the next line follows as usual.
    s.onSegment({ ...final('mic', ' decided was this.', 1200, 2500) });
    s.onSegment(final('mic', 'Agreed.', 10000, 10500));
    expect(texts(s)).toEqual([
      'mic: so what we decided was this.',
      'system: Welcome all.',
      'system: Sounds good.',
      'system: Next item.',
      'mic: Agreed.',
    ]);
    expect(lines(s)[0].parts).toHaveLength(2);
  });

  it('joins a line that came as an event to the filed one before it', () => {
    const s = store();
    s.onSegment(final('mic', 'the budget.', 1200, 2500));
    s.fill([filed('mic', 'so we moved', 0, 1000), filed('mic', 'the budget.', 1200, 2500)], null);
    expect(texts(s)).toEqual(['mic: so we moved the budget.']);
    // A pause made after the load stays after the lines filed before it.
    s.addPauseMarker('00:00:05');
    s.fill([filed('mic', 'so we moved', 0, 1000), filed('mic', 'the budget.', 1200, 2500)], null);
    expect(s.get().finals.map((e) => (isMarker(e) ? '[pause]' : e.text))).toEqual(['so we moved the budget.', '[pause]']);
  });

  it('names the filed lines with the filed speakers and counts a turn sent again once', () => {
    const s = store();
    s.fill([filed('system', 'Hello there.', 0, 2000)], {
      mic: [],
      system: [{ slot: 1, turns: [{ start_s: 0, end_s: 2 }], name: { display_name: 'Ana' } }],
    });
    expect(speakerLabel(lines(s)[0], s.get().speakers.system, true)).toBe('Ana');
    // The update that carried the filed turn arrives after the read.
    s.onLiveSpeakers(speakers('system', [{ slot: 1, turns: [[0, 2]], name: { display_name: 'Ana' } }], false));
    expect(s.get().speakers.system[0].turns).toHaveLength(1);
  });

  it('reads the filed lines when the page finds the recording running, and a failed read changes nothing', async () => {
    const snap = {
      state: 'recording', session_id: 'tamsu-12', started_at_unix_seconds: 1, recorded_ms: 0,
      clock_running_since_unix_ms: null, live_mode_label: 'on', single_local_speaker: true,
    };
    for (const fails of [false, true]) {
      const core = installFakeCore({
        recording_snapshot: () => snap,
        read_live_transcript: () => {
          if (fails) throw new Error('unreadable');
          return [filed('mic', 'Before the reload.', 0, 1000)];
        },
        read_live_names: () => null,
      });
      vi.resetModules();
      const { liveTranscript } = await import('./transcriptStore');
      liveTranscript.subscribe(() => {});
      await settle(10);
      await core.emit('transcript:segment', { ...final('mic', 'After it.', 5000, 6000), session_id: 'tamsu-12' });
      await settle(10);
      expect(texts(liveTranscript)).toEqual(fails ? ['mic: After it.'] : ['mic: Before the reload.', 'mic: After it.']);
      removeFakeCore();
    }
  });

  it.each([
    ['a recording that runs again after each pause', null, ['00:00:10', '00:00:25']],
    ['a recording paused now, at the recorder\'s own time', 42_500, ['00:00:10', '00:00:25', '00:00:42']],
  ] as const)('marks the pauses of %s', (_name, pausedAtMs, ats) => {
    const segments = [
      { started_at_unix_seconds: 1000, stopped_at_unix_seconds: 1010 },
      { started_at_unix_seconds: 1100, stopped_at_unix_seconds: 1115 },
      { started_at_unix_seconds: 1200, stopped_at_unix_seconds: pausedAtMs === null ? null : 1217 },
    ];
    const open = pausedAtMs === null ? segments.slice(0, 2).concat({ started_at_unix_seconds: 1200, stopped_at_unix_seconds: null }) : segments;
    expect(filedPauses(open, pausedAtMs).map((p) => p.marker.at)).toEqual(ats);
    expect(filedPauses(open, pausedAtMs)[1].atMs).toBe(25_000);
  });

  it('marks a pause the computer\'s sleep made with its sentence', () => {
    const pauses = filedPauses(
      [
        { started_at_unix_seconds: 1000, stopped_at_unix_seconds: 1060 },
        { started_at_unix_seconds: 5000, stopped_at_unix_seconds: null, reason: 'system_sleep' },
      ],
      null,
    );
    expect(pauses).toEqual([{ atMs: 60_000, marker: { marker: 'pause', at: '', note: sleepSentence(1060, 5000) } }]);
  });

  it('puts the filed pauses between the lines said around them, and one made since the load once', () => {
    const s = store();
    s.onSegment(final('mic', 'After the second.', 31_000, 32_000));
    s.addPauseMarker('00:00:40');
    const pauses = filedPauses(
      [
        { started_at_unix_seconds: 0, stopped_at_unix_seconds: 10 },
        { started_at_unix_seconds: 20, stopped_at_unix_seconds: 40 },
        { started_at_unix_seconds: 50, stopped_at_unix_seconds: 60 },
      ],
      40_000,
    );
    s.fill([filed('mic', 'Before any.', 2000, 3000), filed('mic', 'Between them', 12_000, 13_000)], null, pauses);
    const shown = () => s.get().finals.map((e) => (isMarker(e) ? `[${e.at}]` : e.text));
    expect(shown()).toEqual(['Before any.', '[00:00:10]', 'Between them', '[00:00:30]', 'After the second.', '[00:00:40]']);
    // A line said after the pause joins no line said before it.
    expect(lines(s)).toHaveLength(3);
  });

  it('fills the main window with the pauses and the mini bar with the lines alone', async () => {
    const snap = {
      state: 'paused', session_id: 'tamsu-13', session_root: '/p', started_at_unix_seconds: 1, recorded_ms: 20_000,
      clock_running_since_unix_ms: null, live_mode_label: 'on', single_local_speaker: true,
    };
    const segments = [
      { started_at_unix_seconds: 0, stopped_at_unix_seconds: 10 },
      { started_at_unix_seconds: 30, stopped_at_unix_seconds: 40 },
    ];
    for (const label of ['main', 'mini']) {
      const core = installFakeCore(
        {
          recording_snapshot: () => snap,
          read_live_transcript: () => [filed('system', 'Before the pause.', 1000, 2000), filed('system', 'And after.', 11_000, 12_000)],
          read_live_names: () => null,
          read_session: () => ({ session_id: 'tamsu-13', manifest_json: { session_id: 'tamsu-13', recording_segments: segments } }),
        },
        label,
      );
      vi.resetModules();
      const { liveTranscript } = await import('./transcriptStore');
      liveTranscript.subscribe(() => {});
      await settle(10);
      const shown = liveTranscript.get().finals.map((e) => (isMarker(e) ? `[${e.at}]` : e.text));
      expect(shown).toEqual(
        label === 'main'
          ? ['Before the pause.', '[00:00:10]', 'And after.', '[00:00:20]']
          : ['Before the pause.', 'And after.'],
      );
      if (label === 'mini') {
        expect(core.calls.map((c) => c.command).filter((c) => c === 'read_session' || c === 'read_live_names')).toEqual([]);
      }
      removeFakeCore();
    }
  });
});
