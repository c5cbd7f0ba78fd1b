// Pieces of the live meeting view: the resizable split and the
// microphone activity visualiser.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Observable } from '../bridge/observable';
import { onThemeChange } from '../settings/display';

export interface SplitProps {
  storageKey: string;
  defaultFraction: number;
  min?: number;
  max: number;
  boost: number | null;
  top: ReactNode;
  bottom: ReactNode;
}

export function storedFraction(key: string, fallback: number): number {
  const value = Number(localStorage.getItem(key));
  return Number.isFinite(value) && value > 0 && value < 1 && localStorage.getItem(key) !== null ? value : fallback;
}

export function ResizableSplit({ storageKey, defaultFraction, min = 0.2, max, boost, top, bottom }: SplitProps) {
  const [share, setShare] = useState(() => storedFraction(storageKey, defaultFraction));
  const [dragging, setDragging] = useState(false);
  const [dragged, setDragged] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const latest = useRef(share);
  latest.current = share;

  useEffect(() => {
    if (boost === null) setDragged(false);
  }, [boost]);

  useEffect(() => {
    if (!dragging) return undefined;
    const move = (e: PointerEvent) => {
      const box = root.current?.getBoundingClientRect();
      if (!box || box.height <= 0) return;
      setShare(Math.min(max, Math.max(min, (e.clientY - box.top) / box.height)));
      setDragged(true);
    };
    const up = () => {
      setDragging(false);
      localStorage.setItem(storageKey, String(latest.current));
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
  }, [dragging, min, max, storageKey]);

  const shown = boost !== null && !dragged ? Math.min(max, Math.max(share, boost)) : share;
  return (
    <div className={`rsplit${dragging ? ' rsplit--dragging' : ''}`} ref={root}>
      <div className="rsplit__pane" style={{ flexBasis: `${shown * 100}%` }}>
        {top}
      </div>
      <div
        className="rsplit__divider"
        role="separator"
        aria-orientation="horizontal"
        onPointerDown={(e) => {
          e.preventDefault();
          setDragging(true);
        }}
      />
      <div className="rsplit__pane" style={{ flexBasis: `${(1 - shown) * 100}%` }}>
        {bottom}
      </div>
    </div>
  );
}

const WIDTH = 380;
const HEIGHT = 112;

export function barShape(i: number, n: number): number {
  const s = Math.pow(Math.sin((Math.PI * (i + 0.5)) / n), 0.7);
  const x = Math.sin(i * 12.9898) * 43758.5453;
  const r = 0.75 + 0.25 * Math.abs(x - Math.trunc(x));
  return 0.25 + 0.75 * s * r;
}

function cssVar(name: string, fallback: string): string {
  const value = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return value === '' ? fallback : value;
}

// The meter's motion: rates per frame of 60 a second, applied for the time
// that has passed, so that fewer frames show the same fall.
const FRAME_MS = 1000 / 60;
const ENVELOPE_FALL = 0.93;
const CAP_FALL = 0.95;
const CAP_GONE = 0.04;
// A level older than this reads as silence.
const LEVEL_HOLD_MS = 300;
const MIN_BAR = 2;
// At most this many drawn frames a second.
const DRAW_EVERY_MS = 1000 / 30;

// A microphone level and the moment it came (performance.now()). A reading
// equal to the last one is still news: the meter lets a level go once it is
// older than LEVEL_HOLD_MS.
export interface LevelReading {
  value: number;
  at: number;
}
export const NO_READING: LevelReading = { value: 0, at: -Infinity };

export function ActivityVisualiser({ readings }: { readings: Observable<LevelReading> }) {
  const canvas = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    const el = canvas.current;
    const ctx = el?.getContext?.('2d');
    if (!el || !ctx) return undefined;
    const ratio = window.devicePixelRatio || 1;
    el.width = WIDTH * ratio;
    el.height = HEIGHT * ratio;
    const n = Math.floor(el.width / 5);
    const shapes = Array.from({ length: n }, (_, i) => barShape(i, n));
    const peaks = new Array<number>(n).fill(0);
    const caps = new Array<number>(n).fill(0);
    const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches === true;
    let colours: { line: string; bar: string } | null = null;
    let envelope = 0;
    let drawnAt: number | null = null;
    let frame: number | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;

    // Draws the meter as it is at `now` and says when it changes next:
    // at the next frame while anything moves, when a held level runs out,
    // or not until a new level comes.
    const draw = (now: number): 'moving' | number | 'still' => {
      const frames = drawnAt === null ? 1 : Math.min(60, Math.max(0, now - drawnAt) / FRAME_MS);
      drawnAt = now;
      const given = readings.get();
      const left = given.at + LEVEL_HOLD_MS - now;
      const current = left < 0 ? 0 : given.value;
      const w = el.width;
      const h = el.height;
      const mid = h / 2;
      envelope = Math.max(current, envelope * Math.pow(ENVELOPE_FALL, frames));
      // Below the thinnest bar the fall no longer shows.
      if (envelope * h <= MIN_BAR) envelope = current;
      colours ??= { line: cssVar('--frost-deep', '#e4dccb'), bar: cssVar('--success', '#1E8E3E') };
      ctx.clearRect(0, 0, w, h);
      ctx.fillStyle = colours.line;
      ctx.fillRect(0, mid - 0.5, w, 1);
      ctx.fillStyle = colours.bar;
      let moving = envelope !== current;
      if (reduced) {
        const bar = Math.max(MIN_BAR, current * h);
        ctx.fillRect(0, mid - bar / 2, w, bar);
        moving = false;
      } else {
        const capFall = Math.pow(CAP_FALL, frames);
        for (let i = 0; i < n; i += 1) {
          const bar = Math.max(MIN_BAR, envelope * shapes[i] * h);
          const x = i * 5;
          ctx.fillRect(x, mid - bar / 2, 3, bar);
          if (bar > peaks[i] && bar > 8) {
            peaks[i] = bar;
            caps[i] = 1;
          } else {
            caps[i] *= capFall;
            if (caps[i] < CAP_GONE) {
              caps[i] = 0;
              peaks[i] = 0;
            }
          }
          if (caps[i] > 0) {
            moving = true;
            ctx.globalAlpha = caps[i];
            ctx.fillRect(x, mid - peaks[i] / 2 - 4 - 2, 3, 2);
            ctx.fillRect(x, mid + peaks[i] / 2 + 4, 3, 2);
            ctx.globalAlpha = 1;
          }
        }
      }
      if (moving) return 'moving';
      return current > 0 ? left : 'still';
    };

    const onFrame = () => {
      frame = null;
      const now = performance.now();
      if (drawnAt !== null && now - drawnAt < DRAW_EVERY_MS - 4) {
        frame = requestAnimationFrame(onFrame);
        return;
      }
      const next = draw(now);
      if (next === 'moving') frame = requestAnimationFrame(onFrame);
      else if (next !== 'still') timer = setTimeout(wake, next + 1);
    };
    const wake = () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      if (frame === null) frame = requestAnimationFrame(onFrame);
    };
    const stopReading = readings.subscribe(wake);
    const stopWatching = onThemeChange(() => {
      colours = null;
      wake();
    });
    wake();
    return () => {
      stopReading();
      stopWatching();
      if (frame !== null) cancelAnimationFrame(frame);
      if (timer !== null) clearTimeout(timer);
    };
  }, [readings]);

  return <canvas ref={canvas} aria-label="Microphone activity" role="img" style={{ width: WIDTH, height: HEIGHT }} />;
}
