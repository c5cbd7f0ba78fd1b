import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError, type Handler } from '../../test/fake-core/core.mjs';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import { callsOf, groupTitles, openSettings } from '../../test/settingsPage';

vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  vi.useRealTimers();
  removeFakeCore();
});

const VAULT_COMMANDS = ['switch_vault_mode', 'change_vault_passphrase', 'lock_vault'];
const sent = (core: { calls: { command: string }[] }) => core.calls.filter((c) => VAULT_COMMANDS.includes(c.command));

async function panel(kind: 'machine' | 'passphrase', over: Record<string, Handler> = {}) {
  vi.resetModules();
  const core = installFakeCore({ vault_kind: () => kind, ...over });
  const { VaultPanel } = await import('./ProfileSection');
  const locked: number[] = [];
  render(<VaultPanel lockVault={async () => void locked.push(1)} />);
  await act(() => settle(10));
  return { core, locked };
}

const type = (placeholder: string, text: string) => fireEvent.change(screen.getByPlaceholderText(placeholder), { target: { value: text } });
const field = (placeholder: string) => (screen.getByPlaceholderText(placeholder) as HTMLInputElement).value;
const GOOD = 'correct horse battery staple';
const EMOJI = '🦊'.repeat(11);

describe('the vault panel refuses a passphrase before sending it', () => {
  it.each([
    ['add', '21 characters', 'x'.repeat(21), 'x'.repeat(21), '', 'Passphrase must be at least 22 characters.'],
    ['add', '11 emoji', EMOJI, EMOJI, '', 'Passphrase must be at least 22 characters.'],
    ['add', 'another confirmation', GOOD, `${GOOD}!`, '', "Passphrase + confirmation don't match."],
    ['change', '21 characters', 'x'.repeat(21), 'x'.repeat(21), 'old one', 'New passphrase must be at least 22 characters.'],
    ['change', '11 emoji', EMOJI, EMOJI, 'old one', 'New passphrase must be at least 22 characters.'],
    ['change', 'an empty confirmation', GOOD, '', 'old one', "New passphrase + confirmation don't match."],
    ['change', 'the current one again', GOOD, GOOD, GOOD, 'New passphrase must differ from the current one.'],
  ])('%s with %s', async (form, _what, next, confirm, current, message) => {
    const { core } = await panel(form === 'add' ? 'machine' : 'passphrase');
    await userEvent.click(screen.getByRole('button', { name: form === 'add' ? 'Add a passphrase…' : 'Change passphrase…' }));
    if (form === 'change') type('Current passphrase', current);
    type('New passphrase', next);
    type(form === 'add' ? 'Confirm passphrase' : 'Confirm new passphrase', confirm);
    fireEvent.keyDown(screen.getByPlaceholderText(form === 'add' ? 'Confirm passphrase' : 'Confirm new passphrase'), { key: 'Enter' });
    expect(await screen.findByText(message)).toBeTruthy();
    expect(sent(core)).toEqual([]);
    expect(field('New passphrase')).toBe(next);
  });

  it('a passphrase of 22 code points is taken', async () => {
    const { core } = await panel('machine', { switch_vault_mode: () => 'passphrase' });
    await userEvent.click(screen.getByRole('button', { name: 'Add a passphrase…' }));
    const twentyTwo = '🦊'.repeat(22);
    type('New passphrase', twentyTwo);
    type('Confirm passphrase', twentyTwo);
    await userEvent.click(screen.getByRole('button', { name: 'Add passphrase' }));
    expect(callsOf(core, 'switch_vault_mode')).toEqual([{ newPassphrase: twentyTwo, currentPassphrase: null }]);
    expect(await screen.findByText('✓ Passphrase added — Tamsu will ask for it on next launch.')).toBeTruthy();
    expect(screen.getByText('Passphrase-protected.')).toBeTruthy();
  });

  it('Drop does nothing with an empty field', async () => {
    const { core } = await panel('passphrase');
    await userEvent.click(screen.getByRole('button', { name: 'Drop passphrase (trust this machine)…' }));
    expect(document.activeElement).toBe(screen.getByPlaceholderText('Current passphrase'));
    fireEvent.keyDown(screen.getByPlaceholderText('Current passphrase'), { key: 'Enter' });
    expect((screen.getByRole('button', { name: 'Drop passphrase' }) as HTMLButtonElement).disabled).toBe(true);
    await act(() => settle(5));
    expect(sent(core)).toEqual([]);
  });
});

