import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError } from '../../test/fake-core/core.mjs';
import { machineSettings, passingGate } from '../../test/fake-core/gate';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import { openSettings } from '../../test/settingsPage';
import { normaliseZoom } from './display';

// The first render of a file loads the whole interface, slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  removeFakeCore();
});

describe('text size', () => {
  it.each([
    [1.04, 1],
    [7, 2],
    [0.44, 0.5],
    [1.15, 1.2],
    [Number.NaN, 1],
    ['1.5', 1],
  ])('normalises %s to %s', (stored, factor) => {
    expect(normaliseZoom(stored)).toBe(factor);
  });

  async function zoomed(stored: number) {
    vi.resetModules();
    const core = installFakeCore(passingGate({ machine_settings: () => machineSettings({ ui_zoom: stored }), update_machine_settings: () => null }));
    const display = await import('./display');
    const stop = display.startZoom();
    await settle(20);
    const applied = () => core.calls.filter((c) => c.command === 'plugin:webview|set_webview_zoom').map((c) => c.args.value);
    const saved = () => core.calls.filter((c) => c.command === 'update_machine_settings').map((c) => c.args.patch.ui_zoom);
    const press = async (key: string) => {
      fireEvent.keyDown(window, { key, ctrlKey: true });
      await settle(10);
    };
    return { applied, saved, press, stop };
  }

  it('applies a stored 1.04 as 1 and a stored 7 as 2', async () => {
    const small = await zoomed(1.04);
    expect(small.applied()).toEqual([1]);
    small.stop();
    const large = await zoomed(7);
    expect(large.applied()).toEqual([2]);
    large.stop();
  });

  it('Ctrl+= saves 1.1 and applies it; Ctrl+0 goes back to 1', async () => {
    const z = await zoomed(1);
    await z.press('=');
    expect(z.saved()).toEqual([1.1]);
    expect(z.applied()).toEqual([1, 1.1]);
    await z.press('0');
    expect(z.saved()).toEqual([1.1, 1]);
    z.stop();
  });

  it('a size the core refuses to save raises the settings toast and goes back to the stored one', async () => {
    vi.resetModules();
    const core = installFakeCore(
      passingGate({
        machine_settings: () => machineSettings({ ui_zoom: 1 }),
        update_machine_settings: () => {
          throw appError('TAMSU-E003', 'Could not save.', 'io: disk full', 'Io');
        },
      }),
    );
    const display = await import('./display');
    const { toastList } = await import('../elements/toasts');
    const stop = display.startZoom();
    await settle(20);
    fireEvent.keyDown(window, { key: '=', ctrlKey: true });
    await settle(20);
    expect(core.calls.filter((c) => c.command === 'plugin:webview|set_webview_zoom').map((c) => c.args.value)).toEqual([1, 1.1, 1]);
    expect(toastList.get().map((t) => [t.title, t.body])).toEqual([["That setting didn't save", 'Could not save. (TAMSU-E003)']]);
    stop();
  });

  it('stays at 0.5 with Ctrl+-', async () => {
    const z = await zoomed(0.5);
    await z.press('-');
    expect(z.saved()).toEqual([0.5]);
    expect(z.applied()).toEqual([0.5]);
    z.stop();
  });
});

async function settings(
  over: Parameters<typeof passingGate>[0] = {},
  props: { section?: string } = {},
  table: { landed?: string[]; without?: string[] } = {},
) {
  vi.resetModules();
  const core = installFakeCore(
    passingGate({
      list_audio_sources: () => [],
      list_css_themes: () => ['default.css', 'night.css'],
      update_machine_settings: () => null,
      ...over,
    }),
    table,
  );
  const { SettingsPage } = await import('./SettingsPage');
  const view = render(<SettingsPage section={props.section} onVaultLocked={() => {}} onLaunchWizard={() => {}} onCalendarsChanged={() => {}} />);
  await act(async () => {
    await settle(30);
  });
  return { core, view, SettingsPage };
}

const tabs = () => screen.getAllByRole('button').filter((b) => b.classList.contains('settings-tab')).map((b) => b.textContent);
const chosen = () => document.querySelector('.settings-tab.is-on')?.textContent;

