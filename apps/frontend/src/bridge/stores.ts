// Shared stores that keep core state in the window and refresh it from
// events. Every set, event and load start takes a sequence number; a load
// answer is applied only when nothing newer started meanwhile, so a slow
// reload never overwrites a newer event or an optimistic set.
import { useSyncExternalStore } from 'react';
import { api } from './api';
import { useEvent } from './events';
import { has, needs, type Needs } from './needs';
import { Observable, onDocumentVisible, useObservable } from './observable';
import { listen, type EventName, type EventPayload } from './shell';
import type {
  AiJob,
  AsrModel,
  BuiltinModelStatus,
  DownloadFinished,
  DownloadItem,
  LibraryChange,
  MachinePatch,
  MachineSettings,
  MachineSettingsView,
  ProviderState,
  RecordingSnapshot,
  Settings,
  SettingsPatch,
  Tag,
} from './types';

export interface EventStore<T> {
  get(): T;
  use(): T;
  refresh(): Promise<void>;
  // As refresh, but a failed load rejects with its failure (the value
  // stays), for a screen that must say why it has nothing to show.
  reload(): Promise<void>;
  set(value: T): void;
  subscribe(listener: () => void): () => void;
}

// The events whose payload a store of T can take.
export type EventOf<T> = { [E in EventName]: EventPayload<E> extends T ? E : never }[EventName];

export interface EventStoreOptions<T> {
  event: EventOf<T>;
  load: () => Promise<T>;
  initial: T;
  equals?: (a: T, b: T) => boolean;
  // The loading command, when the core's table may lack it: the store then
  // keeps its initial value and never calls.
  needs?: Needs;
  // Laid over every value an event or a load brings: the changes the window
  // has sent that the core may not have applied when it read that value.
  over?: (value: T) => T;
}

export function createEventStore<T>(options: EventStoreOptions<T>): EventStore<T> {
  const equals = options.equals ?? Object.is;
  const state = new Observable<T>(options.initial);
  let seq = 0;
  let started = false;

  const apply = (value: T) => {
    if (equals(state.get(), value)) return;
    state.set(value);
  };
  const take = (value: T) => apply(options.over ? options.over(value) : value);

  const loadOrFail = async () => {
    if (options.needs && !has(options.needs)) return;
    const mine = ++seq;
    const value = await options.load();
    if (mine === seq) take(value);
  };
  const load = () =>
    loadOrFail().catch(() => {
      // The old value stays; the next refresh, event or return to the
      // window tries again.
    });

  const start = () => {
    if (started) return false;
    started = true;
    listen(options.event, (message) => {
      seq += 1;
      // The event's payload is a T: `EventOf<T>` admits no other event.
      take(message.payload as T);
    }).catch(() => {});
    onDocumentVisible(() => {
      void load();
    });
    return true;
  };

  const store: EventStore<T> = {
    get: state.get,
    use: () => {
      const value = useSyncExternalStore(store.subscribe, state.get, state.get);
      return value;
    },
    refresh: () => {
      start();
      return load();
    },
    reload: () => {
      start();
      return loadOrFail();
    },
    set: (value) => {
      seq += 1;
      apply(value);
    },
    subscribe: (listener) => {
      if (start()) void load();
      return state.subscribe(listener);
    },
  };
  return store;
}

// A snapshot that differs only in fields no screen shows (its folder, the
// speaker flag) is the same snapshot.
export function sameSnapshot(a: RecordingSnapshot | null, b: RecordingSnapshot | null): boolean {
  if (a === null || b === null) return a === b;
  return (
    a.state === b.state &&
    a.session_id === b.session_id &&
    a.started_at_unix_seconds === b.started_at_unix_seconds &&
    a.recorded_ms === b.recorded_ms &&
    a.clock_running_since_unix_ms === b.clock_running_since_unix_ms &&
    a.live_mode_label === b.live_mode_label
  );
}

