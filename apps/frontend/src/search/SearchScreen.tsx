// The Search page: a live keyword search over the library, and, when the
// query ends with "?", a question answered from every indexed meeting.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from 'react';
import { api } from '../bridge/api';
import { errorText, technicalErrorText } from '../bridge/errors';
import { formatDate, formatHms, plural } from '../bridge/format';
import { has, needs } from '../bridge/needs';
import { subscribeLibrary, useProviderStatus, useTags } from '../bridge/stores';
import type { Contact, SearchHit } from '../bridge/types';
import type { ScreenProps } from '../app/slots';
import { AiProviderDialog } from '../elements/AiProviderDialog';
import { EmptyState, PageHeader } from '../elements/blocks';
import { TagChip } from '../elements/tags';
import { ModelDownload, SEARCH_MODEL } from '../status/ModelDownload';
import type { OpenRequest } from '../session/detail';
import {
  ASK,
  askQuestion,
  cancelQuestion,
  clearQuestion,
  useAskState,
  useAskStream,
  useSourceChanges,
  type AskState,
  type Citation,
  type SourceChange,
} from './askState';
import {
  activeFilters,
  ASK_MIN,
  excerptText,
  highlightPieces,
  highlightTerms,
  hitTitle,
  isQuestion,
  SEARCH_DELAY_MS,
  searchRequest,
  shownMatches,
  sourceOf,
} from './search';
import { useMounted } from '../elements/mounted';

export const SEARCH_SCREEN = needs('search', ['search_sessions', 'list_contacts']);

const byName = new Intl.Collator(undefined, { sensitivity: 'base' });
const FINISHED: readonly AskState['status'][] = ['done', 'error', 'cancelled'];
// Hits put in the page at a time: the rest come in as the list scrolls
// towards its end, so a large answer paints at once and typing over it
// does not render every row again.
export const HIT_WINDOW = 50;

// The hits of one answer with the query they answer: their marks follow
// that query, not the box's text while the user types the next one. The
// same request searched again (the library changed) keeps its seq, so the
// list keeps the rows it has put in the page and its scroll.
interface Answered {
  seq: number;
  query: string;
  hits: SearchHit[];
  request: string;
}
const NO_HITS: Answered = { seq: 0, query: '', hits: [], request: '' };

export function Marked({ text, terms }: { text: string; terms: readonly string[] }) {
  return (
    <>
      {highlightPieces(text, terms).map((piece, i) => (piece.marked ? <mark key={i}>{piece.text}</mark> : <span key={i}>{piece.text}</span>))}
    </>
  );
}

// A new query from the frame (the ask toast) opens the page afresh.
export function SearchScreen(props: ScreenProps) {
  const initial = props.route.name === 'search' ? (props.route.query ?? '') : '';
  return <SearchPage key={initial} initial={initial} {...props} />;
}

