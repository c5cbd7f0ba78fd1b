import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Observable } from '../bridge/observable';
import { ActivityVisualiser, NO_READING, type LevelReading } from './liveParts';

// The page's clock and its frames, moved by hand: `run` steps the clock
// `every` ms at a time and calls the frames asked for at each step.
let now = 0;
let frames = new Map<number, FrameRequestCallback>();
let lastId = 0;

interface Drawn {
  bars: number[];
  caps: number;
  colour: string;
}
let drawn: Drawn[] = [];

function fakeContext() {
  const ctx = {
    fillStyle: '',
    globalAlpha: 1,
    clearRect: () => drawn.push({ bars: [], caps: 0, colour: '' }),
    fillRect: (_x: number, _y: number, w: number, h: number) => {
      const frame = drawn[drawn.length - 1];
      if (ctx.globalAlpha < 1) frame.caps += 1;
      else if (w === 3) {
        frame.bars.push(h);
        frame.colour = String(ctx.fillStyle);
      }
    },
  };
  return ctx as unknown as CanvasRenderingContext2D;
}

function run(ms: number, every = 1000 / 60) {
  const end = now + ms;
  while (now < end - 1e-9) {
    const step = Math.min(every, end - now);
    now += step;
    vi.advanceTimersByTime(step);
    const due = [...frames.values()];
    frames = new Map();
    for (const callback of due) callback(now);
  }
}

// The view on a feed of its own; `hear` brings it a reading now.
let feed = new Observable<LevelReading>(NO_READING);
function show() {
  feed = new Observable<LevelReading>(NO_READING);
  return render(<ActivityVisualiser readings={feed} />);
}
const hear = (value: number) => feed.set({ value, at: now });

const tallest = () => Math.max(...drawn[drawn.length - 1].bars);
const lastFrame = () => drawn[drawn.length - 1];

beforeEach(() => {
  now = 0;
  frames = new Map();
  drawn = [];
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  vi.spyOn(performance, 'now').mockImplementation(() => now);
  vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => {
    lastId += 1;
    frames.set(lastId, callback);
    return lastId;
  });
  vi.stubGlobal('cancelAnimationFrame', (id: number) => frames.delete(id));
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation((() => fakeContext()) as never);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  document.documentElement.removeAttribute('style');
});

describe('the activity visualiser', () => {
  it('draws while a level moves it, stops once the picture is at rest and starts again with the next level', () => {
    const view = show();
    run(1000);
    expect(drawn).toHaveLength(1);
    expect(frames.size).toBe(0);

    hear(0.8);
    run(200);
    expect(tallest()).toBeGreaterThan(50);
    expect(lastFrame().caps).toBeGreaterThan(0);
    run(3000);
    const settled = drawn.length;
    // At rest: every bar at its thinnest, no caps, no frame asked for, no
    // timer left.
    expect(lastFrame().bars.every((h) => h === 2)).toBe(true);
    expect(lastFrame().caps).toBe(0);
    expect(frames.size).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
    run(5000);
    expect(drawn).toHaveLength(settled);
    // A frame rate of at most 30 a second while it moved.
    expect(settled).toBeLessThanOrEqual(1 + Math.ceil((3200 * 30) / 1000));

    hear(0.5);
    run(20);
    expect(drawn.length).toBe(settled + 1);
    expect(tallest()).toBeGreaterThan(30);

    view.unmount();
    const atUnmount = drawn.length;
    run(1000);
    expect(drawn).toHaveLength(atUnmount);
    expect(frames.size).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('shows the same fall at any frame rate', () => {
    const heights = [1000 / 60, 25, 50, 100].map((every) => {
      now = 0;
      drawn = [];
      const view = show();
      run(100, every);
      hear(0.9);
      // Held for 300 ms, then falling for 300.
      run(600, every);
      const height = tallest();
      view.unmount();
      return height;
    });
    expect(heights[0]).toBeGreaterThan(10);
    expect(heights[0]).toBeLessThan(0.5 * 0.9 * 112);
    for (const height of heights) expect(height).toBeCloseTo(heights[0], 1);
  });

  it('keeps up a level that comes again unchanged', () => {
    const view = show();
    hear(1);
    run(100);
    const full = tallest();
    for (let i = 0; i < 8; i += 1) {
      run(200);
      hear(1);
    }
    run(200);
    expect(tallest()).toBe(full);
    run(2000);
    expect(tallest()).toBe(2);
    view.unmount();
  });

  it('with reduced motion, draws a level once as it comes and once as it runs out', () => {
    vi.stubGlobal('matchMedia', (query: string) => ({
      matches: query.includes('reduced-motion'),
      addEventListener: () => {},
      removeEventListener: () => {},
    }));
    const view = show();
    run(100);
    hear(0.6);
    run(250);
    // One frame for the new level, none while it holds.
    expect(drawn).toHaveLength(2);
    expect(lastFrame().bars).toEqual([]);
    run(1000);
    // One more when the level runs out, and nothing after.
    expect(drawn).toHaveLength(3);
    expect(frames.size).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
    view.unmount();
  });

  it('reads its colours once, and again when the theme changes', async () => {
    const reads = vi.spyOn(window, 'getComputedStyle');
    const view = show();
    hear(0.7);
    run(2000);
    expect(drawn.length).toBeGreaterThan(10);
    expect(reads).toHaveBeenCalledTimes(2);
    const atRest = drawn.length;

    document.documentElement.style.setProperty('--success', '#123456');
    await act(async () => {
      await Promise.resolve();
    });
    run(100);
    expect(reads).toHaveBeenCalledTimes(4);
    // Redrawn at rest in the new colour.
    expect(drawn).toHaveLength(atRest + 1);
    expect(lastFrame().colour).toBe('#123456');
    view.unmount();
  });
});
