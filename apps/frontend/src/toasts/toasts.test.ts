import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

async function fresh() {
  vi.resetModules();
  const toasts = await import('../elements/toasts');
  const capture = await import('./capture');
  const sync = await import('./sync');
  const workflow = await import('./workflow');
  const route = await import('../app/route');
  const shown = (id: string) => toasts.toastList.get().find((t) => t.id === id);
  return { ...toasts, ...capture, ...sync, ...workflow, route, shown };
}

describe('capture warnings', () => {
  const cases: [string, Record<string, string>, string, string, number | undefined][] = [
    ['mic-failed-over', { to: 'USB mic' }, 'audio-mic-failover', 'warning', undefined],
    ['mic-muted-externally', {}, 'audio-mic-muted', 'warning', undefined],
    ['mic-very-quiet', {}, 'audio-mic-very-quiet', 'info', 12000],
    ['mic-retrying', {}, 'audio-mic-retrying', 'warning', undefined],
    ['mic-dead-air', {}, 'audio-mic-retrying', 'warning', undefined],
    ['mic-held-by-call', {}, 'audio-mic-retrying', 'info', undefined],
    ['mic-recovered', {}, 'audio-mic-retrying', 'done', 5000],
    ['system-audio-lost', {}, 'audio-system-lost', 'warning', undefined],
    ['system-audio-recovered', {}, 'audio-system-lost', 'done', 5000],
    ['reconnect-failed', { track: 'System' }, 'audio-reconnect-System', 'error', undefined],
    ['capture-fell-behind', { track: 'Mic' }, 'audio-fell-behind-Mic', 'warning', undefined],
    ['capture-write-failed', { track: 'Mic' }, 'audio-write-failed', 'error', undefined],
    ['capture-write-resumed', {}, 'audio-write-failed', 'done', 8000],
  ];
  it.each(cases)('%s', async (kind, extra, id, severity, autoDismissMs) => {
    const { captureWarningToast } = await fresh();
    const toast = captureWarningToast({ kind, ...extra });
    expect([toast?.id, toast?.severity, toast?.autoDismissMs]).toEqual([id, severity, autoDismissMs]);
  });

  it('names the new microphone and the track that failed', async () => {
    const { captureWarningToast } = await fresh();
    expect(captureWarningToast({ kind: 'mic-failed-over', to: 'USB mic' })?.body).toBe('Your mic disappeared; recording continues on “USB mic”.');
    expect(captureWarningToast({ kind: 'reconnect-failed', track: 'Mic' })?.title).toBe('Mic capture stopped');
    expect(captureWarningToast({ kind: 'reconnect-failed', track: 'System' })?.title).toBe('System audio capture stopped');
  });

  it('says how much audio falling behind cost, and what the core says of a disk it cannot write', async () => {
    const { captureWarningToast, onAudioWarning, shown } = await fresh();
    expect(captureWarningToast({ kind: 'capture-fell-behind', track: 'System', lost_ms: 1250 })?.body).toBe(
      'The computer was too busy to keep up with the system audio: 1.3 s of it is silence in the recording. Recording continues.',
    );
    expect(captureWarningToast({ kind: 'capture-fell-behind', track: 'Mic', lost_ms: 125_000 })?.body).toContain('2 min 5 s of it');
    const message = 'Tamsu cannot save this recording: the disk is full (/home/u/s1). Free some space; the recording goes on as soon as it can be saved.';
    onAudioWarning({ kind: 'capture-write-failed', track: 'Mic', reason: 'disk-full', folder: '/home/u/s1', message });
    expect(shown('audio-write-failed')?.body).toBe(message);
    // Saved again: the same toast says so, and goes by itself.
    onAudioWarning({ kind: 'capture-write-resumed' });
    expect(shown('audio-write-failed')?.severity).toBe('done');
    vi.advanceTimersByTime(8000);
    expect(shown('audio-write-failed')).toBeUndefined();
  });

  it('takes the silent-mic toast back once the mic delivers sound', async () => {
    const { onMicSilent, onMicLevel, shown } = await fresh();
    onMicSilent({ elapsed_ms: 12000 });
    onMicLevel({ peak: 0 });
    expect(shown('mic-silent')).toBeTruthy();
    onMicLevel({ peak: 0.02 });
    expect(shown('mic-silent')).toBeUndefined();
  });

  it('holds the silent-mic toast back while a capture problem is known, and ignores unknown kinds', async () => {
    const { onAudioWarning, onMicSilent, onRecordingState, shown, captureProblemFlag, toastList } = await fresh();
    onMicSilent();
    expect(shown('mic-silent')).toBeTruthy();
    onAudioWarning({ kind: 'mic-retrying' });
    expect(shown('mic-silent')).toBeUndefined();
    onMicSilent();
    expect(shown('mic-silent')).toBeUndefined();
    onAudioWarning({ kind: 'no-such-kind' });
    expect(captureProblemFlag()).toBe(true);
    expect(toastList.get().map((t) => t.id)).toEqual(['audio-mic-retrying']);
    onRecordingState(null);
    expect(captureProblemFlag()).toBe(false);
    expect(toastList.get()).toEqual([]);
  });

  it('each warning leaves when its cause ends', async () => {
    const { onAudioWarning, toastList } = await fresh();
    const ids = () => toastList.get().map((t) => t.id);
    onAudioWarning({ kind: 'mic-muted-externally' });
    onAudioWarning({ kind: 'mic-unmuted' });
    expect(ids()).toEqual([]);
    // An automatic switch after the reconnects gave up: only the switch is
    // left, and the new mic's signal ends that too.
    onAudioWarning({ kind: 'mic-retrying' });
    onAudioWarning({ kind: 'reconnect-failed', track: 'Mic' });
    onAudioWarning({ kind: 'mic-failed-over', to: 'USB mic' });
    expect(ids()).toEqual(['audio-mic-failover']);
    onAudioWarning({ kind: 'reconnect-failed', track: 'Mic' });
    onAudioWarning({ kind: 'mic-recovered' });
    expect(ids()).toEqual(['audio-mic-failover', 'audio-mic-retrying']);
    onAudioWarning({ kind: 'reconnect-failed', track: 'System' });
    onAudioWarning({ kind: 'system-audio-recovered' });
    expect(ids()).not.toContain('audio-reconnect-System');
  });

  // The core tells of a mute made in the mixer once, and of its end only
  // while it still records.
  it.each<[string, { state: string } | null]>([
    ['stopped', { state: 'stopped' }],
    ['gone', null],
  ])('a mute made outside stays through a pause and leaves with the recording %s', async (_name, ended) => {
    const { onAudioWarning, onRecordingState, shown } = await fresh();
    onRecordingState({ state: 'recording' } as never);
    onAudioWarning({ kind: 'mic-muted-externally' });
    onRecordingState({ state: 'paused' } as never);
    expect(shown('audio-mic-muted')).toBeTruthy();
    onRecordingState(ended as never);
    expect(shown('audio-mic-muted')).toBeUndefined();
  });

  it('the very-quiet toast goes by itself after 12 s', async () => {
    const { onAudioWarning, shown } = await fresh();
    onAudioWarning({ kind: 'mic-very-quiet' });
    vi.advanceTimersByTime(11_999);
    expect(shown('audio-mic-very-quiet')).toBeTruthy();
    vi.advanceTimersByTime(1);
    expect(shown('audio-mic-very-quiet')).toBeUndefined();
  });
});

