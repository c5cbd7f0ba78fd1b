// Settings → Profile: the user's name, where the profile lives, the vault's
// passphrase, the recovery key and the way back into the setup wizard.
import { useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { has, needs } from '../bridge/needs';
import { useContentKey, useProfileSettings } from '../bridge/stores';
import { RecoveryWordsDialog } from '../vault/RecoveryWordsDialog';
import { Group } from './layout';
import type { SectionProps } from './SettingsPage';
import { useMounted } from '../elements/mounted';

export const PROFILE_SECTION = needs('settings: Profile', ['update_settings']);
const FOLDER_ACTIONS = needs('settings: profile folder actions', ['open_profile_dir', 'pick_directory', 'probe_profile_dir', 'switch_profile', 'move_profile']);
const VAULT_PANEL = needs('settings: vault panel', ['vault_kind', 'switch_vault_mode', 'change_vault_passphrase', 'lock_vault']);
const RECOVERY_KEY = needs('settings: recovery key', ['vault_kind', 'recovery_words_show', 'recovery_words_acknowledge']);

export const MIN_PASSPHRASE = 22;
export const FLASH_MS = 4000;

// Characters as the core counts them: code points, not UTF-16 units.
const length = (text: string) => [...text].length;

type Form = 'add' | 'change' | 'drop' | null;

// The first rule a new passphrase breaks, or null; checked before anything
// is sent.
export function addProblem(next: string, confirm: string): string | null {
  if (length(next) < MIN_PASSPHRASE) return `Passphrase must be at least ${MIN_PASSPHRASE} characters.`;
  if (confirm !== next) return "Passphrase + confirmation don't match.";
  return null;
}

export function changeProblem(current: string, next: string, confirm: string): string | null {
  if (length(next) < MIN_PASSPHRASE) return `New passphrase must be at least ${MIN_PASSPHRASE} characters.`;
  if (confirm !== next) return "New passphrase + confirmation don't match.";
  if (next === current) return 'New passphrase must differ from the current one.';
  return null;
}

function Password({
  placeholder,
  value,
  onChange,
  current,
  disabled,
  onEnter,
  autoFocus,
}: {
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  current?: boolean;
  disabled: boolean;
  onEnter?: () => void;
  autoFocus?: boolean;
}) {
  return (
    <input
      className="input"
      type="password"
      placeholder={placeholder}
      aria-label={placeholder}
      autoComplete={current ? 'current-password' : 'new-password'}
      value={value}
      disabled={disabled}
      autoFocus={autoFocus}
      onChange={(e) => onChange(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && onEnter) onEnter();
      }}
    />
  );
}

const COLUMN = { display: 'flex', flexDirection: 'column', gap: 8, maxWidth: 340 } as const;
const BUTTONS = { display: 'flex', flexWrap: 'wrap', gap: 8 } as const;

