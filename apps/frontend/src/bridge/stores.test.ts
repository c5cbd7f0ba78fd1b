import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import { appError } from '../../test/fake-core/core.mjs';
import type { RecordingSnapshot } from './types';

// Each test gets fresh stores: they are module-level state.
async function freshStores() {
  vi.resetModules();
  return import('./stores');
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => {
    resolve = r;
  });
  return { promise, resolve };
}

function snapshot(over: Partial<RecordingSnapshot> = {}): RecordingSnapshot {
  return {
    state: 'recording',
    session_id: 'tamsu-100',
    session_root: '/p/sessions/tamsu-100',
    started_at_unix_seconds: 100,
    recorded_ms: 5000,
    clock_running_since_unix_ms: null,
    live_mode_label: 'on',
    single_local_speaker: false,
    ...over,
  };
}

beforeEach(() => {
  removeFakeCore();
});
afterEach(() => {
  removeFakeCore();
});

describe('event-backed stores', () => {
  it('a slow load loses to a newer event', async () => {
    const slow = deferred<unknown>();
    const core = installFakeCore({ read_settings: () => slow.promise });
    const { profileSettingsStore } = await freshStores();
    const seen = vi.fn();
    profileSettingsStore.subscribe(seen);
    await settle(10);
    await core.emit('settings:changed', { theme: 'dark' });
    expect(profileSettingsStore.get()).toEqual({ theme: 'dark' });
    slow.resolve({ theme: 'light' });
    await settle(10);
    expect(profileSettingsStore.get()).toEqual({ theme: 'dark' });
  });

  it('a load started after the event wins', async () => {
    let value = { n: 1 };
    const core = installFakeCore({ read_settings: () => value });
    const { profileSettingsStore } = await freshStores();
    profileSettingsStore.subscribe(() => {});
    await settle(10);
    await core.emit('settings:changed', { n: 2 });
    value = { n: 3 };
    await profileSettingsStore.refresh();
    expect(profileSettingsStore.get()).toEqual({ n: 3 });
  });

  it('loads once on the first subscription and again when the window shows', async () => {
    const core = installFakeCore({ download_queue_status: () => [] });
    const { downloadQueueStore } = await freshStores();
    downloadQueueStore.subscribe(() => {});
    downloadQueueStore.subscribe(() => {});
    await settle(10);
    const loads = () => core.calls.filter((c) => c.command === 'download_queue_status').length;
    expect(loads()).toBe(1);
    document.dispatchEvent(new Event('visibilitychange'));
    await settle(10);
    expect(loads()).toBe(2);
  });

  it('keeps the old value when a load fails, and a reload says why', async () => {
    let fail = false;
    const core = installFakeCore(
      {
        builtin_model_status: () => {
          if (fail) throw appError('TAMSU-E001', 'x', 'x');
          return { model: { installed: true, warming: false }, provider: { state: 'Configured', provider: 'Local', hint: null } };
        },
      },
      { landed: ['builtin_model_status'] },
    );
    const { builtinModelStore, providerStatus } = await freshStores();
    await builtinModelStore.refresh();
    fail = true;
    await builtinModelStore.refresh();
    await expect(builtinModelStore.reload()).rejects.toMatchObject({ code: 'TAMSU-E001' });
    expect(providerStatus(builtinModelStore.get())).toEqual({ configured: true, state: 'Configured', provider: 'Local', hint: null });
    expect(core.calls.length).toBeGreaterThan(0);
    expect(providerStatus(null)).toEqual({ configured: false, state: 'loading', provider: null, hint: null });
  });

  it('a store whose command the core lacks keeps its first value and never calls', async () => {
    const core = installFakeCore({}, { without: ['list_asr_models'] });
    const { speechModelsStore } = await freshStores();
    speechModelsStore.subscribe(() => {});
    await speechModelsStore.refresh();
    await speechModelsStore.reload();
    document.dispatchEvent(new Event('visibilitychange'));
    await settle(10);
    expect(speechModelsStore.get()).toBeNull();
    expect(core.calls.map((c) => c.command)).not.toContain('list_asr_models');
  });

  it('a snapshot that changes only the folder or the speaker flag notifies nobody', async () => {
    const core = installFakeCore({ recording_snapshot: () => snapshot() });
    const { recordingSnapshotStore } = await freshStores();
    const seen = vi.fn();
    recordingSnapshotStore.subscribe(seen);
    await settle(10);
    expect(seen).toHaveBeenCalledTimes(1);
    const first = recordingSnapshotStore.get();
    await core.emit('recording:snapshot', snapshot({ session_root: '/elsewhere', single_local_speaker: true }));
    expect(seen).toHaveBeenCalledTimes(1);
    expect(recordingSnapshotStore.get()).toBe(first);
    await core.emit('recording:snapshot', snapshot({ recorded_ms: 6000 }));
    expect(seen).toHaveBeenCalledTimes(2);
    await core.emit('recording:snapshot', null);
    expect(recordingSnapshotStore.get()).toBeNull();
  });
});

