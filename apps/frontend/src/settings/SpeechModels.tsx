// The local speech models of the Providers section: one enabled at a time,
// downloaded, retried, cancelled and deleted here; and the Whisper tuning
// panel.
import { useEffect, useState, type ReactNode } from 'react';
import { api } from '../bridge/api';
import { downloadProblemLine } from '../bridge/downloads';
import { errorText } from '../bridge/errors';
import { formatBytes } from '../bridge/format';
import { needs } from '../bridge/needs';
import { downloadQueueStore, downloads, speechModelsStore } from '../bridge/stores';
import type { AsrModel, DownloadItem, MachineSettings } from '../bridge/types';
import { askConfirm } from '../elements/Confirm';
import { RowMenu } from '../elements/RowMenu';
import { openLink } from '../elements/links';
import { saveMachineSetting } from './layout';

export const SPEECH_MODELS = needs('settings: speech models', [
  'list_asr_models',
  'set_active_asr_model',
  'delete_asr_model',
  'download_queue_enqueue',
  'download_queue_cancel',
  'download_queue_retry',
]);

// A download's progress while it has not failed; DOWNLOADING while its
// share is not known yet.
export const DOWNLOADING = 'downloading…';
export function progressText(item: DownloadItem): string {
  const phase = item.state;
  if (phase.state === 'queued') return 'Queued';
  if (phase.state === 'retrying') return `Retrying ${phase.attempt} of ${phase.of}`;
  const fraction = phase.pct ?? 0;
  return item.indeterminate || !(fraction > 0) ? DOWNLOADING : `${Math.round(fraction * 100)}%`;
}

export const isSpeechDownload = (item: DownloadItem) => item.kind === 'asr' || item.kind === 'sa-assets';

const HEADINGS: Record<string, string> = {
  speechanalyzer: 'Apple Speech — built into macOS',
  nemotron: 'Nemotron — fast on-device English',
  whisper: 'Whisper — multilingual, larger models available',
};

// The rows by engine, in the order the list shows them.
export function speechGroups(rows: readonly AsrModel[], expert: boolean): { engine: string; heading: string; rows: AsrModel[] }[] {
  const engines: string[] = ['speechanalyzer', 'nemotron', 'whisper'];
  for (const row of rows) if (!engines.includes(row.engine)) engines.push(row.engine);
  return engines
    .map((engine) => ({ engine, heading: HEADINGS[engine] ?? engine, rows: rows.filter((row) => row.engine === engine) }))
    .filter((group) => group.rows.length > 0)
    .filter((group) => group.engine !== 'whisper' || expert || group.rows.some((row) => row.active));
}

export function deleteBody(row: AsrModel): string {
  if (row.bundled_floor) return 'Removes the downloaded copy; the built-in copy stays available.';
  if (row.active) return 'Removes the downloaded model; transcription falls back to the default. You can re-download it later.';
  return 'Removes the downloaded model. You can re-download it later.';
}

// A licence name, as a link when the row has one.
export function Licence({ name, url }: { name: string; url: string | null | undefined }) {
  if (!url) return <>{name}</>;
  return (
    <button type="button" className="btn-link" onClick={() => void openLink(url)}>
      {name}
    </button>
  );
}

