import { StrictMode, useEffect, useState, type CSSProperties } from 'react';
import { createRoot } from 'react-dom/client';
import { AiProviderDialog } from '../../src/elements/AiProviderDialog';
import { Banner } from '../../src/elements/Banner';
import { EmptyState, Field, PageHeader } from '../../src/elements/blocks';
import { ColorPicker } from '../../src/elements/ColorPicker';
import { ConfirmDialog, ConfirmHost } from '../../src/elements/Confirm';
import { MarkdownView } from '../../src/elements/MarkdownView';
import { RowMenu } from '../../src/elements/RowMenu';
import { Select } from '../../src/elements/Select';
import { TagCombobox } from '../../src/elements/TagCombobox';
import { LastTimeChip, TagChip } from '../../src/elements/tags';
import { showToast } from '../../src/elements/toasts';
import { ToastStack } from '../../src/elements/ToastStack';
import { presentTable } from '../../src/bridge/needs';
import type { Tag } from '../../src/bridge/types';
import '../../src/styles/index.css';
import { MicLevelMeter } from '../../src/record/MicLevelMeter';
import { SpeakersPanel } from '../../src/session/SpeakersPanel';
import { GALLERY_ROWS, SPEAKER_ROWS } from './rows.mjs';
import { SettingsPreview } from './settingsPreview';
import { SearchPreview } from './searchPreview';

const speakersPage = new URLSearchParams(location.search).has('speakers');
presentTable(speakersPage ? [...GALLERY_ROWS, ...SPEAKER_ROWS] : GALLERY_ROWS);

const TAGS: Tag[] = [
  { id: 't1', name: 'Planning', color_hex: '#1E81C8', prompt_md: null, vocab_md: null, created_at_unix_seconds: 1, use_count: 12 },
  { id: 't2', name: 'Hiring', color_hex: '#DD4099', prompt_md: null, vocab_md: null, created_at_unix_seconds: 1, use_count: 3 },
  { id: 't3', name: 'Plain', color_hex: '', prompt_md: null, vocab_md: null, created_at_unix_seconds: 1, use_count: 1 },
];

const MARKDOWN = `## Decisions
- Ship the **beta** on Friday
- _Maybe_ move the retro

The team <b>agreed</b> and *nothing* else.`;

