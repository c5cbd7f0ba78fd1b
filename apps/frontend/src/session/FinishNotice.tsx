// The finish of a recording as its own page shows it, whoever started it and
// whenever the page was opened: the stage while it runs, and a finish that
// failed, or whose restarts the start-up recovery gave up, with its reason
// and Resume. Read from the session's status and recovery files when the
// page opens and again at each library change of the session; its progress
// events carry the stages in between.
import { useEffect, useState } from 'react';
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { has, needs } from '../bridge/needs';
import { listen } from '../bridge/shell';
import { subscribeLibrary } from '../bridge/stores';
import { Banner } from '../elements/Banner';
import { useMounted } from '../elements/mounted';
import { failureSentence, followSession, stageAtProgress, stageLabel, stageStep, STALE_SECONDS, STEP_COUNT, type FinalizeStatus } from '../status/sessionStatus';

export const FINISH_STATE = needs('session page: the finish of its recording', ['read_finalize_status', 'finalize_recovery', 'retry_finalize']);

export type FinishState = { kind: 'none' } | { kind: 'running'; stage: string } | { kind: 'failed'; stage: string; reason: string | null };

// The recovery file's reading: whether the restarts were given up, and why.
export interface GaveUp {
  failed: boolean;
  reason?: string | null;
}

// The stage a failed finish stopped at: an error's from its progress, a
// run that died there its own.
function stoppedAt(status: FinalizeStatus | null): string {
  if (!status) return 'finalizing';
  if (status.stage === 'error') return stageAtProgress(status.progress) ?? 'finalizing';
  return status.stage === 'done' || status.stage === 'awaiting-labels' ? 'finalizing' : status.stage;
}

// What the status and recovery files say of a session that is not finished
// yet; a finished session has nothing to show. Given-up restarts come
// first, as in the library's row. A running stage no run has restamped for
// a while is the recovery's to take up, not a run to wait for.
export function finishState(status: FinalizeStatus | null, finished: boolean, nowSeconds: number, recovery: GaveUp | null = null): FinishState {
  if (finished) return { kind: 'none' };
  if (recovery?.failed === true) return { kind: 'failed', stage: stoppedAt(status), reason: failureSentence(recovery.reason) };
  if (!status) return { kind: 'none' };
  if (status.stage === 'error') return { kind: 'failed', stage: stoppedAt(status), reason: failureSentence(status.message) };
  if (status.stage === 'done' || status.stage === 'awaiting-labels') return { kind: 'none' };
  if (nowSeconds - status.updated_at_unix > STALE_SECONDS) return { kind: 'none' };
  return { kind: 'running', stage: status.stage };
}

// The finish state, and whether it is known: for a session not finished,
// once both files have been read the first time (the page waits for that
// before it draws, so the notice does not come in above the tabs later).
export function useFinishState(sessionId: string, finished: boolean): { state: FinishState; known: boolean } {
  const mounted = useMounted();
  const [status, setStatus] = useState<FinalizeStatus | null>(null);
  const [recovery, setRecovery] = useState<GaveUp | null>(null);
  const [answered, setAnswered] = useState(false);
  useEffect(() => {
    setStatus(null);
    setRecovery(null);
    setAnswered(false);
    if (!has(FINISH_STATE)) return undefined;
    let live = true;
    let stop: (() => void) | null = null;
    const read = () =>
      Promise.allSettled([
        (api.readFinalizeStatus(sessionId) as Promise<FinalizeStatus | null>).then((next) => live && mounted.current && setStatus(next)),
        (api.finalizeRecovery(sessionId) as Promise<GaveUp | null>).then((next) => live && mounted.current && setRecovery(next)),
      ]);
    void read().then(() => live && mounted.current && setAnswered(true));
    const offLibrary = subscribeLibrary((change) => {
      if (change.session_id === sessionId || change.session_id === '') read();
    });
    listen(`tamsu://session/${sessionId}/progress`, (m) => {
      const p = m.payload as { stage?: string; progress?: number; message?: string | null } | null;
      if (!live || typeof p?.stage !== 'string') return;
      // A run under way again: Resume cleared the given-up restarts.
      setRecovery(null);
      setStatus({ stage: p.stage, progress: p.progress ?? null, message: p.message ?? null, updated_at_unix: Date.now() / 1000 });
    })
      .then((unlisten) => (live ? (stop = unlisten) : unlisten()))
      .catch(() => {});
    return () => {
      live = false;
      offLibrary();
      stop?.();
    };
  }, [sessionId, mounted]);
  return { state: finishState(status, finished, Date.now() / 1000, recovery), known: finished || answered || !has(FINISH_STATE) };
}

export function FinishNotice({ sessionId, title, state }: { sessionId: string; title: string; state: FinishState }) {
  const [error, setError] = useState<string | null>(null);
  const [resuming, setResuming] = useState(false);
  const mounted = useMounted();
  useEffect(() => setError(null), [sessionId, state.kind]);
  if (state.kind === 'running') {
    return (
      <p className="meta" data-testid="finish-progress">
        Finishing this recording — {stageLabel(state.stage)} · step {stageStep(state.stage)} of {STEP_COUNT}
      </p>
    );
  }
  if (state.kind !== 'failed') return null;
  const resume = () => {
    setResuming(true);
    setError(null);
    api
      .retryFinalize(sessionId)
      .then(() => followSession(sessionId, title))
      .catch((e) => mounted.current && setError(errorText(e)))
      .finally(() => mounted.current && setResuming(false));
  };
  return (
    <Banner
      kind="danger"
      inline
      actions={
        <button type="button" className="btn" disabled={resuming} onClick={resume}>
          Resume
        </button>
      }
    >
      <span data-testid="finish-failed">
        This recording didn’t finish. Stopped at: {stageLabel(state.stage)}
        {state.reason ? ` — ${state.reason}` : '.'}
      </span>
      {error !== null ? <span className="meta meta--danger"> {error}</span> : null}
    </Banner>
  );
}
