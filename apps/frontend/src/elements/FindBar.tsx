// Find in page: Ctrl+F (Command+F on macOS) opens it; the web view's own
// search finds the text, ignoring case and wrapping at the ends.
import { useEffect, useRef, useState } from 'react';

type FindingWindow = Window & {
  find?: (text: string, caseSensitive: boolean, backwards: boolean, wrapAround: boolean) => boolean;
};

function findInPage(text: string, backwards: boolean): void {
  if (text === '') return;
  (window as FindingWindow).find?.(text, false, backwards, true);
}

export function FindBar() {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === 'f') {
        e.preventDefault();
        setOpen(true);
        requestAnimationFrame(() => input.current?.select());
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const close = () => {
    setOpen(false);
    window.getSelection()?.removeAllRanges();
  };

  if (!open) return null;
  return (
    <div className="findbar" role="search">
      <input
        ref={input}
        className="findbar__input"
        type="text"
        placeholder="Find in page…"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            findInPage(text, e.shiftKey);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            close();
          }
        }}
      />
      <button
        type="button"
        className="findbar__btn"
        title="Previous (Shift+Enter)"
        aria-label="Previous match"
        onClick={() => findInPage(text, true)}
      >
        ▲
      </button>
      <button
        type="button"
        className="findbar__btn"
        title="Next (Enter)"
        aria-label="Next match"
        onClick={() => findInPage(text, false)}
      >
        ▼
      </button>
      <button type="button" className="findbar__btn" title="Close (Esc)" aria-label="Close find" onClick={close}>
        ✕
      </button>
    </div>
  );
}