describe('core refusals in the vault panel', () => {
  const refusal = () => {
    throw appError('TAMSU-E020', 'That passphrase is not right', 'wrong current passphrase', 'Vault');
  };

  it('a failed drop empties its field and stays on its form', async () => {
    const { core } = await panel('passphrase', { switch_vault_mode: refusal });
    await userEvent.click(screen.getByRole('button', { name: 'Drop passphrase (trust this machine)…' }));
    type('Current passphrase', 'not it');
    await userEvent.click(screen.getByRole('button', { name: 'Drop passphrase' }));
    expect(await screen.findByText('That passphrase is not right (TAMSU-E020)')).toBeTruthy();
    expect(callsOf(core, 'switch_vault_mode')).toEqual([{ newPassphrase: null, currentPassphrase: 'not it' }]);
    expect(field('Current passphrase')).toBe('');
  });

  it.each([
    ['add', 'machine', 'switch_vault_mode', 'Add passphrase'],
    ['change', 'passphrase', 'change_vault_passphrase', 'Save new passphrase'],
  ] as const)('a failed %s keeps its fields', async (form, kind, command, button) => {
    await panel(kind, { [command]: refusal });
    await userEvent.click(screen.getByRole('button', { name: form === 'add' ? 'Add a passphrase…' : 'Change passphrase…' }));
    if (form === 'change') type('Current passphrase', 'the old passphrase here');
    type('New passphrase', GOOD);
    type(form === 'add' ? 'Confirm passphrase' : 'Confirm new passphrase', GOOD);
    await userEvent.click(screen.getByRole('button', { name: button }));
    expect(await screen.findByText('That passphrase is not right (TAMSU-E020)')).toBeTruthy();
    expect(field('New passphrase')).toBe(GOOD);
    expect(field(form === 'add' ? 'Confirm passphrase' : 'Confirm new passphrase')).toBe(GOOD);
  });

  // The vault's key derivation takes seconds; Enter pressed again meanwhile
  // sent the change a second time, which the core refused, since the old
  // passphrase no longer opened the vault: the page said it failed though
  // it had gone through.
  it.each([
    ['add', 'machine', 'switch_vault_mode', 'passphrase', 'Confirm passphrase', '✓ Passphrase added — Tamsu will ask for it on next launch.'],
    ['change', 'passphrase', 'change_vault_passphrase', null, 'Confirm new passphrase', '✓ Passphrase changed.'],
  ] as const)('Enter pressed again while the %s runs sends it once and tells its success', async (form, kind, command, reply, confirm, flash) => {
    let done = false;
    const held: (() => void)[] = [];
    const { core } = await panel(kind, {
      [command]: () => {
        if (done) refusal();
        return new Promise((resolve) => held.push(() => ((done = true), resolve(reply))));
      },
    });
    await userEvent.click(screen.getByRole('button', { name: form === 'add' ? 'Add a passphrase…' : 'Change passphrase…' }));
    if (form === 'change') type('Current passphrase', 'the old passphrase here');
    type('New passphrase', GOOD);
    type(confirm, GOOD);
    for (let i = 0; i < 3; i += 1) {
      await act(async () => {
        fireEvent.keyDown(screen.getByPlaceholderText(confirm), { key: 'Enter' });
        await settle(5);
      });
    }
    await act(async () => {
      held.forEach((release) => release());
      await settle(20);
    });
    expect(callsOf(core, command)).toHaveLength(1);
    expect(screen.getByText(flash)).toBeTruthy();
    expect(screen.queryByText('That passphrase is not right (TAMSU-E020)')).toBeNull();
  });

  it('a flash goes after 4000 ms', async () => {
    const { core } = await panel('passphrase', { change_vault_passphrase: () => null });
    vi.useFakeTimers();
    fireEvent.click(screen.getByRole('button', { name: 'Change passphrase…' }));
    type('Current passphrase', 'the old passphrase here');
    type('New passphrase', GOOD);
    type('Confirm new passphrase', GOOD);
    fireEvent.click(screen.getByRole('button', { name: 'Save new passphrase' }));
    await act(() => settle(10));
    expect(callsOf(core, 'change_vault_passphrase')).toEqual([{ oldPassphrase: 'the old passphrase here', newPassphrase: GOOD }]);
    expect(screen.getByText('✓ Passphrase changed.')).toBeTruthy();
    expect(screen.queryByPlaceholderText('New passphrase')).toBeNull();
    act(() => vi.advanceTimersByTime(3999));
    expect(screen.queryByText('✓ Passphrase changed.')).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByText('✓ Passphrase changed.')).toBeNull();
  });

  it('Lock vault now calls the frame’s lock', async () => {
    const { locked } = await panel('passphrase');
    await userEvent.click(screen.getByRole('button', { name: 'Lock vault now' }));
    expect(locked).toEqual([1]);
  });
});