export const recordingSnapshotStore = createEventStore<RecordingSnapshot | null>({
  event: 'recording:snapshot',
  load: () => api.recordingSnapshot(),
  initial: null,
  equals: sameSnapshot,
});

// The settings changes sent and not yet answered, oldest first. The core
// tells a change with the settings it reads then, which a later save may not
// be in yet: such a reading would take back a newer change on screen (and
// out of a field being typed in) until that save's own reading came.
const unansweredMachine: MachinePatch[] = [];
const unansweredProfile: SettingsPatch[] = [];
// The unanswered changes that a reading from the core was told without: the
// reading was from before the change, or another window's change came after
// it. Once such a change is answered the window reads the core again, or it
// would keep its own value where the core holds another.
const masked = new WeakSet<object>();

export const machineSettingsStore = createEventStore<MachineSettingsView | null>({
  event: 'machine-settings:changed',
  load: () => api.machineSettings(),
  initial: null,
  over: (view) =>
    view && unansweredMachine.length > 0
      ? { ...view, settings: layOver(view.settings, unansweredMachine, MACHINE_CLEARED_BY_NULL) }
      : view,
});

export const profileSettingsStore = createEventStore<Settings | null>({
  event: 'settings:changed',
  load: () => api.readSettings(),
  initial: null,
  over: (settings) => (settings && unansweredProfile.length > 0 ? layOver(settings, unansweredProfile, SETTINGS_CLEARED_BY_NULL) : settings),
});

// Until its row lands the list stays null, which also keeps the banner
// about a missing speech model away.
export const speechModelsStore = createEventStore<AsrModel[] | null>({
  event: 'models:changed',
  load: () => api.listAsrModels(),
  initial: null,
  needs: needs('speech models store', ['list_asr_models']),
});

// No speech model is active (once the list is known): recordings are
// audio-only until one is installed.
export function lacksSpeechModel(models: AsrModel[] | null): boolean {
  return models !== null && !models.some((m) => m.active);
}

export const downloadQueueStore = createEventStore<DownloadItem[]>({
  event: 'download-queue:changed',
  load: () => api.downloadQueueStatus(),
  initial: [],
});

export const builtinModelStore = createEventStore<BuiltinModelStatus | null>({
  event: 'builtin-model:changed',
  load: () => api.builtinModelStatus(),
  initial: null,
  needs: needs('built-in model store', ['builtin_model_status']),
});

// The language-model jobs running now; screens disable what would start a
// second one.
export const aiJobsStore = createEventStore<AiJob[]>({
  event: 'ai-jobs:changed',
  load: async () => {
    const jobs = (await api.aiJobsList()) as unknown;
    return Array.isArray(jobs) ? (jobs as AiJob[]) : [];
  },
  initial: [],
  needs: needs('AI jobs store', ['ai_jobs_list']),
});

// Active recording: the snapshot as screens see it. A session handed off to
// the background job is hidden until a snapshot of another session, or
// none, arrives.
const handedOff = new Observable<string | null>(null);
let handOffWatch: (() => void) | null = null;

export function handOffSession(sessionId: string): void {
  const snapshot = recordingSnapshotStore.get();
  if (!snapshot || snapshot.session_id !== sessionId) return;
  if (!handOffWatch) {
    handOffWatch = recordingSnapshotStore.subscribe(() => {
      const next = recordingSnapshotStore.get();
      const id = handedOff.get();
      if (id !== null && (next === null || next.session_id !== id)) handedOff.set(null);
    });
  }
  handedOff.set(sessionId);
}

export function activeRecording(): RecordingSnapshot | null {
  const snapshot = recordingSnapshotStore.get();
  if (snapshot && handedOff.get() !== null && snapshot.session_id === handedOff.get()) return null;
  return snapshot;
}

export function useActiveRecording(): RecordingSnapshot | null {
  recordingSnapshotStore.use();
  useObservable(handedOff);
  return activeRecording();
}

