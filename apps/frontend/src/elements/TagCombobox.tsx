// A field that finds a tag by name, offers suggested tags, and creates a
// new tag with a colour when none matches.
import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties } from 'react';
import { createPortal } from 'react-dom';
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { has, needs } from '../bridge/needs';
import { refreshTags, useTags } from '../bridge/stores';
import type { Tag } from '../bridge/types';
import { ColorPicker, DEFAULT_TAG_COLOR } from './ColorPicker';
import { useOutsideClick } from './outsideClick';
import { tagStyle, type SuggestedEntry } from './tags';

const GAP = 4;
const EDGE = 12;
const MAX_HEIGHT = 240;
const MIN_BELOW = 160;

// Below the field when there is room enough, else where there is more.
export function popupPlace(field: { top: number; bottom: number; left: number; width: number }, windowHeight: number) {
  const below = windowHeight - field.bottom - EDGE;
  const above = field.top - EDGE;
  const down = below >= MIN_BELOW || below >= above;
  const space = down ? below : above;
  const maxHeight = Math.max(0, Math.min(MAX_HEIGHT, space));
  const style: CSSProperties = { left: field.left, width: field.width, maxHeight };
  if (down) style.top = field.bottom + GAP;
  else style.bottom = windowHeight - field.top + GAP;
  return { down, style };
}

// What a screen needs before it offers the field; creating a tag needs
// one more.
export const TAG_PICKER = needs('tag picker', ['list_tags', 'search_tags']);
export const TAG_CREATE = needs('tag picker: create a tag', ['create_tag']);

export interface TagComboboxProps {
  excludeIds: string[];
  onPick: (tag: Tag) => void;
  suggested?: SuggestedEntry[];
  onDismissSuggestion?: (tagId: string) => void;
}

