import { act, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { settle } from '../../test/fake-core/inProcess';
import { coalesce, useElapsedSeconds, useVisibleInterval } from './timing';
import type { RecordingSnapshot } from '../bridge/types';

afterEach(() => {
  vi.useRealTimers();
});

function setVisibility(state: 'visible' | 'hidden') {
  Object.defineProperty(document, 'visibilityState', { value: state, configurable: true });
  document.dispatchEvent(new Event('visibilitychange'));
}

describe('visible interval', () => {
  it('stops while the document is hidden and calls the latest callback', () => {
    vi.useFakeTimers();
    const calls: string[] = [];
    function Ticker({ tag }: { tag: string }) {
      useVisibleInterval(() => calls.push(tag), 1000, true);
      return null;
    }
    const { rerender } = render(<Ticker tag="a" />);
    vi.advanceTimersByTime(2000);
    rerender(<Ticker tag="b" />);
    vi.advanceTimersByTime(1000);
    act(() => setVisibility('hidden'));
    vi.advanceTimersByTime(5000);
    act(() => setVisibility('visible'));
    vi.advanceTimersByTime(1000);
    expect(calls).toEqual(['a', 'a', 'b', 'b']);
  });

  it('ticks the elapsed time once a second while recording', () => {
    vi.useFakeTimers();
    vi.setSystemTime(100_000);
    const snap: RecordingSnapshot = {
      state: 'recording', session_id: 's', session_root: '/p/s', started_at_unix_seconds: 0, recorded_ms: 2000,
      clock_running_since_unix_ms: 100_000, live_mode_label: 'on', single_local_speaker: false,
    };
    const seen: number[] = [];
    function Clock({ s }: { s: RecordingSnapshot | null }) {
      seen.push(useElapsedSeconds(s));
      return null;
    }
    const { rerender } = render(<Clock s={snap} />);
    act(() => vi.advanceTimersByTime(3000));
    expect(seen[seen.length - 1]).toBe(5);
    rerender(<Clock s={{ ...snap, state: 'paused', recorded_ms: 5000, clock_running_since_unix_ms: null }} />);
    act(() => vi.advanceTimersByTime(3000));
    expect(seen[seen.length - 1]).toBe(5);
    rerender(<Clock s={null} />);
    expect(seen[seen.length - 1]).toBe(0);
  });

  it('shows the elapsed time at once when a hidden window shows again', () => {
    vi.useFakeTimers();
    vi.setSystemTime(100_000);
    const snap: RecordingSnapshot = {
      state: 'recording', session_id: 's', session_root: '/p/s', started_at_unix_seconds: 0, recorded_ms: 0,
      clock_running_since_unix_ms: 100_000, live_mode_label: 'on', single_local_speaker: false,
    };
    const seen: number[] = [];
    function Clock() {
      seen.push(useElapsedSeconds(snap));
      return null;
    }
    act(() => setVisibility('hidden'));
    render(<Clock />);
    // Minutes pass with the window hidden; no tick runs meanwhile.
    vi.setSystemTime(400_000);
    act(() => setVisibility('visible'));
    expect(seen[seen.length - 1]).toBe(300);
  });
});

describe('coalesced reloads', () => {
  it('runs one at a time with at most one waiting', async () => {
    const finish: (() => void)[] = [];
    let runs = 0;
    const reload = coalesce(
      () =>
        new Promise<void>((resolve) => {
          runs += 1;
          finish.push(resolve);
        }),
    );
    void reload();
    void reload();
    void reload();
    const last = reload();
    expect(runs).toBe(1);
    finish[0]();
    await settle(10);
    expect(runs).toBe(2);
    finish[1]();
    await last;
    expect(runs).toBe(2);
    void reload();
    expect(runs).toBe(3);
  });
});
