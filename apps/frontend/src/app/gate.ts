// The start gate: the checks the main window runs, in order, before it shows
// the application frame. A run stops at the first check that names a screen.
import { api } from '../bridge/api';
import { pushContentKey, type ContentKeyStatus } from '../bridge/stores';

export type GateState = 'loading' | 'eula' | 'consent' | 'welcome' | 'unlock' | 'recovery' | 'main';

export interface GateOutcome {
  state: GateState;
  // The core holds recovery words the user has not confirmed yet.
  wordsPending: boolean;
}

export interface GateOptions {
  recoveryDismissed: boolean;
}

const CONTENT_KEYS: readonly string[] = ['ok', 'missing', 'unopenable'];

// Rejects with the failure of the first required check that failed; the
// caller shows it with a way to try again, so the window never stays on
// "Loading..." for good.
export async function runGate({ recoveryDismissed }: GateOptions): Promise<GateOutcome> {
  if (!(await api.eulaStatus())) return { state: 'eula', wordsPending: false };
  if (!(await api.consentStatus())) return { state: 'consent', wordsPending: false };
  const bootstrap = await api.bootstrapStatus();
  if (!bootstrap.has_bootstrap) return { state: 'welcome', wordsPending: false };
  const vault = await api.vaultStatus();
  if (!vault.vault_exists) return { state: 'welcome', wordsPending: false };
  if (!vault.unlocked) return { state: 'unlock', wordsPending: false };
  let encryption;
  try {
    encryption = await api.encryptionStatus();
  } catch {
    // No answer: neither the recovery entry nor the words dialog.
    return { state: 'main', wordsPending: false };
  }
  if (CONTENT_KEYS.includes(encryption.content_key)) pushContentKey(encryption.content_key as ContentKeyStatus);
  if (encryption.content_key === 'unopenable' && !recoveryDismissed) return { state: 'recovery', wordsPending: false };
  return { state: 'main', wordsPending: encryption.words_pending === true };
}
