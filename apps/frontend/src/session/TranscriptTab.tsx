// The transcript tab: chapters above, the speaker turns below, the live
// lines while the finished transcript is not there yet, and the two cuts
// of a session at a turn.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { api } from '../bridge/api';
import type { LiveNamesView } from '../bridge/contract.gen';
import { errorText } from '../bridge/errors';
import { plural } from '../bridge/format';
import { has, needs } from '../bridge/needs';
import { lacksSpeechModel, speechModelsStore } from '../bridge/stores';
import { askConfirm } from '../elements/Confirm';
import { EmptyState } from '../elements/blocks';
import { endsTextSelection } from '../elements/selection';
import { showToast } from '../elements/toasts';
import { isMarker, useLiveTranscript } from '../live/transcriptStore';
import { JOB_NEEDS, runSessionJob } from '../status/jobs';
import { searchWords } from './detail';
import { ProvidersLink } from './SummaryPane';
import { cutTime, highlightedTurn, liveLines, liveTurns, namedTurns, parseTranscript, quoteOf, tintOf, trimmedTo, tsSeconds, untrimmedSentence, type Turn } from './transcript';

const CHAPTERS = needs('transcript: chapters', ['load_session_chapters', 'extract_session_chapters']);
const SPLIT = needs('transcript: split into a new meeting', ['split_session_at']);
const TRIM = needs('transcript: delete from here', ['truncate_session_after']);
const LIVE_NAMES = needs('transcript: live speaker names', ['read_live_names']);

// About two screens of turns come with the tab; the rest follow in slices
// that each stay well under a frame's long-task mark.
const FIRST_TURNS = 60;
const MORE_TURNS = 300;
const SLICE = 60;

export interface Chapter {
  start_hms: string;
  title: string;
  summary?: string | null;
}

export function TranscriptTab(props: {
  sessionId: string;
  transcript: string | null;
  finalizing: boolean;
  seek?: (seconds: number) => void;
  seekMs?: number;
  query?: string;
  chapters: Chapter[] | null;
  chaptersBusy: boolean;
  providerUnusable: boolean;
  aiJobs: { session_id: string; kind: string }[];
  onReload: () => Promise<void>;
  onCut: () => Promise<void>;
  onOpenProviders?: () => void;
  sides?: Record<string, string>;
}) {
  const { sessionId, transcript } = props;
  // While the transcript names no speakers of its own, the core answers the
  // live speaker names over its lines; a failure or no view reads the
  // transcript as written.
  const [view, setView] = useState<LiveNamesView | null>(null);
  useEffect(() => {
    setView(null);
    if (!transcript || !has(LIVE_NAMES)) return undefined;
    let on = true;
    api
      .readLiveNames(sessionId)
      .then((got) => on && setView(got))
      .catch(() => on && setView(null));
    return () => {
      on = false;
    };
  }, [sessionId, transcript]);
  const turns = useMemo(
    () => (view && view.lines.length > 0 ? namedTurns(view) : transcript ? parseTranscript(transcript) : []),
    [transcript, view],
  );
  return (
    <div className="transcript-pane">
      {has(CHAPTERS) ? (
        <ChaptersPanel
          sessionId={sessionId}
          chapters={props.chapters}
          hasTranscript={(transcript ?? '').trim() !== ''}
          busy={props.chaptersBusy}
          unusable={props.providerUnusable}
          aiJobs={props.aiJobs}
          seek={props.seek}
          onReload={props.onReload}
          onOpenProviders={props.onOpenProviders}
        />
      ) : null}
      {transcript ? (
        <Turns
          sessionId={sessionId}
          turns={turns}
          seek={props.seek}
          seekMs={props.seekMs}
          query={props.query}
          sides={props.sides ?? {}}
          onCut={props.onCut}
        />
      ) : (
        <LiveFallback sessionId={sessionId} finalizing={props.finalizing} onReload={props.onReload} onOpenProviders={props.onOpenProviders} />
      )}
    </div>
  );
}

