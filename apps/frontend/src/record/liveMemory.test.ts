import { afterEach, describe, expect, it, vi } from 'vitest';

afterEach(() => localStorage.clear());

// A fresh copy of the module, as a page loaded again has it.
async function loadedAgain() {
  vi.resetModules();
  return import('./liveMemory');
}

describe('what the live view keeps through a load of the page', () => {
  it('keeps the mute of the running recording, and only for it', async () => {
    const first = await loadedAgain();
    first.rememberLive('tamsu-1', { title: 'Weekly', tagIds: ['t1'] });
    first.rememberLive('tamsu-1', { muted: true });
    const again = await loadedAgain();
    expect(again.recalledLive('tamsu-1')?.muted).toBe(true);
    expect(again.recalledLive('tamsu-2')).toBeNull();
    // Unmuted after the load: the next load shows it unmuted.
    again.rememberLive('tamsu-1', { muted: false });
    expect((await loadedAgain()).recalledLive('tamsu-1')?.muted).toBe(false);
  });

  it('reads damaged storage as nothing kept', async () => {
    localStorage.setItem('tamsu.live.muted', '{not json');
    expect((await loadedAgain()).recalledLive('tamsu-1')).toBeNull();
  });
});
