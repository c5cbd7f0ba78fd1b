// Settings → Providers: where transcription and the language-model work
// run. The local speech models, the built-in language model, and the
// outside providers, each configured through a two-step editor that tests
// the connection by listing the provider's models before anything is
// stored.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { api, type ProviderKind } from '../bridge/api';
import { downloadProblemLine } from '../bridge/downloads';
import { errorText } from '../bridge/errors';
import { formatBytes, providerLabel } from '../bridge/format';
import { has, needs } from '../bridge/needs';
import { builtinModelStore, downloadQueueStore, downloads } from '../bridge/stores';
import { askConfirm } from '../elements/Confirm';
import { RowMenu } from '../elements/RowMenu';
import { Select } from '../elements/Select';
import { Advanced, Group } from './layout';
import {
  baseNeedsNewKey,
  CONTEXT_KINDS,
  contextToSave,
  defaultsOf,
  detailLine,
  hasCard,
  isConfigured,
  keyless,
  pickModel,
  shownRows,
  TEST_HINT,
  type ProviderRow,
} from './providers';
import type { SectionProps } from './SettingsPage';
import { Licence, progressText, SPEECH_MODELS, SpeechModelList, WhisperTuning } from './SpeechModels';

export const PROVIDERS_SECTION = needs('settings: Providers', ['list_providers', 'set_provider', 'list_provider_models', 'probe_context_length']);
const BUILTIN_MODEL = needs('settings: built-in model', ['builtin_model_status', 'builtin_model_delete', 'download_queue_enqueue', 'download_queue_cancel', 'download_queue_retry']);
const ENABLE = needs('settings: enable a provider', ['set_ai_provider']);

const BUILTIN = 'local';

function BuiltinModelRow({ current, enable }: { current: string | null; enable: (name: string) => void }) {
  const status = builtinModelStore.use();
  const queue = downloadQueueStore.use();
  const [error, setError] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);
  // A status that could not be read, told with Retry instead of Loading….
  const [loadError, setLoadError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let live = true;
    setLoadError(null);
    builtinModelStore.reload().catch((e) => live && setLoadError(errorText(e)));
    return () => {
      live = false;
    };
  }, [attempt]);
  const heading = <h3 className="model-group-h">On this computer — Tamsu's built-in model</h3>;
  if (!status) {
    return (
      <div data-testid="builtin-model">
        {heading}
        {loadError === null ? (
          <p className="meta">Loading…</p>
        ) : (
          <p className="meta meta--danger">
            {loadError}{' '}
            <button type="button" className="btn" onClick={() => setAttempt((n) => n + 1)}>
              Retry
            </button>
          </p>
        )}
      </div>
    );
  }
  const model = status.model;
  const download = queue.find((item) => item.kind === 'llm');
  const failed = download?.state.state === 'failed';
  const busy = deleting || (download !== undefined && !failed) || model.warming;
  const enabled = current === BUILTIN;
  const supported = model.capability !== 'unsupported';
  const startFailure =
    model.installed && !model.warming && model.warm_failed
      ? `The model downloaded, but would not start on this computer. ${enabled ? 'Delete it to free the space.' : 'Try Enable again, or delete it.'}`
      : null;
  const problem = download ? downloadProblemLine(download) : null;
  const message = error ?? problem ?? startFailure;
  const danger = error !== null || (problem !== null && failed) || (error === null && problem === null && startFailure !== null);
  const progress = download && !failed ? progressText(download) : model.warming ? 'Warming up…' : null;

  const act = async (work: () => Promise<unknown>) => {
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const remove = async (partial: boolean) => {
    const size = formatBytes(partial ? model.partial_bytes : model.bytes);
    const confirmed = await askConfirm(
      partial
        ? {
            title: `Remove the partial download of ${model.display}?`,
            body: `Frees the ${size} a stopped download left on disk. Downloading again starts over.`,
            confirmLabel: 'Remove',
            danger: true,
          }
        : {
            title: `Delete ${model.display}?`,
            body: `Removes the downloaded model (${size}). Summaries need another provider until it is downloaded again.`,
            confirmLabel: 'Delete',
            danger: true,
          },
    );
    if (!confirmed) return;
    setDeleting(true);
    await act(() => api.builtinModelDelete());
    setDeleting(false);
  };

  let actions: ReactNode;
  if (progress !== null) {
    actions = (
      <>
        <span className="meta" data-testid="progress">
          {progress}
        </span>
        {download && !failed ? (
          <button type="button" className="btn" onClick={() => void act(() => downloads.cancel(model.id))}>
            Cancel
          </button>
        ) : null}
      </>
    );
  } else if (model.installed) {
    actions = (
      <>
        {!enabled && supported && has(ENABLE) ? (
          <button type="button" className="btn" disabled={busy} onClick={() => enable(BUILTIN)}>
            Enable
          </button>
        ) : null}
        <RowMenu label={`Actions for ${model.display}`} disabled={busy} items={[{ label: 'Delete', danger: true, onSelect: () => void remove(false) }]} />
      </>
    );
  } else {
    actions = (
      <>
        {model.partial_bytes > 0 ? (
          <RowMenu
            label={`Actions for the stopped download of ${model.display}`}
            disabled={busy}
            items={[{ label: `Remove partial download (${formatBytes(model.partial_bytes)})`, danger: true, onSelect: () => void remove(true) }]}
          />
        ) : null}
        {supported && failed ? (
          <>
            <button type="button" className="btn" disabled={busy} onClick={() => void act(() => downloads.retry(model.id))}>
              Retry download
            </button>
            <button type="button" className="btn" onClick={() => void act(() => downloads.cancel(model.id))}>
              Cancel
            </button>
          </>
        ) : supported ? (
          <button type="button" className="btn" disabled={busy} onClick={() => void act(() => downloads.enqueue('llm', model.id))}>
            Download
          </button>
        ) : null}
      </>
    );
  }
  return (
    <div data-testid="builtin-model">
      {heading}
      <div className={`asr-model${model.installed ? ' is-on' : ''}`}>
        <span className="asr-model__name">{model.display}</span>
        <span className="meta">
          {/* A build without the model's catalogue row knows neither its size nor its licence. */}
          {model.capability_line}
          {model.bytes > 0 ? ` · ${formatBytes(model.bytes)}` : ''}
          {model.license !== '' ? (
            <>
              {' · '}
              <Licence name={model.license} url={model.license_url} />
            </>
          ) : null}
        </span>
        {model.installed && enabled ? <span className="meta--success asr-model__active">● Enabled</span> : null}
        <span className="asr-model__actions">{actions}</span>
      </div>
      {message !== null ? <p className={`meta${danger ? ' meta--danger' : ''}`}>{message}</p> : null}
    </div>
  );
}

