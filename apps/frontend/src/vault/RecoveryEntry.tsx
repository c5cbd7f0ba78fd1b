// The recovery-key entry: the five words that reopen recordings sealed
// under a content key this profile cannot open, or a new key instead.
import { useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import { errorText, technicalErrorText } from '../bridge/errors';
import { useContentKey } from '../bridge/stores';
import { RecoveryWordsDialog } from './RecoveryWordsDialog';
import { VaultHero } from './UnlockScreen';

const WRONG_WORDS = 'The recovery key you entered is incorrect.';

// Words the vault refused read as a wrong key; any other failure (keys that
// could not be read or copied) says why, since typing again would not help.
function restoreErrorText(error: unknown): string {
  const text = errorText(error);
  if (text.includes('already open')) return 'The recordings these words open are already open.';
  return /recovery key you entered is incorrect/i.test(technicalErrorText(error)) ? WRONG_WORDS : text;
}

export function RecoveryEntry({ onRestored, onDismissed }: { onRestored: () => void; onDismissed: () => void }) {
  const status = useContentKey();
  const [typed, setTyped] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [newWords, setNewWords] = useState<string[] | null>(null);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);

  const blank = typed.trim() === '';

  const reopen = async () => {
    if (busy || blank) return;
    setBusy(true);
    setError(null);
    try {
      await api.recoveryWordsRestore(typed);
    } catch (e) {
      setBusy(false);
      setError(restoreErrorText(e));
      return;
    }
    onRestored();
  };

  const startNew = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      setNewWords(await api.contentKeyStartNew());
    } catch (e) {
      setError(`A new recovery key could not be started: ${errorText(e)}`);
      setConfirming(false);
    } finally {
      setBusy(false);
    }
  };

  if (newWords !== null) return <RecoveryWordsDialog words={newWords} onClose={onRestored} />;

  return (
    <div style={{ display: 'flex', flexDirection: 'column', height: '100%', overflowY: 'auto', padding: '0 24px' }} data-gate="recovery">
      <VaultHero heading="Enter your recovery key">
        <p style={{ margin: '12px 0 0' }}>Your recordings stay locked until you enter the five words of your recovery key.</p>
        <div className="surface" style={{ marginTop: 20, display: 'flex', flexDirection: 'column', gap: 8 }}>
          <label className="field-label" htmlFor="recovery-key">
            Recovery key
          </label>
          <input
            id="recovery-key"
            ref={field}
            type="text"
            autoCapitalize="off"
            autoCorrect="off"
            spellCheck={false}
            value={typed}
            disabled={busy}
            onChange={(e) => setTyped(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void reopen();
            }}
          />
          <div className="modal__actions" style={{ marginTop: 20 }}>
            <button type="button" className="btn" disabled={busy} onClick={onDismissed}>
              Not now
            </button>
            <button type="button" className="btn btn--primary" disabled={busy || blank} onClick={() => void reopen()}>
              Reopen recordings
            </button>
          </div>
          {error !== null ? (
            <div className="meta meta--danger" style={{ marginTop: 16 }} role="alert">
              {error}
            </div>
          ) : null}
        </div>
        {status === 'unopenable' ? (
          confirming ? (
            <div className="surface" style={{ marginTop: 20 }}>
              <h2 className="modal__title">Start a new recovery key?</h2>
              <p>
                Recordings made under the old key stay locked until their recovery key is entered. Recording continues under the new key.
              </p>
              <div className="modal__actions">
                <button type="button" className="btn" disabled={busy} onClick={() => setConfirming(false)}>
                  Keep looking
                </button>
                <button type="button" className="btn btn--primary" disabled={busy} onClick={() => void startNew()}>
                  Start a new key
                </button>
              </div>
            </div>
          ) : (
            <button type="button" className="btn" style={{ marginTop: 20 }} disabled={busy} onClick={() => setConfirming(true)}>
              I don't have my recovery key — start a new one
            </button>
          )
        ) : null}
      </VaultHero>
    </div>
  );
}