function SearchPage({ initial, onOpenSession, onGoToProviders }: ScreenProps & { initial: string }) {
  const [query, setQuery] = useState(initial);
  const [tagIds, setTagIds] = useState<string[]>([]);
  const [contactIds, setContactIds] = useState<string[]>([]);
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const [answered, setAnswered] = useState<Answered>(NO_HITS);
  const hits = answered.hits;
  const [searched, setSearched] = useState(false);
  const [searching, setSearching] = useState(false);
  // The line shown is the user's sentence; the technical text beside it
  // only tells which failure it was.
  const [error, setErrorText] = useState<string | null>(null);
  const [errorDetail, setErrorDetail] = useState<string | null>(null);
  const setError = (text: string | null, detail: string | null = null) => {
    setErrorText(text);
    setErrorDetail(detail);
  };
  const [filtersOpen, setFiltersOpen] = useState(false);
  const [providerDialog, setProviderDialog] = useState(false);
  const [contacts, setContacts] = useState<Contact[]>([]);
  const allTags = useTags();
  const provider = useProviderStatus();
  const ask = useAskState();
  const sourceChanges = useSourceChanges();
  // Bumped by every library change: the search runs again, after the same
  // pause as typing, so a burst of changes searches once.
  const [libraryTick, setLibraryTick] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  // Only the newest search's answer is applied: the core reads every
  // session per query, so an older one can come back last.
  const sequence = useRef(0);
  // The meetings deleted while the page is open, in order: a search asked
  // before a deletion can answer after it with the meeting still in it.
  const deletions = useRef<string[]>([]);
  const live = useMounted();

  const asking = has(ASK);
  const questionMode = asking && isQuestion(query);
  const tags = useMemo(() => [...allTags].sort((a, b) => byName.compare(a.name, b.name)), [allTags]);

  useEffect(() => {
    input.current?.focus();
    api.listContacts().then(
      (list) => live.current && setContacts([...list].sort((a, b) => byName.compare(a.display_name, b.display_name))),
      () => {},
    );
    const stop = subscribeLibrary((change) => {
      // A deleted meeting leaves the list at once: the search that follows
      // takes a while, and its row would open a meeting that is gone.
      if (change.kind === 'deleted') {
        deletions.current.push(change.session_id);
        setAnswered((before) => ({ ...before, hits: before.hits.filter((h) => h.session_id !== change.session_id) }));
      }
      setLibraryTick((n) => n + 1);
    });
    return () => {
      stop();
      sequence.current += 1;
    };
  }, []);

  useEffect(() => {
    if (questionMode) {
      sequence.current += 1;
      setAnswered(NO_HITS);
      setSearched(false);
      setSearching(false);
      return undefined;
    }
    const timer = setTimeout(() => {
      const mine = ++sequence.current;
      setError(null);
      setSearching(true);
      const request = searchRequest(query, tagIds, contactIds, from, to);
      const asked = JSON.stringify(request);
      const deletedBefore = deletions.current.length;
      api.searchSessions(request).then(
        (answer) => {
          if (mine !== sequence.current) return;
          const gone = new Set(deletions.current.slice(deletedBefore));
          const found = gone.size === 0 ? answer : answer.filter((h) => !gone.has(h.session_id));
          setAnswered((before) => ({ seq: before.request === asked && before.seq !== 0 ? before.seq : mine, query: query.trim(), hits: found, request: asked }));
          setSearched(true);
          setSearching(false);
        },
        (e) => {
          if (mine !== sequence.current) return;
          setError(errorText(e), technicalErrorText(e));
          setAnswered(NO_HITS);
          setSearched(true);
          setSearching(false);
        },
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [questionMode, query, tagIds, contactIds, from, to, libraryTick]);

  // A finished question is cleared once the box no longer asks it; only
  // what happens after the page opened counts, so the answer the toast
  // announced is still there when it opens the page.
  const opened = useRef(false);
  useEffect(() => {
    if (!opened.current) {
      opened.current = true;
      return;
    }
    if (!questionMode && FINISHED.includes(ask.status)) clearQuestion();
  }, [query, ask.status]);

  const startAsk = (text: string) => {
    const question = text.trim();
    if (question === '') return;
    if (!provider.configured) {
      if (provider.state === 'Installing') setError(provider.hint ?? "Tamsu's model is still downloading.");
      else setProviderDialog(true);
      return;
    }
    setError(null);
    void askQuestion(question);
  };

  // The kept question asked again: the box holds it, as it would had the
  // user typed it, or the answer would be cleared as soon as it came (the
  // page opened from the rail shows a kept answer under an empty box).
  const askAgain = (question: string) => {
    setQuery(question);
    startAsk(question);
  };

  // A question the page opens with is asked once, unless it is the one the
  // ask state already holds (the toast's way back to its answer).
  useEffect(() => {
    if (!asking || !isQuestion(initial)) return;
    const current = ask.query === initial.trim() && (ask.status === 'asking' || FINISHED.includes(ask.status));
    if (!current) startAsk(initial);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const open = useCallback((sessionId: string, focus?: OpenRequest) => onOpenSession(sessionId, focus), [onOpenSession]);
  const toggle = (list: string[], id: string) => (list.includes(id) ? list.filter((x) => x !== id) : [...list, id]);
  const count = activeFilters(tagIds.length, from, to);
  const inFlight = ask.status === 'asking';
  const shownError = error ?? (ask.status === 'error' ? ask.error : null);
  const shownDetail = error !== null ? errorDetail : ask.status === 'error' ? ask.errorDetail : null;

  return (
    <div className="page" data-page="search">
      <PageHeader title="Search" />
      <div className="page__body">
        <div className="page__measure" style={{ display: 'grid', gap: 14 }}>
          <div style={{ display: 'flex', gap: 8 }}>
            <input
              ref={input}
              type="search"
              style={{ flex: 1 }}
              aria-label="Search"
              placeholder={asking ? 'Search your meetings, or end with ? to ask a question' : 'Search your meetings'}
              value={query}
              onChange={(e) => setQuery(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && questionMode) startAsk(query);
              }}
            />
            {questionMode ? (
              <>
                <button
                  type="button"
                  className="btn btn--primary"
                  disabled={inFlight || [...query.trim()].length < ASK_MIN}
                  onClick={() => startAsk(query)}
                >
                  {inFlight ? 'Thinking…' : 'Ask'}
                </button>
                {inFlight ? (
                  <button type="button" className="btn" onClick={cancelQuestion}>
                    Cancel
                  </button>
                ) : null}
              </>
            ) : null}
          </div>
          <p className="search-syntax">
            Every word has to match · <code>"quote"</code> an exact phrase
          </p>
          <div style={{ display: 'flex', alignItems: 'baseline', gap: 8 }}>
            <button type="button" className="btn-link" aria-expanded={filtersOpen} onClick={() => setFiltersOpen(!filtersOpen)}>
              {filtersOpen ? 'Hide filters ▴' : 'Filters ▾'}
            </button>
            {count > 0 ? <span className="meta">({count} active)</span> : null}
            <span className="meta" style={{ marginLeft: 'auto' }} data-testid="search-count">
              {searching ? 'Searching…' : searched ? `${hits.length} ${hits.length === 1 ? 'match' : 'matches'}` : ''}
            </span>
          </div>
          {filtersOpen ? (
            <div className="panel-card" style={{ display: 'grid', gap: 12 }}>
              <div>
                <div className="eyebrow">Tags</div>
                <div style={{ display: 'flex', flexWrap: 'wrap', gap: 6 }}>
                  {tags.length === 0 ? <span className="meta">(no tags yet)</span> : null}
                  {tags.map((tag) =>
                    tagIds.includes(tag.id) ? (
                      <TagChip key={tag.id} tag={tag} onRemove={() => setTagIds(toggle(tagIds, tag.id))} />
                    ) : (
                      <button key={tag.id} type="button" className="tag-chip tag-chip--ghost" onClick={() => setTagIds(toggle(tagIds, tag.id))}>
                        ○ {tag.name}
                      </button>
                    ),
                  )}
                </div>
              </div>
              <div>
                <div className="eyebrow">People</div>
                <div style={{ display: 'flex', flexWrap: 'wrap', gap: 6 }}>
                  {contacts.length === 0 ? <span className="meta">(no people yet)</span> : null}
                  {contacts.map((c) => {
                    const on = contactIds.includes(c.id);
                    return (
                      <button
                        key={c.id}
                        type="button"
                        className={`tag-chip${on ? '' : ' tag-chip--ghost'}`}
                        aria-pressed={on}
                        title={c.emails.join(', ')}
                        style={on ? { background: 'var(--gold-tint)', borderColor: 'var(--gold)', fontWeight: 600 } : undefined}
                        onClick={() => setContactIds(toggle(contactIds, c.id))}
                      >
                        {on ? '✕' : '○'} {c.display_name}
                      </button>
                    );
                  })}
                </div>
              </div>
              <div style={{ display: 'flex', gap: 12, alignItems: 'end' }}>
                <label className="field">
                  <span className="field-label">From</span>
                  <input type="date" value={from} onChange={(e) => setFrom(e.target.value)} />
                </label>
                <label className="field">
                  <span className="field-label">To</span>
                  <input type="date" value={to} onChange={(e) => setTo(e.target.value)} />
                </label>
                {from !== '' || to !== '' ? (
                  <button
                    type="button"
                    className="btn"
                    onClick={() => {
                      setFrom('');
                      setTo('');
                    }}
                  >
                    Clear dates
                  </button>
                ) : null}
              </div>
            </div>
          ) : null}
          {shownError !== null && shownError !== '' ? <p className="meta meta--danger">{shownError}</p> : null}
          {shownDetail !== null && missingSearchModel(shownDetail) ? (
            <ModelDownload
              model={SEARCH_MODEL}
              onReady={() => {
                setError(null);
                if (ask.status === 'error' && ask.query) startAsk(ask.query);
              }}
            />
          ) : null}
          {inFlight ? <StreamingAnswer /> : null}
          {ask.status === 'done' && ask.answer ? (
            <div className="panel-card" data-card="answer">
              <div className="eyebrow eyebrow--accent">
                Answer · {ask.answer.indexed_sessions} indexed · {plural(ask.answer.total_chunks, 'chunk')}
                {(ask.answer.unreadable_sessions ?? 0) > 0 ? ` · ${ask.answer.unreadable_sessions} couldn't be read` : null}
              </div>
              <div className="qa-answer" style={{ whiteSpace: 'pre-wrap' }}>
                {ask.answer.answer}
              </div>
              {ask.answer.citations.some((c) => sourceChanges.has(c.session_id)) ? (
                <p className="meta meta--danger">
                  A meeting this answer quotes has changed or been deleted since it was asked, so the answer may be out of date.{' '}
                  <button type="button" className="btn-link" onClick={() => askAgain(ask.query ?? '')}>
                    Ask again
                  </button>
                </p>
              ) : null}
              {ask.answer.citations.length > 0 ? (
                <>
                  <div className="eyebrow" style={{ marginTop: 12 }}>
                    Sources
                  </div>
                  <ul style={{ listStyle: 'none', padding: 0, display: 'grid', gap: 8 }}>
                    {ask.answer.citations.map((c, i) => (
                      <CitationItem key={i} citation={c} change={sourceChanges.get(c.session_id)} onOpen={open} />
                    ))}
                  </ul>
                </>
              ) : null}
            </div>
          ) : null}
          {searched && hits.length === 0 && error === null ? (
            <EmptyState
              title="No matches"
              body="Try fewer words, or end the query with a question mark to ask across every meeting instead."
            />
          ) : (
            <HitList key={answered.seq} hits={hits} query={answered.query} onOpen={open} />
          )}
        </div>
      </div>
      <AiProviderDialog open={providerDialog} feature="Q&A" onClose={() => setProviderDialog(false)} onOpenProviders={onGoToProviders} />
    </div>
  );
}

// A streamed answer only grows. Its text shows as blocks of whole lines and
// a tail: once the tail holds TEXT_PIECE code units, all of it but its last
// line becomes a block of its own. A block ends where a line of the
// paragraph ended, so the answer still reads as one paragraph, while the
// engine lays out only the tail at each fragment (one growing paragraph
// costs its whole length at every frame), and a render reads only the
// fragments that came since the last one. When the card's width changes
// the blocks' line ends no longer hold: the text goes back into the tail to
// be cut again. Without a layout to read (a page that is not drawn), the
// tail is cut whole, which no one sees.
export const TEXT_PIECE = 512;
// The card of the answer streaming in: the one view a fragment renders.
function StreamingAnswer() {
  const { fragments, count } = useAskStream();
  if (count === 0) return null;
  return (
    <div className="panel-card" data-card="streaming">
      <div className="eyebrow eyebrow--accent">Answer · streaming…</div>
      <div className="qa-answer" style={{ whiteSpace: 'pre-wrap' }}>
        <GrowingText fragments={fragments} />
      </div>
    </div>
  );
}
const BLOCK = { display: 'block' } as const;
const Piece = memo(function Piece({ text }: { text: string }) {
  return <span style={BLOCK}>{text}</span>;
});
// Where the last line of the laid-out text `node` starts, or null when it
// is not laid out.
export function lastLineStart(node: Text): number | null {
  const text = node.data;
  if (node.parentElement === null || node.parentElement.getClientRects().length === 0 || text === '') return null;
  if (text.endsWith('\n')) return text.length;
  const range = document.createRange();
  // The character's own box: at the start of a line an engine may also
  // report an empty box at the end of the line before (WebKit does).
  const box = (at: number) => {
    range.setStart(node, at);
    range.setEnd(node, at + 1);
    const boxes = [...range.getClientRects()];
    return boxes.filter((b) => b.width > 0).pop() ?? boxes.pop() ?? range.getBoundingClientRect();
  };
  // A character is on the last line when its middle is below that line's
  // top: glyphs of another font sit a little higher or lower on one line.
  const top = box(text.length - 1).top;
  let low = 0;
  let high = text.length - 1;
  while (low < high) {
    const mid = (low + high) >> 1;
    const r = box(mid);
    if ((r.top + r.bottom) / 2 > top) high = mid;
    else low = mid + 1;
  }
  // A space where a line wraps ends the line before, whichever line an
  // engine puts its box on; spaces after a line break start their line.
  if (low > 0 && text[low - 1] !== '\n') while (low < text.length - 1 && text[low] === ' ') low += 1;
  const code = text.charCodeAt(low);
  return code >= 0xdc00 && code <= 0xdfff ? low - 1 : low;
}
// A question the search model's absence refused, as the core words it.
function missingSearchModel(detail: string): boolean {
  return detail.includes('no search model installed');
}

function GrowingText({ fragments }: { fragments: readonly string[] }) {
  const cut = useRef<{ of: readonly string[]; seen: number; whole: string[]; tail: string }>({ of: fragments, seen: 0, whole: [], tail: '' });
  if (cut.current.of !== fragments || cut.current.seen > fragments.length) cut.current = { of: fragments, seen: 0, whole: [], tail: '' };
  const c = cut.current;
  for (; c.seen < fragments.length; c.seen += 1) c.tail += fragments[c.seen];
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const box = useRef<HTMLDivElement>(null);
  const tail = useRef<HTMLSpanElement>(null);

  // The cut reads the layout: at the next frame, whose layout it then
  // leaves to be used, rather than in each fragment's task.
  const frame = useRef<number | null>(null);
  // Read once: whether the page lays the text out at all.
  const laidOut = useRef<boolean | null>(null);
  useLayoutEffect(() => {
    if (cut.current.tail.length < TEXT_PIECE || frame.current !== null) return;
    const cutTail = () => {
      frame.current = null;
      const now = cut.current;
      const node = tail.current?.firstChild;
      const at = node instanceof Text && node.data === now.tail ? (lastLineStart(node) ?? now.tail.length) : now.tail.length;
      if (at <= 0 || now.tail.length < TEXT_PIECE) return;
      now.whole = [...now.whole, now.tail.slice(0, at)];
      now.tail = now.tail.slice(at);
      redraw();
    };
    if (laidOut.current === null && tail.current !== null) laidOut.current = tail.current.getClientRects().length > 0;
    if (laidOut.current) frame.current = requestAnimationFrame(cutTail);
    else cutTail();
  });
  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    },
    [],
  );

  useEffect(() => {
    const element = box.current;
    if (typeof ResizeObserver === 'undefined' || element === null) return undefined;
    let width = element.getBoundingClientRect().width;
    const observer = new ResizeObserver(() => {
      const now = element.getBoundingClientRect().width;
      if (now === width) return;
      width = now;
      const current = cut.current;
      if (current.whole.length === 0) return;
      current.tail = current.whole.join('') + current.tail;
      current.whole = [];
      redraw();
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  return (
    <div ref={box}>
      <WholePieces pieces={c.whole} count={c.whole.length} />
      {c.tail !== '' ? (
        <span ref={tail} style={BLOCK}>
          {c.tail}
        </span>
      ) : null}
    </div>
  );
}
// The finished blocks render again only when one more is finished (or they
// are gathered back), not at each fragment.
const WholePieces = memo(
  function WholePieces({ pieces }: { pieces: readonly string[]; count: number }) {
    return (
      <>
        {pieces.map((piece, i) => (
          <Piece key={i} text={piece} />
        ))}
      </>
    );
  },
  (before, after) => before.pieces === after.pieces && before.count === after.count,
);

// A source changed since the answer no longer holds its excerpt as quoted;
// a deleted one has nothing left to open.
function CitationItem({
  citation: c,
  change,
  onOpen,
}: {
  citation: Citation;
  change: SourceChange | undefined;
  onOpen: (id: string, focus?: OpenRequest) => void;
}) {
  const timed = c.start_ms !== undefined && c.start_ms !== null;
  let label = c.session_title ? c.session_title : c.session_id;
  if (change === 'deleted') {
    return (
      <li>
        <span>{label} (deleted)</span>
      </li>
    );
  }
  if (c.created_at_unix_seconds !== undefined && c.created_at_unix_seconds !== null) label += ` · ${formatDate(c.created_at_unix_seconds, 'monthDayYear')}`;
  if (timed) label += ` · ${formatHms((c.start_ms as number) / 1000)} ▸`;
  return (
    <li>
      <button
        type="button"
        className="btn-link"
        title={timed ? 'Open the recording at this moment' : 'Open the recording'}
        onClick={() => onOpen(c.session_id, timed ? { tab: 'transcript', seekMs: c.start_ms as number } : { tab: 'transcript' })}
      >
        {label}
      </button>{' '}
      <span className="meta">score {c.score.toFixed(2)}</span>
      {change === 'changed' ? <div className="meta">(changed since this answer)</div> : <div className="meta">{excerptText(c.excerpt)}</div>}
    </li>
  );
}

const HitList = memo(function HitList({
  hits,
  query,
  onOpen,
}: {
  hits: SearchHit[];
  query: string;
  onOpen: (id: string, focus?: OpenRequest) => void;
}) {
  const terms = useMemo(() => highlightTerms(query), [query]);
  const watching = typeof IntersectionObserver !== 'undefined';
  const [count, setCount] = useState(watching ? HIT_WINDOW : Infinity);
  const end = useRef<HTMLDivElement>(null);
  const more = count < hits.length;
  // A new observer at each step reports at once whether the end is still
  // near, so one scroll to the bottom fills the window as far as needed.
  useEffect(() => {
    const el = end.current;
    if (!el || !watching || !more) return undefined;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setCount((n) => n + HIT_WINDOW);
      },
      { rootMargin: '600px 0px' },
    );
    observer.observe(el);
    return () => observer.disconnect();
  }, [count, more, watching]);
  return (
    <div>
      {hits.slice(0, count).map((hit) => (
        <HitRow key={hit.session_id} hit={hit} terms={terms} query={query} onOpen={onOpen} />
      ))}
      {more ? <div ref={end} style={{ height: 1 }} /> : null}
    </div>
  );
});

function HitRow({
  hit,
  terms,
  query,
  onOpen,
}: {
  hit: SearchHit;
  terms: readonly string[];
  query: string;
  onOpen: (id: string, focus?: OpenRequest) => void;
}) {
  const matches = shownMatches(hit);
  return (
    <div
      className="search-hit"
      role="button"
      tabIndex={0}
      onClick={() => onOpen(hit.session_id)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') onOpen(hit.session_id);
      }}
    >
      <div className="search-hit__date">{formatDate(hit.created_at_unix_seconds, 'monthDayYear')}</div>
      <div>
        <div className="search-hit__title">
          <Marked text={hitTitle(hit)} terms={terms} />
        </div>
        {matches.length === 0 && hit.match_source === 'metadata' ? <div className="meta">matched on metadata (date / tag filter)</div> : null}
        {matches.map((m, i) => {
          const source = sourceOf(m.source);
          const line = (
            <>
              <span className="eyebrow">{source.label}</span> <Marked text={m.snippet} terms={terms} />
            </>
          );
          return source.tab ? (
            <button
              key={i}
              type="button"
              className="search-hit__snippet btn-link"
              title={`Open ${source.label}`}
              onClick={(e) => {
                e.stopPropagation();
                onOpen(hit.session_id, query === '' ? { tab: source.tab } : { tab: source.tab, query });
              }}
            >
              {line}
            </button>
          ) : (
            <div key={i} className="search-hit__snippet">
              {line}
            </div>
          );
        })}
      </div>
    </div>
  );
}
