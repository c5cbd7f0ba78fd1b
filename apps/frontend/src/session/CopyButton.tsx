// Copies a transcript or summary; without a summarizer it adds a header
// that tells another assistant what to do with the text.
import { useEffect, useRef, useState } from 'react';
import { copyText } from '../bridge/shell';
import { copyPayload, LARGE_COPY } from './detail';

export function CopyButton({ kind, text, configured }: { kind: 'transcript' | 'summary'; text: string; configured: boolean }) {
  const [label, setLabel] = useState('Copy');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  const show = (next: string, ms: number) => {
    setLabel(next);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => setLabel('Copy'), ms);
  };
  return (
    <button
      type="button"
      className="btn"
      disabled={text === ''}
      title={configured ? 'Copy to clipboard' : 'Copy with an AI prompt header (no summarizer configured — paste into ChatGPT, Claude, etc.)'}
      onClick={() => {
        const payload = copyPayload(kind, text, configured);
        copyText(payload).then(
          () => show(payload.length > LARGE_COPY ? 'Copied (large — may truncate)' : 'Copied ✓', 2500),
          () => show('Copy failed', 4000),
        );
      }}
    >
      {label}
    </button>
  );
}
