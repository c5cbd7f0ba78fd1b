import { act, fireEvent, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError, type Handler } from '../../test/fake-core/core.mjs';
import { machineSettings } from '../../test/fake-core/gate';
import { removeFakeCore, settle } from '../../test/fake-core/inProcess';
import { callsOf, openSettings } from '../../test/settingsPage';
import type { AsrModel } from '../bridge/types';
import { speechGroups, wholeIn } from './SpeechModels';

vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  vi.unstubAllGlobals();
  removeFakeCore();
});

const model = (id: string, over: Partial<AsrModel> = {}): AsrModel => ({
  id,
  engine: 'whisper',
  display: id,
  installed: false,
  active: false,
  bundled_floor: false,
  profile_copy: false,
  multilingual: true,
  bytes: 147_951_465,
  license: 'MIT',
  license_url: 'https://github.com/openai/whisper/blob/main/LICENSE',
  ...over,
});

const NEMO = model('nemo', { engine: 'nemotron', display: 'Nemotron 0.6B', multilingual: false, installed: true, active: true, profile_copy: true });
const BASE = model('ggml-base.bin', { display: 'Whisper Base', installed: true, profile_copy: true });
const SMALL = model('ggml-small.bin', { display: 'Whisper Small', bytes: 0, license_url: '' });

describe('speech model groups', () => {
  it.each([
    ['without Nerd Mode hides whisper', [NEMO, BASE], false, ['nemotron']],
    ['without Nerd Mode shows whisper when one is active', [NEMO, { ...BASE, active: true }], false, ['nemotron', 'whisper']],
    ['in Nerd Mode shows whisper', [BASE, NEMO], true, ['nemotron', 'whisper']],
    ['puts other engines last, by their first row', [model('x', { engine: 'llm' }), BASE, model('a', { engine: 'speechanalyzer' })], true, ['speechanalyzer', 'whisper', 'llm']],
  ])('%s', (_name, rows, expert, engines) => {
    expect(speechGroups(rows as AsrModel[], expert).map((g) => g.engine)).toEqual(engines);
  });

  it.each([
    ['10', 15],
    ['400', 300],
    ['29.6', 30],
    ['abc', null],
    ['', null],
    ['Infinity', null],
  ])('a window cap of "%s" saves %s', (typed, saved) => {
    expect(wholeIn(typed, 15, 300)).toBe(saved);
  });
});

const WHISPER = { language: null, window_cap_s: 30, threads: 0, hop_ladder_ms: null };

async function models(rows: AsrModel[], over: Record<string, Handler> = {}, expert = true) {
  return openSettings(
    { list_asr_models: () => rows, list_providers: () => [], builtin_model_status: () => { throw appError('TAMSU-E001', 'no', 'no'); }, ...over },
    { section: 'Providers', expert, machine: { asr: { active: null, whisper: WHISPER, extra: 1 } } },
  );
}

const rowOf = (id: string) => within(document.querySelector<HTMLElement>(`[data-model="${id}"]`)!);
const list = () => within(screen.getByTestId('speech-models'));

