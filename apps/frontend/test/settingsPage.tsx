// The settings page with its sections put in and the confirm dialog's host,
// on a fake core that passes the start gate; for the sections' tests.
import { act, render, screen } from '@testing-library/react';
import { vi } from 'vitest';
import type { FakeCore, Handler } from './fake-core/core.mjs';
import { machineSettings, passingGate } from './fake-core/gate';
import { installFakeCore, settle } from './fake-core/inProcess';

export interface OpenOptions {
  section?: string;
  expert?: boolean;
  // Machine settings over the gate's.
  machine?: Record<string, unknown>;
  landed?: string[];
  without?: string[];
  onVaultLocked?: () => void;
  onLaunchWizard?: () => void;
}

export async function openSettings(over: Record<string, Handler> = {}, options: OpenOptions = {}): Promise<FakeCore> {
  vi.resetModules();
  const core = installFakeCore(
    passingGate({
      list_audio_sources: () => [],
      update_machine_settings: () => null,
      update_settings: () => null,
      machine_settings: () => machineSettings({ nerd_mode: options.expert ?? false, ...options.machine }),
      ...over,
    }),
    { landed: options.landed ?? [], without: options.without ?? [] },
  );
  const { SettingsPage } = await import('../src/settings/SettingsPage');
  const { fillSettingsSections } = await import('../src/settings/provided');
  const { ConfirmHost } = await import('../src/elements/Confirm');
  fillSettingsSections();
  render(
    <>
      <SettingsPage
        section={options.section}
        onVaultLocked={options.onVaultLocked ?? (() => {})}
        onLaunchWizard={options.onLaunchWizard ?? (() => {})}
        onCalendarsChanged={() => {}}
      />
      <ConfirmHost />
    </>,
  );
  await screen.findByRole('navigation', { name: 'Settings sections' });
  await act(() => settle(30));
  return core;
}

// The calls of `command` so far, by their arguments.
export function callsOf(core: FakeCore, command: string): Record<string, unknown>[] {
  return core.calls.filter((c) => c.command === command).map((c) => c.args as Record<string, unknown>);
}

// Titles of the settings groups shown, in order.
export function groupTitles(): string[] {
  return [...document.querySelectorAll('.set-group__title')].map((h) => h.firstChild?.textContent ?? '');
}
