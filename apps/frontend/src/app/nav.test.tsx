import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError } from '../../test/fake-core/core.mjs';
import { machineSettings, passingGate } from '../../test/fake-core/gate';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import { navOrder, reorder, type NavKey } from './nav';

// The first render of a file loads the whole interface, slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  removeFakeCore();
});

describe('navigation order', () => {
  it('reads the older key, drops unknown ones and appends the rest', () => {
    expect(navOrder(['coaching', 'library'])).toEqual(['analyzer', 'library', 'record', 'calendar', 'search', 'tasks', 'history', 'help']);
    expect(navOrder(['nope', 'help', 'help'])).toEqual(['help', 'record', 'library', 'calendar', 'search', 'tasks', 'analyzer', 'history']);
  });

  const four: NavKey[] = ['record', 'library', 'search', 'help'];
  it.each([
    ['first onto fourth lands after it', 'record', 'help', ['library', 'search', 'help', 'record']],
    ['fourth onto first lands before it', 'help', 'record', ['help', 'record', 'library', 'search']],
    ['the space below stands for the last', 'library', null, ['record', 'search', 'help', 'library']],
  ] as const)('%s', (_name, dragged, target, expected) => {
    expect(reorder(four, dragged, target)).toEqual(expected);
  });

  it('changes nothing for a drop on itself or without a drag', () => {
    expect(reorder(four, 'search', 'search')).toBeNull();
    expect(reorder(four, null, 'search')).toBeNull();
  });
});

async function frame(over: Parameters<typeof passingGate>[0] = {}, landed: string[] = []) {
  vi.resetModules();
  const core = installFakeCore(passingGate(over), { landed });
  const { MainApp } = await import('./MainApp');
  const route = await import('./route');
  render(<MainApp />);
  await screen.findByRole('navigation', { name: 'Main' });
  await settle(20);
  return { core, route };
}

const railKeys = () => [...document.querySelectorAll('[data-nav]')].map((el) => el.getAttribute('data-nav'));

