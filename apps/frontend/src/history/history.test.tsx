import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError, type Handler } from '../../test/fake-core/core.mjs';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import type { IntegrationHistoryEntry, QueuedRun, WorkflowRunRecord } from '../bridge/contract.gen';
import { createReloader, mergeHistory, pushSource, queueRows } from './history';

vi.setConfig({ testTimeout: 20_000 });
afterEach(() => removeFakeCore());

const run = (over: Partial<WorkflowRunRecord> = {}): WorkflowRunRecord => ({
  run_id: 'r1',
  at_unix_seconds: 100,
  workflow_id: 'w1',
  workflow_name: 'Plan notes',
  session_id: 'tamsu-1',
  session_title: 'Sprint plan',
  trigger: 'finalized',
  status: 'ok',
  steps: [{ label: 'Run prompt: PM', status: 'ok', duration_ms: 12 }],
  ...over,
});
const push = (over: Partial<IntegrationHistoryEntry> = {}): IntegrationHistoryEntry => ({
  at_unix_seconds: 100,
  session_id: 'tamsu-1',
  meeting_id: 'm',
  meeting_title: 'Sprint plan',
  integration_id: 'i1',
  integration_name: 'Team hook',
  kind: 'webhook',
  payloads_sent: [],
  status: 'ok',
  ...over,
});
const queued = (id: string): QueuedRun => ({
  run_id: id,
  workflow_id: 'w1',
  workflow_name: 'Plan notes',
  session_id: 'tamsu-2',
  session_title: null,
  tag_ids: [],
  trigger: 'finalized',
  actions: [],
  attempts: 0,
  created_at_unix_seconds: 0,
});

describe('the history arithmetic', () => {
  it('puts the newest first and a delivery before its run of the same second', () => {
    const rows = mergeHistory([run({ at_unix_seconds: 100 }), run({ run_id: 'r0', at_unix_seconds: 50 })], [push({ at_unix_seconds: 100 }), push({ at_unix_seconds: 70 })]);
    expect(rows.map((r) => `${r.kind}@${r.at}`)).toEqual(['push@100', 'run@100', 'push@70', 'run@50']);
    expect(pushSource(push({ run_id: 'r1' }))).toBe('Workflow');
    expect(pushSource(push())).toBe('Manual');
  });

  it('marks a running queued run with its step', () => {
    const running = new Map([['q1', { run_id: 'q1', workflow_name: 'Plan notes', session_id: 's', step_index: 1, step_count: 3, step_label: 'Send to Hook', status: 'running' }]]);
    expect(queueRows([queued('q1'), queued('q2')], running).map((r) => r.progress)).toEqual(['step 2 of 3: Send to Hook', null]);
  });

  it('keeps at most one reload in flight and one waiting, and shows the last', async () => {
    let inFlight = 0;
    let most = 0;
    let loads = 0;
    const shown: number[] = [];
    const reloader = createReloader(
      async () => {
        inFlight += 1;
        most = Math.max(most, inFlight);
        const n = ++loads;
        await new Promise((resolve) => setTimeout(resolve, 5));
        inFlight -= 1;
        return n;
      },
      (n) => shown.push(n),
    );
    void reloader.reload();
    let last: Promise<void> | undefined;
    for (let i = 0; i < 50; i++) last = reloader.reload();
    await last;
    expect(most).toBe(1);
    expect(loads).toBe(2);
    expect(shown).toEqual([1, 2]);
  });
});

async function page(over: Record<string, Handler> = {}) {
  const core = installFakeCore({
    workflow_history_read: () => [],
    workflow_queue_state: () => [],
    integration_history: () => [],
    ...over,
  });
  vi.resetModules();
  const { HistoryScreen } = await import('./HistoryScreen');
  render(<HistoryScreen />);
  await act(() => settle(20));
  return core;
}