describe('the speech model list', () => {
  it('shows each row’s facts: size only above 0, Built in, the licence as a link', async () => {
    const core = await models([NEMO, BASE, SMALL, model('bundled', { display: 'Bundled', installed: true, bundled_floor: true })], { open_external: () => null });
    expect(rowOf('nemo').getByText('● Enabled')).toBeTruthy();
    expect(rowOf('nemo').getByText(/^English · 141 MB ·/)).toBeTruthy();
    expect(rowOf('ggml-small.bin').getByText(/^multilingual ·/).textContent).toBe('multilingual · MIT');
    expect(rowOf('ggml-small.bin').queryByRole('button', { name: 'MIT' })).toBeNull();
    expect(rowOf('bundled').getByText('Built in')).toBeTruthy();
    await userEvent.click(rowOf('ggml-base.bin').getByRole('button', { name: 'MIT' }));
    expect(callsOf(core, 'open_external')).toEqual([{ url: 'https://github.com/openai/whisper/blob/main/LICENSE' }]);
  });

  it('a licence link that no browser opened says so with its address', async () => {
    await models([BASE], {
      open_external: () => {
        throw new Error('open browser: No such file or directory');
      },
    });
    const { toastList } = await import('../elements/toasts');
    await userEvent.click(rowOf('ggml-base.bin').getByRole('button', { name: 'MIT' }));
    await act(() => settle(10));
    expect(toastList.get().map((t) => [t.title, t.body])).toContainEqual(['No web browser could be opened.', 'The page is at https://github.com/openai/whisper/blob/main/LICENSE']);
  });

  it('a list that could not be read is told without Loading models… beside it for good', async () => {
    await models([], {
      list_asr_models: () => {
        throw appError('TAMSU-E013', 'The models folder could not be read.', 'io: read models');
      },
    });
    expect(list().getByText('The models folder could not be read. (TAMSU-E013)')).toBeTruthy();
    expect(list().queryByText('Loading models…')).toBeNull();
  });

  it('while one downloads, every Download, Enable and row menu is off and Cancel is on', async () => {
    const core = await models([NEMO, BASE, SMALL, model('ggml-tiny.bin')], {
      download_queue_status: () => [{ id: 'ggml-tiny.bin', kind: 'asr', indeterminate: false, state: { state: 'downloading', pct: 0.5 } }],
      download_queue_cancel: () => null,
    });
    expect(rowOf('ggml-tiny.bin').getByTestId('progress').textContent).toBe('50%');
    const buttons = list().getAllByRole('button');
    const state = Object.fromEntries(buttons.map((b) => [b.getAttribute('aria-label') ?? b.textContent, (b as HTMLButtonElement).disabled]));
    expect(state).toMatchObject({ Enable: true, Download: true, 'Actions for Nemotron 0.6B': true, 'Actions for Whisper Base': true, Cancel: false });
    await userEvent.click(rowOf('ggml-tiny.bin').getByRole('button', { name: 'Cancel' }));
    expect(callsOf(core, 'download_queue_cancel')).toEqual([{ id: 'ggml-tiny.bin' }]);
  });

  it('a failed download reads as failed with its cause, Retry download and Cancel, and the list works again', async () => {
    const core = await models([BASE, SMALL], {
      download_queue_status: () => [{ id: 'ggml-small.bin', kind: 'asr', indeterminate: false, state: { state: 'failed', error: 'No space left on device' } }],
      download_queue_retry: () => null,
    });
    const line = list().getByText('There is not enough free space for this model. Free up some space, then try again.');
    expect(line.className).toBe('meta meta--danger');
    expect(rowOf('ggml-small.bin').getByTestId('download-failed').textContent).toBe('Download failed');
    expect((rowOf('ggml-base.bin').getByRole('button', { name: 'Enable' }) as HTMLButtonElement).disabled).toBe(false);
    await userEvent.click(rowOf('ggml-small.bin').getByRole('button', { name: 'Retry download' }));
    expect(callsOf(core, 'download_queue_retry')).toEqual([{ id: 'ggml-small.bin' }]);
    expect(rowOf('ggml-small.bin').getByRole('button', { name: 'Cancel' })).toBeTruthy();
    // Queued again, the row follows the download.
    await act(async () => {
      await core.emit('download-queue:changed', [{ id: 'ggml-small.bin', kind: 'asr', indeterminate: false, state: { state: 'queued' } }]);
    });
    expect(rowOf('ggml-small.bin').getByTestId('progress').textContent).toBe('Queued');
    expect(rowOf('ggml-small.bin').queryByTestId('download-failed')).toBeNull();
  });

  it('a download started after another failed shows on its own row, with its progress and Cancel', async () => {
    const core = await models([BASE, SMALL, model('ggml-tiny.bin')], {
      download_queue_status: () => [
        { id: 'ggml-small.bin', kind: 'asr', indeterminate: false, state: { state: 'failed', error: 'No space left on device' } },
        { id: 'ggml-tiny.bin', kind: 'asr', indeterminate: false, state: { state: 'downloading', pct: 0.25 } },
      ],
      download_queue_cancel: () => null,
    });
    expect(rowOf('ggml-tiny.bin').getByTestId('progress').textContent).toBe('25%');
    expect(rowOf('ggml-tiny.bin').queryByRole('button', { name: 'Download' })).toBeNull();
    expect(rowOf('ggml-small.bin').getByTestId('download-failed').textContent).toBe('Download failed');
    // One download at a time: nothing else starts while the second runs.
    expect((rowOf('ggml-small.bin').getByRole('button', { name: 'Retry download' }) as HTMLButtonElement).disabled).toBe(true);
    expect((rowOf('ggml-base.bin').getByRole('button', { name: 'Enable' }) as HTMLButtonElement).disabled).toBe(true);
    await userEvent.click(rowOf('ggml-tiny.bin').getByRole('button', { name: 'Cancel' }));
    expect(callsOf(core, 'download_queue_cancel')).toEqual([{ id: 'ggml-tiny.bin' }]);
  });

  it('a model of the system recognizer downloads its assets and cannot be cancelled', async () => {
    const apple = model('apple', { engine: 'speechanalyzer', display: 'Apple Speech' });
    const core = await models([apple], { download_queue_enqueue: () => null });
    await userEvent.click(rowOf('apple').getByRole('button', { name: 'Download' }));
    expect(callsOf(core, 'download_queue_enqueue')).toEqual([{ kind: 'sa-assets', id: 'apple' }]);
    await act(async () => {
      await core.emit('download-queue:changed', [{ id: 'apple', kind: 'sa-assets', indeterminate: true, state: { state: 'downloading', pct: null } }]);
    });
    expect(rowOf('apple').getByTestId('progress').textContent).toBe('downloading…');
    expect(rowOf('apple').queryByRole('button', { name: 'Cancel' })).toBeNull();
    expect(list().getByText('Apple Speech — built into macOS')).toBeTruthy();
  });

  it.each([
    ['a built-in copy', model('b', { display: 'B', installed: true, profile_copy: true, bundled_floor: true }), 'Removes the downloaded copy; the built-in copy stays available.'],
    ['the active model', model('b', { display: 'B', installed: true, profile_copy: true, active: true }), 'Removes the downloaded model; transcription falls back to the default. You can re-download it later.'],
    ['another model', model('b', { display: 'B', installed: true, profile_copy: true }), 'Removes the downloaded model. You can re-download it later.'],
  ])('deleting %s asks with its own words', async (_name, row, body) => {
    const core = await models([row], { delete_asr_model: () => null });
    await userEvent.click(rowOf('b').getByRole('button', { name: 'Actions for B' }));
    await userEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
    const dialog = screen.getByRole('dialog', { name: 'Delete B?' });
    expect(within(dialog).getByText(body)).toBeTruthy();
    await userEvent.click(within(dialog).getByRole('button', { name: 'Delete' }));
    expect(callsOf(core, 'delete_asr_model')).toEqual([{ id: 'b' }]);
  });

  it('a failed enable shows in the list’s line', async () => {
    await models([BASE], {
      set_active_asr_model: () => {
        throw appError('TAMSU-E014', 'model ggml-base.bin is not installed', 'config');
      },
    });
    await userEvent.click(rowOf('ggml-base.bin').getByRole('button', { name: 'Enable' }));
    expect(await list().findByText('model ggml-base.bin is not installed (TAMSU-E014)')).toBeTruthy();
  });
});

