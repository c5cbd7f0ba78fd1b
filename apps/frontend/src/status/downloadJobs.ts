// The background downloads as the window reports them: the status area's
// line per download, and the groups the download toasts and that line share.
import { downloadStatusLine } from '../bridge/downloads';
import type { DownloadItem } from '../bridge/types';

export interface DownloadGroup {
  id: string;
  kinds: string[];
  // What is downloaded, as the status area names it.
  what: string;
  title: string;
  failed: string;
  ready: string;
}

export const LLM_DOWNLOAD: DownloadGroup = {
  id: 'download-llm',
  kinds: ['llm'],
  what: 'Tamsu’s AI model',
  title: 'Downloading Tamsu’s AI model',
  failed: 'Tamsu’s AI model could not be downloaded',
  ready: 'Tamsu’s AI model is ready',
};
export const SPEECH_DOWNLOAD: DownloadGroup = {
  id: 'download-asr',
  kinds: ['asr', 'sa-assets'],
  what: 'Speech model',
  title: 'Downloading speech model',
  failed: 'The speech model could not be downloaded',
  ready: 'Speech model is ready',
};
export const VOICE_DOWNLOAD: DownloadGroup = {
  id: 'download-voice',
  kinds: ['voice'],
  what: 'Voice models',
  title: 'Downloading voice models',
  failed: 'The voice models could not be downloaded',
  ready: 'Voice models are ready',
};
export const SEARCH_DOWNLOAD: DownloadGroup = {
  id: 'download-search',
  kinds: ['search'],
  what: 'Search model',
  title: 'Downloading search model',
  failed: 'The search model could not be downloaded',
  ready: 'Search model is ready',
};
export const DOWNLOAD_GROUPS = [LLM_DOWNLOAD, SPEECH_DOWNLOAD, VOICE_DOWNLOAD, SEARCH_DOWNLOAD];

// Where a failed download is retried.
export const RETRY_PLACE = 'Settings → Providers';

export function groupOf(kind: string): DownloadGroup | undefined {
  return DOWNLOAD_GROUPS.find((g) => g.kinds.includes(kind));
}

// The first queue item of each group that has one: the download each
// group is on.
export function groupDownloads(queue: readonly DownloadItem[]): { group: DownloadGroup; item: DownloadItem }[] {
  const found: { group: DownloadGroup; item: DownloadItem }[] = [];
  for (const group of DOWNLOAD_GROUPS) {
    const item = queue.find((i) => group.kinds.includes(i.kind));
    if (item) found.push({ group, item });
  }
  return found;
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