describe('the settings frame', () => {
  it('hides the expert sections and falls back to Recordings', async () => {
    await settings({}, { section: 'MCP' });
    expect(tabs()).toEqual(['Display', 'Recordings', 'Tags', 'Calendars', 'Mobile Sync', 'Prompts', 'Providers', 'Storage', 'Profile', 'About']);
    expect(chosen()).toBe('Recordings');
  });

  it('leaves an expert section when Nerd Mode goes off', async () => {
    const { core } = await settings({ machine_settings: () => machineSettings({ nerd_mode: true }) }, { section: 'Voiceprints' });
    expect(chosen()).toBe('Voiceprints');
    expect(screen.getByText('Nerd Mode')).toBeTruthy();
    await act(async () => {
      await core.emit('machine-settings:changed', machineSettings({ nerd_mode: false }));
    });
    expect(chosen()).toBe('Recordings');
    expect(screen.queryByText('Nerd Mode')).toBeNull();
  });

  it('shows the first failure of the load instead of the page, with Retry', async () => {
    let failing = true;
    await settings({
      bootstrap_status: () => {
        if (failing) throw appError('TAMSU-E009', 'Tamsu could not read a file', 'io');
        return { has_bootstrap: true, profile_dir: '/p', env_override: null };
      },
    });
    expect(await screen.findByText('Tamsu could not read a file (TAMSU-E009)')).toBeTruthy();
    failing = false;
    await userEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(await screen.findByRole('navigation', { name: 'Settings sections' })).toBeTruthy();
  });

  it.each([
    ['the profile settings', 'read_settings'],
    ['the machine settings', 'machine_settings'],
  ])('a failing store of %s shows its error and Retry, not Loading… for good', async (_name, command) => {
    let failing = true;
    const gate = passingGate();
    await settings({
      [command]: (args: unknown, context: unknown) => {
        if (failing) throw appError('TAMSU-E009', 'Tamsu could not read its settings', 'io: settings.json');
        return gate[command](args, context as never);
      },
    });
    expect(await screen.findByText('Tamsu could not read its settings (TAMSU-E009)')).toBeTruthy();
    expect(screen.queryByText('Loading…')).toBeNull();
    failing = false;
    await userEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(await screen.findByRole('navigation', { name: 'Settings sections' })).toBeTruthy();
  });

  it('reads the provider rows only where the core has them', async () => {
    const { core } = await settings({}, { section: 'Providers' }, { without: ['list_providers'] });
    expect(core.calls.map((c) => c.command)).not.toContain('list_providers');
    expect(screen.getByText('Not available in this version.')).toBeTruthy();
    expect(document.querySelector('.meta--danger')).toBeNull();
  });

  it('keeps a failure of the provider rows in the Providers section, with Retry', async () => {
    let failing = true;
    const core = await openSettings({
      list_providers: () => {
        if (failing) throw appError('TAMSU-E009', 'Tamsu could not read the providers', 'io: providers');
        return [];
      },
      list_asr_models: () => [],
      // Not answered yet: the built-in model's row stays out of the way.
      builtin_model_status: () => new Promise(() => {}),
      meeting_detection_support: () => ({ supported: true, reason: null }),
    });
    expect(chosen()).toBe('Recordings');
    expect(document.querySelector('.meta--danger')).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: 'Providers' }));
    expect(screen.getByText(/Tamsu could not read the providers \(TAMSU-E009\)/).closest('[data-section="Providers"]')).not.toBeNull();
    failing = false;
    await userEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await act(() => settle(10));
    expect(core.calls.filter((c) => c.command === 'list_providers')).toHaveLength(2);
    expect(document.querySelector('.meta--danger')).toBeNull();
  });

  it('a slow reading of the microphones from before a device change never replaces the one read after it', async () => {
    let sources: unknown[] = [];
    const held: (() => void)[] = [];
    const core = await openSettings({
      list_audio_sources: () => {
        const now = sources;
        if (held.length > 0) return now;
        return new Promise((resolve) => held.push(() => resolve(now)));
      },
      meeting_detection_support: () => ({ supported: true, reason: null }),
    });
    sources = [{ id: 4, kind: 'mic', node_name: 'n', description: 'Desk mic' }];
    await act(async () => {
      await core.emit('audio-sources-changed');
      await settle(20);
    });
    const offered = () => {
      fireEvent.click(screen.getByRole('button', { name: 'Microphone' }));
      const names = screen.getAllByRole('option').map((option) => option.textContent);
      fireEvent.click(screen.getByRole('button', { name: 'Microphone' }));
      return names;
    };
    expect(offered()).toEqual(['— none selected —', 'Desk mic']);
    await act(async () => {
      held.forEach((release) => release());
      await settle(20);
    });
    expect(offered()).toEqual(['— none selected —', 'Desk mic']);
  });

  it('Display shows 100% for a stored 1.04 and disables A− at 0.5', async () => {
    const { core } = await settings({ machine_settings: () => machineSettings({ ui_zoom: 1.04 }) }, { section: 'Display' });
    expect(screen.getByTestId('zoom-value').textContent).toBe('100%');
    expect((screen.getByRole('button', { name: 'Reset' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      await core.emit('machine-settings:changed', machineSettings({ ui_zoom: 0.5 }));
    });
    expect((screen.getByRole('button', { name: 'Decrease text size' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId('zoom-value').textContent).toBe('50%');
  });

  it('a theme card saves the appearance; a failed save raises the settings toast', async () => {
    vi.resetModules();
    const { core } = await settings(
      { update_machine_settings: () => { throw appError('TAMSU-E009', 'Tamsu could not save a file', 'io'); } },
      { section: 'Display' },
    );
    const toasts = await import('../elements/toasts');
    await userEvent.click(screen.getByRole('button', { name: /Dark/ }));
    await settle(10);
    expect(core.calls.find((c) => c.command === 'update_machine_settings')?.args).toEqual({ patch: { appearance: 'dark' } });
    expect(toasts.toastList.get().find((t) => t.id === 'settings-save')).toMatchObject({ severity: 'error', title: "That setting didn't save" });
  });

  it('a theme file the core refuses keeps the built-in look and says so', async () => {
    await settings(
      {
        machine_settings: () => machineSettings({ nerd_mode: true }),
        read_css_theme: () => { throw appError('TAMSU-E014', 'invalid theme name', 'config: invalid theme name'); },
      },
      { section: 'Display' },
    );
    await userEvent.click(screen.getByRole('button', { name: 'Theme file' }));
    await userEvent.click(await screen.findByRole('option', { name: 'night.css' }));
    expect(await screen.findByText('invalid theme name (TAMSU-E014) — using the built-in look.')).toBeTruthy();
    expect(document.getElementById('profile-theme')?.textContent).toBe('');
  });

  it('shows the seal progress card until every recording is sealed', async () => {
    const { core } = await settings({ encryption_status: () => ({ content_key: 'ok', words_pending: false, migration: { done: 1, total: 4 } }) });
    expect(await screen.findByText('1 of 4 recordings encrypted')).toBeTruthy();
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('25');
    await act(async () => {
      await core.emit('encryption:progress', { done: 4, total: 4 });
    });
    expect(screen.queryByText('Encrypting your recordings')).toBeNull();
  });
});
