import { useRef, useState } from 'react';
import { useOutsideClick } from './outsideClick';

export interface RowMenuItem {
  label?: string;
  onSelect: () => void;
  danger?: boolean;
  disabled?: boolean;
  separated?: boolean;
}

export interface RowMenuProps {
  items: RowMenuItem[];
  label?: string;
  disabled?: boolean;
  busy?: boolean;
  up?: boolean;
}

export function RowMenu({ items, label = 'Row actions', disabled, busy, up }: RowMenuProps) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useOutsideClick(open, [root], () => setOpen(false));
  const shown = items.filter((item) => item.label);
  if (shown.length === 0) return null;
  return (
    <div className="row-menu" ref={root}>
      <button
        type="button"
        className="row-menu__kebab"
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={disabled || busy}
        onClick={() => setOpen(!open)}
      >
        {busy ? '…' : '⋯'}
      </button>
      {open ? (
        <div className={`row-menu__pop${up ? ' row-menu__pop--up' : ''}`} role="menu">
          {shown.map((item, i) => (
            <div key={i}>
              {item.separated && i > 0 ? <hr className="menu__sep" /> : null}
              <button
                type="button"
                role="menuitem"
                className={`menu__item${item.danger ? ' menu__item--danger' : ''}`}
                disabled={item.disabled}
                onClick={() => {
                  setOpen(false);
                  item.onSelect();
                }}
              >
                {item.label}
              </button>
            </div>
          ))}
        </div>
      ) : null}
    </div>
  );
}
