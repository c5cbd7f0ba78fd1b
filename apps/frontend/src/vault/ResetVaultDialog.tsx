// Destroys the vault after the user types RESET.
import { useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import { technicalErrorText } from '../bridge/errors';

export function ResetVaultDialog({
  machine,
  onCancel,
  onReset,
}: {
  machine: string | null;
  onCancel: () => void;
  onReset: () => void;
}) {
  const [typed, setTyped] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);

  const confirm = async () => {
    if (typed !== 'RESET' || busy) return;
    setBusy(true);
    setError(null);
    try {
      await api.resetVault();
    } catch (e) {
      setError(technicalErrorText(e));
      setBusy(false);
      return;
    }
    onReset();
  };

  return (
    <div
      className="modal-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget && !busy) onCancel();
      }}
    >
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby="reset-vault-title" data-dialog="reset-vault">
        <h2 className="modal__title" id="reset-vault-title">
          Reset the vault?
        </h2>
        <div style={{ display: 'flex', flexDirection: 'column', gap: 12, marginTop: 8 }}>
          <p style={{ margin: 0 }}>
            Your encrypted API keys and webhook tokens are protected by your passphrase. We can't reset it — only destroy the vault and
            start over.
          </p>
          <p style={{ margin: 0 }}>
            Your meetings — recordings, transcripts, summaries, notes, tags — stay on disk. They open again once you enter your recovery key.
            The speaker names already written into them stay too.
          </p>
          <p style={{ margin: 0 }}>
            <strong>Enrolled voices are destroyed.</strong> Voiceprints are stored inside the vault, so a reset erases every one. New
            recordings will stop recognising anyone until you enroll each person again from a recording they speak in.
          </p>
          <p style={{ margin: 0 }}>You'll re-enter your provider keys after the reset.</p>
          {machine ? (
            <p style={{ margin: 0 }}>
              The reset applies to this profile folder, so {machine} loses the same keys and voices when it next opens the profile.
            </p>
          ) : null}
          <label className="field-label" htmlFor="reset-vault-typed">
            Type <code>RESET</code> to confirm:
          </label>
          <input
            id="reset-vault-typed"
            ref={input}
            type="text"
            style={{ width: 200 }}
            placeholder="RESET"
            value={typed}
            disabled={busy}
            onChange={(e) => setTyped(e.target.value)}
          />
          {error !== null ? <div className="meta meta--danger">{error}</div> : null}
        </div>
        <div className="modal__actions" style={{ marginTop: 20 }}>
          <button type="button" className="btn btn--primary" disabled={typed !== 'RESET' || busy} onClick={() => void confirm()}>
            {busy ? 'Resetting…' : 'Reset vault and start over'}
          </button>
          <button type="button" className="btn" disabled={busy} onClick={onCancel}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}
