import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError } from '../../test/fake-core/core.mjs';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';

// The first render of a file loads the whole interface, slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  removeFakeCore();
});

async function entry(status: 'missing' | 'unopenable', commands: Parameters<typeof installFakeCore>[0] = {}) {
  vi.resetModules();
  const core = installFakeCore(commands);
  const stores = await import('../bridge/stores');
  stores.pushContentKey(status);
  const { RecoveryEntry } = await import('./RecoveryEntry');
  const restored = vi.fn();
  const dismissed = vi.fn();
  render(<RecoveryEntry onRestored={restored} onDismissed={dismissed} />);
  return { core, restored, dismissed };
}

const START_NEW = "I don't have my recovery key — start a new one";

describe('the recovery-key entry', () => {
  it('offers a new key only while the content key is unopenable', async () => {
    await entry('missing');
    expect(screen.queryByRole('button', { name: START_NEW })).toBeNull();
    await entry('unopenable');
    expect(screen.getByRole('button', { name: START_NEW })).toBeTruthy();
  });

  it('sends the words as typed and tells a wrong key from one already open', async () => {
    let answer = appError('TAMSU-E014', 'The recovery key you entered is incorrect.', 'config: The recovery key you entered is incorrect.');
    const { core, restored } = await entry('unopenable', {
      recovery_words_restore: () => {
        throw answer;
      },
    });
    const field = screen.getByLabelText('Recovery key') as HTMLInputElement;
    const reopen = screen.getByRole('button', { name: 'Reopen recordings' }) as HTMLButtonElement;
    await userEvent.type(field, '   ');
    expect(reopen.disabled).toBe(true);
    await userEvent.type(field, 'amber  brick cedar delta ember');
    await userEvent.click(reopen);
    expect(await screen.findByText('The recovery key you entered is incorrect.')).toBeTruthy();
    expect(core.calls.find((c) => c.command === 'recovery_words_restore')?.args).toEqual({ words: '   amber  brick cedar delta ember' });
    answer = appError('TAMSU-E014', 'that content key is already open', 'config: already open');
    await userEvent.click(reopen);
    expect(await screen.findByText('The recordings these words open are already open.')).toBeTruthy();
    // A profile whose keys could not be read is not a wrong key.
    answer = appError('TAMSU-E009', 'Tamsu could not read a file', 'io: keys: permission denied', 'Io');
    await userEvent.click(reopen);
    expect(await screen.findByText('Tamsu could not read a file (TAMSU-E009)')).toBeTruthy();
    expect(screen.queryByText('The recovery key you entered is incorrect.')).toBeNull();
    expect(field.value).toBe('   amber  brick cedar delta ember');
    expect(restored).not.toHaveBeenCalled();
  });

  it('starts a new key and shows its words, whose Done restores', async () => {
    const { restored } = await entry('unopenable', {
      content_key_start_new: () => ['fjord', 'gravel', 'harbor', 'island', 'jungle'],
      recovery_words_acknowledge: () => null,
    });
    await userEvent.click(screen.getByRole('button', { name: START_NEW }));
    await userEvent.click(screen.getByRole('button', { name: 'Start a new key' }));
    expect(await screen.findByText('harbor')).toBeTruthy();
    await userEvent.click(screen.getByLabelText('I saved my recovery key'));
    await userEvent.click(screen.getByRole('button', { name: 'Done' }));
    await settle(5);
    expect(restored).toHaveBeenCalledOnce();
  });

  it('a failed new key closes the confirmation with its message and the reason', async () => {
    await entry('unopenable', {
      content_key_start_new: () => {
        throw appError('TAMSU-E009', 'A file couldn’t be read or written.', 'io: keys.vault.json: permission denied', 'Io');
      },
    });
    await userEvent.click(screen.getByRole('button', { name: START_NEW }));
    await userEvent.click(screen.getByRole('button', { name: 'Start a new key' }));
    // Told to a screen reader as it appears, as every failure on these screens is.
    expect((await screen.findByRole('alert')).textContent).toBe('A new recovery key could not be started: A file couldn’t be read or written. (TAMSU-E009)');
    expect(screen.queryByRole('button', { name: 'Start a new key' })).toBeNull();
  });
});
