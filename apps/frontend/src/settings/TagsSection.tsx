// The Tags section: the library's tags, their colour, the prompt added to
// summaries and chat of tagged meetings, and the vocabulary sent to the
// transcriber.
import { useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { needs } from '../bridge/needs';
import { refreshTags, useTags } from '../bridge/stores';
import type { Tag } from '../bridge/types';
import { ColorPicker, DEFAULT_TAG_COLOR } from '../elements/ColorPicker';
import { ConfirmDialog } from '../elements/Confirm';
import { useMounted } from '../elements/mounted';

export const TAGS_SECTION = needs('settings: Tags', ['list_tags', 'create_tag', 'update_tag', 'delete_tag']);

export const FLASH_MS = 3000;

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

export function tagUsage(tag: Pick<Tag, 'use_count' | 'prompt_md'>): string {
  const prompt = tag.prompt_md !== null && tag.prompt_md.trim() !== '' ? 'prompt' : 'no prompt';
  return `${tag.use_count} ${plural(tag.use_count, 'session', 'sessions')} · ${prompt}`;
}

// The core's refusal to delete a tag that sessions still carry. Matched by
// its kind or code, never by its wording: any other failure must not lead
// to a forced delete.
export function isTagInUse(error: unknown): boolean {
  if (error === null || typeof error !== 'object') return false;
  const { kind, code } = error as { kind?: unknown; code?: unknown };
  return kind === 'TagInUse' || code === 'TAMSU-E022';
}

// A message that disappears FLASH_MS after it last changed; the same text
// again does not restart the time.
export function useFlash(): [string | null, (text: string) => void] {
  const [flash, setFlash] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const shown = useRef<string | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  const show = (text: string) => {
    if (shown.current === text) return;
    shown.current = text;
    setFlash(text);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      shown.current = null;
      timer.current = null;
      setFlash(null);
    }, FLASH_MS);
  };
  return [flash, show];
}

interface Form {
  name: string;
  color: string;
  prompt: string;
  vocab: string;
}

const EMPTY: Form = { name: '', color: DEFAULT_TAG_COLOR, prompt: '', vocab: '' };
const formOf = (tag: Tag): Form => ({ name: tag.name, color: tag.color_hex, prompt: tag.prompt_md ?? '', vocab: tag.vocab_md ?? '' });

type DeleteStage = 'initial' | 'detach' | null;

