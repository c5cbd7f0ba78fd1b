// Settings → Integrations: the webhook destinations a meeting can be sent
// to, listed without their secrets, added, edited and deleted.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import type { IntegrationView, PayloadSelection } from '../bridge/contract.gen';
import { errorText } from '../bridge/errors';
import { needs } from '../bridge/needs';
import { ConfirmDialog } from '../elements/Confirm';
import { RowMenu } from '../elements/RowMenu';
import {
  type AuthChoice,
  canSave,
  DELETE_BODY,
  detailLine,
  type Draft,
  draftOf,
  INTEGRATIONS_HINT,
  keepHint,
  NO_DESTINATIONS,
  newDraft,
  requestOf,
} from './integrations';
import { useMounted } from '../elements/mounted';

export const INTEGRATIONS_SECTION = needs('settings: Integrations', ['list_integrations', 'upsert_integration', 'delete_integration']);

// The open editor: an existing row's (by id) or the new destination's.
type Editing = { row: IntegrationView | null; draft: Draft } | null;

export function IntegrationsSection() {
  const [rows, setRows] = useState<IntegrationView[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<Editing>(null);
  const [deleting, setDeleting] = useState<IntegrationView | null>(null);
  const live = useMounted();

  // Readings overlap when a save follows a slow one: only the newest is applied.
  const loadSeq = useRef(0);
  const load = useCallback(async () => {
    const asked = ++loadSeq.current;
    try {
      const list = await api.listIntegrations();
      if (live.current && asked === loadSeq.current) {
        setRows(list);
        setError(null);
      }
    } catch (e) {
      if (live.current && asked === loadSeq.current) setError(errorText(e));
    }
  }, []);
  useEffect(() => {
    setError(null);
    void load();
  }, [load]);

  // A reading that answers clears the line; a failed deletion says so after
  // the reading that follows it.
  const remove = async (row: IntegrationView) => {
    setError(null);
    let failure: string | null = null;
    try {
      await api.deleteIntegration(row.id);
    } catch (e) {
      failure = errorText(e);
    }
    if (!live.current) return;
    if (failure !== null) setError(failure);
    // A deleted row leaves at once: the reading that follows can be slow,
    // and its Edit would send a destination that is gone.
    else setRows((shown) => (shown === null ? shown : shown.filter((r) => r.id !== row.id)));
    setDeleting(null);
    await load();
    if (failure !== null && live.current) setError(failure);
  };

  // A save answers after its editor may have been cancelled and another
  // opened (or the same row opened afresh): it closes only its own.
  const editor = (row: IntegrationView | null) => {
    const opened = editing;
    return (
      <IntegrationEditor
        key={row?.id ?? 'new'}
        row={row}
        start={editing!.draft}
        onCancel={() => setEditing(null)}
        onSaved={() => {
          setEditing((now) => (now === opened ? null : now));
          void load();
        }}
      />
    );
  };

  const adding = editing !== null && editing.row === null;
  return (
    <div data-section="Integrations">
      <p className="set-group__hint">{INTEGRATIONS_HINT}</p>
      {error ? (
        <p role="alert" className="meta meta--danger">
          {error}
        </p>
      ) : null}
      {rows === null ? null : rows.length === 0 && !adding ? <p className="meta">{NO_DESTINATIONS}</p> : null}
      {(rows ?? []).map((row) =>
        editing?.row?.id === row.id ? (
          <div key={row.id}>{editor(row)}</div>
        ) : (
          <div key={row.id} className="list-row" data-integration={row.name}>
            <div style={{ flex: 1, minWidth: 0 }}>
              <div style={{ overflowWrap: 'anywhere' }}>
                {!row.enabled ? <span className="meta list-row__off">disabled </span> : null}
                <b>{row.name}</b>
              </div>
              <div className="meta" style={{ overflowWrap: 'anywhere' }}>
                {detailLine(row)}
              </div>
            </div>
            <button type="button" className="btn" onClick={() => setEditing({ row, draft: draftOf(row) })}>
              Edit
            </button>
            <RowMenu label={`Actions for ${row.name}`} items={[{ label: 'Delete', danger: true, onSelect: () => setDeleting(row) }]} />
          </div>
        ),
      )}
      {adding ? (
        editor(null)
      ) : (
        <button type="button" className="btn btn--primary" style={{ marginTop: 12 }} onClick={() => setEditing({ row: null, draft: newDraft() })}>
          + Add destination
        </button>
      )}
      {deleting ? (
        <ConfirmDialog
          request={{ title: `Delete destination "${deleting.name}"?`, body: DELETE_BODY, confirmLabel: 'Delete', busyLabel: 'Deleting…', danger: true }}
          onCancel={() => setDeleting(null)}
          onConfirm={() => remove(deleting)}
        />
      ) : null}
    </div>
  );
}

const AUTH_CHOICES: { value: AuthChoice; label: string }[] = [
  { value: 'keep', label: ' keep current' },
  { value: 'none', label: ' none' },
  { value: 'header', label: ' custom header' },
  { value: 'bearer', label: ' bearer token' },
];

function IntegrationEditor({
  row,
  start,
  onCancel,
  onSaved,
}: {
  row: IntegrationView | null;
  start: Draft;
  onCancel: () => void;
  onSaved: () => void;
}) {
  const [draft, setDraft] = useState<Draft>(start);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const set = (patch: Partial<Draft>) => setDraft((d) => ({ ...d, ...patch }));
  const setPayload = (name: keyof PayloadSelection, on: boolean) => setDraft((d) => ({ ...d, payloads: { ...d.payloads, [name]: on } }));

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      await api.upsertIntegration(requestOf(draft));
      onSaved();
    } catch (e) {
      // Every typed value, secrets too, stays for another try.
      setError(errorText(e));
      setBusy(false);
    }
  };

  const hint = row && draft.auth === 'keep' ? keepHint(row) : null;
  return (
    <div className="editor-card" data-editor={row ? row.name : 'new'} style={{ display: 'flex', flexDirection: 'column', gap: 12, marginTop: 12 }}>
      <h3 style={{ margin: 0 }}>{row ? `Edit “${row.name}”` : 'New destination'}</h3>
      <label className="field">
        <span className="field-label">Name</span>
        <input
          type="text"
          style={{ maxWidth: 420 }}
          placeholder="e.g. Zapier — meeting notes"
          value={draft.name}
          onChange={(e) => set({ name: e.target.value })}
        />
      </label>
      <label className="field">
        <span className="field-label">Webhook URL</span>
        <input
          type="url"
          style={{ maxWidth: 720 }}
          placeholder="https://hooks.zapier.com/hooks/catch/123456/abcdef/"
          value={draft.url}
          onChange={(e) => set({ url: e.target.value })}
        />
      </label>
      <span className="meta" style={{ marginTop: -6 }}>
        HTTPS, or plain HTTP to this computer (localhost / 127.0.0.1) for a local automation server.
      </span>
      <div className="field" role="radiogroup" aria-label="Auth">
        <span className="field-label">Auth</span>
        <div style={{ display: 'flex', flexWrap: 'wrap', gap: 16 }}>
          {AUTH_CHOICES.filter((choice) => choice.value !== 'keep' || row).map((choice) => (
            <label key={choice.value} className="check">
              <input type="radio" name="integration-auth" checked={draft.auth === choice.value} onChange={() => set({ auth: choice.value })} />
              {choice.label}
            </label>
          ))}
        </div>
        {hint ? <span className="meta">{hint}</span> : null}
      </div>
      {draft.auth === 'header' ? (
        <div style={{ display: 'flex', flexWrap: 'wrap', gap: 12 }}>
          <label className="field">
            <span className="field-label">Header name (e.g. X-API-Key)</span>
            <input type="text" value={draft.headerName} onChange={(e) => set({ headerName: e.target.value })} />
          </label>
          <label className="field">
            <span className="field-label">Header value</span>
            <input type="password" autoComplete="off" value={draft.headerValue} onChange={(e) => set({ headerValue: e.target.value })} />
          </label>
        </div>
      ) : null}
      {draft.auth === 'bearer' ? (
        <label className="field">
          <span className="field-label">Bearer token</span>
          <input type="password" autoComplete="off" style={{ maxWidth: 420 }} value={draft.token} onChange={(e) => set({ token: e.target.value })} />
        </label>
      ) : null}
      <div className="field" role="group" aria-label="Include in the payload">
        <span className="field-label">Include in the payload</span>
        <div style={{ display: 'flex', flexWrap: 'wrap', gap: 16 }}>
          {(['summary', 'notes', 'transcript'] as const).map((name) => (
            <label key={name} className="check">
              <input type="checkbox" checked={draft.payloads[name]} onChange={(e) => setPayload(name, e.target.checked)} /> {name}
            </label>
          ))}
        </div>
      </div>
      <label className="check">
        <input type="checkbox" checked={draft.enabled} onChange={(e) => set({ enabled: e.target.checked })} /> enabled (appears in “Send to…” on a
        meeting)
      </label>
      <div style={{ display: 'flex', gap: 8 }}>
        <button type="button" className="btn btn--primary" disabled={busy || !canSave(draft)} onClick={() => void save()}>
          {busy ? 'Saving…' : 'Save'}
        </button>
        <button type="button" className="btn" onClick={onCancel}>
          Cancel
        </button>
      </div>
      {error ? (
        <p role="alert" className="meta meta--danger">
          {error}
        </p>
      ) : null}
    </div>
  );
}