function Gallery() {
  const [fruit, setFruit] = useState('mango');
  const [color, setColor] = useState('#3664E2');
  const [on, setOn] = useState(true);
  const [dialog, setDialog] = useState(new URLSearchParams(location.search).has('dialog'));
  const [aiProvider, setAiProvider] = useState(new URLSearchParams(location.search).has('ai-provider'));
  useEffect(() => {
    showToast({ id: 'w', severity: 'working', title: 'Finalizing “Weekly sync”', body: 'Transcribing…' });
    showToast({ id: 'p', severity: 'info', title: 'Downloading model', body: '43%', progress: 0.43 });
    showToast({ id: 'd', severity: 'done', title: 'Summary ready', actions: [{ label: 'Open', onClick: () => {}, primary: true }] });
  }, []);
  return (
    <div className="app" data-recording="recording">
      <div className="rec-edge" />
      <nav className="rail">
        <div className="brand-bar">
          <span className="brand-mark" aria-hidden="true" />
          <span className="brand-wordmark">
            <span className="wm-name">Tamsu</span>
          </span>
        </div>
        <button type="button" className="nav-item nav-item--record">
          <span className="nav-item--record__dot nav-item--record__dot--live" /> Record
        </button>
        <button type="button" className="nav-item active">Library</button>
        <button type="button" className="nav-item">Search</button>
        <button type="button" className="nav-item" disabled>
          Calendar
        </button>
      </nav>
      <main className="main">
        <Banner kind="warning" onDismiss={() => {}}>
          The vault is locked.
        </Banner>
        <div className="main__body">
          <div className="page">
            <PageHeader
              title="Elements"
              subtitle="Every shared element in both themes"
              actions={
                <>
                  <button type="button" className="btn">Import</button>
                  <button type="button" className="btn btn--primary">New note</button>
                </>
              }
              filters={<span className="page-header__badge">beta</span>}
            />
            <div className="page__body page__measure">
              <p className="eyebrow">Buttons</p>
              <div style={{ display: 'flex', gap: 8, flexWrap: 'wrap' }}>
                <button type="button" className="btn">Default</button>
                <button type="button" className="btn btn--primary">Primary</button>
                <button type="button" className="btn btn--record">Record</button>
                <button type="button" className="btn btn--danger">Delete</button>
                <button type="button" className="btn btn--danger-solid">Erase</button>
                <button type="button" className="btn btn--working">Working</button>
                <button type="button" className="btn" disabled>Disabled</button>
                <button type="button" className="btn-link">A link</button>
                <button type="button" className="switch" role="switch" aria-checked={on} aria-label="Switch" onClick={() => setOn(!on)} />
              </div>
              <p className="eyebrow" style={{ marginTop: 24 }}>Fields</p>
              <div style={{ display: 'flex', gap: 16, alignItems: 'flex-end', flexWrap: 'wrap' }}>
                <Field label="Title" htmlFor="g-title">
                  <input id="g-title" type="text" placeholder="Weekly sync" />
                </Field>
                <Field label="Fruit">
                  <Select
                    className="set-select"
                    label="Fruit"
                    value={fruit}
                    onChange={setFruit}
                    options={[
                      { value: 'apple', label: 'Apple' },
                      { value: 'mango', label: 'Mango' },
                      { value: 'melon', label: 'Melon', disabled: true },
                    ]}
                  />
                </Field>
                <RowMenu items={[{ label: 'Rename', onSelect: () => {} }, { label: 'Delete', onSelect: () => {}, danger: true, separated: true }]} />
              </div>
              <p className="eyebrow" style={{ marginTop: 24 }}>Microphone level</p>
              <div data-testid="meters" style={{ display: 'flex', gap: 12 }}>
                <MicLevelMeter level={0.5} />
                <MicLevelMeter level={0.8} />
                <MicLevelMeter level={0.95} />
              </div>
              <p className="eyebrow" style={{ marginTop: 24 }}>Tags</p>
              <div className="tag-list" data-testid="tags">
                {TAGS.map((t) => (
                  <TagChip key={t.id} tag={t} onRemove={() => {}} />
                ))}
                <span className="tag-chip tag-chip--on" style={{ '--tag-color': '#2BA13B' } as CSSProperties}>
                  <span className="tag-chip__dot" />
                  On
                </span>
                <span className="tag-chip tag-chip--ghost">
                  <span className="tag-chip__dot" />
                  Ghost
                </span>
                <TagCombobox excludeIds={[]} onPick={() => {}} />
              </div>
              <div style={{ marginTop: 12 }}>
                <LastTimeChip suggestion={{ tag_ids: ['t1', 't2', 't3'] }} tags={TAGS} onApply={() => {}} />
              </div>
              <div style={{ marginTop: 12, width: 260 }}>
                <ColorPicker value={color} onChange={setColor} />
              </div>
              <p className="eyebrow" style={{ marginTop: 24 }}>Transcript</p>
              <div className="notebook" style={{ border: 'var(--rule)', borderRadius: 'var(--r-2)' }}>
                <div className="notebook__head">
                  <div className="notebook__topline">
                    <span className="notebook__rec">
                      <span className="notebook__rec-dot" /> Rec
                    </span>
                    <span className="notebook__title">Weekly sync</span>
                  </div>
                </div>
                <div className="notebook__transcript" data-testid="turns">
                  <div className="turn them" data-testid="turn-them">
                    <span className="who">Ana</span>
                    <span className="turn-text">Shall we ship the beta on Friday?</span>
                  </div>
                  <div className="turn me" data-testid="turn-me">
                    <span className="turn-text">Yes, once the installer is signed.</span>
                  </div>
                  <div className="turn them turn--interim">
                    <span className="turn-text">Great, then I will…</span>
                  </div>
                  <div className="turn turn--pause">Paused at 00:12:04</div>
                </div>
                <div className="notebook__controls">
                  <button type="button" className="btn">Pause</button>
                  <button type="button" className="btn btn--record">✦ Finish &amp; summarize</button>
                </div>
              </div>
              <p className="eyebrow" style={{ marginTop: 24 }}>Markdown</p>
              <div className="surface" data-testid="markdown">
                <MarkdownView markdown={MARKDOWN} />
              </div>
              <EmptyState title="No meetings yet" body="Press Record to start your first one." action={<button type="button" className="btn btn--primary">Record</button>} />
              <div className="mic-level" style={{ width: 200 }}>
                <div className="mic-level__fill" data-level="warn" style={{ width: '70%' }} />
              </div>
            </div>
          </div>
        </div>
      </main>
      <ToastStack />
      <ConfirmHost />
      {dialog ? (
        <ConfirmDialog
          request={{ title: 'Delete this meeting?', body: 'The recording and its transcript go for good.', danger: true, confirmLabel: 'Delete', typedConfirm: 'DELETE' }}
          onCancel={() => setDialog(false)}
          onConfirm={() => setDialog(false)}
        />
      ) : null}
      <AiProviderDialog open={aiProvider} feature="Q&A" onClose={() => setAiProvider(false)} onOpenProviders={() => {}} />
      <div className="build-stamp">v1.3.7 · gallery</div>
    </div>
  );
}

// The speakers panel with every control its rows bring, on session "s1".
function SpeakersPage() {
  const query = new URLSearchParams(location.search);
  return (
    <div>
      <main style={{ padding: 24, maxWidth: 760 }}>
        <PageHeader title="Speakers" />
        <SpeakersPanel
          sessionId="s1"
          title="Vendor sync"
          recordingKind={query.get('kind')}
          diarizationUnavailable={query.has('unavailable')}
          attendees={[
            { role: 'self', display_name: 'Me' },
            { role: 'other', display_name: 'Carla Diaz' },
            { role: 'other', display_name: 'bo' },
          ]}
        />
      </main>
      <ToastStack />
      <ConfirmHost />
    </div>
  );
}

const params = new URLSearchParams(location.search);
const previewed = params.get('settings');
createRoot(document.getElementById('root') as HTMLElement).render(
  <StrictMode>
    {speakersPage ? <SpeakersPage /> : previewed ? <SettingsPreview section={previewed} /> : params.has('search') ? <SearchPreview /> : <Gallery />}
  </StrictMode>,
);
