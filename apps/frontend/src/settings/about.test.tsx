import { act, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError, type Handler } from '../../test/fake-core/core.mjs';
import { removeFakeCore, settle } from '../../test/fake-core/inProcess';
import { callsOf, openSettings } from '../../test/settingsPage';
import { CORE_PACKAGE_COUNT, MODEL_LICENCES, releaseNotesUrl, updateAlert } from './AboutSection';
import { INTERFACE_PACKAGES } from './licenses.gen';

vi.setConfig({ testTimeout: 20_000 });

afterEach(() => removeFakeCore());

describe('the release notes and the update alert', () => {
  it.each([
    ['1.3.7', 'https://tamsu.app/changelog#1.3.7'],
    ['v1.3.7-beta', 'https://tamsu.app/changelog#1.3.7'],
    [' 2.10.0 ', 'https://tamsu.app/changelog#2.10.0'],
    ['dev', 'https://tamsu.app/changelog'],
    ['1.3', 'https://tamsu.app/changelog'],
  ])('version %s links %s', (version, url) => {
    expect(releaseNotesUrl(version)).toBe(url);
  });

  it.each([
    [
      'without an address, names the site; empty notes end after one sentence',
      { current: '1.3.7', latest: '1.4.0', update_available: true, notes: '', url: null },
      'Version 1.4.0 is available',
      'You are on 1.3.7. Download the new version from tamsu.app.',
    ],
    [
      'with notes, after a blank line',
      { current: '1.3.7', latest: '1.4.0', update_available: true, notes: 'Faster summaries.', url: 'https://example.org/get' },
      'Version 1.4.0 is available',
      'You are on 1.3.7. Download the new version from https://example.org/get.\n\nFaster summaries.',
    ],
    ['up to date', { current: '1.3.7', latest: '1.3.7', update_available: false, notes: '', url: null }, 'Tamsu is up to date', 'You are on 1.3.7, the newest release.'],
  ])('an update check %s', (_name, result, title, body) => {
    expect(updateAlert(result)).toEqual({ title, body });
  });
});

async function about(over: Record<string, Handler> = {}) {
  const core = await openSettings({ open_external: () => null, ...over }, { section: 'About' });
  await act(() => settle(10));
  return core;
}

