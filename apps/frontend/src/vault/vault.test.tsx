import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError, Failure, type Handler } from '../../test/fake-core/core.mjs';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import { RecoveryWordsDialog } from './RecoveryWordsDialog';
import { ResetVaultDialog } from './ResetVaultDialog';
import { UnlockScreen } from './UnlockScreen';

// The first render of a file loads the whole interface, slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  removeFakeCore();
});

const AUTH_FAILED = appError(
  'TAMSU-E014',
  'authentication failed — wrong passphrase or corrupted vault',
  'config: authentication failed — wrong passphrase or corrupted vault',
);
const CORRUPT = appError('TAMSU-E014', 'keys.vault.json is not a vault file: expected `{` at line 1', 'config: keys.vault.json is not a vault file');

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;

const PASSPHRASE_TRUST = { kind: 'passphrase', trusted_on: null, this_machine: 'laptop' };

// `trust` is the trust record the core answers, or the failure it gives.
async function unlockScreen(unlock: (args: { passphrase: string }) => unknown, trust: unknown = PASSPHRASE_TRUST) {
  const core = installFakeCore({
    unlock_vault: unlock,
    vault_trust: () => {
      if (trust instanceof Failure) throw trust;
      return trust;
    },
  });
  const unlocked = vi.fn();
  render(<UnlockScreen onUnlocked={unlocked} />);
  await settle(10);
  return { core, unlocked, field: screen.getByLabelText(/Passphrase/, { selector: 'input' }) as HTMLInputElement };
}

describe('the unlock screen', () => {
  it('says a refused passphrase is wrong and empties the field', async () => {
    const { field, unlocked } = await unlockScreen(() => {
      throw AUTH_FAILED;
    });
    await userEvent.type(field, 'hunter2');
    await userEvent.click(button('Unlock'));
    expect(await screen.findByText('Wrong passphrase. Try again.')).toBeTruthy();
    expect(field.value).toBe('');
    expect(unlocked).not.toHaveBeenCalled();
  });

  it('shows what is wrong with a vault that cannot be read', async () => {
    const { field } = await unlockScreen(() => {
      throw CORRUPT;
    });
    await userEvent.type(field, 'hunter2{Enter}');
    expect(await screen.findByText('keys.vault.json is not a vault file: expected `{` at line 1 (TAMSU-E014)')).toBeTruthy();
    expect(screen.queryByText('Wrong passphrase. Try again.')).toBeNull();
  });

  it('sends the passphrase as typed and reports the unlock', async () => {
    const { core, field, unlocked } = await unlockScreen(() => null);
    await userEvent.type(field, '  two words ');
    await userEvent.click(button('Unlock'));
    await settle(5);
    expect(core.calls.find((c) => c.command === 'unlock_vault')?.args).toEqual({ passphrase: '  two words ' });
    expect(unlocked).toHaveBeenCalledOnce();
  });

  it('in the elsewhere variant names the machine that holds the key', async () => {
    await unlockScreen(() => null, { kind: 'machine', trusted_on: ' studio-pc ', this_machine: 'laptop' });
    expect(await screen.findByText('Passphrase added on studio-pc')).toBeTruthy();
    expect(screen.getByText('On studio-pc, open Tamsu and turn on Nerd Mode in Settings → Display.')).toBeTruthy();
    expect(button('No access to studio-pc?')).toBeTruthy();
  });

  it('says when it cannot tell how the profile is locked, and still unlocks with a passphrase', async () => {
    const { field, unlocked } = await unlockScreen(
      () => null,
      appError('TAMSU-E014', 'internal error in command vault_trust', 'config: internal error in command vault_trust'),
    );
    expect(screen.getByRole('alert').textContent).toBe(
      'Tamsu could not tell how this profile is locked: internal error in command vault_trust (TAMSU-E014)',
    );
    expect(screen.queryByText('Enter your vault passphrase.')).toBeNull();
    await userEvent.type(field, 'hunter2{Enter}');
    await settle(5);
    expect(unlocked).toHaveBeenCalledOnce();
  });

  const ALREADY_CURRENT = appError('TAMSU-E014', 'that is already the current profile directory', 'config: that is already the current profile directory');
  const NO_PICKER = appError('TAMSU-E014', 'no folder picker on this desktop', 'config: no folder picker');
  const switchCases: [string, Record<string, Handler>, string, number][] = [
    ['the switch', { pick_directory: () => '/home/me/Tamsu', switch_profile: () => { throw ALREADY_CURRENT; } }, 'that is already the current profile directory (TAMSU-E014)', 1],
    ['the folder picker', { pick_directory: () => { throw NO_PICKER; } }, 'no folder picker on this desktop (TAMSU-E014)', 0],
  ];
  it.each(switchCases)('announces a failure of %s when opening a different profile', async (_name, handlers, text, switches) => {
    const core = installFakeCore({ vault_trust: () => PASSPHRASE_TRUST, ...handlers });
    render(<UnlockScreen onUnlocked={() => {}} />);
    await settle(10);
    await userEvent.click(button('Open a different profile…'));
    await settle(5);
    expect(screen.getByRole('alert').textContent).toBe(text);
    expect(button('Open a different profile…').disabled).toBe(false);
    expect(core.calls.filter((c) => c.command === 'switch_profile').length).toBe(switches);
  });

  it.each([
    ['laptop ', "This computer's key no longer opens this profile."],
    ['', "This computer's key does not open this profile."],
  ])('a machine vault trusted on %j here reads as a lost key', async (trustedOn, text) => {
    await unlockScreen(() => null, { kind: 'machine', trusted_on: trustedOn, this_machine: ' laptop' });
    expect(await screen.findByText(text)).toBeTruthy();
    expect(button('No passphrase? Reset the vault')).toBeTruthy();
  });
});

