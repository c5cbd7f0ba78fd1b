// A session's playback audio for an <audio> element. The core keeps one
// private copy of it and serves it at tamsu://localhost/playback/{token}.opus;
// the media player loads no custom scheme, so the page fetches the copy from
// its own origin and plays it from the page's own address for its bytes
// (mediaAddress, below).
import { api } from './api';

// WebKitGTK's media player never ends its load of a blob: address: the
// element stays at "future data" and "loading" for as long as it lives, and
// its controls keep their loading spinner, which the engine draws every
// frame whatever the desktop's motion setting, and with it the frosted
// layers over the page (most of a processor on a software-drawn desktop).
// A short clip there does not play from a blob: at all. It loads a data:
// address to its end. Elsewhere a blob: address costs less memory.
export function mediaAsDataUrl(userAgent: string): boolean {
  return /Linux/.test(userAgent) && !/Android/.test(userAgent);
}

export interface MediaAddress {
  url: string;
  // Frees what the address holds; a data: address holds nothing apart.
  revoke(): void;
}

// An address for an <audio> element that plays `bytes` to their end.
export async function mediaAddress(bytes: Blob, userAgent: string = navigator.userAgent): Promise<MediaAddress> {
  if (!mediaAsDataUrl(userAgent)) {
    const url = URL.createObjectURL(bytes);
    return { url, revoke: () => URL.revokeObjectURL(url) };
  }
  const url = await new Promise<string>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error('The audio could not be read.'));
    reader.readAsDataURL(bytes);
  });
  return { url, revoke: () => {} };
}

export interface PlaybackAudio {
  // The address to give the element.
  url: string;
  // Frees the page's bytes; true when the core still held the copy when the
  // page had read it (a newer copy, a vault lock or a profile switch had
  // released it otherwise). Only the first call answers true.
  release(): Promise<boolean>;
}

export async function playbackUrl(sessionId: string): Promise<PlaybackAudio> {
  const copy = await api.sessionPlaybackUrl(sessionId);
  let address: MediaAddress | null = null;
  let failure: unknown = null;
  try {
    const answer = await fetch(copy);
    if (!answer.ok) throw new Error(`The playback audio could not be read (${answer.status})`);
    address = await mediaAddress(await answer.blob());
  } catch (e) {
    failure = e;
  }
  // The core's decrypted copy is wanted only while the page reads it: once
  // the page holds the bytes (or could not read them) it goes, rather than
  // when the screen closes, so a program killed while a meeting is open
  // leaves no copy of its audio behind.
  const held = await api.sessionPlaybackRelease(copy).catch(() => false);
  if (address === null) throw failure;
  const shown = address;
  let released = false;
  return {
    url: shown.url,
    async release() {
      if (released) return false;
      released = true;
      shown.revoke();
      return held;
    },
  };
}
