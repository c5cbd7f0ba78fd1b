// The History page's arithmetic: workflow runs and deliveries in one list,
// newest first; the runs still waiting with the step each is at; and the
// reloads that follow run endings.
import { coalesce } from '../live/timing';
import type { IntegrationHistoryEntry, QueuedRun, WorkflowRunProgress, WorkflowRunRecord } from '../bridge/contract.gen';

export const PAGE_SIZE = 200;
// The most records the core answers in one call, whatever the limit asked.
export const READ_LIMIT = 500;

// The newest `count` records, read in calls of at most READ_LIMIT: fewer
// only when the list holds no more.
export async function readNewest<T>(read: (limit: number, skip: number) => Promise<T[]>, count: number): Promise<T[]> {
  const out: T[] = [];
  while (out.length < count) {
    const want = Math.min(READ_LIMIT, count - out.length);
    const got = await read(want, out.length);
    out.push(...got);
    if (got.length < want) break;
  }
  return out;
}

export type HistoryRow =
  | { kind: 'run'; at: number; key: string; run: WorkflowRunRecord }
  | { kind: 'push'; at: number; key: string; push: IntegrationHistoryEntry };

// Newest first; within one second a delivery before the run that made it
// (the run is recorded after its last step).
export function mergeHistory(runs: readonly WorkflowRunRecord[], pushes: readonly IntegrationHistoryEntry[]): HistoryRow[] {
  const rows: HistoryRow[] = [
    ...runs.map((run): HistoryRow => ({ kind: 'run', at: run.at_unix_seconds, key: `run:${run.run_id}`, run })),
    ...pushes.map((push, i): HistoryRow => ({ kind: 'push', at: push.at_unix_seconds, key: `push:${push.at_unix_seconds}:${push.integration_id}:${i}`, push })),
  ];
  return rows
    .map((row, order) => ({ row, order }))
    .sort((a, b) => b.row.at - a.row.at || (a.row.kind === b.row.kind ? a.order - b.order : a.row.kind === 'push' ? -1 : 1))
    .map(({ row }) => row);
}

export function stepsLabel(count: number): string {
  return `${count} step${count === 1 ? '' : 's'}`;
}

// "OK", "Partial", "Error", "Gave up"; another text as it is.
export function statusLabel(status: string): string {
  if (status === 'ok') return 'OK';
  if (status === 'partial') return 'Partial';
  if (status === 'error' || status.startsWith('error')) return 'Error';
  if (status === 'gave-up') return 'Gave up';
  return status;
}

export function pushSource(push: IntegrationHistoryEntry): string {
  return push.run_id ? 'Workflow' : 'Manual';
}

// The waiting runs, each with where a running one is.
export interface QueueRow {
  run: QueuedRun;
  progress: string | null;
}

export function queueRows(queue: readonly QueuedRun[], running: ReadonlyMap<string, WorkflowRunProgress>): QueueRow[] {
  return queue.map((run) => {
    const at = running.get(run.run_id);
    return { run, progress: at ? `step ${at.step_index + 1} of ${at.step_count}: ${at.step_label}` : null };
  });
}

// Follows one run event: a step starting marks its run, an end forgets it.
export function followRun(running: ReadonlyMap<string, WorkflowRunProgress>, event: WorkflowRunProgress): Map<string, WorkflowRunProgress> {
  const next = new Map(running);
  if (event.status === 'running') next.set(event.run_id, event);
  else next.delete(event.run_id);
  return next;
}

// Reloads one at a time: asked while one is in flight, one more follows it
// (however often it was asked), so an older answer never lands over a newer
// one and a burst of run endings costs at most two loads.
export function createReloader<T>(load: () => Promise<T>, apply: (value: T) => void, fail: (error: unknown) => void = () => {}) {
  const reload = coalesce(async () => {
    try {
      apply(await load());
    } catch (e) {
      fail(e);
    }
  });
  return { reload };
}

export function durationLabel(ms: number): string {
  return ms < 1000 ? `${ms} ms` : `${(ms / 1000).toFixed(1)} s`;
}

export function whenText(unixSeconds: number): string {
  return new Date(unixSeconds * 1000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}
