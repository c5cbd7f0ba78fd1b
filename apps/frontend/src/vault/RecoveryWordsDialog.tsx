// Shows the content key's five recovery words until the user confirms they
// saved them. Opened without words it fetches them: a machine-mode vault
// needs no passphrase, a passphrase vault asks for it first.
import { useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import { errorText, technicalErrorText } from '../bridge/errors';
import { useMounted } from '../elements/mounted';

// The passphrase the words' file refused, as the vault words it.
function wrongPassphrase(error: unknown): boolean {
  return /wrong passphrase|authentication failed/i.test(technicalErrorText(error));
}

export function RecoveryWordsDialog({ words: given, onClose }: { words: string[] | null; onClose: () => void }) {
  const [words, setWords] = useState<string[] | null>(given);
  const [kind, setKind] = useState<'machine' | 'passphrase' | null>(null);
  const [passphrase, setPassphrase] = useState('');
  const [busy, setBusy] = useState(false);
  const [showError, setShowError] = useState(false);
  // Any other failure is said as it is: a machine-mode vault asks no
  // passphrase, and a vault that cannot be read is not a wrong passphrase.
  const [failure, setFailure] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const open = useMounted();
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (given !== null) return undefined;
    api
      .vaultKind()
      .then((answer) => {
        if (!open.current) return;
        if (answer !== 'machine') {
          setKind('passphrase');
          return;
        }
        setKind('machine');
        api
          .recoveryWordsShow('')
          .then((list) => open.current && setWords(list))
          .catch((e: unknown) => open.current && setFailure(errorText(e)));
      })
      .catch(() => open.current && setKind('passphrase'));
  }, [given]);

  useEffect(() => {
    if (kind === 'passphrase' && words === null) field.current?.focus();
  }, [kind, words]);

  const show = async () => {
    if (busy || passphrase === '') return;
    setBusy(true);
    setShowError(false);
    setFailure(null);
    try {
      const list = await api.recoveryWordsShow(passphrase);
      if (open.current) setWords(list);
    } catch (e) {
      if (!open.current) return;
      if (wrongPassphrase(e)) {
        setShowError(true);
        setPassphrase('');
      } else setFailure(errorText(e));
    } finally {
      if (open.current) setBusy(false);
    }
  };

  const done = async () => {
    if (!saved || busy) return;
    setBusy(true);
    await api.recoveryWordsAcknowledge().catch(() => {});
    onClose();
  };

  const errorLine = showError ? <div className="meta meta--danger">The passphrase is incorrect.</div> : null;
  const failureLine = failure !== null ? <div className="meta meta--danger">{failure}</div> : null;
  let content;
  if (words !== null) {
    content = (
      <>
        <p style={{ margin: '8px 0 0' }}>
          These five words reopen your recordings if you forget your passphrase or reset the vault. Write them down and keep them somewhere
          safe.
        </p>
        <ul style={{ margin: '12px 0', paddingLeft: 24 }} data-testid="recovery-words">
          {words.map((word, i) => (
            <li key={i}>{word}</li>
          ))}
        </ul>
        <label style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
          <input type="checkbox" checked={saved} disabled={busy} onChange={(e) => setSaved(e.target.checked)} />I saved my recovery key
        </label>
        <div className="modal__actions">
          <button type="button" className="btn btn--primary" disabled={!saved || busy} onClick={() => void done()}>
            Done
          </button>
        </div>
      </>
    );
  } else if (kind === 'passphrase') {
    content = (
      <>
        <p style={{ margin: '8px 0 0' }}>Enter your passphrase to show the recovery key.</p>
        <label className="field-label" htmlFor="words-passphrase">
          Passphrase
        </label>
        <input
          id="words-passphrase"
          ref={field}
          type="password"
          autoComplete="current-password"
          value={passphrase}
          disabled={busy}
          onChange={(e) => setPassphrase(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void show();
          }}
        />
        {errorLine}
        {failureLine}
        <div className="modal__actions">
          <button type="button" className="btn btn--primary" disabled={busy || passphrase === ''} onClick={() => void show()}>
            Show recovery key
          </button>
          <button type="button" className="btn" disabled={busy} onClick={onClose}>
            Cancel
          </button>
        </div>
      </>
    );
  } else {
    content = (
      <>
        {failureLine}
        <div className="modal__actions">
          <button type="button" className="btn" onClick={onClose}>
            Close
          </button>
        </div>
      </>
    );
  }

  return (
    <div className="modal-backdrop modal-backdrop--elevated">
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby="recovery-words-title" data-dialog="recovery-words">
        <h2 className="modal__title" id="recovery-words-title">
          Your recovery key
        </h2>
        {content}
      </div>
    </div>
  );
}
