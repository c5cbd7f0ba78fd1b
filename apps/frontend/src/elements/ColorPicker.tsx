import { useEffect, useRef, useState, type CSSProperties } from 'react';

export const TAG_PALETTE = [
  '#DD3131', '#EB760F', '#E0B406', '#73A923', '#2BA13B', '#1FA382',
  '#1C9AAB', '#1E81C8', '#3664E2', '#7B5AD8', '#B450CE', '#DD4099',
];
export const DEFAULT_TAG_COLOR = TAG_PALETTE[0];

export function isValidColor(text: string): boolean {
  return /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.test(text);
}

// The native chooser takes only the six-digit form.
function sixDigits(color: string): string {
  if (color.length === 4) return `#${color[1]}${color[1]}${color[2]}${color[2]}${color[3]}${color[3]}`.toLowerCase();
  return color.toLowerCase();
}

// `onValidity` hears whether the typed field holds a colour: while it does
// not, `value` is still the last colour chosen, not what the field reads.
// `typed` tells a colour read from the field, which may be the prefix of a
// longer one still being typed (#1E8 on the way to #1E8F2A), from one chosen
// with a swatch or the chooser.
export function ColorPicker({
  value,
  onChange,
  onValidity,
}: {
  value: string;
  onChange: (color: string, typed: boolean) => void;
  onValidity?: (valid: boolean) => void;
}) {
  const [text, setText] = useState(value);
  const validity = useRef(onValidity);
  validity.current = onValidity;
  // A colour chosen elsewhere (a swatch, the chooser) shows in the field.
  useEffect(() => {
    setText((current) => (isValidColor(current) && current.toLowerCase() === value.toLowerCase() ? current : value));
    validity.current?.(isValidColor(value));
  }, [value]);
  const choose = (color: string) => {
    setText(color);
    onValidity?.(true);
    onChange(color, false);
  };
  const valid = isValidColor(text);
  return (
    <div className="color-picker">
      <div className="color-picker__grid">
        {TAG_PALETTE.map((color) => {
          const selected = color.toLowerCase() === value.toLowerCase();
          return (
            <button
              key={color}
              type="button"
              className={`color-picker__swatch${selected ? ' color-picker__swatch--sel' : ''}`}
              style={{ '--swatch': color } as CSSProperties}
              aria-label={color}
              aria-pressed={selected}
              onClick={() => choose(color)}
            />
          );
        })}
      </div>
      <div className="color-picker__row">
        <input
          className="color-picker__native"
          type="color"
          aria-label="Pick a color"
          value={sixDigits(isValidColor(value) ? value : DEFAULT_TAG_COLOR)}
          onChange={(e) => choose(e.target.value)}
        />
        <input
          className="color-picker__hex"
          type="text"
          placeholder="#RRGGBB"
          value={text}
          onChange={(e) => {
            const typed = e.target.value;
            setText(typed);
            onValidity?.(isValidColor(typed));
            if (isValidColor(typed)) onChange(typed, true);
          }}
        />
        {valid ? null : <span className="color-picker__invalid">invalid hex</span>}
      </div>
    </div>
  );
}
