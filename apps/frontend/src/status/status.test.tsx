import { act, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError } from '../../test/fake-core/core.mjs';
import type { Handler } from '../../test/fake-core/core.mjs';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import type { ProviderStatus } from '../bridge/stores';
import type { Phase } from './sessionStatus';

vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  vi.useRealTimers();
  removeFakeCore();
});

const NOW = 1_800_000_000;

// The rows of the summary and speakers commands, for the tests of what the
// toast and the jobs do once the core has them.
const LANDED = ['builtin_model_status', 'summary_regenerate', 'summary_load', 'list_session_speakers'];

// `without` takes rows away, for what a core without them shows.
async function fresh(over: Record<string, Handler> = {}, landed = LANDED, without: string[] = []) {
  const core = installFakeCore({ recording_snapshot: () => null, ...over }, { landed, without });
  vi.resetModules();
  const status = await import('./sessionStatus');
  const toasts = await import('./StatusToasts');
  const jobs = await import('./jobs');
  const list = await import('../elements/toasts');
  const route = await import('../app/route');
  status.resetSessionStatus(() => Date.now() / 1000);
  return { core, ...status, ...toasts, ...jobs, list, route };
}

const provider = (over: Partial<ProviderStatus> = {}): ProviderStatus => ({ configured: false, state: 'None', provider: null, hint: null, ...over });

