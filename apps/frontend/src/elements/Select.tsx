// The interface's own drop-down, with keyboard moves and type-ahead.
import { useEffect, useId, useRef, useState, type KeyboardEvent } from 'react';
import { useOutsideClick } from './outsideClick';

export interface SelectOption<V extends string | number = string> {
  value: V;
  label: string;
  disabled?: boolean;
}

export interface SelectProps<V extends string | number = string> {
  value: V | null | undefined;
  options: SelectOption<V>[];
  onChange: (value: V) => void;
  onOpen?: () => void;
  label?: string;
  disabled?: boolean;
  className?: string;
}

// A drop-down's choices for a value that may name something deleted since
// it was saved (a prompt, a destination, a tag): once the list is read, a
// value it lacks is offered as `missing`, so the drop-down says so instead
// of reading blank.
export function withMissing<V extends string>(options: SelectOption<V>[], value: V | null | undefined, missing: string, read: boolean): SelectOption<V>[] {
  if (!read || !value || options.some((option) => option.value === value)) return options;
  return [...options, { value, label: missing }];
}

// Keys typed within this time of each other make one search text.
export const TYPE_AHEAD_MS = 900;

export function Select<V extends string | number = string>({
  value,
  options,
  onChange,
  onOpen,
  label,
  disabled,
  className,
}: SelectProps<V>) {
  const id = useId();
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(-1);
  const typed = useRef({ text: '', at: 0 });
  const root = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);

  const selectedIndex = options.findIndex((o) => o.value === value);
  const selected = selectedIndex >= 0 ? options[selectedIndex] : undefined;
  const enabled = (i: number) => i >= 0 && i < options.length && !options[i].disabled;
  const firstEnabled = () => options.findIndex((o) => !o.disabled);
  const lastEnabled = () => {
    for (let i = options.length - 1; i >= 0; i -= 1) if (!options[i].disabled) return i;
    return -1;
  };

  useOutsideClick(open, [root], () => setOpen(false), false);

  useEffect(() => {
    if (!open || active < 0) return;
    const el = list.current?.children[active] as HTMLElement | undefined;
    el?.scrollIntoView?.({ block: 'nearest' });
  }, [open, active]);

  const openList = () => {
    setActive(enabled(selectedIndex) ? selectedIndex : firstEnabled());
    typed.current = { text: '', at: 0 };
    setOpen(true);
    onOpen?.();
    trigger.current?.focus();
  };

  const choose = (i: number) => {
    setOpen(false);
    trigger.current?.focus();
    if (!enabled(i)) return;
    if (options[i].value !== value) onChange(options[i].value);
  };

  const move = (from: number, step: 1 | -1) => {
    for (let i = from + step; i >= 0 && i < options.length; i += step) if (enabled(i)) return i;
    return from;
  };

  const typeAhead = (ch: string) => {
    const now = Date.now();
    const t = typed.current;
    t.text = now - t.at < TYPE_AHEAD_MS ? t.text + ch : ch;
    t.at = now;
    const needle = t.text.toLowerCase();
    const from = open ? active : selectedIndex;
    for (let k = 1; k <= options.length; k += 1) {
      const i = (((from + k) % options.length) + options.length) % options.length;
      if (enabled(i) && options[i].label.toLowerCase().startsWith(needle)) {
        if (open) setActive(i);
        else choose(i);
        return;
      }
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    const key = e.key;
    if (!open) {
      if (key === 'ArrowDown' || key === 'ArrowUp' || key === 'Enter' || key === ' ') {
        e.preventDefault();
        openList();
        return;
      }
    } else {
      switch (key) {
        case 'ArrowDown':
          e.preventDefault();
          setActive(move(active, 1));
          return;
        case 'ArrowUp':
          e.preventDefault();
          setActive(move(active, -1));
          return;
        case 'Home':
          e.preventDefault();
          setActive(firstEnabled());
          return;
        case 'End':
          e.preventDefault();
          setActive(lastEnabled());
          return;
        case 'Enter':
        case ' ':
          e.preventDefault();
          choose(active);
          return;
        case 'Escape':
          e.preventDefault();
          e.stopPropagation();
          setOpen(false);
          return;
        case 'Tab':
          setOpen(false);
          return;
      }
    }
    if (key.length === 1 && key !== ' ' && !e.ctrlKey && !e.altKey && !e.metaKey) {
      e.preventDefault();
      typeAhead(key);
    }
  };

  const noOptions = options.length === 0;
  return (
    <div className={`select${className ? ` ${className}` : ''}`} ref={root}>
      <button
        ref={trigger}
        type="button"
        className="select__trigger"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={label}
        aria-controls={open ? `${id}-list` : undefined}
        aria-activedescendant={open && active >= 0 ? `${id}-opt-${active}` : undefined}
        disabled={disabled || noOptions}
        onClick={() => (open ? setOpen(false) : openList())}
        onKeyDown={onKeyDown}
      >
        <span className="select__value">{selected ? selected.label : ''}</span>
        <span className="select__caret" aria-hidden="true">
          ▾
        </span>
      </button>
      {open ? (
        <ul className="select__pop" role="listbox" id={`${id}-list`} ref={list}>
          {options.map((o, i) => (
            <li
              key={String(o.value)}
              id={`${id}-opt-${i}`}
              role="option"
              aria-selected={o.value === value}
              aria-disabled={o.disabled ? true : undefined}
              data-active={i === active ? 'true' : undefined}
              className={`select__option${o.value === value ? ' is-on' : ''}`}
              onMouseEnter={() => setActive(i)}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => choose(i)}
            >
              {o.label}
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
