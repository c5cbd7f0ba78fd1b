// The clearing of recorded raw audio: one operation for the whole window,
// which goes on, and keeps its progress, while the user is elsewhere.
import { api } from '../bridge/api';
import type { DeleteAllResult, DeleteProgress } from '../bridge/contract.gen';
import { errorText } from '../bridge/errors';
import { formatBytes, plural } from '../bridge/format';
import { hasEvent } from '../bridge/needs';
import { Observable, useObservable } from '../bridge/observable';
import { listen, type Unlisten } from '../bridge/shell';

export const DELETE_PROGRESS = 'tamsu://recordings/delete_progress';

export type ClearingProgress = DeleteProgress;

export interface ClearingState {
  kind: 'delete' | null;
  progress: ClearingProgress | null;
  // The last outcome, kept after the operation ends, and whether it is a
  // failure.
  message: string | null;
  failed: boolean;
}

const state = new Observable<ClearingState>({ kind: null, progress: null, message: null, failed: false });

export { plural };

export function clearedMessage(result: DeleteAllResult): string {
  const cleared = `Cleared audio from ${plural(result.deleted_sessions, 'session')} — freed ${formatBytes(result.freed_bytes)}. Transcripts, summaries and notes were kept.`;
  const busy = result.skipped_in_use ?? 0;
  if (busy === 0) return cleared;
  return `${cleared} ${plural(busy, 'session')} being transcribed kept ${busy === 1 ? 'its' : 'their'} audio; clear again once ${busy === 1 ? 'it is' : 'they are'} done.`;
}

// Starts the clearing unless one runs; resolves when it has ended.
export async function startClearing(): Promise<void> {
  if (state.get().kind !== null) return;
  state.set({ kind: 'delete', progress: { done: 0, total: 0, current: '' }, message: null, failed: false });
  let unlisten: Unlisten | null = null;
  if (hasEvent(DELETE_PROGRESS)) {
    // Listening before the work starts, so that its first events count.
    unlisten = await listen(DELETE_PROGRESS, (message) => {
      const now = state.get();
      if (now.kind !== null) state.set({ ...now, progress: message.payload });
    }).catch(() => null);
  }
  let message: string;
  let failed = false;
  try {
    message = clearedMessage(await api.recordingsDeleteAll());
  } catch (e) {
    message = errorText(e);
    failed = true;
  } finally {
    unlisten?.();
  }
  state.set({ kind: null, progress: null, message, failed });
}

export const clearing = { get: state.get, subscribe: state.subscribe };

export function useClearing(): ClearingState {
  return useObservable(clearing);
}
