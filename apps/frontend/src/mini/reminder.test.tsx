import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';

vi.setConfig({ testTimeout: 20_000 });

afterEach(() => removeFakeCore());

describe('the reminder window', () => {
  it.each([
    [{ kind: 'calendar', title: 'Design review' }, 'MEETING STARTING', 'Design review', ['Open', 'Dismiss'], ['open', 'dismiss']],
    [{ kind: 'other', title: 'Ignored' }, 'MEETING STARTING', 'A meeting', ['Open', 'Dismiss'], ['open', 'dismiss']],
    [{ kind: 'meeting_ended' }, ' LEFT THE CALL', 'Stop recording?', ['Stop', 'Keep recording'], ['stop', 'dismiss']],
    [
      { kind: 'meeting' },
      'IT SEEMS A MEETING HAS STARTED.',
      'Start recording?',
      ['Start recording', 'Not now', 'Never ask', '30 min', '1 hour', 'Today'],
      ['start', 'dismiss', 'never', 'snooze_30m', 'snooze_1h', 'snooze_today'],
    ],
  ])('%o', async (payload, bar, main, labels, choices) => {
    const core = installFakeCore({ reminder_payload: () => payload, reminder_action: () => null }, 'reminder');
    vi.resetModules();
    const { ReminderWindow } = await import('./ReminderWindow');
    const { container } = render(<ReminderWindow />);
    await act(async () => {
      await settle(20);
    });
    expect(container.querySelector('.reminder__bar')?.textContent).toBe(bar);
    expect(container.querySelector('.reminder__title')?.textContent).toBe(main);
    const buttons = () => [...container.querySelectorAll('button')];
    expect(buttons().map((b) => b.textContent)).toEqual(labels);
    // Each showing takes one choice, however often its button is pressed.
    for (const at of labels.keys()) {
      await act(async () => {
        fireEvent.click(buttons()[at]);
        fireEvent.click(buttons()[at]);
        await settle(20);
      });
      expect(buttons().every((b) => b.disabled)).toBe(true);
      await act(async () => {
        await core.emit('reminder:show');
        await settle(20);
      });
    }
    expect(core.calls.filter((c) => c.command === 'reminder_action').map((c) => c.args.choice)).toEqual(choices);
  });

  it('reads the payload again when the core shows the window', async () => {
    let payload: unknown = null;
    const core = installFakeCore({ reminder_payload: () => payload }, 'reminder');
    vi.resetModules();
    const { ReminderWindow } = await import('./ReminderWindow');
    render(<ReminderWindow />);
    await act(async () => {
      await settle(20);
    });
    payload = { kind: 'meeting_ended', app: 'Zoom' };
    await act(async () => {
      await core.emit('reminder:show');
      await settle(20);
    });
    expect(screen.getByTitle('Zoom left the call')).toBeTruthy();
  });

  it('a slow reading of an earlier showing never replaces the reminder shown after it', async () => {
    let payload: unknown = { kind: 'meeting_ended', app: 'Zoom' };
    const held: (() => void)[] = [];
    const core = installFakeCore(
      {
        reminder_payload: () => {
          const now = payload;
          if (held.length > 0) return now;
          return new Promise((resolve) => held.push(() => resolve(now)));
        },
      },
      'reminder',
    );
    vi.resetModules();
    const { ReminderWindow } = await import('./ReminderWindow');
    const { container } = render(<ReminderWindow />);
    await act(async () => {
      await settle(20);
    });
    payload = { kind: 'calendar', title: 'Design review' };
    await act(async () => {
      await core.emit('reminder:show');
      await settle(20);
    });
    expect(container.querySelector('.reminder__title')?.textContent).toBe('Design review');
    await act(async () => {
      held.forEach((release) => release());
      await settle(20);
    });
    expect(container.querySelector('.reminder__title')?.textContent).toBe('Design review');
  });
});
