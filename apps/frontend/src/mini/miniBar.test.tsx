import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError } from '../../test/fake-core/core.mjs';
import { machineSettings } from '../../test/fake-core/gate';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';

vi.setConfig({ testTimeout: 20_000 });
afterEach(() => removeFakeCore());

const snapshot = (state: 'recording' | 'paused') => ({
  state,
  session_id: 's-1',
  session_root: '/p/s-1',
  started_at_unix_seconds: 1,
  recorded_ms: 5000,
  clock_running_since_unix_ms: null,
  live_mode_label: 'Local',
  single_local_speaker: true,
});

describe('the mini bar controls', () => {
  it.each([
    ['Pause', 'recording', 'pause_recording', 'paused', 'Resume'],
    ['Resume', 'paused', 'resume_recording', 'recording', 'Pause'],
  ] as const)('%s pressed twice while the core answers sends it once and shows no refusal', async (label, from, command, to, next) => {
    let state: 'recording' | 'paused' = from;
    let answer: () => void = () => {};
    const core = installFakeCore({
      machine_settings: () => machineSettings(),
      recording_snapshot: () => snapshot(state),
      [command]: () => {
        if (state === to) throw appError('TAMSU-E001', 'The recording is already in that state.', 'state', 'Recording');
        return new Promise((resolve) => {
          answer = () => {
            state = to;
            resolve(null);
          };
        });
      },
    });
    vi.resetModules();
    const { MiniBar } = await import('./MiniBar');
    render(<MiniBar />);
    await act(() => settle(30));
    for (let i = 0; i < 2; i += 1) {
      await act(async () => {
        fireEvent.click(screen.getByRole('button', { name: label }));
        await settle(5);
      });
    }
    await act(async () => {
      answer();
      await settle(30);
    });
    // The snapshot event comes after the answer.
    await act(async () => {
      await core.emit('recording:snapshot', snapshot(to));
      await settle(10);
    });
    expect(core.calls.filter((c) => c.command === command)).toHaveLength(1);
    expect(screen.queryByText(/already in that state/)).toBeNull();
    expect(screen.getByRole('button', { name: next })).toBeTruthy();
  });
});

describe('the mini bar start', () => {
  it('a second press of Record after the start answered, before the snapshot came, starts nothing more', async () => {
    let recording = false;
    const core = installFakeCore({
      machine_settings: () => machineSettings({ default_mic_source_id: 2 }),
      recording_snapshot: () => (recording ? snapshot('recording') : null),
      list_audio_sources: () => [{ id: 2, kind: 'mic', node_name: 'n2', description: 'Mic 2' }],
      start_recording: () => {
        if (recording) throw appError('TAMSU-E001', 'A recording is already running.', 'busy', 'Recording');
        recording = true;
        return snapshot('recording');
      },
    });
    vi.resetModules();
    const { MiniBar } = await import('./MiniBar');
    render(<MiniBar />);
    await act(() => settle(30));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '● Record' }));
      await settle(30);
    });
    const again = screen.queryByRole('button', { name: '● Record' });
    if (again) {
      await act(async () => {
        fireEvent.click(again);
        await settle(30);
      });
    }
    expect(core.calls.filter((c) => c.command === 'start_recording')).toHaveLength(1);
    expect(screen.getByRole('button', { name: 'Pause' })).toBeTruthy();
    expect(screen.queryByText(/already running/)).toBeNull();
  });
});

describe('the mini bar stop', () => {
  // The recording the Stop was pressed for, and what the core reports by the
  // time the user confirms: a Stop confirmed for a recording that has ended
  // meanwhile (or given way to another) sends nothing.
  it.each([
    ['ended', null],
    ['given way to another', { ...snapshot('recording'), session_id: 's-2', session_root: '/p/s-2' }],
  ] as const)('confirmed after the recording has %s sends no finish_recording', async (_what, after) => {
    const core = installFakeCore({
      machine_settings: () => machineSettings(),
      recording_snapshot: () => snapshot('recording'),
      finish_recording: () => null,
    });
    vi.resetModules();
    const { MiniBar } = await import('./MiniBar');
    const { ConfirmHost } = await import('../elements/Confirm');
    render(
      <>
        <MiniBar />
        <ConfirmHost />
      </>,
    );
    await act(() => settle(30));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Stop' }));
      await settle(5);
    });
    const dialog = screen.getByRole('dialog');
    await act(async () => {
      await core.emit('recording:snapshot', after);
      await settle(10);
    });
    await act(async () => {
      fireEvent.click(within(dialog).getByRole('button', { name: 'Stop' }));
      await settle(20);
    });
    expect(core.calls.filter((c) => c.command === 'finish_recording')).toHaveLength(0);
  });

  it('pressed again while the finish is answered asks nothing more and sends it once', async () => {
    let answer: () => void = () => {};
    const core = installFakeCore({
      machine_settings: () => machineSettings(),
      recording_snapshot: () => snapshot('recording'),
      finish_recording: () => new Promise((resolve) => (answer = () => resolve(null))),
    });
    vi.resetModules();
    const { MiniBar } = await import('./MiniBar');
    const { ConfirmHost } = await import('../elements/Confirm');
    render(
      <>
        <MiniBar />
        <ConfirmHost />
      </>,
    );
    await act(() => settle(30));
    for (let i = 0; i < 2; i += 1) {
      await act(async () => {
        fireEvent.click(screen.getAllByRole('button', { name: 'Stop' })[0]);
        await settle(5);
      });
      const dialog = screen.queryByRole('dialog');
      if (dialog) {
        await act(async () => {
          fireEvent.click(within(dialog).getByRole('button', { name: 'Stop' }));
          await settle(5);
        });
      }
    }
    await act(async () => {
      answer();
      await settle(20);
    });
    expect(core.calls.filter((c) => c.command === 'finish_recording')).toHaveLength(1);
  });
});
