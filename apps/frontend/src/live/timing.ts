// Two timing helpers of the live screens.
import { useEffect, useRef, useState } from 'react';
import { elapsedSeconds } from '../bridge/stores';
import type { RecordingSnapshot } from '../bridge/types';

// Runs the owner's latest callback every `ms` while enabled and while the
// document is visible; a hidden document stops the interval until it shows
// again.
export function useVisibleInterval(callback: () => void, ms: number, enabled: boolean): void {
  const latest = useRef(callback);
  latest.current = callback;
  useEffect(() => {
    if (!enabled) return undefined;
    let timer: ReturnType<typeof setInterval> | null = null;
    const start = () => {
      if (timer === null) timer = setInterval(() => latest.current(), ms);
    };
    const stop = () => {
      if (timer !== null) clearInterval(timer);
      timer = null;
    };
    const onVisibility = () => (document.visibilityState === 'visible' ? start() : stop());
    onVisibility();
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      stop();
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [ms, enabled]);
}

// Seconds recorded so far, ticking once a second while recording.
export function useElapsedSeconds(snapshot: RecordingSnapshot | null, now: () => number = Date.now): number {
  const [seconds, setSeconds] = useState(() => elapsedSeconds(snapshot, now()));
  useEffect(() => {
    setSeconds(elapsedSeconds(snapshot, now()));
    // No tick runs while the window is hidden: a window shown again reads
    // the clock at once rather than a second later.
    const onVisibility = () => {
      if (document.visibilityState === 'visible') setSeconds(elapsedSeconds(snapshot, now()));
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => document.removeEventListener('visibilitychange', onVisibility);
  }, [snapshot, now]);
  useVisibleInterval(() => setSeconds(elapsedSeconds(snapshot, now())), 1000, snapshot?.state === 'recording');
  return seconds;
}

// A reload that may be asked for again while it runs: at most one runs and
// at most one more waits, however often it is asked for meanwhile.
export function coalesce(run: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let pending: Promise<void> | null = null;
  const start = (): Promise<void> => {
    running = run()
      .catch(() => {})
      .finally(() => {
        running = null;
      });
    return running;
  };
  return () => {
    if (!running) return start();
    if (!pending) {
      pending = running.then(() => {
        pending = null;
        return start();
      });
    }
    return pending;
  };
}
