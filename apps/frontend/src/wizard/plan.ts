// The setup plan's rows: what the core chose and how its downloads go.
import { downloadStatusLine } from '../bridge/downloads';
import type { DownloadItem } from '../bridge/types';

export const BUILTIN_MODEL_ID = 'gemma-4-e4b-it-q4';
export const SPEECH_MODEL_ID = 'nemotron-speech-streaming-en-0.6b-560ms-int8';
export const SYSTEM_SPEECH_ID = 'speechanalyzer';

// A plan row's download status: the queue's own status line while the
// model has an entry ("Waiting to start", the percentage, "Trying again —
// attempt …", the failure's cause and advice); without one, "ready" once
// installed, and what a model that can never come means.
export function modelStatus(item: DownloadItem | undefined, installed: boolean, downloadable = true): string {
  if (item) return downloadStatusLine(item);
  if (installed) return 'ready';
  return downloadable ? 'Waiting to start' : NOT_DOWNLOADABLE;
}

export const NOT_DOWNLOADABLE = "This build can't download it.";
