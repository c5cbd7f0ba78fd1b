import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore, removeFakeCore } from '../../test/fake-core/inProcess';
import { mediaAddress, playbackUrl } from './playback';

// The program's own engine on a Linux desktop.
const WEBKIT_GTK = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';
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
    // The page holds the bytes: the core's decrypted copy is already gone,
    // so a program killed while the meeting is open leaves none behind.
    expect(live.size).toBe(0);
    expect(revoked).toEqual([]);
    expect(await audio.release()).toBe(true);
    expect(revoked).toEqual([audio.url]);
    expect(live.size).toBe(0);
    expect(await audio.release()).toBe(false);
    expect(revoked).toEqual([audio.url]);
  });

  it('plays the copy from a data: address in WebKitGTK, whose player never ends a blob: load', async () => {
    const { live } = fakeCore();
    vi.stubGlobal('navigator', { userAgent: WEBKIT_GTK });
    // The page's own Blob, as the engine's fetch gives it.
    const bytes = new Blob([new Uint8Array([79, 103, 103, 83, 0, 2])], { type: 'audio/ogg' });
    vi.stubGlobal('fetch', vi.fn(async () => ({ ok: true, status: 200, blob: async () => bytes })));
    const audio = await playbackUrl('tamsu-1');
    expect(audio.url).toBe('data:audio/ogg;base64,T2dnUwAC');
    expect(await audio.release()).toBe(true);
    expect(live.size).toBe(0);
    expect(revoked).toEqual([]);
  });

  it('tells a copy another one replaced while the page read it', async () => {
    const { live } = fakeCore();
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => {
        live.clear();
        return new Response(new Uint8Array(3), { status: 200 });
      }),
    );
    const audio = await playbackUrl('tamsu-1');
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

describe('mediaAddress', () => {
  const made: string[] = [];
  const revoked: string[] = [];
  const { createObjectURL, revokeObjectURL } = URL;
  beforeEach(() => {
    made.length = 0;
    revoked.length = 0;
    URL.createObjectURL = () => {
      made.push(`blob:test/${made.length}`);
      return made[made.length - 1];
    };
    URL.revokeObjectURL = (url: string) => void revoked.push(url);
  });
  afterEach(() => {
    URL.createObjectURL = createObjectURL;
    URL.revokeObjectURL = revokeObjectURL;
  });

  it.each([
    ['WebKitGTK', WEBKIT_GTK, 'data:audio/wav;base64,UklGRg=='],
    ['Chromium on Linux', 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36', 'data:audio/wav;base64,UklGRg=='],
    ['Safari on macOS', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15', 'blob:test/0'],
    ['Chrome on Android', 'Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36', 'blob:test/0'],
  ])('%s gets its address, freed by its revoke', async (_name, agent, url) => {
    const address = await mediaAddress(new Blob([new Uint8Array([82, 73, 70, 70])], { type: 'audio/wav' }), agent);
    expect(address.url).toBe(url);
    address.revoke();
    expect(revoked).toEqual(url.startsWith('blob:') ? [url] : []);
  });
});