describe('the About section', () => {
  it.each([
    [{ version: '1.3.7', sha: 'f00dfee', tagged: false }, 'Version 1.3.7 · build f00dfee · Release notes ↗', true],
    [{ version: '1.3.7', sha: '', tagged: true }, 'Version 1.3.7 · Release notes ↗', false],
  ])('build %j', async (info, line, warning) => {
    await about({ build_info: () => info });
    expect(screen.getByTestId('version-line').textContent).toBe(line);
    expect(screen.queryByText('For testing purposes only — do not distribute') !== null).toBe(warning);
  });

  it('without the build information reads "Version …" and links nothing', async () => {
    await about({ build_info: () => { throw appError('TAMSU-E001', 'no', 'no'); } });
    expect(screen.getByTestId('version-line').textContent).toBe('Version …');
    expect(screen.queryByText('For testing purposes only — do not distribute')).toBeNull();
  });

  it('opens every link through the browser, the release notes at the version', async () => {
    const core = await about({ build_info: () => ({ version: 'v1.3.7-beta', sha: 'abc', tagged: true }) });
    await userEvent.click(screen.getByRole('button', { name: 'Release notes ↗' }));
    for (const link of within(screen.getByTestId('model-credits')).getAllByRole('button')) await userEvent.click(link);
    expect(callsOf(core, 'open_external').map((a) => a.url)).toEqual([
      'https://tamsu.app/changelog#1.3.7',
      'https://www.nvidia.com/en-us/agreements/enterprise-software/nvidia-open-model-license/',
      'https://huggingface.co/ggerganov/whisper.cpp',
      'https://huggingface.co/Wespeaker/wespeaker-voxceleb-resnet34-LM',
    ]);
    expect(document.querySelector('a[target]')).toBeNull();
  });

  it.each([
    ['the release notes', () => screen.getByRole('button', { name: 'Release notes ↗' }), 'https://tamsu.app/changelog#1.3.7'],
    ['a model credit', () => within(screen.getByTestId('model-credits')).getAllByRole('button')[0], 'https://www.nvidia.com/en-us/agreements/enterprise-software/nvidia-open-model-license/'],
  ])('%s that no browser opened says so and gives the address to copy', async (_name, link, url) => {
    const core = await about({
      open_external: () => {
        throw new Error('open browser: No such file or directory');
      },
    });
    const { toastList } = await import('../elements/toasts');
    await userEvent.click(link());
    await act(() => settle(10));
    const toast = toastList.get().find((t) => t.title === 'No web browser could be opened.');
    expect([toast?.severity, toast?.body, toast?.actions?.map((a) => a.label)]).toEqual(['warning', `The page is at ${url}`, ['Copy address']]);
    await act(async () => {
      toast?.actions?.[0].onClick();
      await settle(10);
    });
    expect(core.clipboard).toEqual([url]);
  });

  it('checks for a new version: Checking… until the alert is closed', async () => {
    let answer: (value: unknown) => void = () => {};
    await about({ check_for_update: () => new Promise((resolve) => (answer = resolve)) });
    await userEvent.click(screen.getByRole('button', { name: 'Check for new version now' }));
    expect((screen.getByRole('button', { name: 'Checking…' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      answer({ current: '1.3.7', latest: '1.4.0', update_available: true, notes: '', url: null });
      await settle(10);
    });
    const dialog = screen.getByRole('dialog', { name: 'Version 1.4.0 is available' });
    expect(dialog.textContent).toContain('You are on 1.3.7. Download the new version from tamsu.app.');
    expect(screen.getByRole('button', { name: 'Checking…' })).toBeTruthy();
    await userEvent.click(within(dialog).getByRole('button', { name: 'OK' }));
    expect(screen.getByRole('button', { name: 'Check for new version now' })).toBeTruthy();
  });

  it('a failed check says so with the error', async () => {
    await about({ check_for_update: () => { throw appError('TAMSU-E030', 'Tamsu could not reach the update service', 'update: connection refused', 'Network'); } });
    await userEvent.click(screen.getByRole('button', { name: 'Check for new version now' }));
    const dialog = await screen.findByRole('dialog', { name: 'Could not check for updates' });
    expect(dialog.textContent).toContain('Tamsu could not reach the update service (TAMSU-E030)');
  });

  it('saves the automatic check', async () => {
    const core = await about();
    await userEvent.click(screen.getByRole('switch', { name: 'Check for new versions automatically' }));
    expect(callsOf(core, 'update_settings')).toEqual([{ patch: { auto_update_check: true } }]);
  });

  it('shows the accepted documents in two tabs', async () => {
    await about();
    await userEvent.click(screen.getByRole('button', { name: 'View Terms & Privacy' }));
    const dialog = screen.getByRole('dialog', { name: 'Terms & Privacy' });
    expect(within(dialog).getByText(/^The version you accepted\. Last updated /)).toBeTruthy();
    expect(dialog.querySelector('.doc-tab.is-on')?.textContent).toBe('Terms of Service');
    await userEvent.click(within(dialog).getByRole('button', { name: 'Privacy Policy' }));
    expect(dialog.querySelector('.doc-tab.is-on')?.textContent).toBe('Privacy Policy');
    await userEvent.click(within(dialog).getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('lists seven model licences, three of them links, under the counts of the licence list', async () => {
    await about();
    const toggle = screen.getByRole('button', { name: /^Open-source licenses/ });
    expect(toggle.textContent).toBe(`Open-source licenses · ${CORE_PACKAGE_COUNT} core packages · ${INTERFACE_PACKAGES.length} interface packages · 7 models ▾`);
    await userEvent.click(toggle);
    const lines = within(screen.getByTestId('model-licences')).getAllByRole('listitem');
    expect(lines).toHaveLength(7);
    expect(lines.filter((li) => li.querySelector('button') !== null).map((li) => li.textContent)).toEqual([
      'Nemotron Speech Streaming 0.6B (int8) · NVIDIA Open Model License',
      'WeSpeaker VoxCeleb ResNet34-LM · CC-BY-4.0',
      'Gemma 4 E4B (Q4_K_XL, text-only) · Apache-2.0',
    ]);
    expect(MODEL_LICENCES.map((m) => m.licence)).toEqual(['NVIDIA Open Model License', 'OpenMDW-1.1', 'MIT', 'Apache-2.0', 'CC-BY-4.0', 'Apache-2.0', 'Apache-2.0']);
    expect(toggle.textContent?.endsWith('▴')).toBe(true);
    // Where the package puts the licence texts.
    expect(screen.getByTestId('licences').querySelector('code')?.textContent).toBe('/usr/share/doc/tamsu/THIRD-PARTY-LICENSES.txt');
  });

  // The list the section counts is the one the program ships.
  const shipped = resolve(__dirname, '../../../../build/release/program/THIRD-PARTY-LICENSES.txt');
  it.runIf(existsSync(shipped))('counts what THIRD-PARTY-LICENSES.txt lists', () => {
    const text = readFileSync(shipped, 'utf8');
    expect(text).toContain(`The core: ${CORE_PACKAGE_COUNT} packages\n`);
    expect(text).toContain(`The interface: ${INTERFACE_PACKAGES.length} packages\n`);
    for (const p of INTERFACE_PACKAGES) expect(text).toContain(`  ${p.name} ${p.version} — `);
    expect(CORE_PACKAGE_COUNT).toBeGreaterThan(10);
  });
});