function Turns({
  sessionId,
  turns,
  seek,
  seekMs,
  query,
  sides,
  onCut,
}: {
  sessionId: string;
  turns: Turn[];
  seek?: (seconds: number) => void;
  seekMs?: number;
  query?: string;
  sides: Record<string, string>;
  onCut: () => Promise<void>;
}) {
  const [found, setFound] = useState<number | null>(null);
  // The menu names its turn by its place in the turns it was opened over:
  // turns read anew meanwhile (a finished transcript, a re-transcription)
  // may hold another turn there, so the menu closes with them.
  const [menu, setMenu] = useState<{ x: number; y: number; at: number; turns: Turn[] } | null>(null);
  if (menu !== null && menu.turns !== turns) setMenu(null);
  const openMenu = useCallback((at: { x: number; y: number; at: number }) => setMenu({ ...at, turns }), [turns]);
  const refs = useRef<(HTMLDivElement | null)[]>([]);
  const canCut = has(SPLIT) || has(TRIM);

  // The tab opens with its first turns and adds the rest a slice a task:
  // a long meeting's thousands of turns would otherwise hold the first
  // frame back by the whole transcript. Every turn is in the page within a
  // few frames (find in page reads the page); a turn a seek or a search
  // points at is drawn at once, with all before it. A reload of the same
  // session (after a cut, a rename of a speaker) keeps what was drawn, so that the view does not jump back to the top.
  const [drawn, setDrawn] = useState({ sessionId, turns, count: FIRST_TURNS });
  const count = drawn.turns === turns || drawn.sessionId === sessionId ? drawn.count : FIRST_TURNS;
  if (drawn.turns !== turns) setDrawn({ sessionId, turns, count });
  useEffect(() => {
    if (count >= turns.length) return undefined;
    const timer = setTimeout(() => setDrawn((d) => (d.turns === turns ? { ...d, count: d.count + MORE_TURNS } : d)));
    return () => clearTimeout(timer);
  }, [turns, count]);

  // A fresh object each time, so that a second seek to the same turn
  // scrolls to it again.
  const [target, setTarget] = useState<{ at: number } | null>(null);
  useEffect(() => {
    const at = highlightedTurn(turns, seekMs, searchWords(query));
    if (at === null) return undefined;
    setFound(at);
    setTarget({ at });
    setDrawn((d) => (d.turns === turns && d.count > at ? d : { sessionId, turns, count: Math.max(d.turns === turns || d.sessionId === sessionId ? d.count : FIRST_TURNS, at + 1) }));
    const timer = setTimeout(() => setFound(null), 2400);
    return () => clearTimeout(timer);
  }, [sessionId, turns, seekMs, query]);
  useEffect(() => {
    if (target === null || target.at >= count) return undefined;
    const frame = requestAnimationFrame(() => {
      refs.current[target.at]?.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
      setTarget(null);
    });
    return () => cancelAnimationFrame(frame);
  }, [target, count]);

  useEffect(() => {
    if (!menu) return undefined;
    const close = () => setMenu(null);
    const onDown = (e: MouseEvent) => {
      if (!(e.target as Element).closest?.('.ctx-menu')) close();
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', close);
    window.addEventListener('resize', close);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', close);
      window.removeEventListener('resize', close);
    };
  }, [menu]);

  const cut = async (kind: 'split' | 'trim', at: number) => {
    setMenu(null);
    const failTitle = kind === 'split' ? 'Could not split' : 'Could not trim';
    const cutMs = cutTime(turns, at);
    if (cutMs === null) {
      showToast({ id: `cut-${sessionId}`, severity: 'error', title: failTitle, body: 'Nothing recorded after this turn.' });
      return;
    }
    const ts = turns[at].ts as string;
    const keeps = `Keeps this turn — “${quoteOf(turns[at].text)}” — and everything before it.\n\n`;
    const body =
      kind === 'split'
        ? `${keeps}Everything after it moves into a new recording titled “Split recording”, keeping its own date and time. Tags and title do not follow it. The summary and chapters are deleted either way and need regenerating. The chat and analyses are deleted too.`
        : `${keeps}Everything after it is removed — recording, transcript and summary. The summary and chapters are deleted either way and need regenerating. The chat and analyses are deleted too. This cannot be undone.`;
    const ok = await askConfirm(
      kind === 'split'
        ? { title: `Split into a new meeting at ${ts}?`, body, confirmLabel: 'Split here' }
        : { title: `Delete everything after ${ts}?`, body, confirmLabel: 'Delete from here', danger: true },
    );
    if (!ok) return;
    try {
      if (kind === 'split') {
        const answer = (await api.splitSessionAt(sessionId, cutMs)) as { chunks_moved: number; untrimmed_logs: string[] };
        const logs = answer.untrimmed_logs ?? [];
        showToast({
          id: `cut-${sessionId}`,
          severity: logs.length > 0 ? 'warning' : 'done',
          title: 'Split into a new meeting',
          body: `${plural(answer.chunks_moved, 'chunk')} moved to “Split recording”. Both need their summaries regenerated.${untrimmedSentence(logs)}`,
        });
      } else {
        const answer = (await api.truncateSessionAfter(sessionId, cutMs)) as { chunks_removed: number; duration_seconds: number; untrimmed_logs: string[] };
        const logs = answer.untrimmed_logs ?? [];
        showToast({
          id: `cut-${sessionId}`,
          severity: logs.length > 0 ? 'warning' : 'done',
          title: `Trimmed to ${trimmedTo(answer.duration_seconds)}`,
          body: `${answer.chunks_removed > 0 ? `${plural(answer.chunks_removed, 'chunk')} removed. ` : ''}Regenerate the summary when you're ready.${untrimmedSentence(logs)}`,
        });
      }
      await onCut();
    } catch (e) {
      showToast({ id: `cut-${sessionId}`, severity: 'error', title: failTitle, body: errorText(e) });
    }
  };

  return (
    <div className="transcript-tab" data-testid="transcript-turns">
      {Array.from({ length: Math.ceil(count / SLICE) }, (_, k) => {
        const from = k * SLICE;
        const to = Math.min(count, from + SLICE);
        return (
          <TurnSlice
            key={from}
            turns={turns}
            from={from}
            to={to}
            found={found !== null && found >= from && found < to ? found : null}
            refs={refs}
            sides={sides}
            seek={seek}
            canCut={canCut}
            onMenu={openMenu}
          />
        );
      })}
      {menu ? (
        <div className="ctx-menu" role="menu" style={{ left: menu.x, top: menu.y }}>
          {has(SPLIT) ? (
            <button type="button" role="menuitem" className="menu__item" onClick={() => void cut('split', menu.at)}>
              Split into new meeting
            </button>
          ) : null}
          {has(TRIM) ? (
            <button type="button" role="menuitem" className="menu__item menu__item--danger" onClick={() => void cut('trim', menu.at)}>
              Delete from here
            </button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

// One slice of the turns. Slices already drawn keep their props while the
// later ones arrive, so each arrival renders its own turns only rather than
// every turn before it again.
const TurnSlice = memo(function TurnSlice({
  turns,
  from,
  to,
  found,
  refs,
  sides,
  seek,
  canCut,
  onMenu,
}: {
  turns: Turn[];
  from: number;
  to: number;
  found: number | null;
  refs: React.MutableRefObject<(HTMLDivElement | null)[]>;
  sides: Record<string, string>;
  seek?: (seconds: number) => void;
  canCut: boolean;
  onMenu: (menu: { x: number; y: number; at: number }) => void;
}) {
  return (
    <>
      {turns.slice(from, to).map((turn, j) => {
        const i = from + j;
        if (turn.side === null) {
          return (
            <div key={i} className="turn" ref={(el) => void (refs.current[i] = el)}>
              {turn.text}
            </div>
          );
        }
        const named = turn.name !== null && turn.name !== 'Me' && turn.name !== '';
        const side = named ? sides[turn.name as string] : undefined;
        const clickable = turn.ts !== null && seek !== undefined;
        const classes = ['turn', turn.side];
        if (named) classes.push('turn--tinted');
        if (found === i) classes.push('turn--found');
        return (
          <div
            key={i}
            ref={(el) => void (refs.current[i] = el)}
            className={classes.join(' ')}
            style={named ? ({ '--turn-tint': tintOf(turn.name as string), cursor: clickable ? 'pointer' : undefined } as React.CSSProperties) : clickable ? { cursor: 'pointer' } : undefined}
            title={clickable ? `Jump to ${turn.ts}` : undefined}
            onClick={clickable ? () => !endsTextSelection() && seek(tsSeconds(turn.ts as string)) : undefined}
            onContextMenu={
              canCut && turn.ts !== null
                ? (e) => {
                    e.preventDefault();
                    onMenu({ x: e.clientX, y: e.clientY, at: i });
                  }
                : undefined
            }
          >
            {named ? (
              <div className="who">
                {turn.name}
                {side !== undefined ? <span className="who-side-badge">{side === 'room' ? 'Room' : 'Remote'}</span> : null}
              </div>
            ) : null}
            <div className="turn-text">
              {turn.ts !== null ? <span className="turn-ts">{turn.ts} </span> : null}
              {turn.text}
            </div>
          </div>
        );
      })}
    </>
  );
});

function LiveFallback({
  sessionId,
  finalizing,
  onReload,
  onOpenProviders,
}: {
  sessionId: string;
  finalizing: boolean;
  onReload: () => Promise<void>;
  onOpenProviders?: () => void;
}) {
  const live = useLiveTranscript();
  const fromStore = live.sessionId === sessionId ? live.finals.filter((e) => !isMarker(e)) : [];
  const [asked, setAsked] = useState<Turn[] | null>(null);
  useEffect(() => {
    if (fromStore.length > 0) return undefined;
    let on = true;
    setAsked(null);
    // The speakers the live workers named, while the session has none of
    // its own; without them the lines read as "Me" and "Them".
    const names = has(LIVE_NAMES) ? api.readLiveNames(sessionId).catch(() => null) : Promise.resolve(null);
    Promise.all([api.readLiveTranscript(sessionId), names])
      .then(([lines, view]) => on && setAsked(liveTurns(liveLines(lines), view)))
      .catch(() => on && setAsked([]));
    return () => {
      on = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId, fromStore.length > 0]);
  const turns = fromStore.length > 0 ? liveTurns(live.finals) : asked;
  if (turns === null) return null;
  if (turns.length === 0) {
    return (
      <div className="live-off-card">
        <strong>{finalizing ? 'Transcribing…' : 'No transcript yet'}</strong>
        <p>
          {finalizing
            ? 'This page updates on its own when the transcript is ready.'
            : 'Use Summarize on the recording screen, or Generate summary above (it runs transcription first).'}
        </p>
        {finalizing ? null : <TranscribeAction sessionId={sessionId} onReload={onReload} onOpenProviders={onOpenProviders} />}
      </div>
    );
  }
  return (
    <>
      <div className="live-off-card live-off-card--banner">
        <strong>Live transcript — finalizing…</strong>
        <p>The cleaned, diarized version will replace this when ready.</p>
      </div>
      <div className="transcript-tab">
        {turns.map((turn, i) => (
          <div key={i} className={`turn ${turn.side ?? ''}`}>
            {turn.name && turn.name !== 'Me' ? <div className="who">{turn.name}</div> : null}
            <div className="turn-text">{turn.text}</div>
          </div>
        ))}
      </div>
    </>
  );
}

// A session kept without a transcript (recorded before any speech model
// was installed, or its transcription failed) is transcribed from here
// once a model is there. The job runs beside a recording, never stopping it.
function TranscribeAction({ sessionId, onReload, onOpenProviders }: { sessionId: string; onReload: () => Promise<void>; onOpenProviders?: () => void }) {
  const models = speechModelsStore.use();
  useEffect(() => {
    // A model installed since the list was read counts at once.
    void speechModelsStore.refresh();
  }, []);
  if (!has(JOB_NEEDS['regen-transcript'])) return null;
  if (lacksSpeechModel(models)) {
    return (
      <p data-testid="transcribe-needs-model">
        No transcription model is installed. Install one in <ProvidersLink onOpen={onOpenProviders} /> to transcribe it.
      </p>
    );
  }
  return (
    <button
      type="button"
      className="btn btn--primary"
      onClick={() => {
        void runSessionJob(sessionId, 'regen-transcript', true).then(onReload);
      }}
    >
      Transcribe
    </button>
  );
}

function ChaptersPanel({
  sessionId,
  chapters,
  hasTranscript,
  busy,
  unusable,
  aiJobs,
  seek,
  onReload,
  onOpenProviders,
}: {
  sessionId: string;
  chapters: Chapter[] | null;
  hasTranscript: boolean;
  busy: boolean;
  unusable: boolean;
  aiJobs: { session_id: string; kind: string }[];
  seek?: (seconds: number) => void;
  onReload: () => Promise<void>;
  onOpenProviders?: () => void;
}) {
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const inFlight = useRef(false);
  const job = aiJobs.some((j) => j.session_id === sessionId && j.kind === 'chapters');
  const gated = aiJobs.length > 0 && !job;
  const list = chapters ?? [];
  const isRunning = running || job;
  const title = gated
    ? 'Another AI task is still running'
    : unusable
      ? 'Chapters need an AI provider. Set one up in Settings → Providers.'
      : hasTranscript
        ? 'Run the summary LLM over the transcript to identify topic chapters.'
        : 'Chapters are cut from the transcript. Transcribe this meeting first.';
  const extract = async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    setRunning(true);
    setError(null);
    try {
      const answer = (await api.extractSessionChapters({ session_id: sessionId })) as { skipped?: boolean; reason?: string | null };
      if (answer?.skipped) setError(answer.reason || 'Chapter extraction was skipped — the transcript may be empty.');
      else await onReload();
    } catch (e) {
      setError(errorText(e));
    } finally {
      inFlight.current = false;
      setRunning(false);
    }
  };
  return (
    <div className="chapters">
      <div className="chapters__head">
        <strong>Chapters{list.length > 0 ? ` (${list.length})` : ''}</strong>
        <button type="button" className="btn" title={title} disabled={isRunning || gated || busy || unusable || !hasTranscript} onClick={() => void extract()}>
          {isRunning ? 'Extracting…' : list.length > 0 ? 'Regenerate Chapters' : 'Extract chapters'}
        </button>
      </div>
      {error !== null ? <p className="meta meta--danger">{error}</p> : null}
      {unusable ? (
        <p className="meta">
          Chapters use your AI provider. Set one up in <ProvidersLink onOpen={onOpenProviders} /> to enable this.
        </p>
      ) : list.length === 0 && !isRunning && error === null ? (
        <EmptyState
          inset
          title="No chapters yet"
          body={`Chapters mark where this meeting changed topic, each with a timestamp that jumps the transcript there. ${hasTranscript ? 'Extract them from the transcript below.' : 'Transcribe this meeting to extract them.'}`}
        />
      ) : null}
      {list.length > 0 ? (
        <ol className="chapters__list">
          {list.map((c, i) => (
            <li key={i}>
              <button type="button" className="chapter-row" disabled={!seek} onClick={() => seek?.(tsSeconds(c.start_hms))}>
                <code>{c.start_hms}</code>
                <span>
                  <strong>{c.title}</strong>
                  {c.summary ? <span className="meta chapter-row__summary">{c.summary}</span> : null}
                </span>
              </button>
            </li>
          ))}
        </ol>
      ) : null}
    </div>
  );
}