describe('settings saves', () => {
  it('an older reload answering after an optimistic save does not overwrite it', async () => {
    const reload = deferred<unknown>();
    let first = true;
    const core = installFakeCore({
      read_settings: () => {
        if (first) {
          first = false;
          return { user_display_name: 'Bo', voice_match_tolerance: 65 };
        }
        return reload.promise;
      },
      update_settings: () => null,
    });
    const { profileSettingsStore, saveSettings } = await freshStores();
    await profileSettingsStore.refresh();
    const stale = profileSettingsStore.refresh();
    await saveSettings({ user_display_name: 'Ana', nav_order: null });
    reload.resolve({ user_display_name: 'Bo', voice_match_tolerance: 65 });
    await stale;
    // null leaves a list as it is; the name takes the new value.
    expect(profileSettingsStore.get()).toEqual({ user_display_name: 'Ana', voice_match_tolerance: 65 });
    expect(core.calls.find((c) => c.command === 'update_settings')?.args).toEqual({ patch: { user_display_name: 'Ana', nav_order: null } });
  });

  it('a change told while a newer save is unanswered keeps that save, and the core has the last word once it answers', async () => {
    const answer = deferred<null>();
    const core = installFakeCore({
      read_settings: () => ({ voice_match_tolerance: 65, nav_order: null }),
      update_settings: (args) => ((args.patch as { voice_match_tolerance: number }).voice_match_tolerance === 80 ? answer.promise : null),
    });
    const { profileSettingsStore, saveSettings } = await freshStores();
    await profileSettingsStore.refresh();
    await saveSettings({ voice_match_tolerance: 70 });
    const newer = saveSettings({ voice_match_tolerance: 80 });
    // Read by the core after the first save and before the second.
    await core.emit('settings:changed', { voice_match_tolerance: 70, nav_order: ['library'] });
    expect(profileSettingsStore.get()).toEqual({ voice_match_tolerance: 80, nav_order: ['library'] });
    answer.resolve(null);
    await newer;
    await core.emit('settings:changed', { voice_match_tolerance: 75, nav_order: ['library'] });
    expect(profileSettingsStore.get()).toEqual({ voice_match_tolerance: 75, nav_order: ['library'] });
  });

  it("another window's change that the core took after this window's save is shown once the save answers, without waiting for another change", async () => {
    // Two windows save one setting at once; the core takes this window's
    // save, then the other's, and tells the other's before this answer comes.
    const coreSettings = { voice_match_tolerance: 65 };
    const answer = deferred<null>();
    const machine = { nerd_mode: false, show_live_captions: true };
    const machineAnswer = deferred<null>();
    const core = installFakeCore({
      read_settings: () => ({ ...coreSettings }),
      update_settings: (args) => {
        Object.assign(coreSettings, args.patch);
        return answer.promise;
      },
      machine_settings: () => ({ machine: 'desk', settings: { ...machine } }),
      update_machine_settings: (args) => {
        Object.assign(machine, args.patch);
        return machineAnswer.promise;
      },
    });
    const { profileSettingsStore, machineSettingsStore, saveSettings, saveMachineSettings } = await freshStores();
    await profileSettingsStore.refresh();
    await machineSettingsStore.refresh();
    const mine = saveSettings({ voice_match_tolerance: 80 });
    const mineMachine = saveMachineSettings({ show_live_captions: false });
    await settle(5);
    await core.emit('settings:changed', { voice_match_tolerance: 80 });
    coreSettings.voice_match_tolerance = 90;
    await core.emit('settings:changed', { voice_match_tolerance: 90 });
    machine.show_live_captions = true;
    await core.emit('machine-settings:changed', { machine: 'desk', settings: { ...machine } });
    answer.resolve(null);
    machineAnswer.resolve(null);
    await mine;
    await mineMachine;
    await settle(10);
    expect(profileSettingsStore.get()).toEqual({ voice_match_tolerance: 90 });
    expect(machineSettingsStore.get()?.settings).toEqual({ nerd_mode: false, show_live_captions: true });
  });

  it('a save told back as it was sent asks the core nothing more', async () => {
    const core = installFakeCore({ read_settings: () => ({ voice_match_tolerance: 65 }), update_settings: () => null });
    const { profileSettingsStore, saveSettings } = await freshStores();
    await profileSettingsStore.refresh();
    const saved = saveSettings({ voice_match_tolerance: 80 });
    await core.emit('settings:changed', { voice_match_tolerance: 80 });
    await saved;
    await settle(10);
    expect(core.calls.filter((c) => c.command === 'read_settings')).toHaveLength(1);
    expect(profileSettingsStore.get()).toEqual({ voice_match_tolerance: 80 });
  });

  it('a failed save reloads from the core and passes the failure on', async () => {
    installFakeCore({
      machine_settings: () => ({ machine: 'desk', settings: { nerd_mode: false } }),
      update_machine_settings: () => {
        throw appError('TAMSU-E014', 'Not allowed.', 'config: no');
      },
    });
    const { machineSettingsStore, saveMachineSettings } = await freshStores();
    await machineSettingsStore.refresh();
    await expect(saveMachineSettings({ nerd_mode: true })).rejects.toMatchObject({ code: 'TAMSU-E014' });
    await settle(10);
    expect(machineSettingsStore.get()).toEqual({ machine: 'desk', settings: { nerd_mode: false } });
  });
});

