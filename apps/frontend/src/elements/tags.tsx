// Tag elements: the chip, ghost suggestions, the tags-from-last-time chip,
// the suggested entries of the combobox and the tag prompt dialog.
import { useState, type CSSProperties } from 'react';
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { needs } from '../bridge/needs';
import { refreshTags } from '../bridge/stores';
import type { Tag, TagEvidence, TagSuggestions } from '../bridge/types';
import { useDialogEscape } from './escape';

export function tagStyle(tag: Pick<Tag, 'color_hex'>): CSSProperties {
  return tag.color_hex ? ({ '--tag-color': tag.color_hex } as CSSProperties) : {};
}

export function TagChip({ tag, onEdit, onRemove }: { tag: Tag; onEdit?: () => void; onRemove?: () => void }) {
  return (
    <span className="tag-chip" style={tagStyle(tag)}>
      <span className="tag-chip__dot" aria-hidden="true" />
      <span className="tag-chip__name" title={tag.name}>
        {tag.name}
      </span>
      {onEdit ? (
        <button
          type="button"
          className="tag-chip__pencil"
          title={`Edit ${tag.name} prompt`}
          onClick={(e) => {
            e.stopPropagation();
            onEdit();
          }}
        >
          ✎
        </button>
      ) : null}
      {onRemove ? (
        <button
          type="button"
          className="tag-chip__remove"
          title={`Remove ${tag.name}`}
          onClick={(e) => {
            e.stopPropagation();
            onRemove();
          }}
        >
          ×
        </button>
      ) : null}
    </span>
  );
}

export function evidenceText(evidence: TagEvidence[]): string {
  return evidence.map((e) => `${e.term} ×${e.count}`).join('; ');
}

export function GhostTagSuggestions({
  suggestions,
  tags,
  onAccept,
}: {
  suggestions: { tag_id: string; evidence: TagEvidence[] }[];
  tags: Tag[];
  onAccept: (tagId: string) => void;
}) {
  return (
    <>
      {suggestions.map((s) => {
        const tag = tags.find((t) => t.id === s.tag_id);
        if (!tag) return null;
        return (
          <button
            key={s.tag_id}
            type="button"
            className="tag-chip tag-chip--ghost tag-chip--button"
            style={tagStyle(tag)}
            title={evidenceText(s.evidence)}
            aria-label={`Suggested tag: ${tag.name}`}
            onClick={() => onAccept(tag.id)}
          >
            <span className="tag-chip__dot" aria-hidden="true" />
            {tag.name}
          </button>
        );
      })}
    </>
  );
}

export function LastTimeChip({
  suggestion,
  tags,
  onApply,
}: {
  suggestion: { tag_ids: string[] };
  tags: Tag[];
  onApply: (kept: string[], removed: string[]) => void;
}) {
  const found = suggestion.tag_ids.map((id) => tags.find((t) => t.id === id)).filter((t): t is Tag => !!t);
  const [open, setOpen] = useState(false);
  const [off, setOff] = useState<Set<string>>(new Set());
  if (found.length === 0) return null;
  const names = found.slice(0, 2).map((t) => t.name).join(', ');
  const more = found.length > 2 ? ` +${found.length - 2}` : '';
  return (
    <div className="last-time-chip">
      <button type="button" className="tag-chip tag-chip--ghost tag-chip--button" onClick={() => setOpen(!open)}>
        ✦ Tags from last time: {names}
        {more}
      </button>
      {open ? (
        <div className="last-time-chip__panel">
          {found.map((tag) => {
            const on = !off.has(tag.id);
            return (
              <button
                key={tag.id}
                type="button"
                className={`tag-chip tag-chip--button ${on ? 'tag-chip--on' : 'tag-chip--off'}`}
                style={tagStyle(tag)}
                aria-pressed={on}
                onClick={() => {
                  const next = new Set(off);
                  if (on) next.add(tag.id);
                  else next.delete(tag.id);
                  setOff(next);
                }}
              >
                <span className="tag-chip__dot" aria-hidden="true" />
                {tag.name}
              </button>
            );
          })}
          <button
            type="button"
            className="btn btn--primary"
            onClick={() =>
              onApply(
                found.filter((t) => !off.has(t.id)).map((t) => t.id),
                found.filter((t) => off.has(t.id)).map((t) => t.id),
              )
            }
          >
            Apply
          </button>
        </div>
      ) : null}
    </div>
  );
}