describe('sleep', () => {
  it('notes each segment that began after a sleep, when both ends are known', async () => {
    const { sleepNotes, sleepSentence } = await fresh();
    const notes = sleepNotes([
      { reason: 'start', started_at_unix_seconds: 100, stopped_at_unix_seconds: 200 },
      { reason: 'system_sleep', started_at_unix_seconds: 900, stopped_at_unix_seconds: 1000 },
      { reason: 'user_pause', started_at_unix_seconds: 1100, stopped_at_unix_seconds: null },
      { reason: 'system_sleep', started_at_unix_seconds: 2000 },
    ]);
    expect(notes).toEqual([sleepSentence(200, 900)]);
    expect(notes[0]).toMatch(/^Recording paused while the computer slept \(.+–.+\)$/);
  });

  it('a sleep the recording did not wake from asks for Resume and marks the live transcript', async () => {
    const { onSlept, shown } = await fresh();
    const { liveTranscript } = await import('../live/transcriptStore');
    liveTranscript.reset('s1');
    onSlept({ session_id: 's1', paused_at_unix_seconds: 100, resumed_at_unix_seconds: 700, resumed: false });
    expect(shown('recording-slept')).toMatchObject({ severity: 'warning', body: 'The recording could not restart. Press Resume to continue.' });
    expect(liveTranscript.get().finals).toHaveLength(1);
  });
});