describe('the status toast of a phase', () => {
  const snap = { state: 'paused', session_id: 's', session_root: '', started_at_unix_seconds: 0, recorded_ms: 0, clock_running_since_unix_ms: null, live_mode_label: 'off', single_local_speaker: true } as const;
  const done = (hasSummary: boolean): Phase => ({ kind: 'done', sessionId: 's', title: '', hasSummary, speakers: 2 });
  const cases: [string, Phase, ProviderStatus, boolean, [string, string, string | undefined, string[]] | null][] = [
    ['idle', { kind: 'idle' }, provider(), false, null],
    ['recording on the record screen', { kind: 'recording', snapshot: snap }, provider(), true, null],
    ['paused elsewhere', { kind: 'recording', snapshot: snap }, provider(), false, ['working', 'Paused', 'Transcript will be ready after recording.', ['Open']]],
    [
      'finalizing outside the stage list',
      { kind: 'finalizing', sessionId: 's', title: '', stage: 'polishing', progress: 0.5 },
      provider(),
      false,
      ['working', 'Finishing recording', 'Polishing transcript · step 1 of 10', []],
    ],
    [
      'one new voice',
      { kind: 'needs-labels', sessionId: 's', title: 'Sync', clusters: [3] },
      provider(),
      false,
      ['warning', 'Sync is ready', '1 new voice to label', ['Label speakers', 'Later']],
    ],
    ['done with a summary', done(true), provider(), false, ['done', 'Recording ready ✓', 'Transcript · summary', ['Open']]],
    [
      'done, provider configured',
      done(false),
      provider({ configured: true, state: 'Configured' }),
      false,
      ['done', 'Recording transcribed ✓', 'Transcribed · summary not written', ['Open', 'Generate summary']],
    ],
    ['done, vault locked', done(false), provider({ state: 'VaultLocked' }), false, ['done', 'Recording transcribed ✓', 'Transcribed · unlock the vault to summarize', ['Open']]],
    ['done, unreachable', done(false), provider({ state: 'Unreachable', provider: 'Ollama' }), false, ['done', 'Recording transcribed ✓', 'Transcribed · Ollama is unreachable', ['Open']]],
    [
      'done, no provider',
      done(false),
      provider(),
      false,
      ['done', 'Recording transcribed ✓', 'Transcribed · no AI summary', ['Open', 'Copy prompt', 'Want AI? →']],
    ],
    [
      'interrupted',
      { kind: 'interrupted', sessionId: 's', title: 'Sync', lastStage: 'transcribing' },
      provider(),
      false,
      ['error', "Sync didn't finish", 'Stopped at: Transcribing', ['Resume', 'Keep as-is']],
    ],
  ];
  it.each(cases)('%s', async (_name, phase, prov, onRecordScreen, expected) => {
    const { statusToast, route } = await fresh();
    const toast = statusToast(phase, prov, null, onRecordScreen, { openLabels: () => {} });
    expect(toast && [toast.severity, toast.title, toast.body, (toast.actions ?? []).map((a) => a.label)]).toEqual(expected);
    // "Open" goes to the recording while it runs, else to the session's summary.
    const open = toast?.actions?.find((a) => a.label === 'Open');
    if (!open) return;
    route.setRoute({ name: 'settings' });
    const asked: unknown[] = [];
    const onShow = (e: Event) => asked.push((e as CustomEvent).detail);
    window.addEventListener('tamsu:show-summary', onShow);
    open.onClick();
    window.removeEventListener('tamsu:show-summary', onShow);
    if (phase.kind === 'recording') {
      expect([route.routeStore.get(), asked]).toEqual([{ name: 'recording' }, []]);
    } else {
      expect([route.routeStore.get(), asked]).toEqual([{ name: 'library', sessionId: 's', focus: { tab: 'summary' } }, [{ sessionId: 's' }]]);
    }
  });

  it("the finished session's Open shows its detail on the summary, from another screen", async () => {
    const t = await fresh({
      list_sessions: () => [
        { session_id: 'other', created_at_unix_seconds: NOW + 60, finalized_at_unix_seconds: NOW + 70, duration_seconds: 60, title: 'Newer', tag_ids: [], has_transcript: true, has_dedup: true, has_summary: false, interrupted: false, recording_kind: null, locked: false, waiting_for_key: false },
        { session_id: 's', created_at_unix_seconds: NOW, finalized_at_unix_seconds: NOW + 10, duration_seconds: 60, title: 'Weekly', tag_ids: [], has_transcript: true, has_dedup: true, has_summary: true, interrupted: false, recording_kind: null, locked: false, waiting_for_key: false },
      ],
      list_tags: () => [],
      read_session: ({ sessionId }: { sessionId: string }) => ({
        session_id: sessionId,
        manifest_json: { session_id: sessionId, created_at_unix_seconds: NOW, chunks: [{ duration_seconds: 60 }] },
        transcript_md: '[00:00:01] **Ana**: we ship friday',
        has_dedup: true,
        has_transcript: true,
        has_summary: true,
      }),
      session_meta_get: ({ sessionId }: { sessionId: string }) => ({ session_id: sessionId, title: sessionId === 's' ? 'Weekly' : 'Newer', tag_ids: [], attendees: [], has_notes: false, has_summary: true, recording_segments: 1, sent_integration_ids: [], recording_kind: null }),
      // Without a provider a summary is not what the detail would open on.
      builtin_model_status: () => ({ provider: { state: 'None', provider: null, hint: '' } }),
      summary_load: () => ({ markdown: '**TL;DR.** Ship\n\n## Decisions\n- ship friday', tldr: 'Ship', user_edited: false }),
      list_session_speakers: () => [],
      session_has_playback_audio: () => false,
      tag_suggest_for_session: () => ({ last_time: null, vocab: [] }),
    });
    const { LibraryScreen } = await import('../library/LibraryScreen');
    t.route.setRoute({ name: 'settings' });
    function Frame() {
      const at = t.route.useRoute();
      return at.name === 'library' ? (
        <LibraryScreen
          route={at}
          onOpenSession={(id: string) => t.route.setRoute({ name: 'library', sessionId: id })}
          onStartRecording={() => {}}
          onGoToProviders={() => {}}
          onEnterRecoveryKey={() => {}}
          onProcessingStarted={() => {}}
          onDiscarded={() => {}}
        />
      ) : null;
    }
    render(<Frame />);
    const toast = t.statusToast(done(true), provider(), null, false, { openLabels: () => {} });
    act(() => toast?.actions?.find((a) => a.label === 'Open')?.onClick());
    await act(() => settle(40));
    expect((await screen.findByRole('heading', { name: 'Weekly' })).closest('[data-session]')?.getAttribute('data-session')).toBe('s');
    expect(screen.getByRole('tab', { selected: true }).textContent).toBe('summary');
    expect(await screen.findByText('ship friday')).toBeTruthy();
  });

  it('promises no transcript while no transcription model is installed', async () => {
    const { statusToast } = await fresh();
    const recording = { kind: 'recording' as const, snapshot: { state: 'recording', session_id: 's', live_mode_label: 'off' } as never };
    expect(statusToast(recording, provider(), null, false, { openLabels: () => {} }, true)?.body).toBe(
      'Recording audio only — no transcription model is installed.',
    );
    expect(statusToast(recording, provider(), null, false, { openLabels: () => {} })?.body).toBe('Transcript will be ready after recording.');
  });

  it('offers no summary while the core cannot write one', async () => {
    const { statusToast } = await fresh({}, [], ['summary_regenerate']);
    const toast = statusToast(done(false), provider({ configured: true, state: 'Configured' }), null, false, { openLabels: () => {} });
    expect(toast?.actions?.map((a) => a.label)).toEqual(['Open']);
  });

  it('an interrupted session with a recorded failure offers Retry', async () => {
    const { statusToast } = await fresh();
    const toast = statusToast({ kind: 'interrupted', sessionId: 's', title: '', lastStage: 'finalizing' }, provider(), { reason: null }, false, { openLabels: () => {} });
    expect([toast?.title, toast?.body, toast?.actions?.map((a) => a.label)]).toEqual([
      "Couldn't finish recording",
      "We couldn't finish processing this recording. Your audio is saved.",
      ['Retry', 'Keep as-is'],
    ]);
  });
});

