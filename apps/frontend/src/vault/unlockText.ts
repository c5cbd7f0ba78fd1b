// What the unlock screen says, from the vault's trust record and the
// failure of an unlock.
import { errorText, technicalErrorText } from '../bridge/errors';
import type { VaultTrust } from '../bridge/types';

export type UnlockVariant = { kind: 'plain' } | { kind: 'elsewhere'; machine: string } | { kind: 'key-lost'; trustedOnSet: boolean };

export function unlockVariant(trust: VaultTrust | null): UnlockVariant {
  if (!trust || trust.kind !== 'machine') return { kind: 'plain' };
  const trustedOn = (trust.trusted_on ?? '').trim();
  if (trustedOn !== '' && trustedOn !== (trust.this_machine ?? '').trim()) return { kind: 'elsewhere', machine: trustedOn };
  return { kind: 'key-lost', trustedOnSet: trustedOn !== '' };
}

export const WRONG_PASSPHRASE = 'Wrong passphrase. Try again.';

// Only a passphrase the vault refused reads as a wrong passphrase; a vault
// that cannot be read says why, since typing again would not help.
export function unlockErrorText(error: unknown): string {
  return /authentication failed/i.test(technicalErrorText(error)) ? WRONG_PASSPHRASE : errorText(error);
}
