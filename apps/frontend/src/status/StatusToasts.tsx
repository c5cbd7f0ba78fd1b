// The status toast that follows the session being finished, and the
// speaker-labelling prompt it opens.
import { useEffect, useState } from 'react';
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { has } from '../bridge/needs';
import { Observable, useObservable } from '../bridge/observable';
import { lacksSpeechModel, speechModelsStore, subscribeLibrary, useProviderStatus, type ProviderStatus } from '../bridge/stores';
import { SITE } from '../app/nav';
import { openSession, openSessionSummary, setRoute, useRoute } from '../app/route';
import { openLink } from '../elements/links';
import { dismissToast, showToast, type Toast, type ToastAction } from '../elements/toasts';
import { needsReview, type Speaker } from '../session/detail';
import { SPEAKERS_PANEL, SpeakersPanel } from '../session/SpeakersPanel';
import { JOB_NEEDS, resumeFinalize, runSessionJob } from './jobs';
import { dismissStatus, followSession, SESSION_SPEAKERS, stageLabel, stageStep, STEP_COUNT, useSessionStatus, type Phase } from './sessionStatus';
import { useDialogEscape } from '../elements/escape';

export const STATUS_TOAST = 'session-status';

export interface Failure {
  reason: string | null;
}

export interface ToastHandlers {
  openLabels: (sessionId: string, title: string) => void;
}

function later(sessionId: string, title: string): void {
  followSession(sessionId, title);
  void resumeFinalize(sessionId);
  dismissStatus();
}

// Runs the finalization again and follows it, so that its progress takes
// the failure's place. A run the core would not start says why beside the
// failure, which stays to be retried.
// The sessions whose run is being started again: the toast keeps its
// button until the run's progress shows, and a second press would be
// refused as a run already under way.
const retrying = new Set<string>();

function retry(sessionId: string, title: string): void {
  if (retrying.has(sessionId)) return;
  retrying.add(sessionId);
  void api
    .retryFinalize(sessionId)
    .then(() => followSession(sessionId, title))
    .catch((e) =>
      showToast({
        id: `retry-finalize:${sessionId}`,
        severity: 'error',
        title: `Couldn't start ${title || 'recording'} again`,
        body: errorText(e),
        autoDismissMs: 8000,
      }),
    )
    .finally(() => retrying.delete(sessionId));
}

function doneBody(provider: ProviderStatus, sessionId: string): { body: string; extra: ToastAction[] } {
  const copyPrompt = { label: 'Copy prompt', onClick: () => openSession(sessionId) };
  if (provider.configured) {
    return {
      body: 'Transcribed · summary not written',
      extra: has(JOB_NEEDS['regen-summary']) ? [{ label: 'Generate summary', onClick: () => void runSessionJob(sessionId, 'regen-summary', true) }] : [],
    };
  }
  switch (provider.state) {
    case 'VaultLocked':
      return { body: 'Transcribed · unlock the vault to summarize', extra: [] };
    case 'Unreachable':
      return { body: `Transcribed · ${provider.provider ?? 'the AI provider'} is unreachable`, extra: [] };
    case 'Unsupported':
      return { body: `Transcribed · ${provider.hint ?? 'the built-in model needs more memory on this computer'}`, extra: [copyPrompt] };
    case 'loading':
      return { body: 'Transcribed', extra: [] };
    default:
      return {
        body: 'Transcribed · no AI summary',
        extra: [
          copyPrompt,
          { label: 'Want AI? →', onClick: () => void openLink(`${SITE}/help/getting-an-api-key`) },
        ],
      };
  }
}

