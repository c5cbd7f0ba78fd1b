// Explaining download failures and the status lines of queue items.
import type { DownloadItem } from './types';

export interface DownloadExplanation {
  cause: string;
  advice: string;
}

const AGAIN_ELSEWHERE = 'Tamsu discarded it. Try again on a different network.';

// Checked in order; the first that matches explains. A text that names both
// a checksum failure and a time-out is a checksum failure.
const RULES: { test: (text: string) => boolean; cause: string; advice: string }[] = [
  {
    test: (t) => ['no space', 'not enough space', 'disk full', 'quota'].some((p) => t.includes(p)),
    cause: 'There is not enough free space for this model',
    advice: 'Free up some space, then try again.',
  },
  {
    test: (t) => ['permission denied', 'access is denied', 'read-only', 'not permitted'].some((p) => t.includes(p)),
    cause: 'Tamsu could not write to its models folder',
    advice: "Check the folder's permissions, then try again.",
  },
  {
    test: (t) => t.includes('worker missing'),
    cause: "Tamsu's model engine is missing from this install",
    advice: 'Reinstall Tamsu.',
  },
  {
    test: (t) => t.includes('sha256 mismatch'),
    cause: 'The downloaded file did not match the checksum Tamsu has for it',
    advice: AGAIN_ELSEWHERE,
  },
  {
    test: (t) => t.includes('size mismatch'),
    cause: 'The download server sent a file of another size than Tamsu expects',
    advice: AGAIN_ELSEWHERE,
  },
  {
    test: (t) =>
      [
        'timed out',
        'timeout',
        'connection',
        'no route',
        'unreachable',
        'failed to lookup address',
        'error sending request',
        'error status',
        // The core's HTTP client: no name service, nothing listening.
        'could not resolve',
        "couldn't resolve",
        'failed to connect',
        "couldn't connect",
      ].some((p) => t.includes(p)) ||
      /\bdns\b/.test(t) ||
      /(^|[^0-9])50[234]([^0-9]|$)/.test(t),
    cause: 'Tamsu could not reach the download server',
    advice: 'Check your internet connection, then try again.',
  },
];

export function explainDownloadError(text: string): DownloadExplanation {
  const lower = text.toLowerCase();
  for (const rule of RULES) {
    if (rule.test(lower)) return { cause: rule.cause, advice: rule.advice };
  }
  return { cause: 'The download did not finish', advice: 'Try again.' };
}

export function downloadStatusLine(item: DownloadItem): string {
  const phase = item.state;
  switch (phase.state) {
    case 'queued':
      return 'Waiting to start';
    case 'downloading':
      return item.indeterminate ? 'Downloading…' : `${Math.round((phase.pct ?? 0) * 100)}%`;
    case 'retrying': {
      const { cause } = explainDownloadError(phase.error ?? '');
      return `Trying again — attempt ${phase.attempt} of ${phase.of}. ${cause}.`;
    }
    case 'failed': {
      const { cause, advice } = explainDownloadError(phase.error ?? '');
      return `${cause}. ${advice}`;
    }
  }
  return '';
}

// The shorter line that lists show; none while nothing went wrong.
export function downloadProblemLine(item: DownloadItem): string | null {
  const phase = item.state;
  if (phase.state === 'failed') {
    const { cause, advice } = explainDownloadError(phase.error ?? '');
    return `${cause}. ${advice}`;
  }
  if (phase.state === 'retrying') {
    const { cause } = explainDownloadError(phase.error ?? '');
    return `Attempt ${(phase.attempt ?? 1) - 1} failed: ${cause}.`;
  }
  return null;
}