type Mode = 'closed' | 'key' | 'model';

function ProviderCard({
  row,
  current,
  enable,
  onSaved,
}: {
  row: ProviderRow;
  current: string | null;
  enable: (name: string) => void;
  onSaved: (name: string) => Promise<void>;
}) {
  const [mode, setMode] = useState<Mode>('closed');
  const [key, setKey] = useState('');
  const [base, setBase] = useState('');
  const [listed, setListed] = useState<string[]>([]);
  const [model, setModel] = useState('');
  const [custom, setCustom] = useState('');
  const [context, setContext] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const defaults = defaultsOf(row.name);
  const name = row.name as ProviderKind;
  const configured = isConfigured(row);
  // A context probe answers for the model a test chose: it fills the field
  // only while the card still shows that model from that test, not once
  // the user has typed another, tested again or closed the card.
  const modelNow = useRef(model);
  modelNow.current = model;
  const testSeq = useRef(0);

  // Each step takes the focus where the keyboard goes on: the first field
  // of step 1, the model of step 2, and the card's own button once closed,
  // so that a step's button pressed from the keyboard does not leave the
  // focus on the page's start.
  const card = useRef<HTMLDivElement>(null);
  const shownMode = useRef<Mode>(mode);
  useEffect(() => {
    if (shownMode.current === mode) return;
    shownMode.current = mode;
    const target = mode === 'closed' ? '[data-opens-editor]' : mode === 'key' ? 'input' : '[aria-label="Model"]';
    card.current?.querySelector<HTMLElement>(target)?.focus();
  }, [mode]);

  const open = () => {
    testSeq.current += 1;
    setKey('');
    setBase(row.base_url ?? '');
    setModel(row.model ?? '');
    setCustom('');
    setContext(row.context_tokens ? String(row.context_tokens) : '');
    setListed([]);
    setError(null);
    setMode('key');
  };
  const close = () => {
    testSeq.current += 1;
    setKey('');
    setListed([]);
    setError(null);
    setMode('closed');
  };

  const newBase = baseNeedsNewKey(row, base);
  const keyMissing = defaults.needsKey && key === '' && (!row.has_key || newBase);

  const test = async () => {
    const mine = ++testSeq.current;
    setBusy(true);
    setError(null);
    try {
      const names = await api.listProviderModels(name, key === '' ? null : key, base === '' ? null : base);
      const chosen = pickModel(names, row.model);
      setListed(names);
      setModel(chosen);
      modelNow.current = chosen;
      setCustom('');
      setMode('model');
      if (row.name === 'lm_studio' && context === '' && chosen !== '') {
        api.probeContextLength(name, base === '' ? null : base, chosen).then(
          (tokens) => {
            if (mine !== testSeq.current || modelNow.current !== chosen) return;
            if (typeof tokens === 'number' && tokens > 0) setContext((typed) => (typed === '' ? String(tokens) : typed));
          },
          () => {},
        );
      }
    } catch (e) {
      setError(`${errorText(e)}\n${TEST_HINT}`);
    } finally {
      setBusy(false);
    }
  };

  const store = async (config: Parameters<typeof api.setProvider>[1]) => {
    setBusy(true);
    setError(null);
    try {
      await api.setProvider(name, config);
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
      return;
    }
    // The card closes once the saved row is read back: closed before, it
    // would show the provider as not configured yet, with no Enable.
    try {
      await onSaved(row.name);
    } finally {
      setBusy(false);
      close();
    }
  };
  const save = () =>
    store({ api_key: key === '' ? null : key, model: model === '' ? null : model, base_url: base === '' ? null : base, context_tokens: contextToSave(row.name, context) });
  const clearKey = () => store({ api_key: '', model: row.model, base_url: row.base_url, context_tokens: null });

  const nameLine = (
    <div>
      {configured ? (
        <span className="list-row__on" aria-label="configured">
          ✓{' '}
        </span>
      ) : null}
      <strong>{row.name}</strong>
      {keyless(row.name) ? <span className="meta list-row__aside"> · keyless</span> : null}
    </div>
  );
  const errorLine = error !== null ? <p className="meta meta--danger" style={{ whiteSpace: 'pre-wrap' }}>{error}</p> : null;

  if (mode === 'closed') {
    return (
      <div className="list-row list-row--stack" data-provider={row.name} ref={card}>
        {nameLine}
        <div className="meta">{detailLine(row)}</div>
        <div style={{ display: 'flex', gap: 8 }}>
          {configured ? (
            current === row.name ? (
              <span className="meta--success">● Enabled</span>
            ) : has(ENABLE) ? (
              <button type="button" className="btn" onClick={() => enable(row.name)}>
                Enable
              </button>
            ) : null
          ) : null}
          <button type="button" className="btn" data-opens-editor onClick={open}>
            {configured ? 'Edit' : 'Configure'}
          </button>
        </div>
      </div>
    );
  }

  if (mode === 'key') {
    const keyLabel = newBase
      ? 'API key (required for a new base URL)'
      : row.has_key
        ? 'API key (leave blank to use the stored key)'
        : 'API key';
    return (
      <div className="editor-card" data-provider={row.name} data-step="1" ref={card}>
        <h3 className="set-group__title">{row.name} — step 1 of 2</h3>
        {defaults.needsKey ? (
          <label className="field">
            <span className="field-label">{keyLabel}</span>
            <input
              className="input"
              type="password"
              autoComplete="off"
              placeholder={row.has_key && !newBase ? '•••••••• (using stored key)' : 'paste key here'}
              value={key}
              disabled={busy}
              onChange={(e) => setKey(e.target.value)}
            />
          </label>
        ) : null}
        <label className="field">
          <span className="field-label">Base URL (default: {defaults.baseUrl ?? '—'})</span>
          <input className="input" placeholder={defaults.baseUrl ?? ''} value={base} disabled={busy} onChange={(e) => setBase(e.target.value)} />
        </label>
        {keyless(row.name) ? (
          <p className="meta">
            Keyless: Tamsu lists the server's models at <code>{'{base}'}/v1/models</code> and probes <code>{'{base}'}/v1/chat/completions</code> to
            confirm summaries will work. Enter the OpenAI-compatible server base (for example <code>http://127.0.0.1:1234/v1</code>), not the{' '}
            <code>/api/v1</code> REST API. No credentials are stored.
          </p>
        ) : null}
        <div style={{ display: 'flex', gap: 8, flexWrap: 'wrap' }}>
          <button type="button" className="btn btn--primary" disabled={busy || keyMissing} onClick={() => void test()}>
            {busy ? 'Testing…' : keyless(row.name) ? 'Test connection & list models →' : 'Test key & list models →'}
          </button>
          {defaults.needsKey && row.has_key ? (
            <button type="button" className="btn btn--danger" disabled={busy} onClick={() => void clearKey()}>
              Clear key
            </button>
          ) : null}
          <button type="button" className="btn" disabled={busy} onClick={close}>
            Cancel
          </button>
        </div>
        {errorLine}
      </div>
    );
  }

  const isListed = listed.includes(model);
  return (
    <div className="editor-card" data-provider={row.name} data-step="2" ref={card}>
      <h3 className="set-group__title">{row.name} — step 2 of 2</h3>
      <div className="field">
        <span className="field-label">Model ({listed.length} available)</span>
        {listed.length > 0 ? (
          <>
            <Select
              label="Model"
              value={model}
              disabled={busy}
              options={[...listed.map((m) => ({ value: m, label: m })), ...(isListed || model === '' ? [] : [{ value: model, label: `${model} (custom)` }])]}
              onChange={(value) => {
                setModel(value);
                if (listed.includes(value)) setCustom('');
              }}
            />
            <input
              className="input"
              placeholder="…or type a custom model name"
              aria-label="Custom model name"
              value={isListed ? custom : model}
              disabled={busy}
              onChange={(e) => {
                const typed = e.target.value;
                setCustom(typed);
                setModel(typed === '' ? pickModel(listed, row.model) : typed);
              }}
            />
          </>
        ) : (
          <input className="input" aria-label="Model" placeholder={defaults.model} value={model} disabled={busy} onChange={(e) => setModel(e.target.value)} />
        )}
      </div>
      {CONTEXT_KINDS.includes(row.name) ? (
        <label className="field">
          <span className="field-label">Context length (tokens)</span>
          <input
            className="input"
            inputMode="numeric"
            placeholder="4096"
            value={context}
            disabled={busy}
            onChange={(e) => setContext(e.target.value.replace(/[^0-9]/g, ''))}
          />
        </label>
      ) : null}
      <div style={{ display: 'flex', gap: 8, flexWrap: 'wrap' }}>
        <button type="button" className="btn btn--primary" disabled={busy} onClick={() => void save()}>
          {busy ? 'Saving…' : 'Save'}
        </button>
        <button
          type="button"
          className="btn"
          disabled={busy}
          onClick={() => {
            setError(null);
            setMode('key');
          }}
        >
          ← Back
        </button>
        <button type="button" className="btn" disabled={busy} onClick={close}>
          Cancel
        </button>
      </div>
      {errorLine}
    </div>
  );
}

export function ProvidersSection({ expert, providers, providersError, retryProviders, currentProvider, enableProvider, onProviderSaved, machineSettings }: SectionProps) {
  const rows = Array.isArray(providers) ? shownRows(providers as ProviderRow[]) : [];
  const enable = (name: string) => void enableProvider(name as ProviderKind);
  return (
    <div data-section="Providers">
      {has(SPEECH_MODELS) ? (
        <Group
          title="Local transcription"
          hint="Transcription always runs on-device. One model is enabled at a time; switching applies to the next recording."
        >
          <SpeechModelList expert={expert} />
        </Group>
      ) : null}
      <Group
        title="AI provider"
        hint={
          expert
            ? "Summary, Q&A, chapters, analysis and transcript polish run on Tamsu's built-in model on this computer, or through a provider key. Configure the ones you have, then Enable the one to use. Keys are stored encrypted in <profile>/keys.vault.json."
            : "Summary, Q&A, chapters, analysis and transcript polish run on Tamsu's built-in model on this computer. Turn on Nerd Mode in Settings → Display to add a cloud provider."
        }
      >
        {providersError !== null ? (
          <p className="meta meta--danger" data-error="providers">
            {providersError}{' '}
            <button type="button" className="btn" onClick={retryProviders}>
              Retry
            </button>
          </p>
        ) : null}
        {has(BUILTIN_MODEL) ? <BuiltinModelRow current={currentProvider} enable={enable} /> : null}
        {rows
          .filter((row) => expert || row.name === currentProvider)
          .map((row) =>
            hasCard(row.name) ? (
              <ProviderCard key={row.name} row={row} current={currentProvider} enable={enable} onSaved={(name) => onProviderSaved(name as ProviderKind)} />
            ) : (
              <div key={row.name} className="list-row" data-provider={row.name}>
                <span style={{ flex: 1 }}>{providerLabel(row.name)}</span>
                {currentProvider === row.name ? (
                  <span className="meta--success">● Enabled</span>
                ) : has(ENABLE) ? (
                  <button type="button" className="btn" onClick={() => enable(row.name)}>
                    Enable
                  </button>
                ) : null}
              </div>
            ),
          )}
      </Group>
      {expert && machineSettings ? (
        <Group title="Advanced">
          <Advanced summary="Transcription tuning">
            <WhisperTuning settings={machineSettings} />
          </Advanced>
        </Group>
      ) : null}
    </div>
  );
}