describe('following a session', () => {
  async function follow(statuses: (Record<string, unknown> | null)[], over: Record<string, Handler> = {}) {
    vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearTimeout', 'clearInterval', 'Date'] });
    vi.setSystemTime(NOW * 1000);
    let i = 0;
    const t = await fresh({
      read_finalize_status: () => statuses[Math.min(i++, statuses.length - 1)],
      finalize_recovery: () => ({ failed: false }),
      summary_load: () => null,
      list_session_speakers: () => [],
      ...over,
    });
    render(<t.StatusToastDriver />);
    await act(async () => {
      t.followSession('s-1', 'Weekly');
      await settle(20);
    });
    const toast = () => t.list.toastList.get().find((x) => x.id === 'session-status');
    const tick = async () => {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1000);
        await settle(20);
      });
    };
    return { ...t, toast, tick };
  }

  it('shows the stage with its step and progress, then the stale status as interrupted at that stage', async () => {
    const { toast, tick, core } = await follow([
      { stage: 'transcribing', progress: 0.15, message: null, updated_at_unix: NOW },
      { stage: 'transcribing', progress: 0.15, message: null, updated_at_unix: NOW - 301 },
    ]);
    expect([toast()?.title, toast()?.body, toast()?.progress]).toEqual(['Finishing Weekly', 'Transcribing · step 3 of 10', 0.15]);
    await tick();
    expect([toast()?.title, toast()?.body]).toEqual(["Weekly didn't finish", 'Stopped at: Transcribing']);
    // Following stopped.
    const polls = core.calls.filter((c) => c.command === 'read_finalize_status').length;
    await tick();
    expect(core.calls.filter((c) => c.command === 'read_finalize_status').length).toBe(polls);
  });

  it('a slow status answer never takes the toast back to an older reading', async () => {
    // Each poll reads the file as it is when asked; the answers wait.
    const held: (() => void)[] = [];
    let asked = 0;
    const { tick, statusStore } = await follow([], {
      read_finalize_status: () => {
        const progress = 0.2 + 0.1 * asked++;
        return new Promise((resolve) => held.push(() => resolve({ stage: 'diarizing', progress, message: null, updated_at_unix: NOW })));
      },
    });
    const shown: number[] = [];
    statusStore.subscribe(() => {
      const now = statusStore.get();
      if (now.kind === 'finalizing') shown.push(now.progress);
    });
    await tick();
    // The newest answers first, then the oldest.
    await act(async () => {
      for (const release of [...held].reverse()) release();
      await settle(20);
    });
    await tick();
    await act(async () => {
      for (const release of held) release();
      await settle(20);
    });
    expect(shown.length).toBeGreaterThan(1);
    expect(shown).toEqual([...shown].sort((a, b) => a - b));
  });

  it("a status the machine's sleep left stale is no stopped run until the wake has had its moment", async () => {
    const { toast, tick } = await follow([
      { stage: 'transcribing', progress: 0.15, message: null, updated_at_unix: NOW },
      // Read at once after a two-hour sleep, before the keep-alive restamped it.
      { stage: 'transcribing', progress: 0.15, message: null, updated_at_unix: NOW },
      { stage: 'transcribing', progress: 0.2, message: null, updated_at_unix: NOW + 7201 },
    ]);
    vi.setSystemTime((NOW + 7200) * 1000);
    await tick();
    expect(toast()?.title).toBe('Finishing Weekly');
    await tick();
    expect([toast()?.title, toast()?.progress]).toEqual(['Finishing Weekly', 0.2]);
  });

  it.each([
    ['while it finishes', 'transcribing', 'Finishing Weekly'],
    ['once it finished', 'done', 'Weekly transcribed ✓'],
  ])('a meeting deleted %s takes its toast away, and is no longer asked after', async (_, stage, title) => {
    let deleted = false;
    const { toast, tick, core } = await follow([], {
      // The folder gone, the core has no status to read.
      read_finalize_status: () => (deleted ? null : { stage, progress: 0.15, message: null, updated_at_unix: NOW }),
    });
    expect(toast()?.title).toBe(title);
    deleted = true;
    await act(async () => {
      await core.emit('library:changed', { kind: 'deleted', session_id: 's-1' });
      await settle(20);
    });
    await tick();
    expect(toast()).toBeUndefined();
    const polls = core.calls.filter((c) => c.command === 'read_finalize_status').length;
    await tick();
    await tick();
    expect(core.calls.filter((c) => c.command === 'read_finalize_status').length).toBe(polls);
  });

  it('waits out polls that find no status yet, while the recording is being stopped', async () => {
    const { toast, tick } = await follow([null, { stage: 'echo-cancelling', progress: 0.1, message: null, updated_at_unix: NOW }]);
    expect(toast()).toBeUndefined();
    await tick();
    expect([toast()?.title, toast()?.body, toast()?.progress]).toEqual(['Finishing Weekly', 'Removing speaker bleed · step 2 of 10', 0.1]);
  });

  it('reads a stale first poll as stopped while finalizing audio; waiting for labels never goes stale', async () => {
    // The stage the status file was left in, not the last one this page saw.
    const stale = await follow([{ stage: 'diarizing', progress: 0.2, updated_at_unix: NOW - 400 }]);
    expect(stale.toast()?.body).toBe('Stopped at: Identifying speakers');
    removeFakeCore();
    const labels = await follow([{ stage: 'awaiting-labels', progress: 0, message: '[4, 7]', updated_at_unix: NOW - 4000 }]);
    expect([labels.toast()?.title, labels.toast()?.body]).toEqual(['Weekly is ready', '2 new voices to label']);
  });

  it('Label speakers puts the toast away while its prompt is open; the prompt done, the resumed run shows', async () => {
    const t = await follow([{ stage: 'awaiting-labels', progress: 0.75, message: '[1]', updated_at_unix: NOW }]);
    t.core.script('recording_resume_finalize', () => null);
    t.core.script('session_meta_get', () => ({}));
    const view = render(<t.LabelPrompt />);
    expect(t.toast()?.title).toBe('Weekly is ready');
    await act(async () => {
      t.toast()?.actions?.find((a) => a.label === 'Label speakers')?.onClick();
      await settle(5);
    });
    expect(t.toast()).toBeUndefined();
    const prompt = view.container.querySelector('[data-dialog="label-speakers"]');
    expect(prompt).not.toBeNull();
    t.core.script('read_finalize_status', () => ({ stage: 'summarizing', progress: 0.8, updated_at_unix: NOW }));
    await act(async () => {
      prompt?.querySelector<HTMLButtonElement>('.modal__actions button')?.click();
      await settle(20);
    });
    await t.tick();
    expect(t.core.calls.filter((c) => c.command === 'recording_resume_finalize').map((c) => c.args)).toEqual([
      { req: { session_id: 's-1', skip_label_gate: true } },
    ]);
    expect(t.toast()?.title).toBe('Finishing Weekly');
  });

  it('Later on voices to label that the core would not resume says why', async () => {
    const t = await follow([{ stage: 'awaiting-labels', progress: 0.75, message: '[1]', updated_at_unix: NOW }]);
    t.core.script('recording_resume_finalize', () => {
      throw appError('TAMSU-E014', 'This recording is still being processed.', 'config: This recording is still being processed.');
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await act(async () => {
      t.toast()?.actions?.find((a) => a.label === 'Later')?.onClick();
      await settle(20);
    });
    const refusal = t.list.toastList.get().find((x) => x.id === 'finalize:s-1');
    expect([refusal?.severity, refusal?.title, refusal?.body]).toEqual(['error', 'Finishing the recording failed', 'This recording is still being processed. (TAMSU-E014)']);
    expect(t.isProcessing('s-1')).toBe(false);
  });

  it("a failed run's toast names the stage the status file says failed, and the error's sentence", async () => {
    // The page last saw "echo-cancelling"; the run failed later.
    const t = await follow([
      { stage: 'echo-cancelling', progress: 0.1, updated_at_unix: NOW },
      { stage: 'error', progress: 0.6, message: 'config: dedup: the transcript has no chunks', updated_at_unix: NOW },
    ]);
    await t.tick();
    expect(t.toast()?.body).toBe('Stopped at: Cleaning up transcript — The transcript has no chunks.');
  });

  it('an audio-only session is saved, says why and leads to the models', async () => {
    const t = await follow([{ stage: 'done', progress: 1, message: 'audio-only: no transcription model', updated_at_unix: NOW }]);
    expect([t.toast()?.severity, t.toast()?.title]).toEqual(['done', 'Weekly saved — audio only']);
    expect(t.toast()?.body).toMatch(/No transcription model is installed/);
    expect(t.toast()?.actions?.map((a) => a.label)).toEqual(['Open', 'Open Settings']);
  });

  it('a session finished without a chunk it could not read says which, and stays', async () => {
    const t = await follow([
      { stage: 'done', progress: 1, message: 'the audio of chunk 2 could not be read; the rest is transcribed', updated_at_unix: NOW },
    ]);
    expect([t.toast()?.severity, t.toast()?.title, t.toast()?.body]).toEqual([
      'warning',
      'Weekly transcribed',
      'The audio of chunk 2 could not be read; the rest is transcribed.',
    ]);
    expect(t.toast()?.autoDismissMs).toBeUndefined();
  });

  it.each([
    [0.05, 'finalizing'],
    [0.12, 'echo-cancelling'],
    [0.15, 'transcribing'],
    [0.42, 'transcribing'],
    [0.6, 'deduping'],
    [0.65, 'diarizing'],
    [0.8, 'summarizing'],
    [0.92, 'compressing'],
  ])('progress %s lies in %s', async (progress, stage) => {
    const { stageAtProgress } = await import('./sessionStatus');
    expect(stageAtProgress(progress)).toBe(stage);
  });

  it.each([
    ['Resume', "Weekly didn't finish", false],
    ['Retry', "Couldn't finish Weekly", true],
  ])("%s follows the run it starts again, so the failure's toast gives way to its progress", async (action, title, failed) => {
    const t = await follow([{ stage: 'error', progress: 0.2, updated_at_unix: NOW }], {
      finalize_recovery: () => ({ failed, reason: failed ? 'The disk is full.' : null }),
      retry_finalize: () => null,
    });
    expect(t.toast()?.title).toBe(title);
    t.core.script('read_finalize_status', () => ({ stage: 'transcribing', progress: 0.3, updated_at_unix: NOW }));
    await act(async () => {
      t.toast()?.actions?.find((a) => a.label === action)?.onClick();
      await settle(20);
    });
    await t.tick();
    expect(t.core.calls.filter((c) => c.command === 'retry_finalize').map((c) => c.args)).toEqual([{ sessionId: 's-1' }]);
    expect([t.toast()?.title, t.toast()?.body]).toEqual(['Finishing Weekly', 'Transcribing · step 3 of 10']);
  });

  it.each([
    ['Resume', false],
    ['Retry', true],
  ])('%s pressed twice while the core answers starts the run once and tells no refusal', async (action, failed) => {
    let answer: () => void = () => {};
    let running = false;
    const t = await follow([{ stage: 'error', progress: 0.2, updated_at_unix: NOW }], {
      finalize_recovery: () => ({ failed, reason: failed ? 'The disk is full.' : null }),
      retry_finalize: () => {
        if (running) throw appError('TAMSU-E040', 'This recording is still being processed.', 'busy', 'Config');
        running = true;
        return new Promise((resolve) => (answer = () => resolve(null)));
      },
    });
    for (let i = 0; i < 2; i += 1) {
      await act(async () => {
        t.toast()?.actions?.find((a) => a.label === action)?.onClick();
        await settle(20);
      });
    }
    await act(async () => {
      answer();
      await settle(20);
    });
    expect(t.core.calls.filter((c) => c.command === 'retry_finalize')).toHaveLength(1);
    expect(t.list.toastList.get().find((x) => x.id === 'retry-finalize:s-1')).toBeUndefined();
  });

  it.each([
    ['Resume', false],
    ['Retry', true],
  ])('%s that the core refuses says why, and the failure stays offered', async (action, failed) => {
    const t = await follow([{ stage: 'error', progress: 0.2, updated_at_unix: NOW }], {
      finalize_recovery: () => ({ failed, reason: failed ? 'The disk is full.' : null }),
      retry_finalize: () => {
        throw appError('TAMSU-E013', 'The recording folder could not be read.', 'io: read session');
      },
    });
    const before = t.toast()?.title;
    await act(async () => {
      t.toast()?.actions?.find((a) => a.label === action)?.onClick();
      await settle(20);
    });
    expect(t.core.calls.filter((c) => c.command === 'retry_finalize')).toHaveLength(1);
    expect(t.list.toastList.get().map((x) => [x.severity, x.title, x.body])).toContainEqual([
      'error',
      "Couldn't start Weekly again",
      'The recording folder could not be read. (TAMSU-E013)',
    ]);
    expect(t.toast()?.title).toBe(before);
  });

  it('Keep as-is hides the interrupted phase; the same session reaching done shows again', async () => {
    const t = await follow([{ stage: 'error', progress: 0, updated_at_unix: NOW }]);
    expect(t.toast()?.title).toBe("Weekly didn't finish");
    await act(async () => {
      t.toast()?.actions?.find((a) => a.label === 'Keep as-is')?.onClick();
      await settle(5);
    });
    expect(t.toast()).toBeUndefined();
    t.core.script('read_finalize_status', () => ({ stage: 'done', progress: 1, updated_at_unix: NOW }));
    await act(async () => {
      t.followSession('s-1', 'Weekly');
      await settle(30);
    });
    expect(t.toast()?.title).toBe('Weekly transcribed ✓');
  });
});