// Whole seconds recorded by `nowMs`, counting the running clock.
export function elapsedSeconds(snapshot: RecordingSnapshot | null, nowMs: number): number {
  if (!snapshot) return 0;
  let ms = snapshot.recorded_ms;
  if (snapshot.clock_running_since_unix_ms !== null && snapshot.clock_running_since_unix_ms !== undefined) {
    ms += Math.max(0, nowMs - snapshot.clock_running_since_unix_ms);
  }
  return Math.floor(ms / 1000);
}

export function useMachineSettings(): MachineSettings | null {
  return machineSettingsStore.use()?.settings ?? null;
}

export function useMachineName(): string {
  return machineSettingsStore.use()?.machine ?? '';
}

export function useProfileSettings(): Settings | null {
  return profileSettingsStore.use();
}

// The record with a patch's members laid over it, as the core applies the
// patch: an absent member changes nothing, and so does null except for the
// members that null clears.
function patched<T extends object>(current: T, patch: object, clearedByNull: readonly string[]): T {
  const next: Record<string, unknown> = { ...(current as Record<string, unknown>) };
  for (const [key, value] of Object.entries(patch)) {
    if (value === undefined || (value === null && !clearedByNull.includes(key))) continue;
    next[key] = value;
  }
  return next as T;
}

// The unanswered patches laid over a reading, each marked when the reading
// lacks it.
function layOver<T extends object>(reading: T, patches: readonly object[], clearedByNull: readonly string[]): T {
  return patches.reduce<T>((now, patch) => {
    const next = patched(now, patch, clearedByNull);
    const differs = Object.keys(patch).some((key) => JSON.stringify((next as Record<string, unknown>)[key]) !== JSON.stringify((now as Record<string, unknown>)[key]));
    if (differs) masked.add(patch);
    return next;
  }, reading);
}

const SETTINGS_CLEARED_BY_NULL = ['default_summary_prompt_id', 'user_display_name'];
const MACHINE_CLEARED_BY_NULL = ['default_mic_source_id', 'css_theme', 'minimize_on_close', 'record_hotkey'];

// Shows the change at once; on failure the store is reloaded from the core
// and the caller gets the failure.
// Until its answer the patch is laid over what the core tells; answered, a
// patch that hid another reading has the core read again.
async function whileUnanswered<P extends object>(unanswered: P[], patch: P, send: () => Promise<unknown>, reread: () => Promise<void>): Promise<void> {
  unanswered.push(patch);
  try {
    await send();
  } finally {
    const at = unanswered.indexOf(patch);
    if (at >= 0) unanswered.splice(at, 1);
  }
  if (masked.has(patch)) void reread();
}

export async function saveSettings(patch: SettingsPatch): Promise<void> {
  const current = profileSettingsStore.get();
  if (current) profileSettingsStore.set(patched(current, patch, SETTINGS_CLEARED_BY_NULL));
  try {
    await whileUnanswered(unansweredProfile, patch, () => api.updateSettings(patch), profileSettingsStore.refresh);
  } catch (e) {
    void profileSettingsStore.refresh();
    throw e;
  }
}

export async function saveMachineSettings(patch: MachinePatch): Promise<void> {
  const current = machineSettingsStore.get();
  if (current) machineSettingsStore.set({ ...current, settings: patched(current.settings, patch, MACHINE_CLEARED_BY_NULL) });
  try {
    await whileUnanswered(unansweredMachine, patch, () => api.updateMachineSettings(patch), machineSettingsStore.refresh);
  } catch (e) {
    void machineSettingsStore.refresh();
    throw e;
  }
}

export function useExpertMode(): boolean {
  return useMachineSettings()?.nerd_mode === true;
}

export function findDownload(items: DownloadItem[], id: string): DownloadItem | undefined {
  return items.find((item) => item.id === id);
}

export function useDownloadItem(id: string): DownloadItem | undefined {
  return findDownload(downloadQueueStore.use(), id);
}

export const downloads = {
  enqueue: (kind: string, id: string) => api.downloadQueueEnqueue(kind, id),
  cancel: (id: string) => api.downloadQueueCancel(id),
  retry: (id: string) => api.downloadQueueRetry(id),
};