describe('phone imports', () => {
  const base = { device_id: 'p1', device_name: ' Pixel ', library_session: null, title: null };

  it('follows two recordings from importing to arrived', async () => {
    const { onSyncImport, shown } = await fresh();
    onSyncImport({ ...base, session: 'a', stage: 'receiving', received: 1, total: 4 });
    onSyncImport({ ...base, session: 'b', stage: 'receiving', received: 0, total: 3 });
    expect(shown('sync-import-p1')?.title).toBe('Importing 2 recordings from Pixel');
    onSyncImport({ ...base, session: 'a', stage: 'done', library_session: 'tamsu-1', title: 'Standup' });
    expect(shown('sync-import-p1')?.body).toBe('1 of 2 done · Receiving audio — 0 of 3 pieces');
    expect(shown('sync-import-p1')?.progress).toBe(0.5);
    onSyncImport({ ...base, session: 'b', stage: 'done', library_session: 'tamsu-2' });
    const arrived = shown('sync-import-p1');
    expect([arrived?.severity, arrived?.title, arrived?.autoDismissMs]).toEqual(['done', '2 recordings arrived from Pixel', 8000]);
  });

  it('shows one recording with its stage and piece count', async () => {
    const { onSyncImport, shown } = await fresh();
    onSyncImport({ ...base, device_name: '  ', session: 'a', stage: 'receiving', received: 2, total: 4 });
    expect(shown('sync-import-p1')).toMatchObject({ title: 'Importing a recording from your device', body: 'Receiving audio — 2 of 4 pieces', progress: 0.5 });
    onSyncImport({ ...base, session: 'a', stage: 'transcript' });
    expect(shown('sync-import-p1')?.body).toBe('Writing the transcript');
    onSyncImport({ ...base, session: 'a', stage: 'done', title: ' Standup ' });
    expect(shown('sync-import-p1')?.title).toBe('"Standup" arrived from Pixel');
  });

  it('reports a phone that went quiet after 300 s', async () => {
    const { onSyncImport, shown } = await fresh();
    onSyncImport({ ...base, session: 'a', stage: 'receiving', received: 4, total: 4 });
    vi.advanceTimersByTime(299_999);
    expect(shown('sync-import-p1')?.severity).toBe('working');
    vi.advanceTimersByTime(1);
    expect(shown('sync-import-p1')).toMatchObject({
      severity: 'info',
      title: 'Waiting for Pixel',
      body: 'All the audio is here. Tamsu adds the recording when the rest arrives.',
    });
  });

  it('a new piece restarts the stall timer', async () => {
    const { onSyncImport, shown } = await fresh();
    onSyncImport({ ...base, session: 'a', stage: 'receiving', received: 1, total: 4 });
    vi.advanceTimersByTime(200_000);
    onSyncImport({ ...base, session: 'a', stage: 'receiving', received: 2, total: 4 });
    vi.advanceTimersByTime(200_000);
    expect(shown('sync-import-p1')?.severity).toBe('working');
    vi.advanceTimersByTime(100_000);
    expect(shown('sync-import-p1')?.body).toBe('Tamsu picks the recording up again when the device is back.');
  });

  it('a refused recording drops out of the import and explains itself', async () => {
    const { onSyncImport, onSyncRefused, shown, toastList } = await fresh();
    onSyncImport({ ...base, session: 'a', stage: 'receiving', received: 1, total: 4 });
    onSyncRefused({ device_id: 'p1', session: 'a', reason: 'undecodable', title: null, recorded_at_unix_seconds: null });
    expect(shown('sync-import-p1')).toBeUndefined();
    expect(shown('sync-refused-a')?.body).toBe('It is missing playable audio. Delete it on the phone to clear it. Settings → Mobile Sync lists it.');
    expect(toastList.get()).toHaveLength(1);
  });

  it('a recording that waits for a profile move or an edit leaves the import and says it waits', async () => {
    const { onSyncImport, shown } = await fresh();
    onSyncImport({ ...base, session: 'a', stage: 'receiving', received: 4, total: 4 });
    onSyncImport({ ...base, session: 'b', stage: 'importing' });
    onSyncImport({ ...base, session: 'a', stage: 'waiting' });
    expect(shown('sync-import-p1')).toMatchObject({ severity: 'working', title: 'Importing a recording from Pixel', body: 'Adding it to your library' });
    onSyncImport({ ...base, session: 'b', stage: 'waiting' });
    const waiting = { severity: 'info', title: 'Waiting for the library', body: 'The library was being moved or edited. Tamsu adds the recording from Pixel when the device syncs again.' };
    expect(shown('sync-import-p1')).toMatchObject(waiting);
    // It goes by itself; no stall timer is left to call the phone silent.
    vi.advanceTimersByTime(300_000);
    expect(shown('sync-import-p1')).toBeUndefined();
    // At the next hello it lands as any other.
    onSyncImport({ ...base, session: 'a', stage: 'importing' });
    onSyncImport({ ...base, session: 'a', stage: 'done', library_session: 'tamsu-1', title: 'Standup' });
    expect(shown('sync-import-p1')).toMatchObject({ severity: 'done', title: '"Standup" arrived from Pixel' });
  });

  it('names the out-of-date side of a gated sync', async () => {
    const { onSyncGated, shown } = await fresh();
    onSyncGated({ device_id: 'p1', out_of_date: 'phone', platform: 'android' });
    expect(shown('sync-gated-p1')?.body).toBe('Your Android device is out of date. Please update it to complete the sync. Sync has NOT been done.');
  });
});