describe('background session jobs', () => {
  it('runs a summary regeneration once when started twice', async () => {
    let release: () => void = () => {};
    const t = await fresh({ summary_regenerate: () => new Promise<null>((r) => (release = () => r(null))) });
    const first = t.runSessionJob('s-1', 'regen-summary', true);
    const second = t.runSessionJob('s-1', 'regen-summary', true);
    await settle(10);
    expect(t.isProcessing('s-1')).toBe(true);
    release();
    await Promise.all([first, second]);
    expect(t.core.calls.filter((c) => c.command === 'summary_regenerate')).toHaveLength(1);
    expect(t.isProcessing('s-1')).toBe(false);
    expect(t.list.toastList.get().find((x) => x.id === 'regen-summary:s-1')?.title).toBe('Summary ready');
  });

  it('a job the core cannot run says so and calls nothing', async () => {
    const t = await fresh({}, [], ['summary_regenerate']);
    await t.runSessionJob('s-1', 'regen-summary', true);
    expect(t.core.calls.filter((c) => !c.command.startsWith('plugin:'))).toEqual([]);
    const toast = t.list.toastList.get().find((x) => x.id === 'job:s-1');
    expect([toast?.severity, toast?.title, toast?.body]).toEqual(['error', 'Summary generation failed', 'Not available in this version.']);
    expect(t.isProcessing('s-1')).toBe(false);
  });

  it('finalizes a session without a transcript only for that failure', async () => {
    const cases: [unknown, number][] = [
      [appError('TAMSU-E011', 'x', 'session s-1: no transcript.md (run transcribe first)', 'Transcript'), 1],
      [appError('TAMSU-E012', 'x', 'provider: transcript too long for the model', 'Provider'), 0],
    ];
    for (const [failure, finalized] of cases) {
      const t = await fresh({
        summary_regenerate: () => {
          throw failure;
        },
        recording_finalize_and_summarize: () => null,
      });
      vi.spyOn(console, 'error').mockImplementation(() => {});
      await t.runSessionJob('s-1', 'regen-summary', true);
      const sent = t.core.calls.filter((c) => c.command === 'recording_finalize_and_summarize').map((c) => c.args);
      expect(sent).toEqual(finalized ? [{ req: { session_id: 's-1', skip_label_gate: true } }] : []);
      removeFakeCore();
    }
  });

  it('a summary whose finish of the session fails leaves that failure to the status toast alone', async () => {
    const noTranscript = appError('TAMSU-E011', 'x', 'session s-1: no transcript.md (run transcribe first)', 'Transcript');
    const failed = appError('TAMSU-E014', "complete: the recording's audio could not be read", 'complete', 'Config');
    const cases: [string | null, string | undefined][] = [
      // The status file records the failure: the status toast tells it.
      ['error', undefined],
      // The finish failed before it wrote a status: this toast tells it.
      [null, 'error'],
    ];
    for (const [stage, severity] of cases) {
      const t = await fresh({
        summary_regenerate: () => {
          throw noTranscript;
        },
        recording_finalize_and_summarize: () => {
          throw failed;
        },
        read_finalize_status: () => (stage ? { stage, progress: 0.92, message: "config: complete: the recording's audio could not be read", updated_at_unix: NOW } : null),
      });
      vi.spyOn(console, 'error').mockImplementation(() => {});
      await t.runSessionJob('s-1', 'regen-summary', true);
      expect(t.list.toastList.get().find((x) => x.id === 'regen-summary:s-1')?.severity).toBe(severity);
      removeFakeCore();
    }
  });

  it('a polish says done only when every part was polished', async () => {
    const stats = (failed: number) => ({ batches: 4, segments_polished: 4 - failed, segments_unchanged: 0, failed_batches: failed });
    const rejected = appError('TAMSU-E012', 'The AI provider failed.', 'The transcript could not be polished: the API key was rejected (unauthorized)', 'Provider');
    const cases: [Handler, string, string, string][] = [
      [() => stats(0), 'done', 'Transcript polished', '4 segments cleaned'],
      [() => stats(3), 'warning', 'Transcript partly polished', '1 segment cleaned · 3 of 4 parts failed and kept their text'],
      [
        () => {
          throw rejected;
        },
        'error',
        'Polish failed',
        'The AI provider failed. (TAMSU-E012)',
      ],
    ];
    for (const [polish, severity, title, body] of cases) {
      const t = await fresh({ polish }, [...LANDED, 'polish']);
      vi.spyOn(console, 'error').mockImplementation(() => {});
      await t.runSessionJob('s-1', 'polish-transcript', true).catch(() => {});
      const toast = t.list.toastList.get().find((x) => x.id === 'polish:s-1');
      expect([toast?.severity, toast?.title, toast?.body]).toEqual([severity, title, body]);
      removeFakeCore();
    }
  });

  it('finalizes after a stop only when the stop failed for want of a recording', async () => {
    const cases: [unknown, boolean][] = [
      [null, true],
      [appError('TAMSU-E001', 'Nothing is recording.', 'not recording', 'NotRecording'), true],
      [appError('TAMSU-E013', 'Could not write.', 'io: disk full', 'Io'), false],
    ];
    for (const [stopFailure, finalized] of cases) {
      const t = await fresh({
        stop_recording: () => {
          if (stopFailure) throw stopFailure;
          return null;
        },
        recording_finalize_and_summarize: () => null,
      });
      vi.spyOn(console, 'error').mockImplementation(() => {});
      await t.runSessionJob('s-1');
      expect(t.core.calls.some((c) => c.command === 'recording_finalize_and_summarize')).toBe(finalized);
      if (!finalized) expect(t.list.toastList.get().find((x) => x.id === 'finalize:s-1')?.body).toBe('Could not write. (TAMSU-E013)');
      removeFakeCore();
    }
  });
  it('a finish that did not run says so, unless the status toast or the library already does', async () => {
    const refused = appError('TAMSU-E014', 'This recording is still being processed.', 'config: This recording is still being processed.');
    const failedInStage = appError('TAMSU-E012', 'The AI provider request failed.', 'provider: summary failed', 'Provider');
    const deleted = appError('TAMSU-E003', 'That meeting couldn’t be found.', 'session not found: s-1', 'SessionNotFound');
    const statusOf = (stage: string) => ({ stage, progress: 0.4, updated_at_unix: NOW });
    const cases: [unknown, unknown, string | undefined][] = [
      [refused, null, 'This recording is still being processed. (TAMSU-E014)'],
      [refused, statusOf('transcribing'), 'This recording is still being processed. (TAMSU-E014)'],
      [failedInStage, statusOf('error'), undefined],
      [deleted, null, undefined],
    ];
    for (const [failure, status, body] of cases) {
      const t = await fresh({
        stop_recording: () => null,
        recording_finalize_and_summarize: () => {
          throw failure;
        },
        read_finalize_status: () => status,
      });
      vi.spyOn(console, 'error').mockImplementation(() => {});
      await t.runSessionJob('s-1');
      const toast = t.list.toastList.get().find((x) => x.id === 'finalize:s-1');
      expect(toast === undefined ? undefined : [toast.severity, toast.title, toast.body]).toEqual(
        body === undefined ? undefined : ['error', 'Finishing the recording failed', body],
      );
      expect(t.isProcessing('s-1')).toBe(false);
      removeFakeCore();
    }
  });
});

// Tests load this module afresh; a copy's poll that outlived its test would
// go on asking the next test's core. These two run in this order.
describe('a finalization status poll a test leaves running', () => {
  const asked = (core: { calls: { command: string }[] }) => core.calls.filter((c) => c.command === 'read_finalize_status').length;

  it('polls while its test runs', async () => {
    const t = await fresh({
      read_finalize_status: () => ({ stage: 'transcribing', progress: 0.2, message: null, updated_at_unix: Date.now() / 1000 }),
    });
    t.followSession('s-1', 'Weekly');
    await waitFor(() => expect(asked(t.core)).toBeGreaterThan(1), { timeout: 4000 });
  });

  it('ends with that test: the next core hears nothing from it', async () => {
    const core = installFakeCore({ recording_snapshot: () => null, read_finalize_status: () => null });
    await new Promise((resolve) => setTimeout(resolve, 1500));
    expect(asked(core)).toBe(0);
  });
});