export function TagsSection() {
  const tags = useTags();
  const [editing, setEditing] = useState<string | null>(null);
  const [form, setForm] = useState<Form>(EMPTY);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [stage, setStage] = useState<DeleteStage>(null);
  const [flash, showFlash] = useFlash();
  // Whether the colour field reads a colour; a form filled afresh draws a
  // new field, so text typed for the tag before is not left in it.
  const [colorValid, setColorValid] = useState(true);
  const [filled, setFilled] = useState(0);
  const refill = (next: Form) => {
    setForm(next);
    setColorValid(true);
    setFilled((n) => n + 1);
  };
  const live = useMounted();
  // What the user did while a save was out: its answer neither takes back
  // text typed since nor brings back a tag left for another.
  const touched = useRef({ target: 0, text: 0 });
  useEffect(() => {
    void refreshTags();
  }, []);

  const edited = editing === null ? null : (tags.find((t) => t.id === editing) ?? null);

  const startNew = () => {
    touched.current.target += 1;
    setEditing(null);
    refill(EMPTY);
    setError(null);
  };
  const choose = (tag: Tag) => {
    touched.current.target += 1;
    setEditing(tag.id);
    refill(formOf(tag));
    setError(null);
  };
  const set = (patch: Partial<Form>) => {
    touched.current.text += 1;
    setForm((current) => ({ ...current, ...patch }));
  };

  const save = async () => {
    setSaving(true);
    setError(null);
    const fields = { name: form.name.trim(), color_hex: form.color, prompt_md: form.prompt.trim(), vocab_md: form.vocab.trim() };
    const before = { ...touched.current };
    try {
      const saved = editing === null ? await api.createTag(fields) : await api.updateTag({ id: editing, ...fields });
      await refreshTags();
      if (!live.current) return;
      // Still on the tag saved: a new one is edited from now on, so the
      // next save updates it rather than making a second.
      if (touched.current.target === before.target) {
        setEditing(saved.id);
        if (touched.current.text === before.text) setForm(formOf(saved));
      }
      showFlash(`Tag "${fields.name}" ${editing === null ? 'created' : 'saved'}.`);
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const cancel = () => {
    refill(edited ? formOf(edited) : EMPTY);
  };

  const deleted = async () => {
    setStage(null);
    startNew();
    await refreshTags();
  };

  const remove = async (force: boolean) => {
    if (!edited) return;
    let unread = 0;
    try {
      unread = (await api.deleteTag(edited.id, force)).unread_session_count ?? 0;
    } catch (e) {
      if (!force && isTagInUse(e)) {
        setStage('detach');
        return;
      }
      throw e;
    }
    await deleted();
    // Sessions that could not be read still hold the tag's id; once deleted it no longer shows on them.
    if (unread > 0 && live.current)
      showFlash(`Tag deleted. ${unread} ${plural(unread, 'session', 'sessions')} couldn't be read (locked or waiting for a key); the tag no longer shows there.`);
  };

  const count = edited?.use_count ?? 0;
  return (
    // In a section too narrow for both, the editor goes under the list.
    <div style={{ display: 'flex', flexWrap: 'wrap', gap: 24, alignItems: 'flex-start' }} data-section="tags">
      <div className="tags-column" style={{ width: 220, flex: 'none' }}>
        {tags.map((tag) => (
          <button
            key={tag.id}
            type="button"
            className={`option-row${tag.id === editing ? ' is-on' : ''}`}
            onClick={() => choose(tag)}
          >
            <span className="tag-swatch" style={{ ['--tag-color' as string]: tag.color_hex, borderRadius: 2 }} aria-hidden="true" />
            <span>
              <span>{tag.name}</span>
              <br />
              <small className="meta">{tagUsage(tag)}</small>
            </span>
          </button>
        ))}
        <button type="button" className={`option-row option-row--new${editing === null ? ' is-on' : ''}`} onClick={startNew}>
          + New tag
        </button>
      </div>
      <div style={{ flex: '1 1 320px', minWidth: 0, display: 'grid', gap: 14 }}>
        <label className="field">
          <span className="field-label">Display name</span>
          <input
            type="text"
            style={{ width: 320, maxWidth: '100%' }}
            placeholder="e.g. Weekly stand-up"
            value={form.name}
            onChange={(e) => set({ name: e.target.value })}
          />
        </label>
        <div className="field">
          <span className="field-label">Color</span>
          <ColorPicker key={filled} value={form.color} onChange={(color) => set({ color })} onValidity={setColorValid} />
        </div>
        <label className="field">
          <span className="field-label">Prompt (summary + in-call chat, optional)</span>
          <textarea
            className="summary-edit"
            style={{ minHeight: 140, maxWidth: 480 }}
            placeholder={'e.g.\nList every customer commitment with its owner.\nFlag any risk to the launch date.'}
            value={form.prompt}
            onChange={(e) => set({ prompt: e.target.value })}
          />
        </label>
        <label className="field">
          <span className="field-label">Vocabulary (names & terms, optional)</span>
          <textarea
            className="summary-edit"
            style={{ minHeight: 100 }}
            placeholder="Northwind, Contoso, Fabrikam, OKR, Dana Whitfield, Project Bluebird"
            value={form.vocab}
            onChange={(e) => set({ vocab: e.target.value })}
          />
          <span className="meta">Sent to the transcriber so it spells these correctly. Comma or line-separated.</span>
        </label>
        {error !== null ? <p className="meta meta--danger">{error}</p> : null}
        {flash !== null ? (
          <p className="saved-flash" role="status">
            ✓ {flash}
          </p>
        ) : null}
        <div style={{ display: 'flex', gap: 8 }}>
          <button type="button" className="btn btn--primary" disabled={saving || form.name.trim() === '' || !colorValid} onClick={() => void save()}>
            {saving ? 'Saving…' : 'Save'}
          </button>
          <button type="button" className="btn" disabled={saving} onClick={cancel}>
            Cancel
          </button>
          {edited ? (
            <button
              type="button"
              className="btn btn--danger"
              disabled={saving}
              onClick={() => {
                setError(null);
                setStage('initial');
              }}
            >
              Delete tag
            </button>
          ) : null}
        </div>
      </div>
      {stage !== null && edited ? (
        <ConfirmDialog
          key={stage}
          request={
            stage === 'initial'
              ? {
                  title: `Delete tag "${edited.name}"?`,
                  body: (
                    <>
                      This removes the tag from your library. It can't be undone.
                      {count > 0 ? (
                        <>
                          {' '}
                          <b>
                            {count} {plural(count, 'session', 'sessions')}
                          </b>{' '}
                          {plural(count, 'references', 'reference')} this tag and will need to be detached first.
                        </>
                      ) : null}
                    </>
                  ),
                  confirmLabel: 'Delete tag',
                  danger: true,
                }
              : {
                  title: 'Detach and delete?',
                  body:
                    count > 0 ? (
                      <>
                        <b>{count}</b>{' '}
                        {plural(count, 'session still references', 'sessions still reference')} this tag. Detach the tag from those sessions
                        and delete it anyway?
                      </>
                    ) : (
                      // Refused with no known use: some sessions could not be read.
                      <>
                        Some sessions couldn't be read (locked, or waiting for their key), so they may carry this tag. Detach it from the
                        sessions that can be read and delete it anyway?
                      </>
                    ),
                  confirmLabel: 'Detach & delete',
                  danger: true,
                }
          }
          onCancel={() => setStage(null)}
          onConfirm={() => remove(stage === 'detach')}
        />
      ) : null}
    </div>
  );
}