describe('the history page', () => {
  it('pages through runs and deliveries and expands a run', async () => {
    const runs = Array.from({ length: 12 }, (_, i) => run({ run_id: `r${i}`, at_unix_seconds: 1000 - i, steps: i === 0 ? [] : run().steps }));
    const pushes = Array.from({ length: 200 }, (_, i) => push({ at_unix_seconds: 2000 - i, run_id: i === 0 ? 'r0' : undefined }));
    const core = await page({
      workflow_history_read: ({ skip }: { skip: number }) => (skip === 0 ? runs : []),
      integration_history: ({ skip }: { skip: number }) => (skip === 0 ? pushes : []),
    });
    expect(screen.getAllByText('Workflow')).toHaveLength(1);
    fireEvent.click(screen.getAllByText('0 steps')[0]);
    expect(screen.getByText('No steps ran.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Load more' }));
    await act(() => settle(20));
    expect(screen.queryByRole('button', { name: 'Load more' })).toBeNull();
    expect(core.calls.filter((c) => c.command === 'workflow_history_read').length).toBe(2);
  });

  it.each([
    ['a few runs', 3, 0, false],
    ['a few deliveries', 0, 5, false],
    ['just short of a page of each', 199, 199, false],
    ['a page of runs', 200, 0, true],
    ['a page of deliveries', 2, 200, true],
  ])('offers Load more only while a list may hold more: %s', async (_, runCount, pushCount, offered) => {
    const runs = Array.from({ length: runCount }, (_, i) => run({ run_id: `r${i}`, at_unix_seconds: 1000 - i }));
    const pushes = Array.from({ length: pushCount }, (_, i) => push({ at_unix_seconds: 2000 - i }));
    await page({
      workflow_history_read: ({ skip }: { skip: number }) => (skip === 0 ? runs : []),
      integration_history: ({ skip }: { skip: number }) => (skip === 0 ? pushes : []),
    });
    expect(screen.queryByRole('button', { name: 'Load more' }) !== null).toBe(offered);
  });

  it('a next page shorter than a page is the last: Load more goes with it', async () => {
    const runs = Array.from({ length: 260 }, (_, i) => run({ run_id: `r${i}`, at_unix_seconds: 1000 - i }));
    const core = await page({ workflow_history_read: ({ limit, skip }: { limit: number; skip: number }) => runs.slice(skip, skip + limit) });
    fireEvent.click(screen.getByRole('button', { name: 'Load more' }));
    await act(() => settle(20));
    expect(screen.getAllByText('Sprint plan')).toHaveLength(260);
    expect(screen.queryByRole('button', { name: 'Load more' })).toBeNull();
    expect(core.calls.filter((c) => c.command === 'workflow_history_read')).toHaveLength(2);
  });

  // The core answers at most 500 records a call, whatever the limit asked.
  it.each([
    ['runs', 'workflow_history_read', 'Sprint plan'],
    ['deliveries', 'integration_history', 'Team hook'],
  ])('a reload after pages of %s past the first 500 keeps them and Load more', async (_, command, shown) => {
    const runs = Array.from({ length: 700 }, (_, i) => run({ run_id: `r${i}`, at_unix_seconds: 100000 - i }));
    const pushes = Array.from({ length: 700 }, (_, i) => push({ at_unix_seconds: 100000 - i, meeting_title: null }));
    const rows = command === 'workflow_history_read' ? runs : pushes;
    const core = await page({ [command]: ({ limit, skip }: { limit: number; skip: number }) => rows.slice(skip, skip + Math.min(limit, 500)) });
    for (let i = 0; i < 2; i++) {
      fireEvent.click(screen.getByRole('button', { name: 'Load more' }));
      await act(() => settle(20));
    }
    expect(screen.getAllByText(shown)).toHaveLength(600);
    await act(async () => {
      await core.emit('workflow:run', { run_id: 'r0', workflow_name: 'Plan notes', session_id: 'tamsu-1', step_index: 1, step_count: 1, step_label: '', status: 'ok' });
      await settle(20);
    });
    expect(screen.getAllByText(shown)).toHaveLength(600);
    fireEvent.click(screen.getByRole('button', { name: 'Load more' }));
    await act(() => settle(20));
    expect(screen.getAllByText(shown)).toHaveLength(700);
    expect(screen.queryByRole('button', { name: 'Load more' })).toBeNull();
  });

  it('follows a run from the queue into the table', async () => {
    let queue = [queued('q1')];
    let history: WorkflowRunRecord[] = [];
    const core = await page({ workflow_queue_state: () => queue, workflow_history_read: () => history });
    expect(screen.queryByText('No history yet')).toBeNull();
    await act(async () => {
      await core.emit('workflow:run', { run_id: 'q1', workflow_name: 'Plan notes', session_id: 'tamsu-2', step_index: 1, step_count: 3, step_label: 'Send to Hook', status: 'running' });
      await settle(20);
    });
    expect(screen.getByText('step 2 of 3: Send to Hook')).toBeTruthy();
    queue = [];
    history = [run({ run_id: 'q1', session_title: 'Later' })];
    await act(async () => {
      await core.emit('workflow:run', { run_id: 'q1', workflow_name: 'Plan notes', session_id: 'tamsu-2', step_index: 3, step_count: 3, step_label: '', status: 'ok' });
      await settle(20);
    });
    expect(screen.queryByText('step 2 of 3: Send to Hook')).toBeNull();
    expect(screen.getByText('Later')).toBeTruthy();
  });

  it('waits for the runs before it says there is nothing', async () => {
    let answer: (value: WorkflowRunRecord[]) => void = () => {};
    await page({ workflow_history_read: () => new Promise((resolve) => (answer = resolve)) });
    expect(screen.queryByText('No history yet')).toBeNull();
    await act(async () => {
      answer([]);
      await settle(20);
    });
    expect(screen.getByText('No history yet')).toBeTruthy();
  });

  it('a first load that fails says so instead of loading for good, and its retry shows the runs', async () => {
    let fail = true;
    await page({
      workflow_history_read: () => {
        if (fail) throw appError('TAMSU-E013', 'The history could not be read.', 'io: read workflow history');
        return [run({ session_title: 'Sprint review' })];
      },
    });
    expect(screen.getByRole('alert').textContent).toContain('The history could not be read.');
    expect(screen.queryByText('Loading…')).toBeNull();
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await act(() => settle(20));
    expect(screen.getByText('Sprint review')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('a slow next page asked before a run ended never puts back the list from before it', async () => {
    // A full page, so that there is a next one to ask for.
    const filler = Array.from({ length: 199 }, (_, i) => run({ run_id: `f${i}`, at_unix_seconds: 90 - i / 10, session_title: 'Filler' }));
    let first = [run({ run_id: 'r1', session_title: 'Older' }), ...filler];
    const held: (() => void)[] = [];
    const core = await page({
      workflow_history_read: ({ skip }: { skip: number }) => {
        if (skip === 0) return first;
        return new Promise((resolve) => held.push(() => resolve([run({ run_id: 'r0', at_unix_seconds: 50, session_title: 'Oldest' })])));
      },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Load more' }));
    await act(() => settle(20));
    first = [run({ run_id: 'r2', at_unix_seconds: 200, session_title: 'Just ended' }), ...first];
    await act(async () => {
      await core.emit('workflow:run', { run_id: 'r2', workflow_name: 'Plan notes', session_id: 'tamsu-1', step_index: 1, step_count: 1, step_label: '', status: 'ok' });
      await settle(20);
    });
    expect(screen.getByText('Just ended')).toBeTruthy();
    await act(async () => {
      held.forEach((release) => release());
      await settle(20);
    });
    expect(screen.getByText('Just ended')).toBeTruthy();
    expect(screen.getByText('Older')).toBeTruthy();
  });
});
