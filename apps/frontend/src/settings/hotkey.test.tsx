import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError } from '../../test/fake-core/core.mjs';
import { machineSettings, passingGate } from '../../test/fake-core/gate';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import { acceleratorOf, displayParts, HOTKEY_KEYS, platformOf } from './hotkey';
import { HotkeyField } from './HotkeyField';

vi.setConfig({ testTimeout: 20_000 });

afterEach(() => removeFakeCore());

// The core's parser table, shared with its own tests.
interface HotkeyTable {
  cases: { text: string; modifiers?: string; key?: string; error?: string }[];
  field_keys: [string, string][];
}
const shared = JSON.parse(readFileSync(resolve(__dirname, '../../../../app/testdata/record_hotkeys.json'), 'utf8')) as HotkeyTable;

const NONE = { ctrlKey: false, altKey: false, shiftKey: false, metaKey: false };
// A key pressed where the focus is.
const press = (init: Record<string, unknown>) => fireEvent.keyDown(document.activeElement ?? window, init);

describe('the accelerator a key press makes', () => {
  it('takes exactly the keys the core reads back', () => {
    expect([...HOTKEY_KEYS]).toEqual(shared.field_keys);
  });

  it('writes each combination of the shared table the field can make as the core reads it', () => {
    const codeOf = new Map(shared.field_keys.map(([code, name]) => [name, code]));
    let made = 0;
    for (const c of shared.cases) {
      const code = c.key === undefined ? undefined : codeOf.get(c.key);
      if (code === undefined) continue;
      const mods = c.modifiers!.split('+');
      const accelerator = acceleratorOf({
        code,
        ctrlKey: mods.includes('Control'),
        altKey: mods.includes('Alt'),
        shiftKey: mods.includes('Shift'),
        metaKey: mods.includes('Super'),
      });
      expect(accelerator, c.text).toBe(`${c.modifiers}+${c.key}`);
      made += 1;
    }
    expect(made).toBeGreaterThan(10);
  });

  it.each([
    ['Shift alone', { ...NONE, code: 'ShiftLeft', key: 'Shift', shiftKey: true }, null],
    ['a key without a modifier', { ...NONE, code: 'KeyR', key: 'r' }, null],
    ['Control+Shift+R', { ...NONE, code: 'KeyR', key: 'R', ctrlKey: true, shiftKey: true }, 'Control+Shift+R'],
    ['Alt+F13', { ...NONE, code: 'F13', key: 'F13', altKey: true }, 'Alt+F13'],
    ['Control+ö', { ...NONE, code: 'Semicolon', key: 'ö', ctrlKey: true }, null],
    ['Control+ö without a code', { ...NONE, code: '', key: 'ö', ctrlKey: true }, null],
    ['a letter without a code', { ...NONE, code: '', key: 'k', metaKey: true, altKey: true }, 'Alt+Super+K'],
    ['Meta as Super, after the others', { ...NONE, code: 'ArrowUp', key: 'ArrowUp', metaKey: true, ctrlKey: true }, 'Control+Super+ArrowUp'],
  ])('%s', (_name, event, wanted) => {
    expect(acceleratorOf(event)).toBe(wanted);
  });

  it.each([
    ['Linux x86_64', 'Mozilla/5.0 (X11; Linux x86_64)', 'linux', ['Ctrl', 'Super', '↑']],
    ['', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'mac', ['⌃', '⌘', '↑']],
    ['Win32', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'win', ['Ctrl', 'Win', '↑']],
  ])('platform %s shows Control+Super+ArrowUp as its keycaps', (platform, agent, wanted, caps) => {
    const found = platformOf(platform, agent);
    expect(found).toBe(wanted);
    expect(displayParts('Control+Super+ArrowUp', found)).toEqual(caps);
  });
});

