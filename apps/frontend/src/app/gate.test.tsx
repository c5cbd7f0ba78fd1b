import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError, Failure } from '../../test/fake-core/core.mjs';
import { passingGate } from '../../test/fake-core/gate';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';

// The first render of a file loads the whole interface, slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  removeFakeCore();
});

async function fresh() {
  vi.resetModules();
  const gate = await import('./gate');
  const stores = await import('../bridge/stores');
  const { MainApp } = await import('./MainApp');
  return { ...gate, ...stores, MainApp };
}

type Answers = [eula: boolean, consent: boolean, bootstrap: boolean, vault: 'none' | 'locked' | 'open', contentKey: string | null, wordsPending: boolean];

describe('the start gate', () => {
  const cases: [string, Answers, boolean, string, boolean][] = [
    ['terms first', [false, false, false, 'none', 'ok', false], false, 'eula', false],
    ['then consent', [true, false, false, 'none', 'ok', false], false, 'consent', false],
    ['no profile folder yet', [true, true, false, 'open', 'ok', false], false, 'welcome', false],
    ['a profile folder without a vault', [true, true, true, 'none', 'ok', false], false, 'welcome', false],
    ['a locked vault', [true, true, true, 'locked', 'ok', false], false, 'unlock', false],
    ['everything open', [true, true, true, 'open', 'ok', false], false, 'main', false],
    ['content key unopenable', [true, true, true, 'open', 'unopenable', false], false, 'recovery', false],
    ['unopenable, entry dismissed', [true, true, true, 'open', 'unopenable', false], true, 'main', false],
    ['content key still missing', [true, true, true, 'open', 'missing', false], false, 'main', false],
    ['words pending', [true, true, true, 'open', 'ok', true], false, 'main', true],
    ['no answer about encryption', [true, true, true, 'open', null, true], false, 'main', false],
  ];
  it.each(cases)('%s', async (_name, [eula, consent, bootstrap, vault, contentKey, wordsPending], dismissed, state, words) => {
    installFakeCore(
      passingGate({
        eula_status: () => eula,
        consent_status: () => consent,
        bootstrap_status: () => ({ has_bootstrap: bootstrap, profile_dir: bootstrap ? '/p' : null }),
        vault_status: () => ({ vault_exists: vault !== 'none', unlocked: vault === 'open' }),
        encryption_status: () => {
          if (contentKey === null) throw appError('TAMSU-E014', 'no', 'no');
          return { content_key: contentKey, words_pending: wordsPending };
        },
      }),
    );
    const { runGate, contentKeyStatus } = await fresh();
    expect(await runGate({ recoveryDismissed: dismissed })).toEqual({ state, wordsPending: words });
    if (contentKey !== null && state !== 'eula' && vault === 'open' && bootstrap && consent) expect(contentKeyStatus()).toBe(contentKey);
  });

  it('shows a failing check with Retry, and Retry runs the gate again', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let fail = true;
    const core = installFakeCore(
      passingGate({
        eula_status: () => {
          if (fail) throw new Failure({ code: 'TAMSU-E009', friendly: 'Tamsu could not read a file', kind: 'Io', message: 'io: consent.json' });
          return false;
        },
      }),
    );
    const { MainApp } = await fresh();
    render(<MainApp />);
    expect(await screen.findByText('Tamsu could not read a file (TAMSU-E009)')).toBeTruthy();
    fail = false;
    await userEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(await screen.findByText('Terms & Privacy')).toBeTruthy();
    expect(core.calls.filter((c) => c.command === 'eula_status')).toHaveLength(2);
  });

  it('a first run whose end could not be marked says so once the frame shows', async () => {
    let setUp = false;
    installFakeCore(
      passingGate({
        bootstrap_status: () => ({ has_bootstrap: setUp, profile_dir: setUp ? '/p' : null }),
        onboarding_finish: () => {
          throw appError('TAMSU-E009', 'Tamsu could not save a file', 'io: onboarding_complete: read-only file system', 'Io');
        },
      }),
    );
    const { MainApp } = await fresh();
    render(<MainApp />);
    const done = await screen.findByRole('button', { name: 'Continue' });
    setUp = true;
    await userEvent.click(done);
    await screen.findByRole('navigation', { name: 'Main' });
    expect(await screen.findByText("Setup couldn't be marked as done")).toBeTruthy();
    expect(screen.getByText(/^Tamsu could not save a file \(TAMSU-E009\) The recording shortcut starts nothing until it is/)).toBeTruthy();
  });

  it('puts the build stamp at the rail’s foot in the frame, and alone on a start screen', async () => {
    installFakeCore(passingGate({ eula_status: () => false }));
    const first = await fresh();
    const terms = render(<first.MainApp />);
    expect((await screen.findByTestId('build-stamp')).closest('.rail')).toBeNull();
    terms.unmount();
    removeFakeCore();
    installFakeCore(passingGate());
    const { MainApp } = await fresh();
    render(<MainApp />);
    await screen.findByRole('navigation', { name: 'Main' });
    await screen.findByTestId('build-stamp');
    const stamps = screen.getAllByTestId('build-stamp');
    expect(stamps).toHaveLength(1);
    expect(stamps[0].parentElement?.className).toBe('rail-foot');
  });

  it('lets the user past an unopenable key once the entry is dismissed', async () => {
    installFakeCore(passingGate({ encryption_status: () => ({ content_key: 'unopenable', words_pending: false }) }));
    const { MainApp } = await fresh();
    render(<MainApp />);
    expect(await screen.findByText('Enter your recovery key')).toBeTruthy();
    await userEvent.click(screen.getByRole('button', { name: 'Not now' }));
    expect(await screen.findByRole('navigation', { name: 'Main' })).toBeTruthy();
  });

  it('opens the recovery-words dialog for pending words and fetches them for a machine vault', async () => {
    const core = installFakeCore(
      passingGate({
        encryption_status: () => ({ content_key: 'ok', words_pending: true }),
        vault_kind: () => 'machine',
        recovery_words_show: () => ['amber', 'brick', 'cedar', 'delta', 'ember'],
        recovery_words_acknowledge: () => null,
      }),
    );
    const { MainApp } = await fresh();
    render(<MainApp />);
    expect(await screen.findByText('ember')).toBeTruthy();
    expect(core.calls.find((c) => c.command === 'recovery_words_show')?.args).toEqual({ passphrase: '' });
    const done = screen.getByRole('button', { name: 'Done' }) as HTMLButtonElement;
    expect(done.disabled).toBe(true);
    await userEvent.click(screen.getByLabelText('I saved my recovery key'));
    await userEvent.click(done);
    await settle(10);
    expect(screen.queryByText('ember')).toBeNull();
    expect(core.calls.some((c) => c.command === 'recovery_words_acknowledge')).toBe(true);
  });

  it('opens the words dialog when the core says the words are ready', async () => {
    const core = installFakeCore(passingGate({ vault_kind: () => 'passphrase' }));
    const { MainApp } = await fresh();
    render(<MainApp />);
    await screen.findByRole('navigation', { name: 'Main' });
    await act(async () => {
      await core.emit('encryption:words_ready', null);
    });
    expect(await screen.findByText('Enter your passphrase to show the recovery key.')).toBeTruthy();
  });
});