export interface SuggestedEntry {
  tag: Tag;
  evidence: string;
}

// Tags carried over from last time first, then those the vocabulary found;
// a tag in both keeps its first place and the vocabulary's evidence.
export function buildSuggestedEntries(result: TagSuggestions | null, tags: Tag[], assigned: string[]): SuggestedEntry[] {
  if (!result) return [];
  const entries: SuggestedEntry[] = [];
  const at = new Map<string, number>();
  const usable = (id: string) => !assigned.includes(id) && tags.some((t) => t.id === id);
  for (const id of result.last_time?.tag_ids ?? []) {
    if (!usable(id) || at.has(id)) continue;
    at.set(id, entries.length);
    entries.push({ tag: tags.find((t) => t.id === id) as Tag, evidence: 'from last time' });
  }
  for (const v of result.vocab ?? []) {
    if (!usable(v.tag_id)) continue;
    const evidence = evidenceText(v.evidence);
    const index = at.get(v.tag_id);
    if (index !== undefined) {
      entries[index] = { ...entries[index], evidence };
      continue;
    }
    at.set(v.tag_id, entries.length);
    entries.push({ tag: tags.find((t) => t.id === v.tag_id) as Tag, evidence });
  }
  return entries;
}

// A chip offers its pencil only where the dialog can save.
export const TAG_EDIT = needs('tag prompt dialog', ['update_tag']);

export function TagPromptDialog({
  tag,
  onClose,
  onSaved,
}: {
  tag: Tag;
  onClose: () => void;
  onSaved: (tag: Tag) => void;
}) {
  const [prompt, setPrompt] = useState(tag.prompt_md ?? '');
  const [vocab, setVocab] = useState(tag.vocab_md ?? '');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      const updated = await api.updateTag({ id: tag.id, prompt_md: prompt.trim(), vocab_md: vocab.trim() });
      void refreshTags();
      onSaved(updated);
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  // A save under way keeps the dialog, as its Cancel does: its answer
  // closes the parent's dialog, which by then may be another tag's.
  useDialogEscape(() => {
    if (!busy) onClose();
  });

  return (
    <div
      className="modal-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget && !busy) onClose();
      }}
    >
      <div className="modal" role="dialog" aria-modal="true" aria-label={`Tag settings — ${tag.name}`}>
        <h2 className="modal__title">Tag settings — {tag.name}</h2>
        <div className="field">
          <label className="field-label" htmlFor={`tag-prompt-${tag.id}`}>
            Prompt
          </label>
          <div className="hint">
            Instructions for the AI (summary + in-call chat). Wrapped in <code>{'<tag_directives>'}</code>; cannot
            override the engine's role or output schema.
          </div>
          <textarea
            id={`tag-prompt-${tag.id}`}
            style={{ minHeight: 140 }}
            value={prompt}
            placeholder="Focus on decisions and owners. Call the product by its code name."
            onChange={(e) => setPrompt(e.target.value)}
          />
        </div>
        <div className="field" style={{ marginTop: 16 }}>
          <label className="field-label" htmlFor={`tag-vocab-${tag.id}`}>
            Vocabulary
          </label>
          <div className="hint">
            Names &amp; terms to spell correctly. Sent to the transcriber so it hears them right. Comma or
            line-separated.
          </div>
          <textarea
            id={`tag-vocab-${tag.id}`}
            style={{ minHeight: 100 }}
            value={vocab}
            placeholder="Kubernetes, Aoife, Project Nightjar"
            onChange={(e) => setVocab(e.target.value)}
          />
        </div>
        {error !== null ? <div className="modal__error">{error}</div> : null}
        <div className="modal__actions">
          <button type="button" className="btn btn--primary" disabled={busy} onClick={() => void save()}>
            Save
          </button>
          <button type="button" className="btn" disabled={busy} onClick={onClose}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}
