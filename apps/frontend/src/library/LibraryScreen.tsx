// The library: every meeting of the profile, newest first, beside the
// shown meeting's detail; the tag filter, the resizable column and the new
// meeting dialog.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { formatClock, formatDate } from '../bridge/format';
import { has, needs } from '../bridge/needs';
import { Observable, useObservable } from '../bridge/observable';
import { listen } from '../bridge/shell';
import { subscribeLibrary, useActiveRecording, useContentKey, useTags } from '../bridge/stores';
import type { LibraryRow, Tag } from '../bridge/types';
import { EmptyState, PageHeader } from '../elements/blocks';
import { GhostTagSuggestions, tagStyle } from '../elements/tags';
import { showToast } from '../elements/toasts';
import type { ScreenProps } from '../app/slots';
import { SessionDetail } from '../session/SessionDetail';
import { runSessionJob } from '../status/jobs';
import { followSession } from '../status/sessionStatus';
import {
  clampWidth,
  filterChips,
  filterEntries,
  finishMark,
  LIST_WIDTH_KEY,
  shownSession,
  sortEntries,
  storedWidth,
  tagMarks,
} from './library';
import { NEW_MEETING, NewMeetingDialog, unaskedImports } from './NewMeetingDialog';
import { cachedSuggestions, loadSuggestions, suggestionsVersion } from './suggestions';
import { useMounted } from '../elements/mounted';

export const LIBRARY_SCREEN = needs('library', ['list_sessions', 'read_session', 'session_meta_get']);
const ROW_SUGGESTIONS = needs('library: suggested tags of untagged rows', ['tag_suggest_for_session', 'session_assign_tags']);

// Rows are one height, so the list draws only those in view.
export const ROW_HEIGHT = 64;
const OVERSCAN = 8;

// The last list loaded, kept for the window: a return to the library shows
// it at once.
const lastList = new Observable<LibraryRow[] | null>(null);
// Loads overlap when changes come in a burst, and the core may answer an
// older one last: only the newest load's answer is applied.
let listSeq = 0;

