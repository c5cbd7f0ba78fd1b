// The summary tab: the summary with its TL;DR, its editor, a pasted summary
// when no provider can write one, or the button that has one written.
import { useEffect, useRef } from 'react';
import { needs } from '../bridge/needs';
import type { ProviderStatus } from '../bridge/stores';
import { MarkdownView } from '../elements/MarkdownView';
import { endsTextSelection } from '../elements/selection';
import { searchWords, summaryBody, summaryTldr } from './detail';
import { MarkdownEditor } from './MarkdownEditor';

export const SUMMARY_TAB = needs('session detail: summary', ['summary_load', 'summary_save_edit']);

export interface Summary {
  markdown: string;
  tldr: string;
  user_edited: boolean;
}

const MANUAL_STATES: Record<string, string> = {
  None: 'No AI provider selected.',
  Missing: 'No summary provider configured.',
  Unsupported: 'This computer cannot run the built-in model.',
  Unreachable: 'Summary provider is unreachable.',
};

export const UNUSABLE = ['Missing', 'Installing', 'Unreachable', 'None', 'Unsupported'];

export function ProvidersLink({ onOpen }: { onOpen?: () => void }) {
  return onOpen ? (
    <button type="button" className="link-btn" onClick={onOpen}>
      Settings → Providers
    </button>
  ) : (
    <>Settings → Providers</>
  );
}

export function SummaryPane(props: {
  sessionId: string;
  title: string;
  summary: Summary | null;
  provider: ProviderStatus;
  editing: boolean;
  editText: string;
  onEditText: (text: string) => void;
  onEdit: (text: string) => void;
  onCancelEdit: () => void;
  busy: boolean;
  gated: boolean;
  message: string | null;
  onGenerate: () => void;
  onSave: () => Promise<void>;
  onOpenProviders?: () => void;
  query?: string;
}) {
  const { summary, provider, busy, message } = props;
  const body = useRef<HTMLDivElement>(null);
  const markdown = summary?.markdown ?? null;
  // Words a search opened the session with: the first block holding one is
  // brought into view and marked for a moment.
  useEffect(() => {
    const words = searchWords(props.query);
    const root = body.current;
    if (words.length === 0 || !root) return undefined;
    const hit = [...root.querySelectorAll('p, li, h1, h2, h3')].find((el) => {
      const text = (el.textContent ?? '').toLowerCase();
      return words.some((w) => text.includes(w));
    });
    if (!hit) return undefined;
    const frame = requestAnimationFrame(() => hit.scrollIntoView?.({ block: 'center', behavior: 'smooth' }));
    hit.classList.add('md-found');
    const timer = setTimeout(() => hit.classList.remove('md-found'), 2400);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      hit.classList.remove('md-found');
    };
  }, [props.query, markdown, props.editing]);
  const line = message !== null ? <p className="meta meta--danger">{message}</p> : null;
  if (!summary && provider.state in MANUAL_STATES) {
    return (
      <div className="summary-tab summary-tab--manual">
        <p>
          {provider.hint || MANUAL_STATES[provider.state]} Copy the transcript (Transcript tab → Copy) into any LLM, paste the result below, or configure a provider in{' '}
          <ProvidersLink onOpen={props.onOpenProviders} />.
        </p>
        <textarea
          className="summary-edit"
          style={{ minHeight: 240 }}
          placeholder="Paste a summary from any LLM here, or write your own."
          value={props.editText}
          onChange={(e) => props.onEditText(e.target.value)}
        />
        <div className="summary-actions">
          <button type="button" className="btn btn--primary" disabled={busy || props.editText.trim() === ''} onClick={() => void props.onSave()}>
            {busy ? 'Saving…' : 'Save summary'}
          </button>
          {line}
        </div>
      </div>
    );
  }
  if (!summary) {
    const unusable = UNUSABLE.includes(provider.state);
    return (
      <div className="summary-tab summary-tab--empty">
        <p className="summary-tab__none">No summary yet.</p>
        <button
          type="button"
          className="btn btn--primary"
          disabled={busy || props.gated || unusable}
          title={props.gated ? 'Another AI task is still running' : undefined}
          onClick={props.onGenerate}
        >
          {busy ? 'Generating…' : 'Generate summary'}
        </button>
        {line}
        <p className="meta">
          {provider.state === 'VaultLocked'
            ? 'The vault is locked — unlock the app to use summaries.'
            : "Generating runs transcription, dedup, then the AI summary — if this session hasn't been transcribed yet that step runs first and can take a minute or two (watch the progress overlay)."}
        </p>
      </div>
    );
  }
  if (props.editing) {
    return (
      <div className="summary-tab summary-tab--edit">
        <MarkdownEditor value={props.editText} onChange={props.onEditText} autoFocus minHeight={280} label="Summary" />
        <div className="summary-actions">
          <button type="button" className="btn btn--primary" disabled={busy} onClick={() => void props.onSave()}>
            {busy ? 'Saving…' : 'Save'}
          </button>
          <button type="button" className="btn" onClick={props.onCancelEdit}>
            Cancel
          </button>
          {line}
        </div>
      </div>
    );
  }
  const tldr = summaryTldr(summary);
  return (
    <div className="summary-tab">
      {tldr !== '' ? (
        <div className="tldr-callout">
          <strong>TL;DR.</strong> {tldr}
        </div>
      ) : null}
      <div
        ref={body}
        className="summary-tab__body"
        title="Click to edit the summary"
        onClick={() => {
          if (!endsTextSelection()) props.onEdit(summary.markdown);
        }}
      >
        <MarkdownView markdown={summaryBody(summary.markdown)} />
      </div>
      {line}
    </div>
  );
}