const PROFILE_GATE = { vault_kind: () => 'machine' };

describe('the Profile section', () => {
  it('without Nerd Mode shows the four groups and no folder buttons', async () => {
    await openSettings(PROFILE_GATE, { section: 'Profile' });
    expect(groupTitles()).toEqual(['Your name', 'Profile directory', 'Recovery key', 'Re-run setup wizard']);
    expect(screen.queryByRole('button', { name: 'Switch profile…' })).toBeNull();
  });

  it('in Nerd Mode adds the folder buttons and the vault', async () => {
    await openSettings(PROFILE_GATE, { section: 'Profile', expert: true });
    expect(groupTitles()).toEqual(['Your name', 'Profile directory', 'Vault', 'Recovery key', 'Re-run setup wizard']);
    expect(screen.getByRole('button', { name: 'Open Profile Directory' })).toBeTruthy();
    expect(await screen.findByText('Trust this machine.')).toBeTruthy();
  });

  it('shows the recovery key only while the content key is open', async () => {
    await openSettings(PROFILE_GATE, { section: 'Profile' });
    const { pushContentKey } = await import('../bridge/stores');
    expect(screen.getByRole('button', { name: 'Show recovery key…' })).toBeTruthy();
    act(() => pushContentKey('unopenable'));
    expect(screen.queryByRole('button', { name: 'Show recovery key…' })).toBeNull();
    expect(groupTitles()).not.toContain('Recovery key');
  });

  it('a name of blanks stays "Saved"; trailing blanks are saved trimmed', async () => {
    const core = await openSettings(PROFILE_GATE, { section: 'Profile' });
    const name = screen.getByRole('textbox', { name: 'Your name' });
    fireEvent.change(name, { target: { value: '   ' } });
    expect((screen.getByRole('button', { name: 'Saved' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(name, { target: { value: 'Ana Lima  ' } });
    await userEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(callsOf(core, 'update_settings')).toEqual([{ patch: { user_display_name: 'Ana Lima' } }]);
    expect(await screen.findByRole('button', { name: 'Saved' })).toBeTruthy();
  });

  it.each([
    ['with a recorded folder', '/home/ana/Tamsu', 'overrides the saved location (/home/ana/Tamsu).'],
    ['without one', null, 'overrides the saved location.'],
  ])('an environment override %s', async (_name, recorded, ending) => {
    await openSettings(
      {
        ...PROFILE_GATE,
        bootstrap_status: () => ({ has_bootstrap: recorded !== null, profile_dir: recorded, platform_default: '/home/ana/.local/share/tamsu', env_override: '/tmp/other' }),
      },
      { section: 'Profile' },
    );
    expect(document.querySelector('.fact-row__value')?.textContent).toBe('/tmp/other');
    expect(screen.getByTestId('profile-override').textContent).toBe(
      `Set by the TAMSU_PROFILE_DIR environment variable for this session — ${ending}`,
    );
  });

  it.each([
    ['the current folder', { is_current: true, has_profile: true, empty: false }, null],
    ['an empty folder', { is_current: false, has_profile: false, empty: true }, 'Create a new profile here?'],
    ['a folder with other things', { is_current: false, has_profile: false, empty: false }, 'Folder is not a Tamsu profile — create one here?'],
    ['another profile', { is_current: false, has_profile: true, empty: false }, 'Switch to this profile?'],
  ])('switching to %s', async (_name, probe, title) => {
    const core = await openSettings(
      { ...PROFILE_GATE, pick_directory: () => '/media/usb/Tamsu', probe_profile_dir: () => probe, switch_profile: () => null },
      { section: 'Profile', expert: true },
    );
    await userEvent.click(screen.getByRole('button', { name: 'Switch profile…' }));
    await act(() => settle(10));
    expect(callsOf(core, 'pick_directory')).toEqual([{ purpose: 'profile-switch' }]);
    if (title === null) {
      expect(screen.getByText('That is already the current profile directory.')).toBeTruthy();
      expect(screen.queryByRole('dialog')).toBeNull();
      return;
    }
    const dialog = screen.getByRole('dialog', { name: title });
    expect(dialog.textContent).toContain('Your current profile stays intact at /p.');
    await userEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(callsOf(core, 'switch_profile')).toEqual([]);
    await userEvent.click(screen.getByRole('button', { name: 'Switch profile…' }));
    await userEvent.click(await screen.findByRole('button', { name: probe.has_profile ? 'Switch & restart' : 'Create & restart' }));
    expect(callsOf(core, 'switch_profile')).toEqual([{ path: '/media/usb/Tamsu' }]);
  });

  it('moving asks first, reads "Moving…" while it runs and says a failure in the frame', async () => {
    let fail: () => void = () => {};
    const core = await openSettings(
      {
        ...PROFILE_GATE,
        pick_directory: () => '/media/usb/new',
        move_profile: () =>
          new Promise((_resolve, reject) => {
            fail = () => reject(appError('TAMSU-E009', 'The folder is not empty', 'destination /media/usb/new is not empty; choose an empty folder', 'Io'));
          }),
      },
      { section: 'Profile', expert: true },
    );
    await userEvent.click(screen.getByRole('button', { name: 'Move profile…' }));
    const dialog = await screen.findByRole('dialog', { name: 'Move all data to /media/usb/new?' });
    expect(dialog.textContent).toContain('Old data at /p will remain in place until you delete it manually.');
    await userEvent.click(screen.getByRole('button', { name: 'Move profile' }));
    expect(callsOf(core, 'move_profile')).toEqual([{ newPath: '/media/usb/new' }]);
    expect((screen.getByRole('button', { name: 'Moving…' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      fail();
      await settle(10);
    });
    expect(screen.getByText('The folder is not empty (TAMSU-E009)')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Move profile…' })).toBeTruthy();
  });

  it('a refused move is announced and brought into sight below the section', async () => {
    const shown: Element[] = [];
    HTMLElement.prototype.scrollIntoView = function (this: HTMLElement) {
      shown.push(this);
    };
    try {
      await openSettings(
        {
          ...PROFILE_GATE,
          pick_directory: () => '/media/usb/new',
          move_profile: () => {
            throw appError('TAMSU-E014', 'the profile folder is set by TAMSU_PROFILE_DIR', 'config: the profile folder is set by TAMSU_PROFILE_DIR');
          },
        },
        { section: 'Profile', expert: true },
      );
      await userEvent.click(screen.getByRole('button', { name: 'Move profile…' }));
      await userEvent.click(await screen.findByRole('button', { name: 'Move profile' }));
      await act(() => settle(10));
      const line = screen.getByRole('alert');
      expect(line.textContent).toBe('the profile folder is set by TAMSU_PROFILE_DIR (TAMSU-E014)');
      expect(shown).toContain(line);
    } finally {
      delete (HTMLElement.prototype as Partial<HTMLElement>).scrollIntoView;
    }
  });

  it('a cancelled folder choice does nothing', async () => {
    const core = await openSettings({ ...PROFILE_GATE, pick_directory: () => null }, { section: 'Profile', expert: true });
    await userEvent.click(screen.getByRole('button', { name: 'Move profile…' }));
    await userEvent.click(screen.getByRole('button', { name: 'Switch profile…' }));
    await act(() => settle(10));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(core.calls.map((c) => c.command).filter((c) => ['probe_profile_dir', 'move_profile', 'switch_profile'].includes(c))).toEqual([]);
  });

  it('locks the vault and hands over to the frame; opens the wizard', async () => {
    const after: string[] = [];
    const core = await openSettings(
      { vault_kind: () => 'passphrase', lock_vault: () => null },
      { section: 'Profile', expert: true, onVaultLocked: () => after.push('locked'), onLaunchWizard: () => after.push('wizard') },
    );
    await userEvent.click(await screen.findByRole('button', { name: 'Lock vault now' }));
    await userEvent.click(screen.getByRole('button', { name: '↻ Open wizard' }));
    expect(callsOf(core, 'lock_vault')).toEqual([{}]);
    expect(after).toEqual(['locked', 'wizard']);
  });
});