// What the toast shows for a phase; null removes it.
export function statusToast(
  phase: Phase,
  provider: ProviderStatus,
  failure: Failure | null,
  onRecordScreen: boolean,
  handlers: ToastHandlers,
  noSpeechModel = false,
): Toast | null {
  switch (phase.kind) {
    case 'idle':
    case 'hidden':
      return null;
    case 'recording': {
      if (onRecordScreen) return null;
      const label = phase.snapshot.live_mode_label;
      return {
        id: STATUS_TOAST,
        severity: 'working',
        title: phase.snapshot.state === 'paused' ? 'Paused' : 'Recording',
        body: noSpeechModel
          ? 'Recording audio only — no transcription model is installed.'
          : label === '' || label === 'off'
            ? 'Transcript will be ready after recording.'
            : undefined,
        actions: [{ label: 'Open', onClick: () => setRoute({ name: 'recording' }) }],
        onDismiss: dismissStatus,
      };
    }
    case 'finalizing':
      return {
        id: STATUS_TOAST,
        severity: 'working',
        title: `Finishing ${phase.title || 'recording'}`,
        body: `${stageLabel(phase.stage)} · step ${stageStep(phase.stage)} of ${STEP_COUNT}`,
        progress: phase.progress,
        onDismiss: dismissStatus,
      };
    case 'needs-labels': {
      const n = phase.clusters.length;
      const { sessionId, title } = phase;
      return {
        id: STATUS_TOAST,
        severity: 'warning',
        title: `${title || 'Recording'} is ready`,
        body: `${n} new voice${n === 1 ? '' : 's'} to label`,
        actions: [
          {
            label: 'Label speakers',
            primary: true,
            // The prompt takes the toast's place: toasts sit above dialogs,
            // and this one would cover the prompt's own buttons.
            onClick: () => {
              dismissStatus();
              handlers.openLabels(sessionId, title);
            },
          },
          { label: 'Later', onClick: () => later(sessionId, title) },
        ],
        onDismiss: () => later(sessionId, title),
      };
    }
    case 'done': {
      const { sessionId } = phase;
      const open = { label: 'Open', onClick: () => openSessionSummary(sessionId) };
      const name = phase.title || 'Recording';
      if (phase.audioOnly) {
        return {
          id: STATUS_TOAST,
          severity: 'done',
          title: `${name} saved — audio only`,
          body: 'No transcription model is installed. Install one in Settings → Providers to transcribe it.',
          actions: [open, { label: 'Open Settings', onClick: () => setRoute({ name: 'settings', section: 'Providers' }) }],
          autoDismissMs: 8000,
          onDismiss: dismissStatus,
        };
      }
      if (phase.notice) {
        // Finished, but not whole: it stays until the user has read it.
        return { id: STATUS_TOAST, severity: 'warning', title: `${name} transcribed`, body: phase.notice, actions: [open], onDismiss: dismissStatus };
      }
      if (phase.hasSummary) {
        return { id: STATUS_TOAST, severity: 'done', title: `${name} ready ✓`, body: 'Transcript · summary', actions: [open], autoDismissMs: 8000, onDismiss: dismissStatus };
      }
      const { body, extra } = doneBody(provider, sessionId);
      return { id: STATUS_TOAST, severity: 'done', title: `${name} transcribed ✓`, body, actions: [open, ...extra], autoDismissMs: 8000, onDismiss: dismissStatus };
    }
    case 'interrupted': {
      const { sessionId, title } = phase;
      const keep = { label: 'Keep as-is', onClick: dismissStatus };
      if (failure) {
        return {
          id: STATUS_TOAST,
          severity: 'error',
          title: `Couldn't finish ${title || 'recording'}`,
          body: `${failure.reason || "We couldn't finish processing this recording."} Your audio is saved.`,
          actions: [{ label: 'Retry', primary: true, onClick: () => retry(sessionId, title) }, keep],
          onDismiss: dismissStatus,
        };
      }
      return {
        id: STATUS_TOAST,
        severity: 'error',
        title: `${title || 'Recording'} didn't finish`,
        body: `Stopped at: ${stageLabel(phase.lastStage)}${phase.reason ? ` — ${phase.reason}` : ''}`,
        actions: [
          {
            label: 'Resume',
            primary: true,
            onClick: () => retry(sessionId, title),
          },
          keep,
        ],
        onDismiss: dismissStatus,
      };
    }
  }
}