describe('the vault reset dialog', () => {
  it('enables the reset only for RESET exactly', async () => {
    const core = installFakeCore({ reset_vault: () => null });
    const reset = vi.fn();
    render(<ResetVaultDialog machine={null} onCancel={() => {}} onReset={reset} />);
    const input = screen.getByPlaceholderText('RESET');
    const confirm = button('Reset vault and start over');
    for (const typed of ['reset', ' RESET', 'RESET ']) {
      await userEvent.clear(input);
      await userEvent.type(input, typed);
      expect(confirm.disabled, typed).toBe(true);
    }
    await userEvent.clear(input);
    await userEvent.type(input, 'RESET');
    expect(confirm.disabled).toBe(false);
    await userEvent.click(confirm);
    expect(reset).toHaveBeenCalledOnce();
    expect(core.calls.find((c) => c.command === 'reset_vault')?.args).toEqual({ passphrase: null });
  });

  it('keeps the dialog and its text after a failed reset', async () => {
    installFakeCore({ reset_vault: () => { throw appError('TAMSU-E009', 'Tamsu could not move a file', 'io: rename keys.vault.json'); } });
    const reset = vi.fn();
    render(<ResetVaultDialog machine="studio-pc" onCancel={() => {}} onReset={reset} />);
    expect(screen.getByText(/so studio-pc loses the same keys/)).toBeTruthy();
    await userEvent.type(screen.getByPlaceholderText('RESET'), 'RESET');
    await userEvent.click(button('Reset vault and start over'));
    expect(await screen.findByText('Tamsu could not move a file (TAMSU-E009)')).toBeTruthy();
    expect((screen.getByPlaceholderText('RESET') as HTMLInputElement).value).toBe('RESET');
    expect(reset).not.toHaveBeenCalled();
  });
});

describe('the recovery-words dialog', () => {
  it('opened with words never asks for the vault kind; Done waits for the box', async () => {
    const core = installFakeCore({ recovery_words_acknowledge: () => null });
    const close = vi.fn();
    render(<RecoveryWordsDialog words={['amber', 'brick', 'cedar', 'delta', 'ember']} onClose={close} />);
    const done = button('Done');
    expect(done.disabled).toBe(true);
    const box = screen.getByLabelText('I saved my recovery key');
    await userEvent.click(box);
    expect(done.disabled).toBe(false);
    await userEvent.click(box);
    expect(done.disabled).toBe(true);
    await userEvent.click(box);
    await userEvent.click(done);
    await settle(5);
    expect(close).toHaveBeenCalledOnce();
    expect(core.calls.map((c) => c.command)).toEqual(['recovery_words_acknowledge']);
  });

  it('asks a passphrase vault for its passphrase and empties a wrong one', async () => {
    installFakeCore({
      vault_kind: () => 'passphrase',
      recovery_words_show: ({ passphrase }: { passphrase: string }) => {
        if (passphrase !== 'right') throw AUTH_FAILED;
        return ['amber', 'brick', 'cedar', 'delta', 'ember'];
      },
    });
    render(<RecoveryWordsDialog words={null} onClose={() => {}} />);
    const field = (await screen.findByLabelText('Passphrase')) as HTMLInputElement;
    await userEvent.type(field, 'wrong{Enter}');
    expect(await screen.findByText('The passphrase is incorrect.')).toBeTruthy();
    expect(field.value).toBe('');
    await userEvent.type(field, 'right');
    await userEvent.click(button('Show recovery key'));
    expect(await screen.findByText('cedar')).toBeTruthy();
  });

  it.each([
    ['a wrong passphrase', appError('TAMSU-E014', 'wrong passphrase', 'config: wrong passphrase'), 'The passphrase is incorrect.', ''],
    ['a vault file that cannot be read', CORRUPT, 'keys.vault.json is not a vault file: expected `{` at line 1 (TAMSU-E014)', 'typed'],
    ['a profile without recovery words', appError('TAMSU-E014', 'no recovery words on this profile', 'config: no recovery words on this profile'), 'no recovery words on this profile (TAMSU-E014)', 'typed'],
  ])('a passphrase vault that refuses the words for %s says so', async (_name, failure, line, left) => {
    installFakeCore({
      vault_kind: () => 'passphrase',
      recovery_words_show: () => {
        throw failure;
      },
    });
    render(<RecoveryWordsDialog words={null} onClose={() => {}} />);
    const field = (await screen.findByLabelText('Passphrase')) as HTMLInputElement;
    await userEvent.type(field, 'typed{Enter}');
    expect(await screen.findByText(line)).toBeTruthy();
    expect(screen.queryAllByText('The passphrase is incorrect.')).toHaveLength(line === 'The passphrase is incorrect.' ? 1 : 0);
    expect(field.value).toBe(left);
  });

  it('says why a machine-mode vault could not show its words, asking no passphrase', async () => {
    installFakeCore({
      vault_kind: () => 'machine',
      recovery_words_show: () => {
        throw CORRUPT;
      },
    });
    render(<RecoveryWordsDialog words={null} onClose={() => {}} />);
    expect(await screen.findByText('keys.vault.json is not a vault file: expected `{` at line 1 (TAMSU-E014)')).toBeTruthy();
    expect(screen.queryByText('The passphrase is incorrect.')).toBeNull();
    expect(screen.queryByLabelText('Passphrase')).toBeNull();
  });
});
