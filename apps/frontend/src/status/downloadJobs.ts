// The background downloads as the window reports them: the status area's
// line per download, and the groups the download toasts and that line share.
import { downloadStatusLine } from '../bridge/downloads';
import type { DownloadItem } from '../bridge/types';
import type { Route } from '../app/route';

export interface DownloadGroup {
  id: string;
  kinds: string[];
  // What is downloaded, as the status area names it.
  what: string;
  title: string;
  failed: string;
  ready: string;
  // Where else a failed download is retried, as the failure's toast says
  // it ("in Settings → Providers"), and the toast's button that goes there.
  retryPlace: string;
  opens: { label: string; route: Route };
}

const OPEN_PROVIDERS = { label: 'Open Settings', route: { name: 'settings', section: 'Providers' } } as const;

export const LLM_DOWNLOAD: DownloadGroup = {
  id: 'download-llm',
  kinds: ['llm'],
  what: 'Tamsu’s AI model',
  title: 'Downloading Tamsu’s AI model',
  failed: 'Tamsu’s AI model could not be downloaded',
  ready: 'Tamsu’s AI model is ready',
  retryPlace: 'in Settings → Providers',
  opens: OPEN_PROVIDERS,
};
export const SPEECH_DOWNLOAD: DownloadGroup = {
  id: 'download-asr',
  kinds: ['asr', 'sa-assets'],
  what: 'Speech model',
  title: 'Downloading speech model',
  failed: 'The speech model could not be downloaded',
  ready: 'Speech model is ready',
  retryPlace: 'in Settings → Providers',
  opens: OPEN_PROVIDERS,
};
export const VOICE_DOWNLOAD: DownloadGroup = {
  id: 'download-voice',
  kinds: ['voice'],
  what: 'Voice models',
  title: 'Downloading voice models',
  failed: 'The voice models could not be downloaded',
  ready: 'Voice models are ready',
  // Offered on every meeting's participants, and in Nerd Mode's Voiceprints.
  retryPlace: 'on a meeting’s Participants tab',
  opens: { label: 'Open Library', route: { name: 'library' } },
};
export const SEARCH_DOWNLOAD: DownloadGroup = {
  id: 'download-search',
  kinds: ['search'],
  what: 'Search model',
  title: 'Downloading search model',
  failed: 'The search model could not be downloaded',
  ready: 'Search model is ready',
  retryPlace: 'on the Search page',
  opens: { label: 'Open Search', route: { name: 'search' } },
};
export const DOWNLOAD_GROUPS = [LLM_DOWNLOAD, SPEECH_DOWNLOAD, VOICE_DOWNLOAD, SEARCH_DOWNLOAD];

export function groupOf(kind: string): DownloadGroup | undefined {
  return DOWNLOAD_GROUPS.find((g) => g.kinds.includes(kind));
}

// The download each group that has one is on: the item being downloaded
// now, else the group's first queue item. A failed item stays in the queue
// while the runner goes on to the next, and is no news of the one running.
export function groupDownloads(queue: readonly DownloadItem[]): { group: DownloadGroup; item: DownloadItem }[] {
  const found: { group: DownloadGroup; item: DownloadItem }[] = [];
  for (const group of DOWNLOAD_GROUPS) {
    const items = queue.filter((i) => group.kinds.includes(i.kind));
    const item = items.find((i) => i.state.state === 'downloading') ?? items[0];
    if (item) found.push({ group, item });
  }
  return found;
}

// The groups with a download that has failed for good.
export function failedGroups(queue: readonly DownloadItem[]): Set<string> {
  return new Set(DOWNLOAD_GROUPS.filter((g) => queue.some((i) => g.kinds.includes(i.kind) && i.state.state === 'failed')).map((g) => g.id));
}

// The status area's short state of a download; its full status line is
// the tooltip.
export function downloadJobState(item: DownloadItem): string {
  const phase = item.state;
  if (phase.state === 'retrying') return `Trying again — attempt ${phase.attempt} of ${phase.of}`;
  if (phase.state === 'failed') return 'Download failed';
  return downloadStatusLine(item);
}

// The fraction done, while it is known.
export function downloadFraction(item: DownloadItem): number | null {
  const phase = item.state;
  if (phase.state !== 'downloading' || item.indeterminate || typeof phase.pct !== 'number') return null;
  return Math.min(1, Math.max(0, phase.pct));
}