export function LibraryScreen({ route, onOpenSession, onStartRecording, onEnterRecoveryKey, onGoToProviders }: ScreenProps) {
  const navigated = route.name === 'library' ? route.sessionId : undefined;
  const focus = route.name === 'library' ? route.focus : undefined;
  const rows = useObservable(lastList);
  const tags = useTags();
  const contentKey = useContentKey();
  const active = useActiveRecording();
  const recordingId = active && (active.state === 'recording' || active.state === 'paused') ? active.session_id : null;
  const [filter, setFilter] = useState<string[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [width, setWidth] = useState<number | null>(() => storedWidth(localStorage.getItem(LIST_WIDTH_KEY)));
  const [dialogOpen, setDialogOpen] = useState(false);
  // A rough import answered while the user was elsewhere asks its question
  // here, once no dialog of the user's own is open.
  const unasked = useObservable(unaskedImports);
  const asked = dialogOpen ? null : (unasked[0] ?? null);
  // Whether the library still shows: what answers after the user went to
  // another screen (a toast's Open, the toasts standing above the dialogs)
  // does not take them back to it.
  const onScreen = useMounted();
  const pageRef = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLDivElement | null>(null);
  // The list box as state: the rows below it mount in the same commit, and
  // their effects run before a ref on their parent is set.
  const [listBox, setListBox] = useState<HTMLDivElement | null>(null);
  const attachList = useCallback((el: HTMLDivElement | null) => {
    listRef.current = el;
    setListBox(el);
  }, []);

  const load = useCallback(async (quiet = false) => {
    const mine = ++listSeq;
    try {
      const list = await api.listSessions();
      if (mine !== listSeq) return;
      lastList.set(sortEntries(list));
      setLoadError(null);
    } catch (e) {
      if (!quiet && mine === listSeq) setLoadError(errorText(e));
    }
  }, []);

  useEffect(() => {
    if (lastList.get() === null) {
      void load();
      return undefined;
    }
    // With the window's last list on screen the reload waits for the frame
    // that shows it: reading and sorting the reply grows with the library
    // and would hold that frame back.
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => void load(), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [load, contentKey]);
  useEffect(() => subscribeLibrary(() => void load(true)), [load]);
  useEffect(() => {
    let stop: (() => void) | null = null;
    let live = true;
    listen('encryption:keys_changed', () => void load())
      .then((unlisten) => (live ? (stop = unlisten) : unlisten()))
      .catch(() => {});
    return () => {
      live = false;
      stop?.();
    };
  }, [load]);

  const all = useMemo(() => rows ?? [], [rows]);
  // Each over the whole list: worked out again only when the list, the
  // filter or the tags change, not on every render of the screen.
  const shown = useMemo(() => filterEntries(all, filter), [all, filter]);
  const chips = useMemo(() => filterChips(tags, all), [tags, all]);
  // The meeting shown stays while the list changes under it; a way into
  // the library taken anew (the rail's Library among them) starts over.
  const lastShown = useRef<{ route: typeof route; id: string | null } | null>(null);
  const kept = lastShown.current?.route === route ? lastShown.current.id : null;
  const selected = useMemo(() => shownSession(shown, navigated, recordingId, kept), [shown, navigated, recordingId, kept]);
  lastShown.current = { route, id: selected };

  const select = (sessionId: string) => onOpenSession(sessionId);

  const startDrag = (e: ReactPointerEvent<HTMLDivElement>) => {
    const list = listRef.current;
    if (!list) return;
    e.preventDefault();
    const left = list.getBoundingClientRect().left;
    let last = width;
    const move = (ev: PointerEvent) => {
      last = clampWidth(ev.clientX - left);
      setWidth(last);
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      if (last !== null) localStorage.setItem(LIST_WIDTH_KEY, String(Math.round(last)));
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  const header = (
    <PageHeader
      title="Library"
      actions={
        has(NEW_MEETING) ? (
          <button
            type="button"
            className="btn btn--primary"
            title="Add a meeting from notes and/or an audio file you upload (iPhone, another app…)."
            onClick={() => setDialogOpen(true)}
          >
            + Meeting
          </button>
        ) : null
      }
      filters={
        chips.length > 0 ? (
          <div className="library__filters">
            {chips.map((tag) => {
              const on = filter.includes(tag.id);
              return (
                <button
                  key={tag.id}
                  type="button"
                  className={`tag-chip tag-chip--button ${on ? 'tag-chip--on' : 'tag-chip--off'}`}
                  style={tagStyle(tag)}
                  aria-pressed={on}
                  onClick={() => setFilter(on ? filter.filter((id) => id !== tag.id) : [...filter, tag.id])}
                >
                  <span className="tag-chip__dot" aria-hidden="true" />
                  {tag.name}
                </button>
              );
            })}
            {filter.length > 0 ? (
              <button type="button" className="link-btn" onClick={() => setFilter([])}>
                clear
              </button>
            ) : null}
          </div>
        ) : null
      }
    />
  );

  let body;
  if (contentKey !== 'ok') {
    const missing = contentKey === 'missing';
    body = (
      <EmptyState
        title={missing ? 'Waiting for your other desktop' : 'Your recordings are locked'}
        body={
          missing
            ? "This profile's encryption key has not synced in yet. You can keep recording; your recordings open once it arrives."
            : 'You can keep recording. Enter your recovery key to open your recordings.'
        }
        action={
          <button type="button" className="btn btn--primary" onClick={onEnterRecoveryKey}>
            Enter recovery key
          </button>
        }
      />
    );
  } else {
    body = (
      <>
        {loadError !== null ? <p className="error-line library__error">Failed to load sessions: {loadError}</p> : null}
        <div className="library" style={width !== null ? ({ '--library-list-w': `${width}px` } as React.CSSProperties) : undefined}>
          <div className="library__list" ref={attachList} data-testid="library-list">
            {shown.length === 0 && loadError === null && rows !== null ? (
              all.length === 0 ? (
                <EmptyState
                  title="No meetings yet"
                  body="Recorded meetings land here, newest first, each with its transcript, summary and notes."
                  action={
                    <button type="button" className="btn btn--primary" onClick={() => onStartRecording()}>
                      Record a meeting
                    </button>
                  }
                />
              ) : (
                <EmptyState
                  title="No meetings carry these tags"
                  body="The filter above is narrowing the list to meetings that carry every tag you picked. Drop one to widen it."
                  action={
                    <button type="button" className="btn" onClick={() => setFilter([])}>
                      Clear the filter
                    </button>
                  }
                />
              )
            ) : (
              <WindowedRows
                container={listBox}
                rows={shown}
                tags={tags}
                selected={selected}
                onSelect={select}
                onEnterRecoveryKey={onEnterRecoveryKey}
                onTagged={() => void load(true)}
              />
            )}
          </div>
          <div className="library__divider" role="separator" aria-orientation="vertical" onPointerDown={startDrag} />
          <div className="library__detail">
            {selected !== null ? (
              <SessionDetail
                key={selected}
                sessionId={selected}
                focus={selected === navigated ? focus : undefined}
                onMetaChanged={() => void load(true)}
                onDeleted={(deletedId) => {
                  // Gone from the list at once: the reload that follows takes
                  // its time, and meanwhile the detail would open the first
                  // row, which may be the deleted meeting, and fail to read it.
                  const kept = lastList.get();
                  if (kept) lastList.set(kept.filter((r) => r.session_id !== deletedId));
                  void load(true);
                  if (onScreen.current) onOpenSession('');
                }}
                onOpenProviders={onGoToProviders}
              />
            ) : all.length > 0 ? (
              <p className="meta library__placeholder">Select a session.</p>
            ) : null}
          </div>
        </div>
      </>
    );
  }

  return (
    <div className="page page--bleed" ref={pageRef}>
      {header}
      {body}
      {dialogOpen || asked !== null ? (
        <NewMeetingDialog
          key={asked?.sessionId ?? ''}
          asked={asked}
          onClose={() => setDialogOpen(false)}
          onCreated={(sessionId) => {
            setDialogOpen(false);
            void load(true);
            if (onScreen.current) onOpenSession(sessionId);
          }}
          onImported={(sessionId, title) => {
            setDialogOpen(false);
            void load(true);
            if (onScreen.current) onOpenSession(sessionId);
            // An import is finalized and summarized beside any recording
            // that runs; nothing is stopped for it.
            followSession(sessionId, title);
            void runSessionJob(sessionId, 'cascade', true);
          }}
          onListChanged={() => void load(true)}
        />
      ) : null}
    </div>
  );
}

function WindowedRows({
  container,
  rows,
  tags,
  selected,
  onSelect,
  onEnterRecoveryKey,
  onTagged,
}: {
  container: HTMLDivElement | null;
  rows: LibraryRow[];
  tags: Tag[];
  selected: string | null;
  onSelect: (sessionId: string) => void;
  onEnterRecoveryKey: () => void;
  onTagged: () => void;
}) {
  const [view, setView] = useState({ top: 0, height: 800 });
  useObservable(suggestionsVersion);
  useLayoutEffect(() => {
    const el = container;
    if (!el) return undefined;
    const measure = () => setView({ top: el.scrollTop, height: el.clientHeight || 800 });
    measure();
    el.addEventListener('scroll', measure, { passive: true });
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
    observer?.observe(el);
    return () => {
      el.removeEventListener('scroll', measure);
      observer?.disconnect();
    };
  }, [container]);
  const first = Math.max(0, Math.floor(view.top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(rows.length, Math.ceil((view.top + view.height) / ROW_HEIGHT) + OVERSCAN);
  const inView = rows.slice(first, last);
  const suggest = has(ROW_SUGGESTIONS);
  // The tags a row was given here since its listing was read: the core
  // takes a row's whole set, so a second suggestion taken before the list
  // is read again builds on the first rather than replacing it, and goes
  // after it. A listing read again (a new row object) starts afresh.
  const given = useRef(new Map<string, { row: LibraryRow; ids: string[]; chain: Promise<void> }>());
  const accept = (row: LibraryRow, tagId: string) => {
    const kept = given.current.get(row.session_id);
    const entry = kept && kept.row === row ? kept : { row, ids: [...row.tag_ids], chain: Promise.resolve() };
    if (entry.ids.includes(tagId)) return;
    entry.ids = [...entry.ids, tagId];
    given.current.set(row.session_id, entry);
    const ids = entry.ids;
    entry.chain = entry.chain.then(() =>
      api
        .sessionAssignTags(row.session_id, ids)
        .then(onTagged)
        .catch((e) => {
          entry.ids = entry.ids.filter((id) => id !== tagId);
          showToast({
            id: `tag-assign-${row.session_id}`,
            severity: 'error',
            title: `The tag was not added to ${row.title || 'Untitled'}`,
            body: errorText(e),
            autoDismissMs: 8000,
          });
        }),
    );
  };
  useEffect(() => {
    if (!suggest) return;
    for (const row of inView) if (!row.locked && row.tag_ids.length === 0 && row.has_transcript) void loadSuggestions(row.session_id);
  });
  return (
    <div className="library__rows" style={{ position: 'relative', height: rows.length * ROW_HEIGHT }}>
      {inView.map((row, i) => (
        <div key={row.session_id} style={{ position: 'absolute', top: (first + i) * ROW_HEIGHT, left: 0, right: 0, height: ROW_HEIGHT }}>
          <SessionRow
            row={row}
            tags={tags}
            active={row.session_id === selected}
            onSelect={onSelect}
            onEnterRecoveryKey={onEnterRecoveryKey}
            suggestions={suggest && row.tag_ids.length === 0 && row.has_transcript ? cachedSuggestions(row.session_id)?.vocab ?? [] : []}
            onAccept={(tagId) => accept(row, tagId)}
          />
        </div>
      ))}
    </div>
  );
}

// A failed or waiting finish taken up again (Resume, or the speakers named)
// sends its progress before the next library change: from the first of it
// the row is running again, until the list reads the row afresh.
function useResumed(row: LibraryRow): boolean {
  const [resumed, setResumed] = useState(false);
  const watch = finishMark(row) !== null;
  useEffect(() => {
    setResumed(false);
    if (!watch) return undefined;
    let live = true;
    let stop: (() => void) | null = null;
    listen(`tamsu://session/${row.session_id}/progress`, () => live && setResumed(true))
      .then((unlisten) => (live ? (stop = unlisten) : unlisten()))
      .catch(() => {});
    return () => {
      live = false;
      stop?.();
    };
  }, [row, watch]);
  return resumed;
}

function when(row: LibraryRow): string {
  return `${formatDate(row.created_at_unix_seconds, 'monthDay')} ${formatDate(row.created_at_unix_seconds, 'time')}`;
}

export function SessionRow({
  row,
  tags,
  active,
  onSelect,
  onEnterRecoveryKey,
  suggestions,
  onAccept,
}: {
  row: LibraryRow;
  tags: Tag[];
  active: boolean;
  onSelect: (sessionId: string) => void;
  onEnterRecoveryKey: () => void;
  suggestions: { tag_id: string; evidence: { term: string; count: number }[] }[];
  onAccept: (tagId: string) => void;
}) {
  const resumed = useResumed(row);
  if (row.locked) {
    return (
      <div className="session-row session-row--locked" data-session={row.session_id}>
        <div className="session-row__title">
          <span className="session-row__name">{row.waiting_for_key ? 'Waiting for your other desktop' : 'Locked recording'}</span>
        </div>
        <div className="session-row__meta">
          <span className="session-row__when">{when(row)}</span>
          {row.waiting_for_key ? (
            <span className="meta">This recording opens once its key syncs in.</span>
          ) : (
            <button type="button" className="link-btn" onClick={onEnterRecoveryKey}>
              Enter old recovery key
            </button>
          )}
        </div>
      </div>
    );
  }
  const marks = tagMarks(row, tags);
  const finish = resumed ? null : finishMark(row);
  return (
    <div
      className={`session-row${active ? ' session-row--active' : ''}`}
      role="button"
      tabIndex={0}
      data-session={row.session_id}
      aria-current={active ? 'true' : undefined}
      onClick={() => onSelect(row.session_id)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onSelect(row.session_id);
        }
      }}
    >
      <div className="session-row__title">
        <span className="session-row__name" title={row.title || 'Untitled'}>
          {row.title || 'Untitled'}
        </span>
        {row.recording_kind ? (
          <span
            className="session-row__badge"
            title={row.recording_kind === 'phone_room' ? 'Recorded on a device that syncs with this computer' : 'Imported from an audio file'}
          >
            {row.recording_kind === 'phone_room' ? 'SYNC' : 'IMPORTED'}
          </span>
        ) : null}
        {row.interrupted ? (
          <span
            className="session-row__badge"
            title="Interrupted recording (force-quit or crash) — recovered automatically. Audio + transcript were rebuilt from the partial capture."
          >
            interrupted
          </span>
        ) : null}
      </div>
      <div className="session-row__meta">
        <span className="session-row__when">{when(row)}</span>
        {finish ? (
          <span className={`session-row__finish session-row__finish--${finish.kind}`} title={finish.hint} data-testid="row-finish">
            {finish.text}
          </span>
        ) : (
          <span className="session-row__dur">{row.finalized_at_unix_seconds === null ? '…' : formatClock(row.duration_seconds)}</span>
        )}
        {marks.dots.length > 0 ? (
          <span className="session-row__tags" title={marks.names}>
            {marks.dots.map((tag) => (
              <span key={tag.id} className="session-row__tagdot" style={tagStyle(tag)} title={tag.name} />
            ))}
            {marks.more > 0 ? <span className="session-row__tagmore">+{marks.more}</span> : null}
          </span>
        ) : null}
        {suggestions.length > 0 ? (
          <span className="session-row__suggest" onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
            <GhostTagSuggestions suggestions={suggestions} tags={tags} onAccept={onAccept} />
          </span>
        ) : null}
      </div>
    </div>
  );
}
