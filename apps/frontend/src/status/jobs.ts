// Background session jobs: finalize, regenerate the summary, re-transcribe
// and polish. A session runs one job at a time; a job never rejects, its
// failure ends in a toast and a console line.
import { api } from '../bridge/api';
import { errorText, sessionNotFound, technicalErrorText } from '../bridge/errors';
import { has, needs, NOT_AVAILABLE, type Needs } from '../bridge/needs';
import { Observable, useObservable } from '../bridge/observable';
import { showToast, dismissToast } from '../elements/toasts';
import { notesSaved } from '../record/notes';
import { runDiarization } from '../session/speakers';

export type JobMode = 'cascade' | 'regen-summary' | 'regen-transcript' | 'polish-transcript';

// A control that starts a job shows only while the core has the job's
// commands; a job started without them says so rather than fail unseen.
export const JOB_NEEDS: Record<JobMode, Needs> = {
  cascade: needs('session job: finish and summarize', ['stop_recording', 'recording_finalize_and_summarize']),
  'regen-summary': needs('session job: regenerate the summary', ['summary_regenerate', 'recording_finalize_and_summarize']),
  'regen-transcript': needs('session job: re-transcribe', ['transcribe', 'dedup', 'mark_session_complete']),
  'polish-transcript': needs('session job: polish the transcript', ['polish']),
};
// Re-transcription diarizes the new transcript where the core can.
const DIARIZE_AFTER = needs('re-transcription: diarize afterwards', ['diarize_session']);

const JOB_TITLES: Record<JobMode, string> = {
  cascade: 'Finishing the recording',
  'regen-summary': 'Summary generation',
  'regen-transcript': 'Re-transcription',
  'polish-transcript': 'Polish',
};

const processing = new Observable<ReadonlySet<string>>(new Set());

function enter(sessionId: string): boolean {
  if (processing.get().has(sessionId)) return false;
  processing.set(new Set([...processing.get(), sessionId]));
  return true;
}

function leave(sessionId: string): void {
  const next = new Set(processing.get());
  next.delete(sessionId);
  processing.set(next);
}

export function isProcessing(sessionId: string): boolean {
  return processing.get().has(sessionId);
}

export function useIsProcessing(sessionId: string): boolean {
  return useObservable(processing).has(sessionId);
}

// A summary that failed because the session has no transcript yet ("session
// {id}: no transcript.md (run transcribe first)"); any other failure that
// happens to name a transcript is a real failure.
export function missingTranscript(error: unknown): boolean {
  return /\bno transcript\.md\b/.test(technicalErrorText(error));
}

// A stop that failed because nothing records any more: the session can be
// finalized all the same.
export function notRecording(error: unknown): boolean {
  return typeof error === 'object' && error !== null && (error as { code?: unknown }).code === 'TAMSU-E001';
}

// Whether a finish's failure is the status toast's (the status file records
// it) or the library's (the session was deleted meanwhile), so that no
// second toast says it again.
async function shownElsewhere(sessionId: string, error: unknown): Promise<boolean> {
  if (sessionNotFound(error)) return true;
  const status = (await api.readFinalizeStatus(sessionId).catch(() => null)) as { stage?: string } | null;
  return status?.stage === 'error';
}

// A finish, or its resumption, that the core refused or that failed before
// it wrote its status: the status toast has nothing to show, so a toast says
// the meeting was not processed.
async function reportUnfinished(sessionId: string, error: unknown): Promise<void> {
  if (await shownElsewhere(sessionId, error)) return;
  showToast({ id: `finalize:${sessionId}`, severity: 'error', title: `${JOB_TITLES.cascade} failed`, body: errorText(error), autoDismissMs: 8000 });
}

