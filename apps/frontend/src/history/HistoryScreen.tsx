// The History page: what the workflows did and what was delivered, newest
// first, with the runs still waiting above; it follows runs as they go.
import { useEffect, useMemo, useRef, useState } from 'react';
import { api } from '../bridge/api';
import type { IntegrationHistoryEntry, QueuedRun, WorkflowRunProgress, WorkflowRunRecord } from '../bridge/contract.gen';
import { errorText } from '../bridge/errors';
import { useEvent } from '../bridge/events';
import { has, needs } from '../bridge/needs';
import { EmptyState, PageError, PageHeader } from '../elements/blocks';
import {
  createReloader,
  durationLabel,
  followRun,
  mergeHistory,
  PAGE_SIZE,
  pushSource,
  queueRows,
  readNewest,
  statusLabel,
  stepsLabel,
  whenText,
  type HistoryRow,
} from './history';
import { useMounted } from '../elements/mounted';

export const HISTORY_SCREEN = needs('history page', ['workflow_history_read', 'workflow_queue_state']);
const PUSHES = needs('history page: deliveries', ['integration_history']);

interface Loaded {
  runs: WorkflowRunRecord[];
  pushes: IntegrationHistoryEntry[];
}

// Each list comes back shorter than asked only when it has no more.
async function loadFirst(runCount: number, pushCount: number): Promise<Loaded & { queue: QueuedRun[]; complete: boolean }> {
  const runLimit = Math.max(PAGE_SIZE, runCount);
  const pushLimit = Math.max(PAGE_SIZE, pushCount);
  const [runs, pushes, queue] = await Promise.all([
    readNewest(api.workflowHistory, runLimit),
    has(PUSHES) ? readNewest(api.integrationHistory, pushLimit) : Promise.resolve([]),
    api.workflowQueueState(),
  ]);
  return { runs, pushes, queue, complete: runs.length < runLimit && pushes.length < pushLimit };
}

export function HistoryScreen() {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [queue, setQueue] = useState<QueuedRun[]>([]);
  const [running, setRunning] = useState<Map<string, WorkflowRunProgress>>(new Map());
  const [more, setMore] = useState(true);
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [error, setError] = useState<string | null>(null);
  const live = useMounted();
  const counts = useRef({ runs: 0, pushes: 0 });
  // Bumped by every reload applied: a next page asked before one is of a
  // list no longer shown, and is dropped (Load more asks again).
  const shownSeq = useRef(0);

  const reloader = useMemo(
    () =>
      createReloader(
        () => loadFirst(counts.current.runs, counts.current.pushes),
        (next) => {
          if (!live.current) return;
          shownSeq.current += 1;
          counts.current = { runs: next.runs.length, pushes: next.pushes.length };
          setLoaded({ runs: next.runs, pushes: next.pushes });
          setQueue(next.queue);
          setMore(!next.complete);
          setError(null);
        },
        (e) => {
          if (live.current) setError(errorText(e));
        },
      ),
    [],
  );

  useEffect(() => {
    void reloader.reload();
  }, [reloader]);

  useEvent('workflow:run', (event) => {
    setRunning((current) => followRun(current, event));
    if (event.status !== 'running') void reloader.reload();
    else if (!queue.some((run) => run.run_id === event.run_id)) void reloader.reload();
  });

  const loadMore = async () => {
    if (!loaded) return;
    const asked = shownSeq.current;
    try {
      const [runs, pushes] = await Promise.all([
        api.workflowHistory(PAGE_SIZE, loaded.runs.length),
        has(PUSHES) ? api.integrationHistory(PAGE_SIZE, loaded.pushes.length) : Promise.resolve([]),
      ]);
      if (!live.current || asked !== shownSeq.current) return;
      if (runs.length === 0 && pushes.length === 0) {
        setMore(false);
        return;
      }
      const next = { runs: [...loaded.runs, ...runs], pushes: [...loaded.pushes, ...pushes] };
      counts.current = { runs: next.runs.length, pushes: next.pushes.length };
      setLoaded(next);
      setMore(runs.length >= PAGE_SIZE || pushes.length >= PAGE_SIZE);
    } catch (e) {
      if (live.current) setError(errorText(e));
    }
  };

  const toggle = (key: string) =>
    setOpen((current) => {
      const next = new Set(current);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });

  const rows = loaded ? mergeHistory(loaded.runs, loaded.pushes) : [];
  const waiting = queueRows(queue, running);
  return (
    <div className="page" data-page="history">
      <PageHeader title="History" />
      <div className="page__body">
        <PageError text={error} />
        {waiting.length > 0 ? (
          <section className="history-queue" aria-label="Waiting runs">
            <h3>Waiting</h3>
            {waiting.map(({ run, progress }) => (
              <div key={run.run_id} className="history-queue__row" data-run={run.run_id}>
                <span>{run.workflow_name}</span> · <span>{run.session_title ?? run.session_id}</span> ·{' '}
                <span className="meta">{progress ?? 'queued'}</span>
              </div>
            ))}
          </section>
        ) : null}
        {loaded === null ? (
          error === null ? (
            <p className="meta">Loading…</p>
          ) : (
            // Nothing was read: the failure above stands until a load is
            // asked again.
            <button type="button" className="btn" onClick={() => void reloader.reload()}>
              Try again
            </button>
          )
        ) : rows.length === 0 && waiting.length === 0 ? (
          <EmptyState title="No history yet" body="Workflow runs and deliveries to your destinations appear here." />
        ) : rows.length === 0 ? null : (
          <table className="history-table">
            <thead>
              <tr>
                <th>When</th>
                <th>Meeting</th>
                <th>What</th>
                <th>Detail</th>
                <th>Status</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((row) => (
                <HistoryLine key={row.key} row={row} open={open.has(row.key)} onToggle={() => toggle(row.key)} />
              ))}
            </tbody>
          </table>
        )}
        {loaded !== null && rows.length > 0 && more ? (
          <button type="button" className="btn" onClick={() => void loadMore()}>
            Load more
          </button>
        ) : null}
      </div>
    </div>
  );
}

function HistoryLine({ row, open, onToggle }: { row: HistoryRow; open: boolean; onToggle: () => void }) {
  if (row.kind === 'push') {
    const { push } = row;
    return (
      <tr data-kind="push">
        <td>{whenText(push.at_unix_seconds)}</td>
        <td>{push.meeting_title ?? push.session_id}</td>
        <td>{push.integration_name}</td>
        <td>{pushSource(push)}</td>
        <td>{statusLabel(push.status)}</td>
      </tr>
    );
  }
  const { run } = row;
  return (
    <>
      <tr data-kind="run" role="button" tabIndex={0} onClick={onToggle} onKeyDown={(e) => (e.key === 'Enter' ? onToggle() : undefined)}>
        <td>{whenText(run.at_unix_seconds)}</td>
        <td>{run.session_title ?? run.session_id}</td>
        <td>{run.workflow_name}</td>
        <td>{stepsLabel(run.steps.length)}</td>
        <td>{statusLabel(run.status)}</td>
      </tr>
      {open ? (
        <tr className="history-steps">
          <td colSpan={5}>
            {run.steps.length === 0 ? (
              <p className="meta">No steps ran.</p>
            ) : (
              <ol>
                {run.steps.map((step, i) => (
                  <li key={i}>
                    {step.label} <span className="meta">{durationLabel(step.duration_ms)}</span> <span>{step.status}</span>
                  </li>
                ))}
              </ol>
            )}
          </td>
        </tr>
      ) : null}
    </>
  );
}