describe('active recording', () => {
  it('hides a handed-off session until a snapshot of another session arrives', async () => {
    const core = installFakeCore({ recording_snapshot: () => snapshot() });
    const { recordingSnapshotStore, activeRecording, handOffSession } = await freshStores();
    await recordingSnapshotStore.refresh();
    handOffSession('tamsu-other');
    expect(activeRecording()?.session_id).toBe('tamsu-100');
    handOffSession('tamsu-100');
    expect(activeRecording()).toBeNull();
    await core.emit('recording:snapshot', snapshot({ recorded_ms: 9000 }));
    expect(activeRecording()).toBeNull();
    await core.emit('recording:snapshot', snapshot({ session_id: 'tamsu-200' }));
    expect(activeRecording()?.session_id).toBe('tamsu-200');
  });

  it('counts elapsed seconds with the running clock', async () => {
    const { elapsedSeconds } = await freshStores();
    expect(elapsedSeconds(null, 0)).toBe(0);
    expect(elapsedSeconds(snapshot({ recorded_ms: 5999 }), 0)).toBe(5);
    expect(elapsedSeconds(snapshot({ recorded_ms: 5000, clock_running_since_unix_ms: 10_000 }), 12_500)).toBe(7);
    // A clock that runs ahead of the wall clock adds nothing.
    expect(elapsedSeconds(snapshot({ recorded_ms: 5000, clock_running_since_unix_ms: 10_000 }), 9_000)).toBe(5);
  });
});

describe('other shared stores', () => {
  it('the library feed passes changes on and asks for a reload on return', async () => {
    const core = installFakeCore();
    const { subscribeLibrary } = await freshStores();
    const seen = vi.fn();
    const stop = subscribeLibrary(seen);
    await settle(10);
    await core.emit('library:changed', { kind: 'added', session_id: 'tamsu-1' });
    document.dispatchEvent(new Event('visibilitychange'));
    expect(seen.mock.calls.map((c) => c[0])).toEqual([
      { kind: 'added', session_id: 'tamsu-1' },
      { kind: 'updated', session_id: '' },
    ]);
    stop();
    await core.emit('library:changed', { kind: 'removed', session_id: 'tamsu-1' });
    expect(seen).toHaveBeenCalledTimes(2);
  });

  it('the tag cache reloads on library changes and keeps its list when a load fails', async () => {
    let tags: unknown = [{ id: 't1', name: 'Ops', color_hex: '#1E81C8', prompt_md: null, vocab_md: null, created_at_unix_seconds: 1, use_count: 1 }];
    const core = installFakeCore({
      list_tags: () => {
        if (tags === 'fail') throw appError('TAMSU-E001', 'x', 'x');
        return tags;
      },
    });
    const { tagCache, refreshTags } = await freshStores();
    tagCache.subscribe(() => {});
    await settle(10);
    expect(tagCache.get().map((t) => t.id)).toEqual(['t1']);
    tags = [];
    await core.emit('library:changed', { kind: 'updated', session_id: '' });
    await settle(10);
    expect(tagCache.get()).toEqual([]);
    tags = 'fail';
    await core.emit('library:changed', { kind: 'updated', session_id: '' });
    await settle(10);
    expect(tagCache.get()).toEqual([]);
    // A slow load asked before a new tag never replaces the list read after it.
    const late = deferred<unknown>();
    tags = late.promise;
    await core.emit('library:changed', { kind: 'updated', session_id: '' });
    await settle(10);
    tags = [{ id: 't2', name: 'Legal', color_hex: '#1E81C8', prompt_md: null, vocab_md: null, created_at_unix_seconds: 2, use_count: 0 }];
    await refreshTags();
    expect(tagCache.get().map((t) => t.id)).toEqual(['t2']);
    late.resolve([]);
    await settle(10);
    expect(tagCache.get().map((t) => t.id)).toEqual(['t2']);
  });

  it('the content-key status follows the core', async () => {
    let key = 'missing';
    const core = installFakeCore({ encryption_status: () => ({ content_key: key }) });
    const { pushContentKey, refreshContentKey, contentKeyStatus } = await freshStores();
    pushContentKey('ok');
    expect(await refreshContentKey()).toBe('missing');
    key = 'unopenable';
    await core.emit('encryption:keys_changed', null);
    await settle(10);
    expect(contentKeyStatus()).toBe('unopenable');

  });

  it('a slow content-key reading never replaces a newer one', async () => {
    const answers: ((key: string) => void)[] = [];
    installFakeCore({ encryption_status: () => new Promise((resolve) => answers.push((key) => resolve({ content_key: key }))) });
    const { refreshContentKey, contentKeyStatus } = await freshStores();
    const older = refreshContentKey();
    const newer = refreshContentKey();
    await settle(10);
    answers[1]('ok');
    await newer;
    answers[0]('missing');
    await older;
    expect(contentKeyStatus()).toBe('ok');
  });
});
