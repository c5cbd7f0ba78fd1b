import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Handler } from '../../test/fake-core/core.mjs';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import type { CalendarEvent } from '../bridge/contract.gen';
import { isLive, loadedNote, recordSeed, shortUrl, shownEvents, syncedNote, whenLabel } from './calendar';

vi.setConfig({ testTimeout: 20_000 });
afterEach(() => {
  vi.useRealTimers();
  removeFakeCore();
});

const event = (over: Partial<CalendarEvent> = {}): CalendarEvent => ({
  id: 'e1',
  uid: 'u1',
  subscription_id: 'sub-1',
  subscription_name: 'Work',
  subscription_color: '#5BA3D0',
  subscription_tag_id: 'team',
  title: 'Weekly sync',
  start_unix_seconds: 0,
  end_unix_seconds: 3600,
  attendees: [],
  location: null,
  description: null,
  ...over,
});

describe('the calendar arithmetic', () => {
  // Noon local time, so that 89 minutes later is still today.
  const noon = new Date(2026, 4, 20, 12, 0, 0).getTime();
  const at = (minutes: number) => noon / 1000 + minutes * 60;

  it('labels when an event starts', () => {
    expect(whenLabel(noon / 1000 + 30, noon)).toBe('in 1m');
    expect(whenLabel(at(-10), noon)).toBe('now');
    const later = new Date(at(89) * 1000).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
    expect(whenLabel(at(89), noon)).toBe(later);
  });

  it('tells live events apart from the label', () => {
    const now = noon / 1000;
    // Began 30 min ago for an hour; began 90 min ago still running; ended after 10 min.
    expect([whenLabel(at(-30), noon), isLive({ start_unix_seconds: at(-30), end_unix_seconds: at(30) }, now)]).toEqual(['now', true]);
    expect(isLive({ start_unix_seconds: at(-90), end_unix_seconds: at(10) }, now)).toBe(true);
    expect(whenLabel(at(-90), noon)).not.toBe('now');
    expect([whenLabel(at(-20), noon), isLive({ start_unix_seconds: at(-20), end_unix_seconds: at(-10) }, now)]).toEqual(['now', false]);
  });

  it('hides events begun before local midnight', () => {
    const midnight = new Date(2026, 4, 20, 0, 0, 0).getTime() / 1000;
    const list = [event({ id: 'a', start_unix_seconds: midnight - 60 }), event({ id: 'b', start_unix_seconds: midnight + 60 })];
    expect(shownEvents(list, noon).map((e) => e.id)).toEqual(['b']);
  });

  it('writes the refresh notes', () => {
    expect(loadedNote({ subscriptions_scanned: 1, events_loaded: 0, errors: [] })).toBe('Loaded 0 events from 1 calendar.');
    expect(loadedNote({ subscriptions_scanned: 2, events_loaded: 3, errors: ['x'] })).toBe('Loaded 3 events from 2 calendars (1 error).');
    expect(syncedNote({ subscriptions_scanned: 2, events_loaded: 1, errors: ['x', 'y'] })).toBe('Synced 2 calendars · 1 event · 2 issues.');
  });

  it.each([
    ['https://cal.example/ical/x/basic.ics?k=1#f', 'https://cal.example/ical/…'],
    [
      'https://calendar.google.com/calendar/ical/ana%40example.org/private-0123456789abcdef/basic.ics',
      'https://calendar.google.com/calendar/…',
    ],
    ['https://outlook.office365.com/owa/calendar/id@example.org/k3y/calendar.ics', 'https://outlook.office365.com/owa/…'],
    ['https://u:pw@cal.example/feed.ics', 'https://cal.example/…'],
    ['https://a.example/', 'https://a.example/'],
    ['not a url', 'not a url'],
  ])('shortens %j to %j', (url, short) => {
    expect(shortUrl(url)).toBe(short);
  });

  it('seeds a recording with the tag and the link to the event', () => {
    const attendees = [{ display_name: 'Jane', email: 'j@x.org' }];
    expect(recordSeed(event({ start_unix_seconds: 10, end_unix_seconds: 20, attendees }))).toEqual({
      title: 'Weekly sync',
      tag_id: 'team',
      calendar_link: { provider: 'sub-1', event_id: 'u1', recurrence_id: null, planned_start_unix_seconds: 10, planned_end_unix_seconds: 20 },
      attendees,
    });
  });
});