export function useDownloadFinished(handler: (finished: DownloadFinished) => void): void {
  useEvent('download:finished', handler);
}

export interface ProviderStatus {
  configured: boolean;
  state: ProviderState | 'loading';
  provider: string | null;
  hint: string | null;
}

export function providerStatus(status: BuiltinModelStatus | null): ProviderStatus {
  if (!status || !status.provider) return { configured: false, state: 'loading', provider: null, hint: null };
  return {
    configured: status.provider.state === 'Configured',
    state: status.provider.state,
    provider: status.provider.provider ?? null,
    hint: status.provider.hint ?? null,
  };
}

export function useProviderStatus(): ProviderStatus {
  return providerStatus(builtinModelStore.use());
}

// Library change feed: one listener of "library:changed" for the window; a
// return to the window tells every subscriber to reload.
type LibraryListener = (change: LibraryChange) => void;
const librarySubscribers = new Set<LibraryListener>();
let libraryListening = false;

function publishLibrary(change: LibraryChange): void {
  for (const fn of [...librarySubscribers]) fn(change);
}

onDocumentVisible(() => publishLibrary({ kind: 'updated', session_id: '' }));

export function subscribeLibrary(fn: LibraryListener): () => void {
  librarySubscribers.add(fn);
  if (!libraryListening) {
    libraryListening = true;
    listen('library:changed', (message) => publishLibrary(message.payload)).catch(() => {
      // The next subscription tries again.
      libraryListening = false;
    });
  }
  return () => {
    librarySubscribers.delete(fn);
  };
}

// Tag list cache: the answer of the newest list_tags, reloaded on every
// library change and on refreshTags; a failed load keeps the old list.
const tagList = new Observable<Tag[]>([]);
let tagsStarted = false;
let tagSeq = 0;
export const TAG_LIST = needs('tag list', ['list_tags']);

// True when the core answered: the list then holds every tag there is.
export async function refreshTags(): Promise<boolean> {
  startTags();
  if (!has(TAG_LIST)) return false;
  const mine = ++tagSeq;
  try {
    const list = await api.listTags();
    if (mine === tagSeq) tagList.set(list);
    return true;
  } catch {
    // keep the old list
    return false;
  }
}

function startTags(): void {
  if (tagsStarted) return;
  tagsStarted = true;
  subscribeLibrary(() => {
    void refreshTags();
  });
  void refreshTags();
}

export const tagCache = {
  get: tagList.get,
  subscribe: (listener: () => void) => {
    startTags();
    return tagList.subscribe(listener);
  },
};

export function useTags(): Tag[] {
  return useObservable(tagCache);
}

// Content-key status, pushed by the start gate and refreshed whenever the
// core says the keys changed.
export type ContentKeyStatus = 'ok' | 'missing' | 'unopenable';
const contentKey = new Observable<ContentKeyStatus>('ok');
let contentKeyListening = false;
// Each push and reading takes a number: only the newest is applied.
let contentKeySeq = 0;

function watchContentKey(): void {
  if (contentKeyListening) return;
  contentKeyListening = true;
  listen('encryption:keys_changed', () => {
    void refreshContentKey();
  }).catch(() => {});
}

export function pushContentKey(status: ContentKeyStatus): void {
  watchContentKey();
  contentKeySeq += 1;
  contentKey.set(status);
}

export async function refreshContentKey(): Promise<ContentKeyStatus> {
  watchContentKey();
  const mine = ++contentKeySeq;
  try {
    const status = await api.encryptionStatus();
    const value = status.content_key;
    if (mine === contentKeySeq && (value === 'ok' || value === 'missing' || value === 'unopenable')) contentKey.set(value);
  } catch {
    // keep the old value
  }
  return contentKey.get();
}

export function contentKeyStatus(): ContentKeyStatus {
  return contentKey.get();
}

export function useContentKey(): ContentKeyStatus {
  return useObservable(contentKey);
}
