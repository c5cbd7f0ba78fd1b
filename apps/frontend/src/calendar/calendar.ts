// The calendar screens' arithmetic: an event's "when" label and live state,
// the notes of a refresh, the shortened feed address and the recording seed
// an event hands the record screen.
import type { CalendarEvent, CalendarRefreshSummary } from '../bridge/contract.gen';
import type { RecordSeed } from '../record/startRequest';

export const WINDOW_CHOICES = [
  { value: 1, label: 'Today' },
  { value: 3, label: '3 days' },
  { value: 7, label: '7 days' },
  { value: 14, label: '14 days' },
  { value: 30, label: '30 days' },
];

function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

function sameLocalDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// Worked out from the clock at each render, in the user's locale.
export function whenLabel(startSeconds: number, nowMs: number): string {
  const d = startSeconds - nowMs / 1000;
  if (d > -3600 && d < 0) return 'now';
  if (d >= 0 && d < 3600) return `in ${Math.max(1, Math.round(d / 60))}m`;
  const start = new Date(startSeconds * 1000);
  if (sameLocalDay(start, new Date(nowMs))) {
    return start.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
  }
  return start.toLocaleString(undefined, {
    weekday: 'short',
    month: 'short',
    day: 'numeric',
    hour: 'numeric',
    minute: '2-digit',
  });
}

export function isLive(event: Pick<CalendarEvent, 'start_unix_seconds' | 'end_unix_seconds'>, nowSeconds: number): boolean {
  return nowSeconds >= event.start_unix_seconds && nowSeconds < event.end_unix_seconds;
}

// Events that began before today's local midnight are not shown.
export function shownEvents<E extends Pick<CalendarEvent, 'start_unix_seconds'>>(events: E[], nowMs: number): E[] {
  const midnight = new Date(nowMs);
  midnight.setHours(0, 0, 0, 0);
  const from = midnight.getTime() / 1000;
  return events.filter((event) => event.start_unix_seconds >= from);
}

export function sourceLine(event: Pick<CalendarEvent, 'subscription_name' | 'attendees' | 'location'>): string {
  let line = event.subscription_name;
  if (event.attendees.length > 0) line += ` · ${plural(event.attendees.length, 'attendee')}`;
  if (event.location) line += ` · ${event.location}`;
  return line;
}

// The settings' note after "Refresh now".
export function loadedNote(summary: CalendarRefreshSummary): string {
  const errors = summary.errors.length;
  const tail = errors > 0 ? ` (${plural(errors, 'error')})` : '';
  return `Loaded ${plural(summary.events_loaded, 'event')} from ${plural(summary.subscriptions_scanned, 'calendar')}${tail}.`;
}

// The calendar page's note after "Sync".
export function syncedNote(summary: CalendarRefreshSummary): string {
  const errors = summary.errors.length;
  const tail = errors > 0 ? ` · ${plural(errors, 'issue')}` : '';
  return `Synced ${plural(summary.subscriptions_scanned, 'calendar')} · ${plural(summary.events_loaded, 'event')}${tail}.`;
}

// Origin and the path's first segment, the rest cut to "…"; text that is
// no address stays as it is. Feeds keep their secret anywhere past the
// first segment (Google's ".../ical/<account>/private-<key>/basic.ics",
// Outlook's ".../calendar/<id>/<key>/calendar.ics"), so none of it shows.
export function shortUrl(text: string): string {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return text;
  }
  if (url.origin === 'null') return text;
  const segments = url.pathname.split('/').filter((s) => s !== '');
  if (segments.length === 0) return `${url.origin}/`;
  if (segments.length === 1) return `${url.origin}/…`;
  return `${url.origin}/${segments[0]}/…`;
}

export function recordSeed(event: CalendarEvent): RecordSeed {
  return {
    title: event.title,
    tag_id: event.subscription_tag_id,
    calendar_link: {
      provider: event.subscription_id,
      event_id: event.uid,
      recurrence_id: null,
      planned_start_unix_seconds: event.start_unix_seconds,
      planned_end_unix_seconds: event.end_unix_seconds,
    },
    attendees: event.attendees,
  };
}
