// The session-status store: follows a session from recording through
// finalization by polling its status file, and tells the status toast what
// to show.
import { api } from '../bridge/api';
import { has, needs } from '../bridge/needs';
import { Observable, useObservable } from '../bridge/observable';
import { activeRecording, recordingSnapshotStore, subscribeLibrary } from '../bridge/stores';
import type { RecordingSnapshot } from '../bridge/types';

export const STAGES = [
  'finalizing',
  'echo-cancelling',
  'transcribing',
  'deduping',
  'diarizing',
  'awaiting-labels',
  'summarizing',
  'chaptering',
  'compressing',
  'done',
] as const;
export const STEP_COUNT = 10;

const STAGE_LABELS: Record<string, string> = {
  finalizing: 'Finalizing audio',
  'echo-cancelling': 'Removing speaker bleed',
  transcribing: 'Transcribing',
  deduping: 'Cleaning up transcript',
  diarizing: 'Identifying speakers',
  polishing: 'Polishing transcript',
  'awaiting-labels': 'New speakers',
  summarizing: 'Writing summary',
  chaptering: 'Writing chapters',
  compressing: 'Compressing audio',
  resuming: 'Resuming',
  done: 'Ready',
  error: 'Failed',
};

// What a finished session's toast says of its summary and speakers.
export const DONE_SUMMARY = needs('status toast: summary of a finished session', ['summary_load']);
export const SESSION_SPEAKERS = needs('session speakers (status toast, labelling prompt)', ['list_session_speakers']);

export function stageLabel(stage: string): string {
  return STAGE_LABELS[stage] ?? stage;
}

export function stageStep(stage: string): number {
  const at = (STAGES as readonly string[]).indexOf(stage);
  return at < 0 ? 1 : at + 1;
}

export const STALE_SECONDS = 300;
export const POLL_MS = 1000;

export type Phase =
  | { kind: 'idle' }
  | { kind: 'hidden' }
  | { kind: 'recording'; snapshot: RecordingSnapshot }
  | { kind: 'finalizing'; sessionId: string; title: string; stage: string; progress: number }
  | { kind: 'needs-labels'; sessionId: string; title: string; clusters: number[] }
  // `notice`: what the run could not do, as the status message told it
  // (a chunk whose audio could not be read).
  | { kind: 'done'; sessionId: string; title: string; hasSummary: boolean; speakers: number; audioOnly?: boolean; notice?: string | null }
  | { kind: 'interrupted'; sessionId: string; title: string; lastStage: string; reason?: string | null };

export interface FinalizeStatus {
  stage: string;
  progress?: number | null;
  message?: string | null;
  updated_at_unix: number;
}

// Where each stage of a finalization starts on the status file's progress:
// a failed run's progress names the stage it failed in.
const STAGE_STARTS: [number, string][] = [
  [0.92, 'compressing'],
  [0.88, 'chaptering'],
  [0.8, 'summarizing'],
  [0.75, 'awaiting-labels'],
  [0.65, 'diarizing'],
  [0.6, 'deduping'],
  [0.15, 'transcribing'],
  [0.1, 'echo-cancelling'],
];

export function stageAtProgress(progress: number | null | undefined): string | null {
  if (typeof progress !== 'number' || !Number.isFinite(progress)) return null;
  // A hair under a stage's start still counts as the stage before it.
  for (const [start, stage] of STAGE_STARTS) if (progress >= start - 1e-6) return stage;
  return 'finalizing';
}

// The error's sentence for the user: the status message without the kind
// and the pass it names ("config: transcribe: …").
export function failureSentence(message: string | null | undefined): string | null {
  const text = (message ?? '')
    .replace(/^(config|provider|io|model missing): /i, '')
    .replace(/^(transcribe|dedup|complete): /, '')
    .trim();
  if (text === '') return null;
  const sentence = text[0].toUpperCase() + text.slice(1);
  return /[.!?]$/.test(sentence) ? sentence : `${sentence}.`;
}

// A session finished without a transcript for want of a speech model.
export function isAudioOnly(message: string | null | undefined): boolean {
  return typeof message === 'string' && message.startsWith('audio-only');
}

export function parseClusters(message: string | null | undefined): number[] {
  try {
    const value: unknown = JSON.parse(message ?? '');
    if (Array.isArray(value) && value.every((v) => typeof v === 'number')) return value;
  } catch {
    // not a list
  }
  return [];
}

const phase = new Observable<Phase>({ kind: 'idle' });
const dismissed = new Set<string>();
const followedIds = new Set<string>();
let followed: { id: string; title: string } | null = null;
let timer: ReturnType<typeof setInterval> | null = null;
// The polls this page runs, whichever copy of this module started them:
// tests load modules afresh, and the test set-up ends every poll a test
// left running, so that no copy goes on asking the next test's core.
const POLLS = Symbol.for('tamsu.finalize-status-polls');
const page = globalThis as { [POLLS]?: Set<ReturnType<typeof setInterval>> };
const polls = (page[POLLS] ??= new Set());
let started = false;
let nowSeconds = () => Date.now() / 1000;
// A poll that comes long after the last one comes after the machine slept:
// the run's keep-alive restamps its status a moment after the wake, so for
// a while a stale status says nothing of the run.
const WOKE_GAP_SECONDS = 10;
const WAKE_GRACE_SECONDS = 10;
let lastPollAt: number | null = null;
let graceUntil = 0;

function sessionOf(p: Phase): string | null {
  return 'sessionId' in p ? p.sessionId : null;
}

function show(next: Phase): void {
  const id = sessionOf(next);
  if (id !== null && dismissed.has(`${id}:${next.kind}`)) phase.set({ kind: 'hidden' });
  else phase.set(next);
}