async function page(over: Record<string, Handler> = {}) {
  const started: unknown[] = [];
  const core = installFakeCore({
    list_upcoming_events: () => [
      event({ id: 'a', uid: 'a', title: 'Weekly sync', start_unix_seconds: Math.floor(Date.now() / 1000) + 70, attendees: [{ display_name: null, email: 'a@x' }, { display_name: null, email: 'b@x' }], location: 'Room 4' }),
    ],
    refresh_calendars: () => ({ subscriptions_scanned: 1, events_loaded: 1, errors: [] }),
    dismiss_calendar_event: () => null,
    ...over,
  });
  vi.resetModules();
  const { CalendarScreen } = await import('./CalendarScreen');
  render(
    <CalendarScreen
      route={{ name: 'calendar' }}
      onOpenSession={() => {}}
      onStartRecording={(seed) => started.push(seed)}
      onGoToProviders={() => {}}
      onEnterRecoveryKey={() => {}}
      onProcessingStarted={() => {}}
      onDiscarded={() => {}}
    />,
  );
  await act(() => settle(20));
  return { core, started };
}

describe('the calendar page', () => {
  it('opens the record screen from a card, but not from its dismiss control', async () => {
    const { core, started } = await page();
    expect(screen.getByText('Work · 2 attendees · Room 4')).toBeTruthy();
    expect(screen.getByText('in 1m')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss event' }));
    await act(() => settle(20));
    expect(started).toEqual([]);
    expect(core.calls.some((c) => c.command === 'dismiss_calendar_event')).toBe(true);
    fireEvent.click(screen.getByText('Weekly sync'));
    expect(started).toHaveLength(1);
    expect((started[0] as { tag_id: string }).tag_id).toBe('team');
  });

  it('a slow answer for the window left never replaces that of the window chosen', async () => {
    const held: (() => void)[] = [];
    const soon = Math.floor(Date.now() / 1000) + 70;
    const { core } = await page({
      list_upcoming_events: ({ req }: { req: { days: number | null } }) => {
        if (req.days === 1) return [event({ id: 't', uid: 't', title: 'Standup today', start_unix_seconds: soon })];
        const week = [event({ id: 'w', uid: 'w', title: 'Offsite next week', start_unix_seconds: soon + 5 * 86400 })];
        return req.days === 7 ? week : new Promise((resolve) => held.push(() => resolve(week)));
      },
    });
    const choose = async (label: string) => {
      await userEvent.click(screen.getByRole('button', { name: 'Window' }));
      await userEvent.click(screen.getByRole('option', { name: label }));
      await act(() => settle(20));
    };
    await choose('30 days');
    await choose('Today');
    expect(screen.getByText('Standup today')).toBeTruthy();
    await act(async () => {
      held.forEach((release) => release());
      await settle(20);
    });
    expect(core.calls.filter((c) => c.command === 'list_upcoming_events').map((c) => (c.args as { req: { days: number } }).req.days)).toEqual([7, 30, 1]);
    expect(screen.getByText('Standup today')).toBeTruthy();
    expect(screen.queryByText('Offsite next week')).toBeNull();
  });

  it('a sync answered after the window changed lists the window chosen', async () => {
    let answer: () => void = () => {};
    const soon = Math.floor(Date.now() / 1000) + 70;
    const { core } = await page({
      list_upcoming_events: ({ req }: { req: { days: number | null } }) =>
        req.days === 1
          ? [event({ id: 't', uid: 't', title: 'Standup today', start_unix_seconds: soon })]
          : [event({ id: 'w', uid: 'w', title: 'Offsite next week', start_unix_seconds: soon + 5 * 86400 })],
      refresh_calendars: () =>
        new Promise((resolve) => (answer = () => resolve({ subscriptions_scanned: 1, events_loaded: 2, errors: [] }))),
    });
    fireEvent.click(screen.getByRole('button', { name: '↻ Sync' }));
    await act(() => settle(20));
    await userEvent.click(screen.getByRole('button', { name: 'Window' }));
    await userEvent.click(screen.getByRole('option', { name: 'Today' }));
    await act(() => settle(20));
    expect(screen.getByText('Standup today')).toBeTruthy();
    await act(async () => {
      answer();
      await settle(20);
    });
    expect(core.calls.filter((c) => c.command === 'list_upcoming_events').map((c) => (c.args as { req: { days: number } }).req.days).at(-1)).toBe(1);
    expect(screen.getByText('Standup today')).toBeTruthy();
    expect(screen.queryByText('Offsite next week')).toBeNull();
  });

  it('syncs and tells what it loaded', async () => {
    await page();
    fireEvent.click(screen.getByRole('button', { name: '↻ Sync' }));
    await act(() => settle(20));
    expect(screen.getByText('Synced 1 calendar · 1 event.')).toBeTruthy();
  });

  it('a sync whose calendars failed keeps their failures on the page after the list is read again', async () => {
    const failure = 'Team calendar: the server answered 404 (Not Found).';
    await page({ refresh_calendars: () => ({ subscriptions_scanned: 2, events_loaded: 1, errors: [failure] }) });
    fireEvent.click(screen.getByRole('button', { name: '↻ Sync' }));
    await act(() => settle(20));
    expect(screen.getByText('Synced 2 calendars · 1 event · 1 issue.')).toBeTruthy();
    expect(screen.getByText(failure)).toBeTruthy();
  });
});
