// The setup plan's rows: what the core chose and how its downloads go.
import { explainDownloadError } from '../bridge/downloads';
import type { DownloadItem } from '../bridge/types';

export const BUILTIN_MODEL_ID = 'gemma-4-e4b-it-q4';
export const SPEECH_MODEL_ID = 'nemotron-speech-streaming-en-0.6b-560ms-int8';
export const SYSTEM_SPEECH_ID = 'speechanalyzer';

export function modelStatus(item: DownloadItem | undefined, installed: boolean): string {
  if (!item) return installed ? 'ready' : 'queued';
  const phase = item.state;
  switch (phase.state) {
    case 'downloading':
      return `downloading ${Math.round((phase.pct ?? 0) * 100)}%`;
    case 'retrying':
      return `retrying, attempt ${phase.attempt ?? 1} of ${phase.of ?? 1}`;
    case 'failed':
      return `failed: ${explainDownloadError(phase.error ?? '').cause}`;
    default:
      return 'queued';
  }
}