function snapshotStep(snapshot: RecordingSnapshot | null): void {
  const active = snapshot && (snapshot.state === 'recording' || snapshot.state === 'paused') ? snapshot : null;
  if (active) phase.set({ kind: 'recording', snapshot: active });
  else if (phase.get().kind === 'recording') phase.set({ kind: 'idle' });
}

// `stoppedIn`: the running stage a stale status was left in.
export function finalizeStep(
  sessionId: string,
  title: string,
  status: { stage: string; progress?: number | null; message?: string | null; stoppedIn?: string },
): void {
  const current = phase.get();
  const { stage } = status;
  if (stage === 'error') {
    // The stage the status file says failed, not the last one this page
    // happened to see.
    const seen = current.kind === 'finalizing' && current.sessionId === sessionId ? current.stage : 'finalizing';
    const last = status.stoppedIn ?? stageAtProgress(status.progress) ?? seen;
    show({ kind: 'interrupted', sessionId, title, lastStage: last, reason: failureSentence(status.message) });
  } else if (stage === 'awaiting-labels') {
    show({ kind: 'needs-labels', sessionId, title, clusters: parseClusters(status.message) });
  } else if (stage === 'done') {
    const audioOnly = isAudioOnly(status.message);
    show({ kind: 'done', sessionId, title, hasSummary: false, speakers: 0, audioOnly, notice: audioOnly ? null : failureSentence(status.message) });
  } else {
    show({ kind: 'finalizing', sessionId, title, stage, progress: status.progress ?? 0 });
  }
}

function endPoll(): void {
  if (timer !== null) {
    clearInterval(timer);
    polls.delete(timer);
  }
  timer = null;
}

function stopFollowing(id: string): void {
  endPoll();
  followedIds.delete(id);
  followed = null;
}

// The session whose status is being read: a core slower than the poll
// gets no second read of it meanwhile, whose answer could come first and
// then be taken back by the older one.
let reading: string | null = null;

async function poll(): Promise<void> {
  const target = followed;
  if (!target || reading === target.id) return;
  let status: FinalizeStatus | null;
  reading = target.id;
  try {
    status = (await api.readFinalizeStatus(target.id)) as FinalizeStatus | null;
  } catch {
    return;
  } finally {
    if (reading === target.id) reading = null;
  }
  // No status file yet: the recording is still being stopped.
  if (!status) return;
  if (followed?.id !== target.id) return;
  const now = nowSeconds();
  if (lastPollAt !== null && now - lastPollAt > WOKE_GAP_SECONDS) graceUntil = now + WAKE_GRACE_SECONDS;
  lastPollAt = now;
  const age = now - status.updated_at_unix;
  if (age > STALE_SECONDS && status.stage !== 'awaiting-labels' && now >= graceUntil) {
    if (status.stage !== 'done' && status.stage !== 'error') {
      finalizeStep(target.id, target.title, { stage: 'error', progress: status.progress, stoppedIn: status.stage });
    }
    stopFollowing(target.id);
    return;
  }
  finalizeStep(target.id, target.title, status);
  if (status.stage === 'done' || status.stage === 'error') stopFollowing(target.id);
  if (status.stage === 'done') {
    const [summary, speakers] = await Promise.all([
      has(DONE_SUMMARY) ? api.summaryLoad(target.id).catch(() => null) : null,
      has(SESSION_SPEAKERS) ? api.listSessionSpeakers(target.id).catch(() => []) : [],
    ]);
    const now = phase.get();
    if (now.kind === 'done' && now.sessionId === target.id) {
      phase.set({ ...now, hasSummary: summary !== null && summary !== undefined, speakers: Array.isArray(speakers) ? speakers.length : 0 });
    }
  }
}

export function followSession(sessionId: string, title: string): void {
  // A session handed off no longer counts as the active recording.
  snapshotStep(activeRecording());
  followed = { id: sessionId, title };
  followedIds.add(sessionId);
  lastPollAt = null;
  graceUntil = 0;
  if (timer !== null && polls.has(timer)) return;
  void poll();
  timer = setInterval(() => void poll(), POLL_MS);
  polls.add(timer);
}

export function dismissStatus(): void {
  const current = phase.get();
  const id = sessionOf(current);
  if (current.kind === 'idle' || current.kind === 'hidden') return;
  if (id !== null) dismissed.add(`${id}:${current.kind}`);
  phase.set({ kind: 'hidden' });
}

function start(): void {
  if (started) return;
  started = true;
  recordingSnapshotStore.subscribe(() => snapshotStep(activeRecording()));
  subscribeLibrary((change) => {
    if (change.kind === 'deleted' && change.session_id !== '') {
      // Gone with its folder: no status will come again to end the toast
      // or the polls, which would go on saying it finishes, and its Open
      // would lead nowhere.
      if (followed?.id === change.session_id) stopFollowing(change.session_id);
      followedIds.delete(change.session_id);
      if (sessionOf(phase.get()) === change.session_id) {
        phase.set({ kind: 'idle' });
        snapshotStep(activeRecording());
      }
      return;
    }
    if (!followedIds.has(change.session_id)) return;
    followSession(change.session_id, followed?.id === change.session_id ? followed.title : '');
  });
  snapshotStep(activeRecording());
}

export const statusStore = {
  get: phase.get,
  subscribe: (listener: () => void) => {
    start();
    return phase.subscribe(listener);
  },
};

export function useSessionStatus(): Phase {
  return useObservable(statusStore);
}

// For tests: a fresh store with its own clock.
export function resetSessionStatus(clock: () => number = () => Date.now() / 1000): void {
  endPoll();
  followed = null;
  reading = null;
  followedIds.clear();
  dismissed.clear();
  lastPollAt = null;
  graceUntil = 0;
  nowSeconds = clock;
  phase.set({ kind: 'idle' });
}
