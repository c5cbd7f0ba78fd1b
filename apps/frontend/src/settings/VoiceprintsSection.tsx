// Settings → Voiceprints: whether the voice model is there, the enrolled
// voices, renamed, deleted and matched again against the library, and how
// tolerant matching is.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { has, needs } from '../bridge/needs';
import { useProfileSettings } from '../bridge/stores';
import { askConfirm } from '../elements/Confirm';
import { RowMenu } from '../elements/RowMenu';
import { voiceModelText, type VoiceModelStatus } from '../session/speakers';
import { ModelDownload, voiceModelsOffer } from '../status/ModelDownload';
import { plural } from './clearing';
import { Advanced, Group, saveProfileSetting } from './layout';
import { useMounted } from '../elements/mounted';
import { useDialogEscape } from '../elements/escape';

export const VOICEPRINTS_SECTION = needs('settings: Voiceprints', [
  'list_voiceprints',
  'rename_voiceprint',
  'delete_voiceprint',
  'rematch_all_sessions',
  'update_settings',
]);
const MODEL_STATUS = needs('settings: Voiceprints: voice model status', ['voice_model_status']);

export interface Voiceprint {
  id: string;
  display_name: string;
  email: string | null;
  session_count: number;
  sample_count: number;
}

interface Rematch {
  sessions_scanned: number;
  clusters_matched: number;
}

const byName = new Intl.Collator(undefined, { sensitivity: 'base' });

export function sortVoiceprints(rows: readonly Voiceprint[]): Voiceprint[] {
  return [...rows].sort((a, b) => byName.compare(a.display_name, b.display_name));
}

export const DEFAULT_TOLERANCE = 65;

function RenameDialog({ voiceprint, onClose, onSaved }: { voiceprint: Voiceprint; onClose: () => void; onSaved: () => void }) {
  const [name, setName] = useState(voiceprint.display_name);
  const [email, setEmail] = useState(voiceprint.email ?? '');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      const trimmed = email.trim();
      await api.renameVoiceprint(voiceprint.id, name, trimmed === '' ? null : trimmed);
    } catch (e) {
      setError(errorText(e));
      setSaving(false);
      return;
    }
    onSaved();
  };
  useDialogEscape(() => {
    if (!saving) onClose();
  });

  return (
    <div
      className="modal-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget && !saving) onClose();
      }}
    >
      <div
        className="modal"
        role="dialog"
        aria-modal="true"
        aria-labelledby="rename-voiceprint-title"
        style={{ maxWidth: 420 }}
        data-dialog="rename-voiceprint"
        onKeyDown={(e) => {
          // From the keyboard: Enter in a field saves, Escape cancels.
          if (saving) return;
          if (e.key === 'Escape') onClose();
          else if (e.key === 'Enter' && e.target instanceof HTMLInputElement && name.trim() !== '') void save();
        }}
      >
        <h2 className="modal__title" id="rename-voiceprint-title">
          Rename voiceprint
        </h2>
        <label className="field">
          <span className="field-label">Name</span>
          <input className="input" autoFocus value={name} disabled={saving} onChange={(e) => setName(e.target.value)} />
        </label>
        <label className="field">
          <span className="field-label">Email (optional)</span>
          <input className="input" type="email" value={email} disabled={saving} onChange={(e) => setEmail(e.target.value)} />
        </label>
        {error !== null ? <p className="meta meta--danger">{error}</p> : null}
        <div className="modal__actions">
          <button type="button" className="btn" disabled={saving} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn--primary" disabled={saving || name.trim() === ''} onClick={() => void save()}>
            {saving ? 'Saving…' : 'Save'}
          </button>
        </div>
      </div>
    </div>
  );
}

function ToleranceSlider() {
  const settings = useProfileSettings();
  const stored = settings?.voice_match_tolerance ?? DEFAULT_TOLERANCE;
  const [moved, setMoved] = useState<number | null>(null);
  const shown = moved ?? stored;
  const commit = () => {
    if (moved === null) return;
    void saveProfileSetting({ voice_match_tolerance: moved }).finally(() => setMoved(null));
  };
  return (
    <div>
      <span className="set-row__label">Voice matching tolerance</span>
      <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
        <span className="meta">Stricter</span>
        <input
          type="range"
          aria-label="Voice matching tolerance"
          min={0}
          max={100}
          step={5}
          value={shown}
          onChange={(e) => setMoved(Number(e.target.value))}
          onPointerUp={commit}
          onKeyUp={commit}
        />
        <span className="meta">Looser</span>
        <span data-testid="tolerance">{shown}</span>
      </div>
      <p className="set-row__help">
        If Tamsu keeps reporting “not one clear voice”, move this up. If it splits one person into several speakers, move this down. Applies the next
        time you diarize.
      </p>
    </div>
  );
}

