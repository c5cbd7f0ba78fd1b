// The record hot-key field: shows the accelerator as keycaps and, after a
// click, takes the next shortcut pressed.
import { useEffect, useRef, useState } from 'react';
import { acceleratorOf, currentPlatform, displayParts } from './hotkey';

export interface HotkeyFieldProps {
  value: string | null;
  onChange: (accelerator: string | null) => void;
  error?: string | null;
}

export function HotkeyField({ value, onChange, error }: HotkeyFieldProps) {
  const [capturing, setCapturing] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const report = useRef(onChange);
  report.current = onChange;

  useEffect(() => {
    if (!capturing) return undefined;
    button.current?.focus();
    // Registered on the window's capture phase, so it runs before the
    // page's other key handlers (zoom, find, dialogs) and keeps the key
    // from them.
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.key === 'Escape') {
        setCapturing(false);
        return;
      }
      const accelerator = acceleratorOf(e);
      if (accelerator === null) return;
      setCapturing(false);
      report.current(accelerator);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [capturing]);

  const parts = value ? displayParts(value, currentPlatform()) : [];
  return (
    <div>
      <span className="hotkey-field">
        <button
          ref={button}
          type="button"
          className="btn hotkey-field__button"
          data-accel={value ?? 'off'}
          aria-label={capturing ? 'Keyboard shortcut, press keys to set' : value ? `Keyboard shortcut ${parts.join(' ')}` : 'Keyboard shortcut: none'}
          onClick={() => setCapturing(true)}
          onBlur={() => setCapturing(false)}
        >
          {capturing
            ? 'Press a shortcut, Esc to cancel'
            : value
              ? parts.map((part, i) => (
                  <span key={i} className="keycap">
                    {part}
                  </span>
                ))
              : 'Off'}
        </button>
        {value && !capturing ? (
          <button type="button" className="btn-link" onClick={() => onChange(null)}>
            Clear
          </button>
        ) : null}
      </span>
      {error ? (
        <p className="meta meta--danger" aria-live="polite">
          {error}
        </p>
      ) : null}
    </div>
  );
}
