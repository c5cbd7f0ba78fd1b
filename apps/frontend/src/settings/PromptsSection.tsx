// The Prompts section: the built-in prompts and the user's own, the
// Summarizer's editable text, and which prompt writes automatic summaries.
import { useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { needs } from '../bridge/needs';
import { useProfileSettings } from '../bridge/stores';
import type { Prompt } from '../bridge/types';
import { askConfirm } from '../elements/Confirm';
import { MarkdownView } from '../elements/MarkdownView';
import { Select } from '../elements/Select';
import { PROMPT_EXAMPLES } from './promptExamples';
import { CopyNameRow } from '../elements/CopyNameRow';
import { useMounted } from '../elements/mounted';

export const PROMPTS_SECTION = needs('settings: Prompts', [
  'list_prompts',
  'save_prompt',
  'reset_prompt',
  'delete_prompt',
  'set_default_summary_prompt',
]);

export const SUMMARIZER_ID = 'builtin:tamsu';
export const SUMMARIZER_MIN = 40;
export const SUMMARIZER_TOO_SHORT = 'The Summarizer prompt must be at least 40 characters — it drives every summary.';

// Counted in code points after trimming, as the core counts.
export function summarizerTooShort(text: string): boolean {
  return [...text.trim()].length < SUMMARIZER_MIN;
}

export function PromptsSection() {
  const settings = useProfileSettings();
  const defaultId = settings?.default_summary_prompt_id || SUMMARIZER_ID;
  const [prompts, setPrompts] = useState<Prompt[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [name, setName] = useState('');
  const [text, setText] = useState('');
  const [copyOpen, setCopyOpen] = useState(false);
  const [copyName, setCopyName] = useState('');
  const [error, setError] = useState<string | null>(null);
  const live = useMounted();

  const shownId = useRef<string | null>(null);
  const fill = (prompt: Prompt | undefined) => {
    shownId.current = prompt?.id ?? null;
    setSelectedId(prompt?.id ?? null);
    setName(prompt?.name ?? '');
    setText(prompt?.directive_md ?? '');
  };

  // Each choice and each keystroke counts: the reading after a save, reset,
  // copy or delete shows its prompt only when the user did neither while
  // it was out (or the prompt they are on is gone), so what they did
  // meanwhile stays on screen.
  const edits = useRef(0);
  const edit = (change: () => void) => {
    edits.current += 1;
    change();
  };

  // Readings overlap when saves come quickly: only the newest is applied.
  const loadSeq = useRef(0);
  const load = async (want: string | null, since?: number) => {
    const asked = ++loadSeq.current;
    let list: Prompt[];
    try {
      list = await api.listPrompts();
    } catch (e) {
      if (live.current && asked === loadSeq.current) setError(errorText(e));
      return;
    }
    if (!live.current || asked !== loadSeq.current) return;
    setPrompts(list);
    const kept = since !== undefined && since !== edits.current && list.some((p) => p.id === shownId.current);
    if (!kept) fill(list.find((p) => p.id === want) ?? list[0]);
  };

  useEffect(() => {
    void load(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const selected = prompts.find((p) => p.id === selectedId);
  const isSummarizer = selected?.id === SUMMARIZER_ID;
  const editable = selected !== undefined && (!selected.builtin || isSummarizer);
  const dirty = selected !== undefined && (selected.directive_md !== text || (!selected.builtin && selected.name !== name));
  // A prompt of the user's own is saved under a name; the core refuses a blank one.
  const unnamed = selected !== undefined && !selected.builtin && name.trim() === '';

  const choose = async (id: string) => {
    if (id === selectedId) return;
    if (dirty) {
      const ok = await askConfirm({ title: 'Discard unsaved changes?', body: 'This prompt has unsaved edits.', confirmLabel: 'Discard', danger: true });
      if (!ok || !live.current) return;
    }
    edit(() => fill(prompts.find((p) => p.id === id)));
    setCopyOpen(false);
    setError(null);
  };

  const save = async () => {
    if (!selected) return;
    if (isSummarizer && summarizerTooShort(text)) {
      setError(SUMMARIZER_TOO_SHORT);
      return;
    }
    setError(null);
    const since = edits.current;
    try {
      await api.savePrompt({ id: selected.id, name: name.trim(), directive_md: text.trim(), output: selected.output });
    } catch (e) {
      if (live.current) setError(errorText(e));
      return;
    }
    await load(selected.id, since);
  };

  const reset = async () => {
    const ok = await askConfirm({
      title: 'Reset to default?',
      body: 'Your edits will be replaced with the built-in Summarizer prompt.',
      confirmLabel: 'Reset',
      danger: true,
    });
    if (!ok || !live.current) return;
    setError(null);
    const since = edits.current;
    try {
      await api.resetPrompt(SUMMARIZER_ID);
    } catch (e) {
      if (live.current) setError(errorText(e));
      return;
    }
    await load(SUMMARIZER_ID, since);
  };

  // A copy is a new prompt at each save: a name confirmed again while one
  // is out would store it twice.
  const copying = useRef(false);
  const saveCopy = async () => {
    const newName = copyName.trim();
    if (!selected || newName === '' || copying.current) return;
    setError(null);
    const since = edits.current;
    let saved: Prompt;
    copying.current = true;
    try {
      saved = await api.savePrompt({ id: null, name: newName, directive_md: text.trim(), output: selected.output });
    } catch (e) {
      if (live.current) setError(errorText(e));
      return;
    } finally {
      copying.current = false;
    }
    if (!live.current) return;
    setCopyOpen(false);
    setCopyName('');
    await load(saved.id, since);
  };

  const remove = async () => {
    if (!selected) return;
    const ok = await askConfirm({ title: 'Delete this prompt?', body: `"${selected.name}" will be removed.`, confirmLabel: 'Delete', danger: true });
    if (!ok || !live.current) return;
    setError(null);
    const since = edits.current;
    try {
      await api.deletePrompt(selected.id);
    } catch (e) {
      if (live.current) setError(errorText(e));
      return;
    }
    await load(SUMMARIZER_ID, since);
  };

  const makeDefault = async () => {
    if (!selected) return;
    setError(null);
    try {
      await api.setDefaultSummaryPrompt(selected.id);
    } catch (e) {
      if (live.current) setError(errorText(e));
    }
  };

  const example = selected?.builtin ? PROMPT_EXAMPLES[selected.id] : undefined;
  return (
    <div data-section="prompts">
      <p className="set-group__hint">
        Prompts control what Tamsu writes about a meeting. The default summary prompt runs automatically after each recording; any prompt can
        be run on demand from the Analyzer.
      </p>
      <div className="field">
        <span className="field-label">Prompt</span>
        <Select
          className="set-select"
          label="Prompt"
          value={selectedId}
          options={prompts.map((p) => ({ value: p.id, label: p.id === defaultId ? `${p.name} · default` : p.name }))}
          onChange={(id) => void choose(id)}
        />
      </div>
      {selected ? (
        <div style={{ maxWidth: 640, display: 'grid', gap: 12, marginTop: 12 }}>
          <label className="field">
            <span className="field-label">Name</span>
            <input type="text" value={name} disabled={selected.builtin} onChange={(e) => edit(() => setName(e.target.value))} />
          </label>
          <label className="field">
            <span className="field-label">Describe what this analysis should produce</span>
            <textarea rows={10} value={text} onChange={(e) => edit(() => setText(e.target.value))} />
          </label>
          {error !== null ? <p className="meta meta--danger">{error}</p> : null}
          <div style={{ display: 'flex', gap: 8, flexWrap: 'wrap' }}>
            {editable ? (
              <button type="button" className="btn btn--primary" disabled={!dirty || unnamed} onClick={() => void save()}>
                Save
              </button>
            ) : null}
            {isSummarizer ? (
              <button type="button" className="btn" onClick={() => void reset()}>
                Reset to default
              </button>
            ) : null}
            <button
              type="button"
              className="btn"
              onClick={() => {
                setCopyName('');
                setCopyOpen(true);
              }}
            >
              Save as…
            </button>
            {!selected.builtin ? (
              <button type="button" className="btn btn--danger" onClick={() => void remove()}>
                Delete
              </button>
            ) : null}
            {selected.id !== defaultId ? (
              <button type="button" className="btn" onClick={() => void makeDefault()}>
                Default for summaries
              </button>
            ) : null}
          </div>
          {copyOpen ? (
            <CopyNameRow value={copyName} onChange={setCopyName} onSave={() => void saveCopy()} onCancel={() => setCopyOpen(false)} />
          ) : null}
          {example !== undefined ? (
            <details className="set-group__details">
              <summary className="set-group__summary">See an example</summary>
              <div className="inset-box">
                <MarkdownView markdown={example} />
              </div>
            </details>
          ) : null}
        </div>
      ) : error !== null ? (
        <p className="meta meta--danger">{error}</p>
      ) : null}
    </div>
  );
}
