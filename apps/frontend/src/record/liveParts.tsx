// Pieces of the live meeting view: the resizable split and the
// microphone activity visualiser.
import { useEffect, useRef, useState, type ReactNode } from 'react';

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

export function ActivityVisualiser({ level }: { level: number }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const given = useRef({ level, at: performance.now() });
  if (given.current.level !== level) given.current = { level, at: performance.now() };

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
    let envelope = 0;
    let frame = 0;
    const draw = () => {
      const now = performance.now();
      const current = now - given.current.at > 300 ? 0 : given.current.level;
      envelope = Math.max(current, envelope * 0.93);
      const w = el.width;
      const h = el.height;
      const mid = h / 2;
      ctx.clearRect(0, 0, w, h);
      ctx.fillStyle = cssVar('--frost-deep', '#e4dccb');
      ctx.fillRect(0, mid - 0.5, w, 1);
      ctx.fillStyle = cssVar('--success', '#1E8E3E');
      if (reduced) {
        const bar = Math.max(2, current * h);
        ctx.fillRect(0, mid - bar / 2, w, bar);
      } else {
        for (let i = 0; i < n; i += 1) {
          const bar = Math.max(2, envelope * shapes[i] * h);
          const x = i * 5;
          ctx.fillRect(x, mid - bar / 2, 3, bar);
          if (bar > peaks[i] && bar > 8) {
            peaks[i] = bar;
            caps[i] = 1;
          } else {
            caps[i] *= 0.95;
            if (caps[i] < 0.04) {
              caps[i] = 0;
              peaks[i] = 0;
            }
          }
          if (caps[i] > 0) {
            ctx.globalAlpha = caps[i];
            ctx.fillRect(x, mid - peaks[i] / 2 - 4 - 2, 3, 2);
            ctx.fillRect(x, mid + peaks[i] / 2 + 4, 3, 2);
            ctx.globalAlpha = 1;
          }
        }
      }
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, []);

  return <canvas ref={canvas} aria-label="Microphone activity" role="img" style={{ width: WIDTH, height: HEIGHT }} />;
}