describe('the shortcut field', () => {
  function field(value: string | null) {
    const changes: (string | null)[] = [];
    render(<HotkeyField value={value} onChange={(v) => changes.push(v)} />);
    return { changes, button: () => screen.getByRole('button', { name: /^Keyboard shortcut/ }) };
  }

  it('shows the keycaps of the accelerator, or Off', () => {
    const { button } = field('Control+Super+ArrowUp');
    expect([...button().querySelectorAll('.keycap')].map((k) => k.textContent)).toEqual(['Ctrl', 'Super', '↑']);
    expect(button().getAttribute('aria-label')).toBe('Keyboard shortcut Ctrl Super ↑');
    expect(button().dataset.accel).toBe('Control+Super+ArrowUp');
  });

  it('captures: a lone modifier and an unknown key go on, a shortcut ends it', async () => {
    const { changes, button } = field(null);
    expect(button().textContent).toBe('Off');
    await userEvent.click(button());
    expect(button().textContent).toBe('Press a shortcut, Esc to cancel');
    expect(document.activeElement).toBe(button());
    press({ code: 'ShiftLeft', key: 'Shift', shiftKey: true });
    press({ code: 'Semicolon', key: 'ö', ctrlKey: true });
    expect(changes).toEqual([]);
    expect(button().textContent).toBe('Press a shortcut, Esc to cancel');
    press({ code: 'KeyR', key: 'R', ctrlKey: true, shiftKey: true });
    expect(changes).toEqual(['Control+Shift+R']);
    expect(button().textContent).toBe('Off');
  });

  it('keeps the key from the page while capturing, and lets it through after', async () => {
    const { button } = field(null);
    const seen: string[] = [];
    const onKey = (e: KeyboardEvent) => seen.push(`${e.key}${e.defaultPrevented ? ' prevented' : ''}`);
    window.addEventListener('keydown', onKey);
    await userEvent.click(button());
    press({ code: 'Equal', key: '=', ctrlKey: true });
    press({ code: 'F13', key: 'F13', altKey: true });
    press({ code: 'KeyA', key: 'a', ctrlKey: true });
    window.removeEventListener('keydown', onKey);
    expect(seen).toEqual(['a']);
  });

  it.each([
    ['Escape', () => press({ code: 'Escape', key: 'Escape' })],
    ['a lost focus', () => act(() => (document.activeElement as HTMLElement).blur())],
  ])('%s ends capturing and keeps the old value', async (_name, leave) => {
    const { changes, button } = field('Alt+F13');
    await userEvent.click(button());
    leave();
    expect(changes).toEqual([]);
    expect(button().dataset.accel).toBe('Alt+F13');
    expect(button().textContent).toBe('AltF13');
  });

  it('Clear reports no shortcut', async () => {
    const { changes } = field('Alt+F13');
    await userEvent.click(screen.getByRole('button', { name: 'Clear' }));
    expect(changes).toEqual([null]);
  });
});

describe('the Recordings section keeps the hot-key in the machine settings', () => {
  it('saves a captured shortcut; the core refusal shows under the field and the stored value stays', async () => {
    vi.resetModules();
    let refuse = false;
    let stored: string | null = 'Control+Alt+R';
    const core = installFakeCore(
      passingGate({
        machine_settings: () => machineSettings({ record_hotkey: stored, default_mic_source_id: null, meeting_prompt: { enabled: false, stop_enabled: false, snooze_until: null } }),
        update_machine_settings: ({ patch }: { patch: { record_hotkey?: string | null } }) => {
          if (refuse) throw appError('TAMSU-E014', 'Another app already uses Control+Shift+K. Pick a different combination.', 'config');
          stored = patch.record_hotkey ?? null;
          return null;
        },
        list_audio_sources: () => [],
        meeting_detection_support: () => ({ supported: true, reason: null }),
      }),
    );
    const { SettingsPage } = await import('./SettingsPage');
    const { fillViews } = await import('../app/views');
    fillViews();
    render(<SettingsPage section="Recordings" onVaultLocked={() => {}} onLaunchWizard={() => {}} onCalendarsChanged={() => {}} />);
    const button = await screen.findByRole('button', { name: 'Keyboard shortcut Ctrl Alt R' });
    await userEvent.click(button);
    press({ code: 'KeyR', key: 'R', ctrlKey: true, shiftKey: true });
    await act(() => settle(10));
    expect(core.calls.filter((c) => c.command === 'update_machine_settings').map((c) => c.args)).toEqual([{ patch: { record_hotkey: 'Control+Shift+R' } }]);
    expect(stored).toBe('Control+Shift+R');
    refuse = true;
    await userEvent.click(screen.getByRole('button', { name: 'Keyboard shortcut Ctrl Shift R' }));
    press({ code: 'KeyK', key: 'K', ctrlKey: true, shiftKey: true });
    expect(await screen.findByText('Another app already uses Control+Shift+K. Pick a different combination. (TAMSU-E014)')).toBeTruthy();
    expect((await screen.findByRole('button', { name: 'Keyboard shortcut Ctrl Shift R' })).dataset.accel).toBe('Control+Shift+R');
  });
});
