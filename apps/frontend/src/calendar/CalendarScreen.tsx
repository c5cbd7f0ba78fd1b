// The Calendar page: the coming events of the subscribed calendars within
// a chosen window; a click on one opens the record screen filled from it.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import type { CalendarEvent } from '../bridge/contract.gen';
import { errorText } from '../bridge/errors';
import { needs } from '../bridge/needs';
import { EmptyState, PageHeader } from '../elements/blocks';
import { Select } from '../elements/Select';
import type { EventSeed } from '../app/route';
import type { ScreenProps } from '../app/slots';
import { isLive, recordSeed, shownEvents, sourceLine, syncedNote, whenLabel, WINDOW_CHOICES } from './calendar';
import { useMounted } from '../elements/mounted';

export const CALENDAR_SCREEN = needs('calendar page', ['list_upcoming_events', 'refresh_calendars', 'dismiss_calendar_event']);

const TICK_MS = 60_000;

export function CalendarScreen({ onStartRecording }: ScreenProps) {
  const [events, setEvents] = useState<CalendarEvent[] | null>(null);
  const [days, setDays] = useState(7);
  const [nowMs, setNowMs] = useState(() => Date.now());
  const [syncing, setSyncing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const live = useMounted();

  useEffect(() => {
    const timer = setInterval(() => setNowMs(Date.now()), TICK_MS);
    return () => {
      clearInterval(timer);
    };
  }, []);

  // Only the newest load's answer is shown: a wider window can answer
  // after the one the user switched to. A load reads the window chosen when
  // it starts: a sync or a dismissal answered after the window changed
  // lists the new one, not the one its button was pressed under.
  const loadSeq = useRef(0);
  const shownDays = useRef(days);
  shownDays.current = days;
  const load = useCallback(async () => {
    const mine = ++loadSeq.current;
    setError(null);
    try {
      const list = await api.listUpcomingEvents(shownDays.current);
      if (live.current && mine === loadSeq.current) setEvents(list);
    } catch (e) {
      if (!live.current || mine !== loadSeq.current) return;
      setError(errorText(e));
      setEvents([]);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load, days]);

  const sync = async () => {
    setSyncing(true);
    setError(null);
    setNote(null);
    try {
      const summary = await api.refreshCalendars();
      if (!live.current) return;
      // The list first: reading it starts by clearing the page's error line,
      // which would take the calendars' failures away with it.
      await load();
      if (!live.current) return;
      setNote(syncedNote(summary));
      const failures = summary.errors.join('\n');
      if (failures !== '') setError((shown) => (shown ? `${shown}\n${failures}` : failures));
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      if (live.current) setSyncing(false);
    }
  };

  const dismiss = async (event: CalendarEvent) => {
    try {
      await api.dismissCalendarEvent(event.subscription_id, event.uid);
      await load();
    } catch (e) {
      if (live.current) setError(errorText(e));
    }
  };

  // The label follows the render's clock, the badge the page's minute tick.
  const renderNow = Date.now();
  const shown = events ? shownEvents(events, renderNow) : [];
  const syncLabel = syncing ? 'Syncing…' : '↻ Sync';
  return (
    <div className="page" data-page="calendar">
      <PageHeader
        title="Calendar"
        actions={
          <>
            <span className="header-field" title="How far ahead to list events">
              Window
              <Select<number> value={days} options={WINDOW_CHOICES} onChange={setDays} label="Window" />
            </span>
            <button type="button" className="btn" onClick={() => void sync()} disabled={syncing}>
              {syncLabel}
            </button>
          </>
        }
      />
      <div className="page__body">
        <div className="page-notices">
          {note ? <p className="page-notice">{note}</p> : null}
          {error ? (
            <p className="page-notice page-notice--pre" role="alert" style={{ color: 'var(--danger)', whiteSpace: 'pre-wrap' }}>
              {error}
            </p>
          ) : null}
        </div>
        {events === null ? (
          <p className="meta">Loading…</p>
        ) : shown.length === 0 ? (
          <EmptyState
            title={`No events in the next ${days} day${days === 1 ? '' : 's'}`}
            body="Click a meeting here to start a recording already filled in with its title, attendees and tag. Widen the window above to look further ahead."
            action={
              <button type="button" className="btn" onClick={() => void sync()} disabled={syncing}>
                {syncing ? 'Syncing…' : '↻ Sync calendars'}
              </button>
            }
          />
        ) : (
          shown.map((event) => {
            const now = isLive(event, nowMs / 1000);
            return (
              <div
                key={event.id}
                role="button"
                tabIndex={0}
                className={`event-card${now ? ' event-card--live' : ''}`}
                title="Click to start a recording pre-filled with this event's title, attendees, and auto-tag."
                style={{ display: 'grid', gridTemplateColumns: '6px 110px 1fr auto', width: '100%' }}
                onClick={() => onStartRecording(recordSeed(event) as EventSeed)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' || e.key === ' ') onStartRecording(recordSeed(event) as EventSeed);
                }}
              >
                <span className="event-card__stripe" />
                <span className="event-card__when">{whenLabel(event.start_unix_seconds, renderNow)}</span>
                <span className="event-card__main">
                  <span className="event-card__title">
                    {now ? <span className="event-card__now">● Now</span> : null}
                    <span className="event-card__name">{event.title}</span>
                  </span>
                  <span className="event-card__from">{sourceLine(event)}</span>
                </span>
                <span
                  role="button"
                  tabIndex={0}
                  aria-label="Dismiss event"
                  title="Dismiss — hide from this list (persists across syncs)"
                  className="event-card__dismiss"
                  onClick={(e) => {
                    e.stopPropagation();
                    void dismiss(event);
                  }}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' || e.key === ' ') {
                      e.stopPropagation();
                      void dismiss(event);
                    }
                  }}
                >
                  ×
                </span>
              </div>
            );
          })
        )}
      </div>
    </div>
  );
}
