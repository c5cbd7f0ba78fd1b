// The row that names a copy of a prompt: its field takes the focus when the
// row opens, Enter or "Save" saves a name that is not blank, "Cancel" closes.
import { useEffect, useRef } from 'react';

export function CopyNameRow({
  value,
  onChange,
  onSave,
  onCancel,
}: {
  value: string;
  onChange: (name: string) => void;
  onSave: () => void;
  onCancel: () => void;
}) {
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
  }, []);
  return (
    <div style={{ display: 'flex', gap: 8 }}>
      <input
        ref={input}
        type="text"
        placeholder="New prompt name"
        value={value}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') onSave();
        }}
      />
      <button type="button" className="btn btn--primary" disabled={value.trim() === ''} onClick={onSave}>
        Save
      </button>
      <button type="button" className="btn" onClick={onCancel}>
        Cancel
      </button>
    </div>
  );
}
