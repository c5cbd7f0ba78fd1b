// The unlock screen the start gate shows while the vault is locked.
import { useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import type { VaultTrust } from '../bridge/types';
import { ResetVaultDialog } from './ResetVaultDialog';
import { unlockErrorText, unlockVariant } from './unlockText';

export function VaultHero({ heading, children }: { heading: React.ReactNode; children: React.ReactNode }) {
  return (
    <div className="hero" style={{ maxWidth: 520, margin: 'auto', padding: '24px 0', alignItems: 'stretch', textAlign: 'left' }}>
      <div style={{ display: 'flex', alignItems: 'center', gap: 16 }}>
        <span className="hero-mark" aria-hidden="true" />
        <h1 className="h1">{heading}</h1>
      </div>
      {children}
    </div>
  );
}

export function UnlockScreen({ onUnlocked }: { onUnlocked: () => void }) {
  const [passphrase, setPassphrase] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [show, setShow] = useState(false);
  const [resetOpen, setResetOpen] = useState(false);
  const [sha, setSha] = useState<string | null>(null);
  const [trust, setTrust] = useState<VaultTrust | null>(null);
  // A trust record that could not be read: the screen cannot tell how the
  // profile is locked, and says so rather than reading as a passphrase vault.
  const [trustError, setTrustError] = useState<string | null>(null);
  const [switchError, setSwitchError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    let live = true;
    field.current?.focus();
    api
      .buildInfo()
      .then((info) => live && setSha(info.sha))
      .catch(() => {});
    api
      .vaultTrust()
      .then((record) => live && setTrust(record))
      .catch((e: unknown) => live && setTrustError(errorText(e)));
    return () => {
      live = false;
    };
  }, []);

  const variant = unlockVariant(trust);
  const machine = variant.kind === 'elsewhere' ? variant.machine : null;

  const unlock = async () => {
    if (busy || passphrase === '') return;
    setBusy(true);
    setError(null);
    try {
      await api.unlockVault(passphrase);
      setBusy(false);
      onUnlocked();
    } catch (e) {
      setError(unlockErrorText(e));
      setPassphrase('');
      setBusy(false);
    }
  };

  const switchProfile = async () => {
    let path: string | null;
    try {
      path = await api.pickDirectory('profile-switch');
    } catch (e) {
      setSwitchError(errorText(e));
      return;
    }
    if (!path) return;
    setBusy(true);
    setSwitchError(null);
    try {
      await api.switchProfile(path);
    } catch (e) {
      setSwitchError(errorText(e));
      setBusy(false);
    }
  };

  const resetLabel =
    variant.kind === 'elsewhere' ? `No access to ${variant.machine}?` : variant.kind === 'key-lost' ? 'No passphrase? Reset the vault' : 'Forgot passphrase?';

  return (
    <div style={{ display: 'flex', flexDirection: 'column', height: '100%', overflowY: 'auto', padding: '0 24px' }} data-gate="unlock">
      <VaultHero
        heading={
          <>
            Tamsu is <em>locked</em>.
          </>
        }
      >
        <p className="eyebrow" style={{ marginTop: 12 }}>
          Private meeting notes, on your computer
        </p>
        <div style={{ marginTop: 8 }} data-testid="unlock-explanation">
          {variant.kind === 'elsewhere' ? (
            <>
              <p style={{ margin: 0 }}>This profile opens without a passphrase only on {variant.machine}. To open it on this computer:</p>
              <ol>
                <li>On {variant.machine}, open Tamsu and turn on Nerd Mode in Settings → Display.</li>
                <li>In Settings → Profile → Vault, choose Add a passphrase and save it.</li>
                <li>Enter that passphrase below.</li>
              </ol>
            </>
          ) : variant.kind === 'key-lost' ? (
            <>
              <p style={{ margin: 0 }}>
                {variant.trustedOnSet ? "This computer's key no longer opens this profile." : "This computer's key does not open this profile."}
              </p>
              <p className="meta" style={{ margin: 0 }}>
                If you added a passphrase to this profile, enter it below. Otherwise reset the vault to start it over, or open a different
                profile.
              </p>
            </>
          ) : trustError !== null ? (
            <>
              <p className="meta meta--danger" style={{ margin: 0 }} role="alert">
                Tamsu could not tell how this profile is locked: {trustError}
              </p>
              <p className="meta" style={{ margin: 0 }}>
                If it has a passphrase, enter it below. Otherwise reset the vault or open a different profile.
              </p>
            </>
          ) : (
            <p style={{ margin: 0 }}>Enter your vault passphrase.</p>
          )}
        </div>
        <div className="surface" style={{ marginTop: 20, display: 'flex', flexDirection: 'column', gap: 8 }}>
          <label className="field-label" htmlFor="unlock-passphrase">
            {machine ? `Passphrase added on ${machine}` : 'Passphrase'}
          </label>
          <input
            id="unlock-passphrase"
            ref={field}
            type={show ? 'text' : 'password'}
            autoComplete="current-password"
            value={passphrase}
            disabled={busy}
            onChange={(e) => setPassphrase(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void unlock();
            }}
          />
          <label style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
            <input type="checkbox" checked={show} disabled={busy} onChange={(e) => setShow(e.target.checked)} />
            Show passphrase
          </label>
          <button type="button" className="btn btn--primary" style={{ marginTop: 20 }} disabled={busy || passphrase === ''} onClick={() => void unlock()}>
            {busy ? 'Unlocking…' : 'Unlock'}
          </button>
          <div style={{ display: 'flex', flexWrap: 'wrap', gap: 16, marginTop: 14 }}>
            <button type="button" className="btn-link" disabled={busy} onClick={() => setResetOpen(true)}>
              {resetLabel}
            </button>
            <button type="button" className="btn-link" disabled={busy} onClick={() => void switchProfile()}>
              Open a different profile…
            </button>
          </div>
          {error !== null ? (
            <div className="meta meta--danger" style={{ marginTop: 16 }} role="alert">
              {error}
            </div>
          ) : null}
          {switchError !== null ? (
            <div className="meta meta--danger" style={{ marginTop: 16 }} role="alert">
              {switchError}
            </div>
          ) : null}
        </div>
      </VaultHero>
      {sha !== null ? (
        <div className="build-stamp" data-testid="build-stamp">
          build {sha}
        </div>
      ) : null}
      {resetOpen ? (
        <ResetVaultDialog
          machine={machine}
          onCancel={() => setResetOpen(false)}
          onReset={() => {
            setResetOpen(false);
            onUnlocked();
          }}
        />
      ) : null}
    </div>
  );
}