interface PolishResult {
  batches?: number;
  segments_polished?: number;
  failed_batches?: number;
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export async function runSessionJob(sessionId: string, mode: string = 'cascade', skipStop = false, promptId?: string | null): Promise<void> {
  const known = (mode in JOB_NEEDS ? mode : 'cascade') as JobMode;
  if (!has(JOB_NEEDS[known])) {
    showToast({ id: `job:${sessionId}`, severity: 'error', title: `${JOB_TITLES[known]} failed`, body: NOT_AVAILABLE, autoDismissMs: 8000 });
    return;
  }
  if (!enter(sessionId)) return;
  try {
    if (mode === 'regen-summary') {
      const id = `regen-summary:${sessionId}`;
      showToast({ id, severity: 'working', title: 'Generating summary…' });
      // A session without a transcript is finished first; that finish's
      // failure is told once, as any finish's is.
      let finishing = false;
      try {
        try {
          await api.summaryRegenerate(sessionId, promptId ?? null);
        } catch (e) {
          if (!missingTranscript(e)) throw e;
          finishing = true;
          await api.recordingFinalizeAndSummarize({ session_id: sessionId, skip_label_gate: true });
        }
        showToast({ id, severity: 'done', title: 'Summary ready', autoDismissMs: 4000 });
      } catch (e) {
        if (finishing && (await shownElsewhere(sessionId, e))) dismissToast(id, false);
        else showToast({ id, severity: 'error', title: 'Summary generation failed', body: errorText(e), autoDismissMs: 8000 });
        throw e;
      }
    } else if (mode === 'regen-transcript') {
      const id = `regen-transcript:${sessionId}`;
      showToast({ id, severity: 'working', title: 'Re-transcribing…' });
      try {
        await api.transcribe({ session_id: sessionId });
        await api.dedup({ session_id: sessionId });
        await api.markSessionComplete(sessionId).catch(() => {});
        dismissToast(id, false);
        if (has(DIARIZE_AFTER)) runDiarization(sessionId, '', null, 'auto').catch(() => {});
      } catch (e) {
        showToast({ id, severity: 'error', title: 'Re-transcription failed', body: errorText(e), autoDismissMs: 8000 });
        throw e;
      }
    } else if (mode === 'polish-transcript') {
      const id = `polish:${sessionId}`;
      showToast({ id, severity: 'working', title: 'Polishing transcript…' });
      try {
        const result = (await api.polish({ session_id: sessionId })) as PolishResult | null;
        if (!result || !result.batches) {
          showToast({
            id,
            severity: 'info',
            title: 'Nothing to polish',
            body: 'No AI provider is configured, or the transcript is empty.',
            autoDismissMs: 6000,
          });
        } else {
          // Every part failing comes back as an error; some failing is a
          // polish with holes, which the toast must not call done.
          const failed = result.failed_batches ?? 0;
          const body = `${plural(result.segments_polished ?? 0, 'segment', 'segments')} cleaned`;
          if (failed > 0) {
            showToast({
              id,
              severity: 'warning',
              title: 'Transcript partly polished',
              body: `${body} · ${failed} of ${plural(result.batches, 'part', 'parts')} failed and kept their text`,
              autoDismissMs: 8000,
            });
          } else {
            showToast({ id, severity: 'done', title: 'Transcript polished', body, autoDismissMs: 5000 });
          }
        }
      } catch (e) {
        showToast({ id, severity: 'error', title: 'Polish failed', body: errorText(e), autoDismissMs: 8000 });
        throw e;
      }
    } else {
      // The notes typed last must be in before the recording stops.
      await notesSaved();
      if (!skipStop) {
        try {
          await api.stopRecording();
        } catch (e) {
          if (!notRecording(e)) {
            showToast({ id: `finalize:${sessionId}`, severity: 'error', title: "Couldn't stop the recording", body: errorText(e), autoDismissMs: 8000 });
            throw e;
          }
        }
      }
      try {
        await api.recordingFinalizeAndSummarize({ session_id: sessionId });
      } catch (e) {
        await reportUnfinished(sessionId, e);
        throw e;
      }
    }
  } catch (e) {
    console.error(`finalize (${mode}) for ${sessionId} failed:`, e);
  } finally {
    leave(sessionId);
  }
}

export async function resumeFinalize(sessionId: string): Promise<void> {
  if (!enter(sessionId)) return;
  try {
    await api.recordingResumeFinalize({ session_id: sessionId });
  } catch (e) {
    console.error(`resume-finalize for ${sessionId} failed:`, e);
    await reportUnfinished(sessionId, e);
  } finally {
    leave(sessionId);
  }
}