export function SpeechModelList({ expert }: { expert: boolean }) {
  const rows = speechModelsStore.use();
  const queue = downloadQueueStore.use();
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    speechModelsStore.reload().catch((e) => live && setError(errorText(e)));
    return () => {
      live = false;
    };
  }, []);

  // A failed download stays queued until it is retried or cancelled, and
  // another may be started meanwhile: each row follows its own, and the
  // one under way is the list's.
  const speech = queue.filter(isSpeechDownload);
  const running = speech.find((item) => item.state.state !== 'failed');
  const download = running ?? speech[0];
  const failed = download?.state.state === 'failed';
  const busy = working !== null || running !== undefined;

  const run = async (id: string | null, work: () => Promise<unknown>) => {
    setError(null);
    if (id !== null) setWorking(id);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    } finally {
      if (id !== null) setWorking(null);
    }
  };
  const remove = async (row: AsrModel) => {
    const confirmed = await askConfirm({ title: `Delete ${row.display}?`, body: deleteBody(row), confirmLabel: 'Delete', danger: true });
    if (confirmed) await run(row.id, () => api.deleteAsrModel(row.id));
  };

  if (rows === null) {
    return (
      <div data-testid="speech-models">
        {error !== null ? <p className="meta meta--danger">{error}</p> : <p className="meta">Loading models…</p>}
      </div>
    );
  }
  const problem = error ?? (download ? downloadProblemLine(download) : null);
  return (
    <div data-testid="speech-models">
      {problem !== null ? <p className={`meta${error !== null || failed ? ' meta--danger' : ''}`}>{problem}</p> : null}
      {speechGroups(rows, expert).map((group) => (
        <div key={group.engine} data-engine={group.engine}>
          <h3 className="model-group-h">{group.heading}</h3>
          {group.rows.map((row) => {
            const mine = speech.find((item) => item.id === row.id);
            let actions: ReactNode;
            if (mine && mine.state.state !== 'failed') {
              actions = (
                <>
                  <span className="meta" data-testid="progress">
                    {progressText(mine)}
                  </span>
                  {row.engine !== 'speechanalyzer' ? (
                    <button type="button" className="btn" onClick={() => void run(null, () => downloads.cancel(row.id))}>
                      Cancel
                    </button>
                  ) : null}
                </>
              );
            } else if (row.installed) {
              actions = (
                <>
                  {!row.active ? (
                    <button type="button" className="btn" disabled={busy} onClick={() => void run(row.id, () => api.setActiveAsrModel(row.id))}>
                      Enable
                    </button>
                  ) : null}
                  {row.profile_copy ? (
                    <RowMenu label={`Actions for ${row.display}`} disabled={busy} items={[{ label: 'Delete', danger: true, onSelect: () => void remove(row) }]} />
                  ) : null}
                </>
              );
            } else if (mine) {
              actions = (
                <>
                  <span className="meta meta--danger" data-testid="download-failed">
                    Download failed
                  </span>
                  <button type="button" className="btn" disabled={busy} onClick={() => void run(null, () => downloads.retry(row.id))}>
                    Retry download
                  </button>
                  <button type="button" className="btn" onClick={() => void run(null, () => downloads.cancel(row.id))}>
                    Cancel
                  </button>
                </>
              );
            } else {
              actions = (
                <button
                  type="button"
                  className="btn"
                  disabled={busy}
                  onClick={() => void run(null, () => downloads.enqueue(row.engine === 'speechanalyzer' ? 'sa-assets' : 'asr', row.id))}
                >
                  Download
                </button>
              );
            }
            return (
              <div key={row.id} className={`asr-model${row.active ? ' is-on' : ''}`} data-model={row.id}>
                <span className="asr-model__name">{row.display}</span>
                <span className="meta">
                  {row.multilingual ? 'multilingual' : 'English'}
                  {row.bytes > 0 ? ` · ${formatBytes(row.bytes)}` : ''} · <Licence name={row.license} url={row.license_url} />
                </span>
                {row.active ? <span className="meta--success asr-model__active">● Enabled</span> : null}
                {row.bundled_floor ? <span className="meta">Built in</span> : null}
                <span className="asr-model__actions">{actions}</span>
              </div>
            );
          })}
        </div>
      ))}
    </div>
  );
}

type Whisper = { language?: string | null; window_cap_s?: number; threads?: number; [key: string]: unknown };

const logicalProcessors = () => (navigator.hardwareConcurrency > 0 ? navigator.hardwareConcurrency : 8);

// A typed number as saved: rounded and clamped, or nothing for a text
// that is not a number.
export function wholeIn(text: string, min: number, max: number): number | null {
  if (text.trim() === '') return null;
  const n = Number(text);
  if (!Number.isFinite(n)) return null;
  return Math.min(max, Math.max(min, Math.round(n)));
}

function NumberField({
  label,
  stored,
  min,
  max,
  onSave,
}: {
  label: string;
  stored: number | undefined;
  min: number;
  max: number;
  onSave: (value: number) => void;
}) {
  const [typed, setTyped] = useState<string | null>(null);
  return (
    <label className="field">
      <span className="field-label">{label}</span>
      <input
        className="input"
        inputMode="numeric"
        value={typed ?? String(stored ?? '')}
        onChange={(e) => setTyped(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') e.currentTarget.blur();
        }}
        onBlur={() => {
          const value = typed === null ? null : wholeIn(typed, min, max);
          setTyped(null);
          if (value !== null) onSave(value);
        }}
      />
    </label>
  );
}

export function WhisperTuning({ settings }: { settings: MachineSettings }) {
  const asr = settings.asr ?? { active: null };
  const whisper = asr.whisper as Whisper | undefined;
  const save = (change: Partial<Whisper>) => void saveMachineSetting({ asr: { ...asr, whisper: { ...whisper, ...change } } });
  const reset = () => {
    const rest = { ...asr };
    delete rest.whisper;
    void saveMachineSetting({ asr: rest });
  };
  return (
    <div data-testid="whisper-tuning">
      <p className="set-group__hint">Changes apply to the next recording.</p>
      <h3 className="model-group-h">Whisper</h3>
      {whisper ? (
        <>
          <label className="field">
            <span className="field-label">Language</span>
            <input
              className="input"
              placeholder="auto"
              value={whisper.language ?? ''}
              onChange={(e) => save({ language: e.target.value.trim() === '' ? null : e.target.value.trim() })}
            />
          </label>
          <NumberField label="Live window cap (s)" stored={whisper.window_cap_s} min={15} max={300} onSave={(v) => save({ window_cap_s: v })} />
          <NumberField
            label="Decode threads (0 = auto)"
            stored={whisper.threads}
            min={0}
            max={logicalProcessors()}
            onSave={(v) => save({ threads: v })}
          />
        </>
      ) : null}
      <button type="button" className="btn" onClick={reset}>
        Reset to defaults
      </button>
    </div>
  );
}