export function TagCombobox({ excludeIds, onPick, suggested = [], onDismissSuggestion }: TagComboboxProps) {
  const tags = useTags();
  const [query, setQuery] = useState('');
  const [open, setOpen] = useState(false);
  const [found, setFound] = useState<Tag[] | null>(null);
  const [creating, setCreating] = useState(false);
  const [color, setColor] = useState(DEFAULT_TAG_COLOR);
  // Whether the colour field reads a colour: while it does not, `color` is
  // still the last whole one and creating waits.
  const [colorValid, setColorValid] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The last search's failure, until a search answers.
  const [searchError, setSearchError] = useState<string | null>(null);
  const [place, setPlace] = useState<CSSProperties>({});
  const field = useRef<HTMLInputElement>(null);
  const popup = useRef<HTMLDivElement>(null);
  const searchSeq = useRef(0);

  const trimmed = query.trim();

  const close = () => {
    searchSeq.current += 1;
    setOpen(false);
    setCreating(false);
  };
  useOutsideClick(open, [field, popup], close);

  // A newer query, or closing, discards an older answer; a failed search
  // keeps what is shown and says why.
  useEffect(() => {
    const mine = ++searchSeq.current;
    if (trimmed === '') {
      setFound(null);
      setSearchError(null);
      return;
    }
    api
      .searchTags(trimmed)
      .then((result) => {
        if (mine !== searchSeq.current) return;
        setFound(result);
        setSearchError(null);
      })
      .catch((e) => {
        if (mine === searchSeq.current) setSearchError(errorText(e));
      });
  }, [trimmed]);

  useLayoutEffect(() => {
    if (!open) return undefined;
    const update = () => {
      const rect = field.current?.getBoundingClientRect();
      if (rect) setPlace(popupPlace(rect, window.innerHeight).style);
    };
    update();
    window.addEventListener('scroll', update, true);
    window.addEventListener('resize', update);
    return () => {
      window.removeEventListener('scroll', update, true);
      window.removeEventListener('resize', update);
    };
  }, [open]);

  const suggestedIds = new Set(suggested.map((s) => s.tag.id));
  const options =
    trimmed === ''
      ? tags.filter((t) => !excludeIds.includes(t.id) && !suggestedIds.has(t.id))
      : (found ?? []).filter((t) => !excludeIds.includes(t.id));
  const showSuggested = trimmed === '' && suggested.length > 0;
  const offerCreate = has(TAG_CREATE) && trimmed !== '' && !options.some((t) => t.name.toLowerCase() === trimmed.toLowerCase());

  const pick = (tag: Tag) => {
    onPick(tag);
    setQuery('');
    close();
  };

  const create = async () => {
    if (!colorValid) return;
    setBusy(true);
    setError(null);
    try {
      const tag = await api.createTag({ name: trimmed, color_hex: color });
      await refreshTags();
      pick(tag);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="tag-combobox">
      <input
        ref={field}
        className="tag-combobox__input"
        type="text"
        placeholder="+ add tag"
        role="combobox"
        aria-expanded={open}
        value={query}
        onFocus={() => setOpen(true)}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            close();
            return;
          }
          if (e.key !== 'Enter' || trimmed === '' || busy) return;
          // Enter takes the tag of that name, or offers to create it (and
          // creates it once the form is open).
          e.preventDefault();
          const exact = options.find((t) => t.name.toLowerCase() === trimmed.toLowerCase());
          if (creating) void create();
          else if (exact) pick(exact);
          else if (offerCreate) {
            setColor(DEFAULT_TAG_COLOR);
            setError(null);
            setOpen(true);
            setCreating(true);
          }
        }}
        onChange={(e) => {
          setQuery(e.target.value);
          setOpen(true);
          setCreating(false);
        }}
      />
      {open
        ? createPortal(
            <div className="tag-combobox__pop" ref={popup} style={place} role="listbox">
              {creating ? (
                <div className="tag-combobox__form">
                  <div>Color for &quot;{trimmed}&quot;</div>
                  <ColorPicker value={color} onChange={setColor} onValidity={setColorValid} />
                  {error !== null ? <div className="tag-combobox__error">{error}</div> : null}
                  <div style={{ display: 'flex', gap: 8 }}>
                    <button type="button" className="btn btn--primary" disabled={busy || !colorValid} onClick={() => void create()}>
                      Create &amp; add
                    </button>
                    <button type="button" className="btn" disabled={busy} onClick={() => setCreating(false)}>
                      Cancel
                    </button>
                  </div>
                </div>
              ) : (
                <>
                  {showSuggested ? (
                    <>
                      <div className="tag-combobox__section">Suggested</div>
                      {suggested.map((s) => (
                        <div key={s.tag.id} className="tag-combobox__suggestion" style={tagStyle(s.tag)}>
                          <button
                            type="button"
                            className="tag-combobox__option"
                            role="option"
                            aria-selected={false}
                            title={s.evidence}
                            onClick={() => pick(s.tag)}
                          >
                            <span className="tag-chip__dot" aria-hidden="true" />
                            <span className="tag-combobox__name">{s.tag.name}</span>
                            <span className="tag-combobox__evidence">{s.evidence}</span>
                          </button>
                          <button
                            type="button"
                            className="tag-combobox__dismiss"
                            aria-label={`Dismiss suggestion ${s.tag.name}`}
                            onClick={() => onDismissSuggestion?.(s.tag.id)}
                          >
                            ×
                          </button>
                        </div>
                      ))}
                      <hr className="menu__sep" />
                      <div className="tag-combobox__section">All tags</div>
                    </>
                  ) : null}
                  {searchError !== null && trimmed !== '' ? <div className="tag-combobox__error">{searchError}</div> : null}
                  {options.map((tag) => (
                    <button
                      key={tag.id}
                      type="button"
                      className="tag-combobox__option"
                      role="option"
                      aria-selected={false}
                      style={tagStyle(tag)}
                      onClick={() => pick(tag)}
                    >
                      <span className="tag-chip__dot" aria-hidden="true" />
                      <span className="tag-combobox__name">{tag.name}</span>
                      <span className="tag-combobox__count">{tag.use_count}×</span>
                    </button>
                  ))}
                  {offerCreate ? (
                    <button
                      type="button"
                      className="tag-combobox__option tag-combobox__create"
                      role="option"
                      aria-selected={false}
                      onClick={() => {
                        setColor(DEFAULT_TAG_COLOR);
                        setError(null);
                        setCreating(true);
                      }}
                    >
                      + create &quot;{trimmed}&quot;
                    </button>
                  ) : null}
                  {options.length === 0 && !offerCreate && !showSuggested ? (
                    <div className="tag-combobox__note">
                      {has(TAG_CREATE) ? 'no tags yet — type a name to create one' : trimmed === '' ? 'no tags yet' : 'no tag of that name'}
                    </div>
                  ) : null}
                </>
              )}
            </div>,
            document.body,
          )
        : null}
    </div>
  );
}