describe('workflow runs', () => {
  it('shows the step, then the outcome that opens History', async () => {
    const { workflowToast, route } = await fresh();
    const run = { run_id: 'r1', workflow_name: 'Send notes', step_label: 'Webhook', step_index: 1, step_count: 4 };
    expect(workflowToast({ ...run, status: 'running' })).toMatchObject({ id: 'workflow:r1', severity: 'working', body: 'step 2 of 4: Webhook', progress: 0.25 });
    expect(workflowToast({ ...run, status: 'running', step_label: null }).body).toBe('starting…');
    expect(workflowToast({ ...run, status: 'partial' }).severity).toBe('warning');
    const failed = workflowToast({ ...run, status: 'failed' });
    expect([failed.severity, failed.body]).toEqual(['error', 'Workflow failed — click for History.']);
    failed.onClick?.();
    expect(route.routeStore.get()).toEqual({ name: 'history' });
  });

  it('says which file a damaged queue was set aside as', async () => {
    const { queueDamagedToast } = await fresh();
    expect(queueDamagedToast('workflow_queue.json.corrupt-17')).toMatchObject({
      severity: 'error',
      body: 'The workflow queue was damaged and set aside as workflow_queue.json.corrupt-17. Runs waiting in it were not carried out.',
    });
  });
});