describe('the rail', () => {
  it('drags the first of four visible items onto the fourth and saves the full order', async () => {
    const { core } = await frame({ update_settings: () => null });
    expect(railKeys()).toEqual(['record', 'library', 'search', 'help']);
    // The drop reorders the settings the rail shows; on a busy machine they
    // may still be on their way when the rail is first drawn.
    const stores = await import('../bridge/stores');
    await waitFor(() => expect(stores.profileSettingsStore.get()).not.toBeNull());
    const item = (key: string) => document.querySelector(`[data-nav="${key}"]`) as HTMLElement;
    fireEvent.dragStart(item('record'));
    fireEvent.dragOver(item('help'));
    fireEvent.drop(item('help'));
    // The saved order comes back through the settings; on a busy machine
    // that takes more than a few ticks.
    await waitFor(() => expect(railKeys()).toEqual(['library', 'search', 'help', 'record']), { timeout: 5000 });
    await waitFor(() =>
      expect(core.calls.find((c) => c.command === 'update_settings')?.args).toEqual({
        patch: { nav_order: ['library', 'calendar', 'search', 'tasks', 'analyzer', 'history', 'help', 'record'] },
      }),
    );
  });

  it('an order the core refuses to save goes back and raises the settings toast', async () => {
    await frame({
      update_settings: () => {
        throw appError('TAMSU-E003', 'Could not save.', 'io: disk full', 'Io');
      },
    });
    const stores = await import('../bridge/stores');
    const { toastList } = await import('../elements/toasts');
    await waitFor(() => expect(stores.profileSettingsStore.get()).not.toBeNull());
    const item = (key: string) => document.querySelector(`[data-nav="${key}"]`) as HTMLElement;
    fireEvent.dragStart(item('record'));
    fireEvent.dragOver(item('help'));
    fireEvent.drop(item('help'));
    await waitFor(() => expect(toastList.get().map((t) => [t.title, t.body])).toEqual([["That setting didn't save", 'Could not save. (TAMSU-E003)']]));
    expect(railKeys()).toEqual(['record', 'library', 'search', 'help']);
  });

  it('hides expert items without Nerd Mode and sends their routes to the library', async () => {
    const { core, route } = await frame();
    act(() => route.setRoute({ name: 'workflows' }));
    await settle(5);
    expect(route.routeStore.get()).toEqual({ name: 'library' });
    await act(async () => {
      await core.emit('machine-settings:changed', machineSettings({ nerd_mode: true }));
    });
    expect(railKeys()).toEqual(['record', 'library', 'search', 'tasks', 'analyzer', 'history', 'help']);
    act(() => route.setRoute({ name: 'history' }));
    expect(route.routeStore.get()).toEqual({ name: 'history' });
    await act(async () => {
      await core.emit('machine-settings:changed', machineSettings({ nerd_mode: false }));
    });
    expect(route.routeStore.get()).toEqual({ name: 'library' });
  });

  it('shows Calendar while a subscription exists and marks the record item while recording', async () => {
    await frame(
      {
        list_calendar_subscriptions: () => [{ id: 'c1' }],
        recording_snapshot: () => ({ state: 'paused', session_id: 's1', recorded_ms: 0, started_at_unix_seconds: 1, clock_running_since_unix_ms: null }),
      },
      ['list_calendar_subscriptions'],
    );
    expect(railKeys()).toContain('calendar');
    expect(screen.getByText('PAUSED')).toBeTruthy();
    expect(document.querySelector('.app')?.getAttribute('data-recording')).toBe('paused');
  });

  it('a slow first reading of the calendars never hides Calendar after one is added', async () => {
    let subs: unknown[] = [];
    const held: (() => void)[] = [];
    const { route } = await frame(
      {
        list_calendar_subscriptions: () => {
          const now = subs;
          if (held.length > 0) return now;
          return new Promise((resolve) => held.push(() => resolve(now)));
        },
        add_calendar_subscription: ({ req }: { req: { name: string; url: string } }) => {
          subs = [{ id: 'c1', name: req.name, url: req.url, enabled: true, color_hex: '#336699', tag_id: null, dismissed_event_uids: [] }];
          return subs[0];
        },
      },
      ['list_calendar_subscriptions', 'add_calendar_subscription', 'update_calendar_subscription', 'delete_calendar_subscription', 'refresh_calendars'],
    );
    (await import('../settings/provided')).fillSettingsSections();
    act(() => route.setRoute({ name: 'settings', section: 'Calendars' }));
    fireEvent.change(await screen.findByPlaceholderText('e.g. Work, Personal'), { target: { value: 'Work' } });
    fireEvent.change(screen.getByPlaceholderText(/basic\.ics$/), { target: { value: 'https://cal.example/work.ics' } });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Add subscription' }));
      await settle(20);
    });
    expect(railKeys()).toContain('calendar');
    await act(async () => {
      held.forEach((release) => release());
      await settle(20);
    });
    expect(railKeys()).toContain('calendar');
  });

  it('asks the leave guard before the rail changes the screen', async () => {
    const { route } = await frame();
    let allow = false;
    route.setLeaveGuard(async () => allow);
    fireEvent.click(screen.getByRole('button', { name: /Settings/ }));
    await settle(10);
    expect(route.routeStore.get().name).toBe('library');
    allow = true;
    fireEvent.click(screen.getByRole('button', { name: /Settings/ }));
    await settle(10);
    expect(route.routeStore.get().name).toBe('settings');
  });

  it('a finish request hands the running recording off, and does nothing without one', async () => {
    let snapshot: unknown = null;
    const { core, route } = await frame({ recording_snapshot: () => snapshot, stop_recording: () => null });
    await act(async () => {
      await core.emit('tamsu://recording/finish', null);
    });
    expect(route.routeStore.get()).toEqual({ name: 'library' });
    expect(core.calls.some((c) => c.command === 'stop_recording')).toBe(false);
    snapshot = { state: 'recording', session_id: 'tamsu-9', recorded_ms: 0, started_at_unix_seconds: 1, clock_running_since_unix_ms: null };
    await act(async () => {
      await core.emit('recording:snapshot', snapshot);
    });
    expect(route.routeStore.get()).toEqual({ name: 'library' });
    await act(async () => {
      await core.emit('tamsu://recording/finish', null);
      await settle(5);
    });
    expect(route.routeStore.get()).toEqual({ name: 'library', sessionId: 'tamsu-9' });
    expect(core.calls.some((c) => c.command === 'stop_recording')).toBe(true);
    expect(document.querySelector('.app')?.getAttribute('data-recording')).toBeNull();
  });

  it("opens the recording's own session on the record screen", async () => {
    const { core, route } = await frame();
    await act(async () => {
      await core.emit('recording:snapshot', { state: 'paused', session_id: 'tamsu-9', recorded_ms: 0, started_at_unix_seconds: 1, clock_running_since_unix_ms: null });
    });
    act(() => route.openSession('tamsu-9'));
    expect(route.routeStore.get()).toEqual({ name: 'recording' });
    act(() => route.openSession('tamsu-1', { tab: 'notes' }));
    expect(route.routeStore.get()).toEqual({ name: 'library', sessionId: 'tamsu-1', focus: { tab: 'notes' } });
  });

  it("names each item's screen first in its tooltip", async () => {
    await frame();
    const title = (key: string) => document.querySelector(`[data-nav="${key}"]`)?.getAttribute('title');
    expect(title('library')).toBe('Library (drag to reorder)');
    expect(title('help')).toBe('Help — opens in your browser (drag to reorder)');
  });

  it('says where the help is, and that no browser could be opened when none can', async () => {
    const { core } = await frame({
      open_external: () => {
        throw new Error('open browser: No such file or directory');
      },
    });
    fireEvent.click(document.querySelector('[data-nav="help"]') as HTMLElement);
    await act(() => settle(10));
    expect(core.calls.find((c) => c.command === 'open_external')?.args).toEqual({ url: 'https://tamsu.app/help' });
    expect(screen.getByText('No web browser could be opened.')).toBeTruthy();
    expect(screen.getByText('The help is at https://tamsu.app/help')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Copy address' }));
    await act(() => settle(10));
    expect(core.clipboard).toEqual(['https://tamsu.app/help']);
  });

  it.each([
    ['Quit', "Tamsu couldn't quit"],
    ['Minimize', "Tamsu couldn't be minimized"],
  ])('a %s that the core refuses on the close prompt says why', async (button, title) => {
    const { core } = await frame({
      resolve_close_prompt: ({ choice }: { choice: string }) => {
        if (choice !== 'cancel') throw appError('TAMSU-E014', 'unknown close choice', 'config: unknown close choice');
        return null;
      },
    });
    await act(async () => {
      await core.emit('tamsu://close/ask', { tray: false });
    });
    fireEvent.click(await screen.findByRole('button', { name: button }));
    const alert = await screen.findByRole('dialog', { name: title });
    expect(alert.querySelector('.modal__body')?.textContent).toBe('unknown close choice (TAMSU-E014)');
  });

  it('answers the close prompt with the button pressed', async () => {
    const { core } = await frame();
    await act(async () => {
      await core.emit('tamsu://close/ask', { tray: false });
    });
    // Without a tray the prompt says how the window comes back.
    expect(await screen.findByText(/minimized to the taskbar; starting Tamsu again brings its window back\./)).toBeTruthy();
    expect(screen.queryByText(/Dock/)).toBeNull();
    fireEvent.click(await screen.findByRole('button', { name: 'Quit' }));
    await settle(10);
    const answers = core.calls.filter((c) => c.command === 'resolve_close_prompt').map((c) => c.args.choice);
    expect(answers).toEqual(['cancel', 'quit']);
  });
});