const labelPrompt = new Observable<{ sessionId: string; title: string } | null>(null);

export function openLabelPrompt(sessionId: string, title: string): void {
  labelPrompt.set({ sessionId, title });
}

export function closeLabelPrompt(): void {
  labelPrompt.set(null);
}

export function StatusToastDriver() {
  const phase = useSessionStatus();
  const provider = useProviderStatus();
  const route = useRoute();
  const [failure, setFailure] = useState<Failure | null>(null);
  const noSpeechModel = lacksSpeechModel(speechModelsStore.use());
  const interruptedId = phase.kind === 'interrupted' ? phase.sessionId : null;

  useEffect(() => {
    setFailure(null);
    if (interruptedId === null) return undefined;
    let live = true;
    api
      .finalizeRecovery(interruptedId)
      .then((answer) => {
        const a = answer as { failed?: boolean; reason?: string | null } | null;
        if (live) setFailure(a?.failed === true ? { reason: a.reason ?? null } : null);
      })
      .catch(() => live && setFailure(null));
    return () => {
      live = false;
    };
  }, [interruptedId]);

  useEffect(() => {
    const toast = statusToast(phase, provider, failure, route.name === 'recording', { openLabels: openLabelPrompt }, noSpeechModel);
    if (toast) showToast(toast);
    else dismissToast(STATUS_TOAST, false);
  }, [phase, provider.state, provider.configured, provider.provider, provider.hint, failure, route.name, noSpeechModel]);
  return null;
}

// Every speaker named by the user, none on a weak match.
export function labelsComplete(speakers: readonly Pick<Speaker, 'is_user_labeled' | 'match_confidence'>[]): boolean {
  return speakers.length > 0 && !speakers.some(needsReview);
}

export function LabelPrompt() {
  const open = useObservable(labelPrompt);
  const [speakers, setSpeakers] = useState<Speaker[]>([]);
  const [recordingKind, setRecordingKind] = useState<string | null>(null);
  const sessionId = open?.sessionId ?? null;

  useEffect(() => {
    if (sessionId === null || !has(SESSION_SPEAKERS)) return undefined;
    let live = true;
    // Readings overlap when labels change in a burst: only the newest is applied.
    let seq = 0;
    const load = () => {
      const asked = ++seq;
      const current = () => live && asked === seq;
      return api
        .listSessionSpeakers(sessionId)
        .then((list) => current() && setSpeakers(Array.isArray(list) ? (list as Speaker[]) : []))
        .catch(() => current() && setSpeakers([]));
    };
    void load();
    const stop = subscribeLibrary((change) => {
      if (change.session_id === '' || change.session_id === sessionId) void load();
    });
    return () => {
      live = false;
      stop();
    };
  }, [sessionId]);

  useEffect(() => {
    setRecordingKind(null);
    if (sessionId === null) return undefined;
    let live = true;
    api
      .sessionMetaGet(sessionId)
      .then((meta) => live && setRecordingKind(meta.recording_kind ?? null))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [sessionId]);

  const finish = () => {
    if (!open) return;
    later(open.sessionId, open.title);
    closeLabelPrompt();
  };
  useDialogEscape(finish, open !== null);

  if (!open) return null;
  const complete = labelsComplete(speakers);

  return (
    <div className="modal-backdrop" onClick={finish} data-dialog="label-speakers">
      <div
        className="modal"
        role="dialog"
        aria-modal="true"
        aria-label="Label speakers"
        style={{ width: 460, maxHeight: '85vh', overflowY: 'auto' }}
        onClick={(e) => e.stopPropagation()}
      >
        <h2 className="modal__title">Label speakers</h2>
        {has(SPEAKERS_PANEL) ? <SpeakersPanel sessionId={open.sessionId} title={open.title} recordingKind={recordingKind} /> : null}
        <div className="modal__actions">
          <button type="button" className={`btn${complete ? ' btn--primary' : ''}`} onClick={finish}>
            {complete ? 'Save' : 'Finish later'}
          </button>
        </div>
      </div>
    </div>
  );
}
