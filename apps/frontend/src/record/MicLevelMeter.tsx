// The microphone level bar. Given a level it only draws it; given a source
// it runs a preview in the core under its own request id, and keeps
// retrying a preview that fails for as long as it is shown.
import { useEffect, useState } from 'react';
import { api } from '../bridge/api';
import { subscribeEvent } from '../bridge/events';
import { meterLevel } from './startRequest';

export const RETRY_DELAYS_MS = [1000, 2000, 10_000];
const UNAVAILABLE_AFTER = 3;

function requestId(sourceId: number): string {
  let tail = '';
  while (tail.length < 8) tail += Math.floor(Math.random() * 36).toString(36);
  return `mic-meter-${sourceId}-${tail}`;
}

export interface MicLevelMeterProps {
  sourceId?: number | null;
  level?: number | null;
  width?: number;
  height?: number;
}

export function MicLevelMeter({ sourceId, level, width = 120, height = 6 }: MicLevelMeterProps) {
  const [measured, setMeasured] = useState(0);
  const [unavailable, setUnavailable] = useState(false);
  const [lastError, setLastError] = useState<string | null>(null);
  const given = level !== undefined && level !== null;
  const source = !given && sourceId !== undefined && sourceId !== null ? sourceId : null;

  useEffect(() => {
    if (source === null) return undefined;
    const id = requestId(source);
    let failures = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let gone = false;
    setMeasured(0);
    setUnavailable(false);
    setLastError(null);
    const retry = () => {
      if (gone || timer !== null) return;
      failures += 1;
      if (failures >= UNAVAILABLE_AFTER) setUnavailable(true);
      const delay = RETRY_DELAYS_MS[Math.min(failures, RETRY_DELAYS_MS.length) - 1];
      timer = setTimeout(() => {
        timer = null;
        start();
      }, delay);
    };
    const start = () => {
      api.startMicMeter(id, source).catch(() => retry());
    };
    const stopLevel = subscribeEvent(`mic-level:${id}`, (payload) => {
      // The preview reports its level as `rms`.
      const rms = (payload as { rms?: number | null }).rms;
      setMeasured(meterLevel(rms));
      failures = 0;
      setUnavailable(false);
    });
    const stopError = subscribeEvent(`mic-meter-error:${id}`, (text) => {
      setLastError(String(text));
      retry();
    });
    start();
    return () => {
      gone = true;
      if (timer !== null) clearTimeout(timer);
      stopLevel();
      stopError();
      api.stopMicMeter(id).catch(() => {});
    };
  }, [source]);

  if (source !== null && unavailable) {
    return (
      <span className="mic-level mic-level--unavailable" title={lastError ? `Mic level unavailable: ${lastError}` : 'Mic level unavailable'}>
        —
      </span>
    );
  }
  const shown = given ? Math.min(1, Math.max(0, level)) : source !== null ? measured : 0;
  const pct = Math.round(shown * 100);
  const band = shown > 0.9 ? 'hot' : shown > 0.7 ? 'warn' : 'ok';
  return (
    <div
      className="mic-level"
      role="meter"
      aria-label="Microphone level"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={pct}
      data-level={band}
      style={{ width, height }}
    >
      <div className="mic-level__fill" style={{ width: `${shown * 100}%` }} />
    </div>
  );
}
