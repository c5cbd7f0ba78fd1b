// The question asked across all meetings: one per window, outliving the
// Search page, and the toast that reports it from anywhere in the main
// window. A question is tagged with a generation; whatever arrives for an
// older generation (a cancelled or cleared question) is dropped.
import { useEffect } from 'react';
import { api } from '../bridge/api';
import { errorText, technicalErrorText } from '../bridge/errors';
import { needs } from '../bridge/needs';
import { Observable, useObservable } from '../bridge/observable';
import { subscribeLibrary } from '../bridge/stores';
import { setRoute } from '../app/route';
import { dismissToast, showToast } from '../elements/toasts';

export interface Citation {
  session_id: string;
  session_title: string;
  created_at_unix_seconds?: number;
  start_ms?: number;
  score: number;
  excerpt: string;
}

export interface AnswerRecord {
  answer: string;
  indexed_sessions: number;
  total_chunks: number;
  // Sessions left out because they could not be read this time.
  unreadable_sessions?: number;
  citations: Citation[];
}

export interface AskState {
  status: 'idle' | 'asking' | 'done' | 'error' | 'cancelled';
  query: string | null;
  answer: AnswerRecord | null;
  // The user's sentence, and the technical text that tells which failure
  // it was.
  error: string | null;
  errorDetail: string | null;
}

// The answer streaming in, as the fragments it came in, for a view that
// shows only what is new since it last drew. It is a store of its own: a
// fragment renders the one view that shows it, not every screen that
// follows the question (the Search page, the toast).
export interface AskStream {
  fragments: readonly string[];
  // Bumped by each fragment: the list itself grows in place.
  count: number;
}

// What became of the library's meetings since the question was asked: an
// answer that quotes one of them no longer stands as it was given.
export type SourceChange = 'changed' | 'deleted';
export type SourceChanges = ReadonlyMap<string, SourceChange>;
const NO_CHANGES: SourceChanges = new Map();

const INITIAL: AskState = { status: 'idle', query: null, answer: null, error: null, errorDetail: null };
const NO_STREAM: AskStream = { fragments: [], count: 0 };
const state = new Observable<AskState>(INITIAL);
const stream = new Observable<AskStream>(NO_STREAM);
const changes = new Observable<SourceChanges>(NO_CHANGES);
let generation = 0;
let following = false;

// Listens from the first question on, whichever screen is shown. A change
// without a meeting (the window shown again) names nothing to mark.
function followLibrary(): void {
  if (following) return;
  following = true;
  subscribeLibrary((change) => {
    if (change.session_id === '' || change.kind === 'added') return;
    const now = changes.get();
    const kind: SourceChange = change.kind === 'deleted' ? 'deleted' : 'changed';
    if (now.get(change.session_id) === 'deleted' || now.get(change.session_id) === kind) return;
    changes.set(new Map(now).set(change.session_id, kind));
  });
}

export const askStore = { get: state.get, subscribe: state.subscribe };
export const askStreamStore = { get: stream.get, subscribe: stream.subscribe };

export function useAskStream(): AskStream {
  return useObservable(askStreamStore);
}

// The text streamed so far.
export function streamedText(): string {
  return stream.get().fragments.join('');
}

export function useAskState(): AskState {
  return useObservable(askStore);
}

export const sourceChangesStore = { get: changes.get, subscribe: changes.subscribe };

export function useSourceChanges(): SourceChanges {
  return useObservable(sourceChangesStore);
}

// A screen offers the question only while the core can answer it.
export const ASK = needs('question across all meetings', ['qa_ask_stream']);

// Starts a question unless one is being asked.
export async function askQuestion(query: string): Promise<void> {
  const question = query.trim();
  if (question === '' || state.get().status === 'asking') return;
  generation += 1;
  const mine = generation;
  // One question's fragments, appended in place: copying them at each
  // fragment would cost the length of the answer so far.
  const fragments: string[] = [];
  followLibrary();
  changes.set(NO_CHANGES);
  stream.set(NO_STREAM);
  state.set({ status: 'asking', query: question, answer: null, error: null, errorDetail: null });
  try {
    const answer = (await api.qaAskStream(question, (piece) => {
      if (mine !== generation || piece === '') return;
      fragments.push(piece);
      stream.set({ fragments, count: fragments.length });
    })) as AnswerRecord;
    if (mine === generation) {
      stream.set(NO_STREAM);
      state.set({ ...state.get(), status: 'done', answer });
    }
  } catch (e) {
    if (mine === generation) {
      stream.set(NO_STREAM);
      state.set({ ...state.get(), status: 'error', error: errorText(e), errorDetail: technicalErrorText(e) });
    }
  }
}

export function cancelQuestion(): void {
  if (state.get().status !== 'asking') return;
  generation += 1;
  stream.set(NO_STREAM);
  state.set({ ...state.get(), status: 'cancelled' });
}

export function clearQuestion(): void {
  generation += 1;
  changes.set(NO_CHANGES);
  stream.set(NO_STREAM);
  state.set(INITIAL);
}

export const ASK_TOAST = 'qa-ask';

// Follows the ask state with its toast; mounted once by the frame.
export function AskToast() {
  const ask = useAskState();
  useEffect(() => {
    // The page opened with the question shows its answer instead of asking
    // again.
    const openSearch = () => setRoute(ask.query ? { name: 'search', query: ask.query } : { name: 'search' });
    const body = ask.query ?? '';
    if (ask.status === 'asking') {
      showToast({
        id: ASK_TOAST,
        severity: 'working',
        title: 'Asking AI…',
        body,
        actions: [{ label: 'Cancel', onClick: cancelQuestion }],
        onClick: openSearch,
      });
    } else if (ask.status === 'done') {
      showToast({ id: ASK_TOAST, severity: 'done', title: 'Answer ready', body, onClick: openSearch, autoDismissMs: 8000 });
    } else if (ask.status === 'error') {
      showToast({ id: ASK_TOAST, severity: 'error', title: 'Ask failed', body: ask.error ?? '', onClick: openSearch, autoDismissMs: 10_000 });
    } else {
      dismissToast(ASK_TOAST, false);
    }
  }, [ask.status, ask.query, ask.error]);
  return null;
}