// Whether the voice model is there to group and match voices, asked once
// when the section opens.
function ModelStatus() {
  const [status, setStatus] = useState<VoiceModelStatus | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  // Bumped when the voice models finish downloading: asked again.
  const [installed, setInstalled] = useState(0);
  useEffect(() => {
    let live = true;
    (api.voiceModelStatus() as Promise<VoiceModelStatus>)
      .then((s) => live && setStatus(s && typeof s === 'object' ? s : null))
      .catch((e) => live && setFailed(errorText(e)));
    return () => {
      live = false;
    };
  }, [installed]);
  if (failed !== null) return <p className="meta meta--danger" data-testid="voice-model">{`Couldn't check the on-device voice model: ${failed}`}</p>;
  if (status === null) return null;
  const said = voiceModelText(status);
  if (said === null) return null;
  const offer = status.state === 'missing' ? voiceModelsOffer(status.download) : null;
  return (
    <>
      <p className={`meta ${status.state === 'ready' ? 'meta--success' : 'meta--danger'}`} data-testid="voice-model">
        {said}
      </p>
      {offer !== null ? <ModelDownload model={offer} onReady={() => setInstalled((n) => n + 1)} /> : null}
    </>
  );
}

export function VoiceprintsSection() {
  const [rows, setRows] = useState<Voiceprint[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const [scanning, setScanning] = useState(false);
  const [renaming, setRenaming] = useState<Voiceprint | null>(null);
  const live = useMounted();
  // A closed rename dialog gives the focus back to its row's Rename.
  const renamed = useRef<string | null>(null);
  useEffect(() => {
    if (renaming !== null) {
      renamed.current = renaming.id;
      return;
    }
    const id = renamed.current;
    renamed.current = null;
    if (id === null) return;
    const row = [...document.querySelectorAll<HTMLElement>('tr[data-voiceprint]')].find((tr) => tr.dataset.voiceprint === id);
    row?.querySelector<HTMLElement>('button')?.focus();
  }, [renaming]);

  // Readings overlap when changes come quickly: only the newest is applied.
  const readSeq = useRef(0);
  const read = useCallback(async () => {
    const asked = ++readSeq.current;
    try {
      const list = (await api.listVoiceprints()) as Voiceprint[];
      if (live.current && asked === readSeq.current) setRows(sortVoiceprints(list));
    } catch (e) {
      if (live.current && asked === readSeq.current) setError(errorText(e));
    }
  }, []);
  useEffect(() => {
    setError(null);
    void read();
  }, [read]);

  const rematch = async () => {
    setSuccess(null);
    setError(null);
    setScanning(true);
    try {
      const result = (await api.rematchAllSessions()) as Rematch;
      if (!live.current) return;
      setSuccess(`Scanned ${plural(result.sessions_scanned, 'session')}, labelled ${plural(result.clusters_matched, 'new speaker')}.`);
      await read();
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      if (live.current) setScanning(false);
    }
  };
  const remove = async (row: Voiceprint) => {
    const confirmed = await askConfirm({
      title: `Delete ${row.display_name}?`,
      body: 'Their voice and contact are removed here and on your phone. Past meetings keep the name.',
      confirmLabel: 'Delete',
      danger: true,
    });
    if (!confirmed) return;
    setError(null);
    try {
      await api.deleteVoiceprint(row.id);
      await read();
    } catch (e) {
      if (live.current) setError(errorText(e));
    }
  };

  return (
    <div data-section="Voiceprints">
      <Group
        hint="Voice embeddings Tamsu uses to recognize speakers across meetings. Enrolled from the participants tab when you label a speaker — the audio sample never leaves your machine. Voiceprints are biometric data; only enroll people you have permission to identify."
      >
        {has(MODEL_STATUS) ? <ModelStatus /> : null}
        {error !== null ? <p className="meta meta--danger">{error}</p> : null}
        {success !== null ? <p className="meta meta--success">{success}</p> : null}
        {rows === null ? (
          // A list that could not be read is told in the line above.
          error === null ? (
            <p className="meta">Loading…</p>
          ) : null
        ) : rows.length === 0 ? (
          <p className="meta">No voiceprints yet. Open a recording, click a speaker chip, and check “Save voiceprint for future meetings.”</p>
        ) : (
          <>
            <button
              type="button"
              className="btn"
              title="Re-scan every past meeting for known voiceprints and back-fill speaker labels."
              disabled={scanning}
              onClick={() => void rematch()}
            >
              {scanning ? 'Scanning…' : 'Rematch all sessions'}
            </button>
            <table className="data-table">
              <thead>
                <tr>
                  <th>Name</th>
                  <th>Email</th>
                  <th>Sessions</th>
                  <th>Samples</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {rows.map((row) => (
                  <tr key={row.id} data-voiceprint={row.id}>
                    <td>{row.display_name}</td>
                    <td style={{ overflowWrap: 'anywhere' }}>{row.email ?? '—'}</td>
                    <td>{row.session_count}</td>
                    <td title="Voice samples in this person's gallery — more samples = more robust matching.">{row.sample_count}</td>
                    <td className="data-table__actions">
                      <button type="button" className="btn" onClick={() => setRenaming(row)}>
                        Rename
                      </button>
                      <RowMenu label={`Actions for ${row.display_name}`} items={[{ label: 'Delete', danger: true, onSelect: () => void remove(row) }]} />
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </>
        )}
      </Group>
      <Group title="Advanced">
        <Advanced summary="Speaker recognition tuning">
          <ToleranceSlider />
        </Advanced>
      </Group>
      {renaming ? (
        <RenameDialog
          voiceprint={renaming}
          onClose={() => setRenaming(null)}
          onSaved={() => {
            setRenaming(null);
            void read();
          }}
        />
      ) : null}
    </div>
  );
}
