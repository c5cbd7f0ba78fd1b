import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { appError } from '../../test/fake-core/core.mjs';
import { passingGate } from '../../test/fake-core/gate';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import type { CalendarEvent } from '../bridge/contract.gen';
import { pickReminder, reminderKey } from './reminders';

// The first render of a file loads the whole interface, slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

const NOW = 1_800_000_000;
const ev = (uid: string, start: number, title = uid): CalendarEvent => ({
  id: `id-${uid}`,
  uid,
  subscription_id: 'sub-1',
  subscription_name: 'Work',
  subscription_color: '#5BA3D0',
  subscription_tag_id: 'team',
  title,
  start_unix_seconds: start,
  end_unix_seconds: start + 1800,
  attendees: [],
  location: null,
  description: null,
});

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearTimeout', 'clearInterval', 'Date'] });
  vi.setSystemTime(NOW * 1000);
});
afterEach(() => {
  vi.useRealTimers();
  removeFakeCore();
});

async function scheduler(events: () => CalendarEvent[], snapshot: () => unknown = () => null, lead = 60, show: () => unknown = () => null) {
  vi.resetModules();
  const core = installFakeCore(
    passingGate({
      list_calendar_subscriptions: () => [{ id: 'c1' }],
      list_upcoming_events: () => events(),
      show_reminder_window: show,
      show_main_window: () => null,
      recording_snapshot: snapshot,
      read_settings: () => ({ reminder_lead_seconds: lead }),
    }),
    { landed: ['list_calendar_subscriptions', 'list_upcoming_events'] },
  );
  const { MainApp } = await import('./MainApp');
  const route = await import('./route');
  let shown = render(<MainApp />);
  await act(async () => {
    await settle(40);
  });
  // The page's frame built again, as a lock and unlock of the vault does.
  const remount = async () => {
    shown.unmount();
    shown = render(<MainApp />);
    await act(async () => {
      await settle(40);
    });
  };
  const reminded = () => core.calls.filter((c) => c.command === 'show_reminder_window').map((c) => c.args.title);
  const poll = async () => {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(30_000);
      await settle(20);
    });
  };
  return { core, reminded, poll, route, remount };
}

describe('the reminder scheduler', () => {
  it('picks the earliest event within the lead time, once per occurrence', async () => {
    const events = [ev('late', NOW + 61), ev('past', NOW - 30), ev('soon', NOW + 40), ev('now', NOW - 29), ev('edge', NOW + 60)];
    const { reminded, poll } = await scheduler(() => events);
    expect(reminded()).toEqual(['now']);
    await poll();
    expect(reminded()).toEqual(['now', 'soon']);
    await poll();
    expect(reminded()).toEqual(['now', 'soon', 'edge']);
    // 90 s on, "late" started 29 s ago: still in time.
    await poll();
    await poll();
    await poll();
    expect(reminded()).toEqual(['now', 'soon', 'edge', 'late']);
  });

  it('takes an event from exactly the lead time ahead to just under 30 s ago', () => {
    const picked = (start: number) => pickReminder([ev('e', start)], NOW, 60, new Set())?.uid ?? null;
    expect([picked(NOW + 61), picked(NOW + 60), picked(NOW - 29), picked(NOW - 30)]).toEqual([null, 'e', 'e', null]);
    expect(pickReminder([ev('e', NOW)], NOW, 60, new Set([reminderKey(ev('e', NOW))]))).toBeNull();
  });

  it("reminds of tomorrow's occurrence of a recurring event", async () => {
    let events = [ev('standup', NOW + 30, 'Standup')];
    const { reminded, poll } = await scheduler(() => events);
    expect(reminded()).toEqual(['Standup']);
    await poll();
    expect(reminded()).toEqual(['Standup']);
    vi.setSystemTime((NOW + 86_400) * 1000);
    events = [ev('standup', NOW + 86_400 + 30, 'Standup')];
    await poll();
    expect(reminded()).toEqual(['Standup', 'Standup']);
  });

  it('a reminder the window could not show is shown by the next round, still once when it shows', async () => {
    let fails = 1;
    const { reminded, poll } = await scheduler(
      () => [ev('soon', NOW + 40, 'Design review')],
      () => null,
      60,
      () => {
        if (fails-- > 0) throw appError('TAMSU-E014', 'The reminder could not be shown.', 'config: no display');
        return null;
      },
    );
    expect(reminded()).toEqual(['Design review']);
    await poll();
    expect(reminded()).toEqual(['Design review', 'Design review']);
    await poll();
    expect(reminded()).toEqual(['Design review', 'Design review']);
  });

  it('an event announced before the frame was built again is not announced again, and Open still opens it', async () => {
    const { core, reminded, poll, route, remount } = await scheduler(() => [ev('soon', NOW + 40, 'Design review')]);
    expect(reminded()).toEqual(['Design review']);
    await remount();
    await poll();
    expect(reminded()).toEqual(['Design review']);
    await act(async () => {
      await core.emit('tamsu://reminder/open', null);
    });
    expect(route.routeStore.get()).toMatchObject({ name: 'recording', eventSeed: { title: 'Design review' } });
  });

  it('Open keeps the event the window shows when a later reminder could not be shown', async () => {
    let events = [ev('first', NOW + 40, 'Design review')];
    const { core, reminded, poll, route } = await scheduler(
      () => events,
      () => null,
      60,
      (args?: unknown) => {
        if ((args as { title?: string } | undefined)?.title === 'Standup') {
          throw appError('TAMSU-E014', 'The reminder could not be shown.', 'config: no display');
        }
        return null;
      },
    );
    events = [ev('first', NOW + 40, 'Design review'), ev('second', NOW + 50, 'Standup')];
    await poll();
    expect(reminded()).toEqual(['Design review', 'Standup']);
    await act(async () => {
      await core.emit('tamsu://reminder/open', null);
    });
    expect(route.routeStore.get()).toMatchObject({ name: 'recording', eventSeed: { title: 'Design review' } });
  });

  it('reminds of nothing while a recording runs', async () => {
    const { reminded, poll } = await scheduler(
      () => [ev('soon', NOW + 10)],
      () => ({ state: 'recording', session_id: 's', recorded_ms: 0, started_at_unix_seconds: 1, clock_running_since_unix_ms: null }),
    );
    await poll();
    expect(reminded()).toEqual([]);
  });

  it('opens the record screen with the reminded event when the reminder says Open', async () => {
    const { core, route } = await scheduler(() => [ev('soon', NOW + 10, 'Design review')]);
    await act(async () => {
      await core.emit('tamsu://reminder/open', null);
    });
    // The seed carries the calendar's tag and the link to the event.
    expect(route.routeStore.get()).toEqual({
      name: 'recording',
      eventSeed: {
        title: 'Design review',
        tag_id: 'team',
        calendar_link: {
          provider: 'sub-1',
          event_id: 'soon',
          recurrence_id: null,
          planned_start_unix_seconds: NOW + 10,
          planned_end_unix_seconds: NOW + 10 + 1800,
        },
        attendees: [],
      },
    });
    expect(core.calls.some((c) => c.command === 'show_main_window')).toBe(true);
  });
});
