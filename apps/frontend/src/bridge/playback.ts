// A session's playback audio for an <audio> element. The core keeps one
// private copy of it and serves it at tamsu://localhost/playback/{token}.opus;
// the media player loads no custom scheme, so the page fetches the copy from
// its own origin and plays it through a blob: address.
import { api } from './api';

export interface PlaybackAudio {
  // The blob: address to give the element.
  url: string;
  // Frees the page's bytes and the core's copy; true when the core still
  // held that copy (a newer copy, a vault lock or a profile switch has
  // already released it otherwise). Only the first call asks the core.
  release(): Promise<boolean>;
}

export async function playbackUrl(sessionId: string): Promise<PlaybackAudio> {
  const copy = await api.sessionPlaybackUrl(sessionId);
  let bytes: Blob;
  try {
    const answer = await fetch(copy);
    if (!answer.ok) throw new Error(`The playback audio could not be read (${answer.status})`);
    bytes = await answer.blob();
  } catch (e) {
    // The copy stays private to the core only while it is live: a copy
    // the page cannot use is not left behind.
    await api.sessionPlaybackRelease(copy).catch(() => false);
    throw e;
  }
  const url = URL.createObjectURL(bytes);
  let released = false;
  return {
    url,
    async release() {
      if (released) return false;
      released = true;
      URL.revokeObjectURL(url);
      return api.sessionPlaybackRelease(copy);
    },
  };
}
