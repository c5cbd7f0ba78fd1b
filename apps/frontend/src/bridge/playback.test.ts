import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore, removeFakeCore } from '../../test/fake-core/inProcess';
import { playbackUrl } from './playback';

const COPY = 'tamsu://localhost/playback/0123456789abcdef0123456789abcdef.opus';

function fakeCore() {
  const live = new Set<string>();
  const core = installFakeCore({
    session_playback_url: () => {
      live.clear();
      live.add(COPY);
      return COPY;
    },
    session_playback_release: (args: { url: string }) => live.delete(args.url),
  });
  return { core, live };
}

describe('playbackUrl', () => {
  // jsdom has no blob addresses: these stand in, named by the blob's size.
  const revoked: string[] = [];
  const { createObjectURL, revokeObjectURL } = URL;
  beforeEach(() => {
    removeFakeCore();
    revoked.length = 0;
    URL.createObjectURL = (blob: Blob) => `blob:tamsu://localhost/${blob.size}`;
    URL.revokeObjectURL = (url: string) => void revoked.push(url);
  });
  afterEach(() => {
    URL.createObjectURL = createObjectURL;
    URL.revokeObjectURL = revokeObjectURL;
    vi.unstubAllGlobals();
    removeFakeCore();
  });

  it('plays the fetched copy through a blob address and releases both once', async () => {
    const { live } = fakeCore();
    const fetched = vi.fn(async () => new Response(new Uint8Array(7), { status: 200 }));
    vi.stubGlobal('fetch', fetched);
    const audio = await playbackUrl('tamsu-1');
    expect(fetched).toHaveBeenCalledWith(COPY);
    expect(audio.url).toBe('blob:tamsu://localhost/7');
    expect(live.has(COPY)).toBe(true);
    expect(await audio.release()).toBe(true);
    expect(revoked).toEqual([audio.url]);
    expect(live.size).toBe(0);
    expect(await audio.release()).toBe(false);
    expect(revoked).toEqual([audio.url]);
  });

  it.each([
    ['a missing copy', async () => new Response('not found', { status: 404 }), /404/],
    ['a failed load', async () => Promise.reject(new TypeError('Load failed')), /Load failed/],
  ])('%s rejects and releases the copy', async (_name, answer, message) => {
    const { live } = fakeCore();
    vi.stubGlobal('fetch', vi.fn(answer));
    await expect(playbackUrl('tamsu-1')).rejects.toThrow(message);
    expect(live.size).toBe(0);
    expect(revoked).toEqual([]);
  });
});