describe('the Whisper tuning panel', () => {
  const saves = (core: Awaited<ReturnType<typeof models>>) => callsOf(core, 'update_machine_settings').map((c) => (c.patch as { asr: unknown }).asr);
  const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
  const commit = (label: string, text: string) => {
    fireEvent.change(field(label), { target: { value: text } });
    fireEvent.keyDown(field(label), { key: 'Enter' });
    fireEvent.blur(field(label));
  };

  it('clamps a typed window cap and drops what is not a number, showing the stored value again', async () => {
    const core = await models([]);
    commit('Live window cap (s)', '10');
    commit('Live window cap (s)', '400');
    commit('Live window cap (s)', 'abc');
    await act(() => settle(10));
    expect(saves(core)).toEqual([
      { active: null, whisper: { ...WHISPER, window_cap_s: 15 }, extra: 1 },
      { active: null, whisper: { ...WHISPER, window_cap_s: 300 }, extra: 1 },
    ]);
    expect(field('Live window cap (s)').value).toBe('300');
  });

  it.each([
    [4, '99', 4],
    [0, '99', 8],
    [4, '-3', 0],
  ])('with %s processors reported, %s threads saves %s', async (processors, typed, saved) => {
    vi.stubGlobal('navigator', { ...navigator, hardwareConcurrency: processors, platform: navigator.platform, userAgent: navigator.userAgent });
    const core = await models([]);
    commit('Decode threads (0 = auto)', typed);
    await act(() => settle(10));
    expect(saves(core)).toEqual([{ active: null, whisper: { ...WHISPER, threads: saved }, extra: 1 }]);
  });

  it('a change the core tells while a newer save is on its way keeps the newer language in the field', async () => {
    let release = () => {};
    let held = 0;
    const core = await models([], {
      update_machine_settings: () => {
        held += 1;
        // The second save is answered only when the test says so.
        return held === 2 ? new Promise<null>((done) => (release = () => done(null))) : null;
      },
    });
    const told = (language: string) =>
      act(async () => {
        await core.emit('machine-settings:changed', machineSettings({ nerd_mode: true, asr: { active: null, whisper: { ...WHISPER, language }, extra: 1 } }));
      });
    fireEvent.change(field('Language'), { target: { value: 'd' } });
    fireEvent.change(field('Language'), { target: { value: 'de' } });
    await act(() => settle(10));
    // The first save's change, read by the core before the second landed.
    await told('d');
    expect(field('Language').value).toBe('de');
    release();
    await act(() => settle(10));
    await told('de');
    expect(field('Language').value).toBe('de');
    expect(saves(core).map((asr) => (asr as { whisper: { language: string } }).whisper.language)).toEqual(['d', 'de']);
  });

  it('saves the language trimmed, none when empty; Reset to defaults drops only whisper', async () => {
    const core = await models([]);
    fireEvent.change(field('Language'), { target: { value: ' de ' } });
    fireEvent.change(field('Language'), { target: { value: '' } });
    await userEvent.click(screen.getByRole('button', { name: 'Reset to defaults' }));
    expect(saves(core)).toEqual([
      { active: null, whisper: { ...WHISPER, language: 'de' }, extra: 1 },
      { active: null, whisper: { ...WHISPER, language: null }, extra: 1 },
      { active: null, extra: 1 },
    ]);
  });
});