export function VaultPanel({ lockVault }: { lockVault: () => Promise<void> }) {
  const [kind, setKind] = useState<'machine' | 'passphrase' | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [flash, setFlashText] = useState<string | null>(null);
  const [form, setForm] = useState<Form>(null);
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [confirm, setConfirm] = useState('');
  const live = useMounted();
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);

  useEffect(() => {
    api.vaultKind().then(
      (answer) => live.current && setKind(answer === 'machine' ? 'machine' : 'passphrase'),
      () => live.current && setKind('passphrase'),
    );
    return () => {
      for (const timer of timers.current) clearTimeout(timer);
    };
  }, []);

  // Each flash removes its own message after its time, as long as no
  // newer one replaced it.
  const showFlash = (text: string) => {
    setFlashText(text);
    timers.current.push(setTimeout(() => live.current && setFlashText((shown) => (shown === text ? null : shown)), FLASH_MS));
  };
  const empty = () => {
    setCurrent('');
    setNext('');
    setConfirm('');
  };
  const open = (which: Form) => {
    setError(null);
    setForm(which);
  };
  const cancel = () => {
    empty();
    setError(null);
    setForm(null);
  };
  const takeKind = (answer: string) => setKind(answer === 'machine' ? 'machine' : 'passphrase');

  // Each of the three once at a time: its key derivation takes seconds,
  // and Enter pressed again meanwhile would send it a second time, which
  // the core refuses once the first has gone through.
  const add = async () => {
    if (busy) return;
    setError(null);
    const problem = addProblem(next, confirm);
    if (problem !== null) {
      setError(problem);
      return;
    }
    setBusy(true);
    try {
      const answer = await api.switchVaultMode(next, null);
      if (!live.current) return;
      takeKind(answer);
      setForm(null);
      empty();
      showFlash('✓ Passphrase added — Tamsu will ask for it on next launch.');
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const change = async () => {
    if (busy) return;
    setError(null);
    const problem = changeProblem(current, next, confirm);
    if (problem !== null) {
      setError(problem);
      return;
    }
    setBusy(true);
    try {
      await api.changeVaultPassphrase(current, next);
      if (!live.current) return;
      setForm(null);
      empty();
      showFlash('✓ Passphrase changed.');
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const drop = async () => {
    if (busy || current === '') return;
    setError(null);
    setBusy(true);
    try {
      const answer = await api.switchVaultMode(null, current);
      if (!live.current) return;
      takeKind(answer);
      setForm(null);
      showFlash('✓ Switched to trust-this-machine — no passphrase needed.');
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      if (live.current) {
        setCurrent('');
        setBusy(false);
      }
    }
  };

  if (kind === null) return null;
  let content;
  if (kind === 'machine') {
    content = (
      <>
        <p>
          <strong>Trust this machine.</strong> Your API keys + voiceprints are encrypted under a machine-derived key, so Tamsu unlocks
          automatically — no passphrase to enter. Only this computer can open the profile. To open it on another computer, add a passphrase here
          and enter it there.
        </p>
        {form === 'add' ? (
          <div style={COLUMN} data-form="add">
            <Password placeholder="New passphrase" value={next} onChange={setNext} disabled={busy} />
            <Password placeholder="Confirm passphrase" value={confirm} onChange={setConfirm} disabled={busy} onEnter={() => void add()} />
            <div style={BUTTONS}>
              <button type="button" className="btn btn--primary" disabled={busy || next === ''} onClick={() => void add()}>
                {busy ? 'Migrating…' : 'Add passphrase'}
              </button>
              <button type="button" className="btn" disabled={busy} onClick={cancel}>
                Cancel
              </button>
            </div>
            <p className="meta">Min 22 characters. Re-encrypts your existing keys in place — no data loss. No recovery if forgotten.</p>
          </div>
        ) : (
          <button type="button" className="btn" disabled={busy} onClick={() => open('add')}>
            Add a passphrase…
          </button>
        )}
      </>
    );
  } else {
    content = (
      <div className="inset-box">
        <p>
          <strong>Passphrase-protected.</strong> Tamsu asks for your passphrase each launch.
        </p>
        {form === 'change' ? (
          <div style={COLUMN} data-form="change">
            <Password placeholder="Current passphrase" value={current} onChange={setCurrent} current disabled={busy} />
            <Password placeholder="New passphrase" value={next} onChange={setNext} disabled={busy} />
            <Password placeholder="Confirm new passphrase" value={confirm} onChange={setConfirm} disabled={busy} onEnter={() => void change()} />
            <div style={BUTTONS}>
              <button type="button" className="btn btn--primary" disabled={busy || current === '' || next === ''} onClick={() => void change()}>
                {busy ? 'Changing…' : 'Save new passphrase'}
              </button>
              <button type="button" className="btn" disabled={busy} onClick={cancel}>
                Cancel
              </button>
            </div>
            <p className="meta">Min 22 characters. No recovery if you forget it.</p>
          </div>
        ) : form === 'drop' ? (
          <div style={COLUMN} data-form="drop">
            <p className="meta">
              Your keys are kept — re-encrypted under a key derived from this machine, so anyone who can read your files + run Tamsu here can
              read them. If you reinstall the OS, the vault is unrecoverable. Other computers that open this profile folder need a passphrase:
              they stay locked until you add one here again.
            </p>
            <Password placeholder="Current passphrase" value={current} onChange={setCurrent} current disabled={busy} onEnter={() => void drop()} autoFocus />
            <div style={BUTTONS}>
              <button type="button" className="btn btn--danger" disabled={busy || current === ''} onClick={() => void drop()}>
                {busy ? 'Migrating…' : 'Drop passphrase'}
              </button>
              <button type="button" className="btn" disabled={busy} onClick={cancel}>
                Cancel
              </button>
            </div>
          </div>
        ) : (
          <div style={BUTTONS}>
            <button type="button" className="btn" disabled={busy} onClick={() => open('change')}>
              Change passphrase…
            </button>
            <button type="button" className="btn" disabled={busy} onClick={() => void lockVault()}>
              Lock vault now
            </button>
            <button type="button" className="btn" disabled={busy} onClick={() => open('drop')}>
              Drop passphrase (trust this machine)…
            </button>
          </div>
        )}
      </div>
    );
  }
  return (
    <div data-vault={kind}>
      {content}
      {error !== null ? <p className="meta meta--danger">{error}</p> : null}
      {flash !== null ? <p className="meta meta--success">{flash}</p> : null}
    </div>
  );
}

export function ProfileSection({ expert, bootstrap, moving, switchProfile, moveProfile, lockVault, onLaunchWizard, saveDisplayName }: SectionProps) {
  const settings = useProfileSettings();
  const contentKey = useContentKey();
  const saved = settings?.user_display_name ?? null;
  const [draft, setDraft] = useState(saved ?? '');
  const [words, setWords] = useState(false);

  useEffect(() => {
    setDraft(saved ?? '');
  }, [saved]);

  const changed = draft.trim() !== (saved ?? '').trim();
  const override = bootstrap.env_override;
  const folder = override ?? bootstrap.profile_dir ?? bootstrap.platform_default ?? '—';
  return (
    <div data-section="Profile">
      <Group title="Your name">
        <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
          <input
            className="input"
            style={{ width: 260 }}
            aria-label="Your name"
            placeholder="e.g. Tamsu"
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
          />
          <button type="button" className="btn btn--primary" disabled={!changed} onClick={() => void saveDisplayName(draft)}>
            {changed ? 'Save' : 'Saved'}
          </button>
        </div>
        <p className="meta">Used to identify you in recordings — the summarizer refers to you as “you” in TL;DRs and action items instead of by name.</p>
      </Group>
      <Group title="Profile directory">
        <div className="fact-row">
          <span className="fact-row__label">Profile directory</span>
          <code className="fact-row__value">{folder}</code>
        </div>
        {override !== null ? (
          <p className="meta" data-testid="profile-override">
            Set by the <code>TAMSU_PROFILE_DIR</code> environment variable for this session — overrides the saved location
            {bootstrap.profile_dir ? ` (${bootstrap.profile_dir})` : ''}.
          </p>
        ) : null}
        {expert && has(FOLDER_ACTIONS) ? (
          <div style={{ display: 'flex', gap: 12, flexWrap: 'wrap' }}>
            <button type="button" className="btn" onClick={() => void api.openProfileDir().catch(() => {})}>
              Open Profile Directory
            </button>
            <button type="button" className="btn" onClick={() => void switchProfile()}>
              Switch profile…
            </button>
            <button type="button" className="btn" disabled={moving} onClick={() => void moveProfile()}>
              {moving ? 'Moving…' : 'Move profile…'}
            </button>
          </div>
        ) : null}
      </Group>
      {expert && has(VAULT_PANEL) ? (
        <Group title="Vault">
          <VaultPanel lockVault={lockVault} />
        </Group>
      ) : null}
      {contentKey === 'ok' && has(RECOVERY_KEY) ? (
        <Group title="Recovery key">
          <p className="meta">The recovery key reopens your recordings if the passphrase is forgotten.</p>
          <button type="button" className="btn" onClick={() => setWords(true)}>
            Show recovery key…
          </button>
          {words ? <RecoveryWordsDialog words={null} onClose={() => setWords(false)} /> : null}
        </Group>
      ) : null}
      <Group title="Re-run setup wizard">
        <button type="button" className="btn" onClick={onLaunchWizard}>
          ↻ Open wizard
        </button>
      </Group>
    </div>
  );
}
