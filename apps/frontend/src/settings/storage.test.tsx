import { act, fireEvent, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError, type Handler } from '../../test/fake-core/core.mjs';
import { removeFakeCore, settle } from '../../test/fake-core/inProcess';
import { callsOf, openSettings } from '../../test/settingsPage';
import { sortVoiceprints, type Voiceprint } from './VoiceprintsSection';

vi.setConfig({ testTimeout: 20_000 });

afterEach(() => removeFakeCore());

const stats = (deletable: number, opus = 0) => ({
  session_count: 3,
  wav_bytes: 3 * 1024 * 1024 * 1024,
  opus_bytes: opus,
  deletable_session_count: deletable,
  deletable_bytes: deletable * 2 * 1024 * 1024,
});

async function storage(over: Record<string, Handler>, without: string[] = []) {
  const core = await openSettings(over, { section: 'Storage', without });
  await act(() => settle(10));
  return core;
}
const clearButton = () => screen.getByRole('button', { name: /^Clear \d+ recordings?…$/ }) as HTMLButtonElement;

describe('the Storage section', () => {
  it.each([
    [0, '3 recordings · 3.0 GB of WAVs · 0 eligible to clear (0 B)'],
    [5 * 1024 * 1024, '3 recordings · 3.0 GB of WAVs · 5.0 MB of Opus · 0 eligible to clear (0 B)'],
  ])('with nothing eligible reads "Clear 0 recordings…", disabled; with %s bytes of Opus: %s', async (opus, figures) => {
    await storage({ recordings_stats: () => stats(0, opus) });
    expect(clearButton().textContent).toBe('Clear 0 recordings…');
    expect(clearButton().disabled).toBe(true);
    expect(screen.getByTestId('storage-figures').textContent).toBe(figures);
  });

  it('one eligible recording: the words, the typed DELETE, the clearing and its message', async () => {
    let eligible = 1;
    const core = await storage({
      recordings_stats: () => stats(eligible),
      recordings_delete_all: () => {
        eligible = 0;
        return { deleted_sessions: 1, freed_bytes: 2 * 1024 * 1024 };
      },
    });
    expect(clearButton().textContent).toBe('Clear 1 recording…');
    await userEvent.click(clearButton());
    const dialog = screen.getByRole('dialog', { name: 'Clear 1 recording?' });
    expect(dialog.textContent).toContain('This permanently deletes the raw WAV audio for 1 session and frees about 2.0 MB.');
    const confirm = within(dialog).getByRole('button', { name: 'Delete the audio' }) as HTMLButtonElement;
    const typed = within(dialog).getByRole('textbox');
    for (const text of ['', 'delete', 'DELET', 'DELETE ']) {
      fireEvent.change(typed, { target: { value: text } });
      expect(confirm.disabled).toBe(true);
    }
    fireEvent.change(typed, { target: { value: 'DELETE' } });
    await userEvent.click(confirm);
    await act(() => settle(20));
    expect(callsOf(core, 'recordings_delete_all')).toEqual([{}]);
    expect(screen.getByTestId('clearing-message').textContent).toBe(
      'Cleared audio from 1 session — freed 2.0 MB. Transcripts, summaries and notes were kept.',
    );
    expect(screen.getByTestId('clearing-message').className).toBe('');
    // Read when shown, when it started and when it ended.
    expect(callsOf(core, 'recordings_stats').length).toBe(3);
    expect(clearButton().textContent).toBe('Clear 0 recordings…');
  });

  it("the figures read as the clearing started, answering after those read as it ended, do not come back", async () => {
    let eligible = 2;
    let reads = 0;
    let answerStart: () => void = () => {};
    await storage({
      recordings_stats: () => {
        reads += 1;
        const now = stats(eligible);
        // The reading asked as the clearing starts answers last.
        if (reads === 2) return new Promise((resolve) => (answerStart = () => resolve(now)));
        return now;
      },
      recordings_delete_all: () => {
        eligible = 0;
        return { deleted_sessions: 2, freed_bytes: 4 * 1024 * 1024 };
      },
    });
    await userEvent.click(clearButton());
    fireEvent.change(screen.getByRole('textbox'), { target: { value: 'DELETE' } });
    await userEvent.click(screen.getByRole('button', { name: 'Delete the audio' }));
    await act(() => settle(20));
    expect(clearButton().textContent).toBe('Clear 0 recordings…');
    await act(async () => {
      answerStart();
      await settle(20);
    });
    expect(clearButton().textContent).toBe('Clear 0 recordings…');
    expect(clearButton().disabled).toBe(true);
  });

  it('a clearing goes on while Storage is left, and a second cannot start', async () => {
    let finish: (result: unknown) => void = () => {};
    const core = await storage({
      recordings_stats: () => stats(2),
      recordings_delete_all: () => new Promise((resolve) => (finish = resolve)),
    });
    await userEvent.click(clearButton());
    fireEvent.change(screen.getByRole('textbox'), { target: { value: 'DELETE' } });
    await userEvent.click(screen.getByRole('button', { name: 'Delete the audio' }));
    await act(() => settle(10));
    expect(screen.getByText('Clearing 0/0')).toBeTruthy();
    await act(async () => {
      await core.emit('tamsu://recordings/delete_progress', { done: 1, total: 2, current: 'tamsu-1800000000' });
    });
    expect(screen.getByText('Clearing 1/2 — tamsu-1800000000')).toBeTruthy();
    await userEvent.click(screen.getByRole('button', { name: 'Display' }));
    await act(async () => {
      await core.emit('tamsu://recordings/delete_progress', { done: 2, total: 2, current: '' });
    });
    await userEvent.click(screen.getByRole('button', { name: 'Storage' }));
    expect(screen.getByText('Clearing 2/2')).toBeTruthy();
    expect(screen.getByRole('progressbar', { name: 'Clearing recordings' }).getAttribute('aria-valuenow')).toBe('100');
    expect(clearButton().disabled).toBe(true);
    const { startClearing } = await import('./clearing');
    await act(async () => {
      await startClearing();
    });
    expect(callsOf(core, 'recordings_delete_all')).toHaveLength(1);
    await act(async () => {
      finish({ deleted_sessions: 2, freed_bytes: 4096 });
      await settle(20);
    });
    expect(screen.queryByTestId('clearing-progress')).toBeNull();
    expect(screen.getByTestId('clearing-message').textContent).toBe('Cleared audio from 2 sessions — freed 4.0 KB. Transcripts, summaries and notes were kept.');
    expect(core.listens('tamsu://recordings/delete_progress')).toBe(false);
  });

  it('a failed clearing says what went wrong and ends', async () => {
    await storage({
      recordings_stats: () => stats(1),
      recordings_delete_all: () => {
        throw appError('TAMSU-E009', 'Tamsu could not delete a file', 'recordings task failed: permission denied', 'Io');
      },
    });
    await userEvent.click(clearButton());
    fireEvent.change(screen.getByRole('textbox'), { target: { value: 'DELETE' } });
    await userEvent.click(screen.getByRole('button', { name: 'Delete the audio' }));
    await act(() => settle(10));
    expect(screen.getByTestId('clearing-message').textContent).toBe('Tamsu could not delete a file (TAMSU-E009)');
    expect(screen.getByTestId('clearing-message').className).toBe('meta meta--danger');
    expect(clearButton().disabled).toBe(false);
  });

  it('does not listen for the progress before the core sends it', async () => {
    const core = await storage(
      { recordings_stats: () => stats(1), recordings_delete_all: () => ({ deleted_sessions: 1, freed_bytes: 1 }) },
      ['tamsu://recordings/delete_progress'],
    );
    await userEvent.click(clearButton());
    fireEvent.change(screen.getByRole('textbox'), { target: { value: 'DELETE' } });
    await userEvent.click(screen.getByRole('button', { name: 'Delete the audio' }));
    await act(() => settle(10));
    expect(callsOf(core, 'plugin:event|listen').map((a) => a.event)).not.toContain('tamsu://recordings/delete_progress');
    expect(screen.getByTestId('clearing-message')).toBeTruthy();
  });
});

const VOICE_ROWS = ['list_voiceprints', 'rename_voiceprint', 'delete_voiceprint', 'rematch_all_sessions'];
const voice = (id: string, display_name: string, over: Partial<Voiceprint> = {}): Voiceprint => ({ id, display_name, email: null, session_count: 2, sample_count: 5, ...over });

async function voiceprints(over: Record<string, Handler>, settings: Record<string, unknown> = {}, without: string[] = []) {
  const core = await openSettings(
    { read_settings: () => ({ nav_order: null, auto_update_check: false, reminder_lead_seconds: 60, ...settings }), ...over },
    { section: 'Voiceprints', expert: true, landed: VOICE_ROWS, without },
  );
  await act(() => settle(10));
  return core;
}
const names = () => [...document.querySelectorAll('[data-voiceprint] td:first-child')].map((td) => td.textContent);

describe('the Voiceprints section', () => {
  it('sorts names ignoring case and accents', () => {
    expect(sortVoiceprints([voice('1', 'Zoe'), voice('2', 'émile'), voice('3', 'adam'), voice('4', 'Ëva'), voice('5', 'Eve')]).map((v) => v.display_name)).toEqual([
      'adam',
      'émile',
      'Ëva',
      'Eve',
      'Zoe',
    ]);
  });

  const MODEL = '/opt/tamsu/voiceprint/model.onnx';
  it.each<[string, Handler | null, string | null]>([
    ['ready', () => ({ state: 'ready', path: MODEL, error: null }), 'The on-device voice model is ready.'],
    [
      'missing',
      () => ({ state: 'missing', path: MODEL, error: null }),
      `Voice grouping unavailable — the voice models are not installed (${MODEL} is missing). Download them here.`,
    ],
    [
      'unreadable',
      () => ({ state: 'unreadable', path: MODEL, error: 'Permission denied (os error 13)' }),
      `Voice grouping unavailable — Tamsu couldn't read the on-device voice model at ${MODEL} (Permission denied (os error 13)). Check that the drive holding it is connected and readable.`,
    ],
    [
      'unreadable without a cause',
      () => ({ state: 'unreadable', path: MODEL, error: null }),
      `Voice grouping unavailable — Tamsu couldn't read the on-device voice model at ${MODEL} (unknown error). Check that the drive holding it is connected and readable.`,
    ],
    [
      'a failed check',
      () => {
        throw appError('TAMSU-E012', 'The voice model check stopped', 'blocking-pool join error: gone', 'Provider');
      },
      "Couldn't check the on-device voice model: The voice model check stopped (TAMSU-E012)",
    ],
    ['a state this build does not know', () => ({ state: 'downloading', path: MODEL, error: null }), null],
    ['a core without the row', null, null],
  ])('the voice model line for %s', async (_, status, line) => {
    const core = await voiceprints({ list_voiceprints: () => [], ...(status ? { voice_model_status: status } : {}) }, {}, status ? [] : ['voice_model_status']);
    expect(screen.queryByTestId('voice-model')?.textContent ?? null).toBe(line);
    expect(callsOf(core, 'voice_model_status')).toHaveLength(status ? 1 : 0);
  });

  it('missing voice models: the download, its progress, a failure to retry, and ready without a restart', async () => {
    let state = 'missing';
    const core = await voiceprints({ list_voiceprints: () => [], voice_model_status: () => ({ state, path: MODEL, error: null, download: state === 'missing' ? { kind: 'voice', id: 'voice-models', size_bytes: 32523222 } : null }), download_queue_enqueue: () => null, download_queue_retry: () => null });
    await userEvent.click(screen.getByRole('button', { name: 'Download voice models (32 MB)' }));
    expect(callsOf(core, 'download_queue_enqueue')).toEqual([{ kind: 'voice', id: 'voice-models' }]);
    await act(async () => {
      await core.emit('download-queue:changed', [{ id: 'voice-models', kind: 'voice', indeterminate: false, state: { state: 'downloading', pct: 0.4 } }]);
    });
    expect(screen.getByTestId('model-download-progress').textContent).toBe('Downloading — 40%');
    await act(async () => {
      await core.emit('download-queue:changed', [{ id: 'voice-models', kind: 'voice', indeterminate: false, state: { state: 'downloading', pct: 0 } }]);
    });
    expect(screen.getByTestId('model-download-progress').textContent).toBe('Downloading…');
    await act(async () => {
      await core.emit('download-queue:changed', [{ id: 'voice-models', kind: 'voice', indeterminate: false, state: { state: 'failed', error: 'sha256 mismatch for model.onnx: got a, want b' } }]);
    });
    expect(screen.getByTestId('model-download-failed').textContent).toContain('did not match the checksum');
    await userEvent.click(screen.getByRole('button', { name: 'Retry download' }));
    expect(callsOf(core, 'download_queue_retry')).toEqual([{ id: 'voice-models' }]);
    state = 'ready';
    await act(async () => {
      await core.emit('download-queue:changed', []);
      await core.emit('download:finished', { id: 'voice-models', kind: 'voice', outcome: 'installed' });
      await settle(10);
    });
    expect(screen.getByTestId('voice-model').textContent).toBe('The on-device voice model is ready.');
    expect(screen.queryByRole('button', { name: /Download voice models/ })).toBeNull();
  });

  it('an empty list says how voiceprints are made', async () => {
    await voiceprints({ list_voiceprints: () => [] });
    expect(screen.getByText('No voiceprints yet. Open a recording, click a speaker chip, and check “Save voiceprint for future meetings.”')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Rematch all sessions' })).toBeNull();
  });

  it('rematches and says what it found, reading the list again', async () => {
    const core = await voiceprints({ list_voiceprints: () => [voice('1', 'Zoe'), voice('2', 'ana', { email: 'ana@example.com' })], rematch_all_sessions: () => ({ sessions_scanned: 1, clusters_matched: 1 }) });
    expect(names()).toEqual(['ana', 'Zoe']);
    expect(screen.getByText('ana@example.com')).toBeTruthy();
    expect(screen.getByText('—')).toBeTruthy();
    await userEvent.click(screen.getByRole('button', { name: 'Rematch all sessions' }));
    expect(await screen.findByText('Scanned 1 session, labelled 1 new speaker.')).toBeTruthy();
    expect(callsOf(core, 'list_voiceprints')).toHaveLength(2);
  });

  it('renames with the name as typed and an e-mail of spaces as none; a failure stays in the dialog', async () => {
    let fail = true;
    const core = await voiceprints({
      list_voiceprints: () => [voice('v1', 'Ana', { email: 'ana@example.com' })],
      rename_voiceprint: () => {
        if (fail) throw appError('TAMSU-E020', 'That voiceprint is gone', 'no voiceprint v1', 'Vault');
        return null;
      },
    });
    await userEvent.click(screen.getByRole('button', { name: 'Rename' }));
    const dialog = screen.getByRole('dialog', { name: 'Rename voiceprint' });
    const [name, email] = within(dialog).getAllByRole('textbox') as HTMLInputElement[];
    expect(document.activeElement).toBe(name);
    fireEvent.change(name, { target: { value: '   ' } });
    expect((within(dialog).getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(name, { target: { value: ' Ana Lima ' } });
    fireEvent.change(email, { target: { value: '   ' } });
    await userEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    expect(await within(dialog).findByText('That voiceprint is gone (TAMSU-E020)')).toBeTruthy();
    fail = false;
    await userEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await act(() => settle(10));
    expect(callsOf(core, 'rename_voiceprint')).toEqual([
      { req: { id: 'v1', display_name: ' Ana Lima ', email: null } },
      { req: { id: 'v1', display_name: ' Ana Lima ', email: null } },
    ]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('the rename dialog saves on Enter in its fields, closes on Escape without saving, and gives the focus back to Rename', async () => {
    const core = await voiceprints({ list_voiceprints: () => [voice('v1', 'Ana')], rename_voiceprint: () => null });
    await userEvent.click(screen.getByRole('button', { name: 'Rename' }));
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Rename' }));
    await userEvent.keyboard('{Enter}');
    const [name, email] = within(screen.getByRole('dialog')).getAllByRole('textbox');
    await userEvent.clear(name);
    await userEvent.keyboard('{Enter}');
    expect(callsOf(core, 'rename_voiceprint')).toEqual([]);
    await userEvent.type(name, 'Ana Lima');
    await userEvent.type(email, 'ana@example.com{Enter}');
    await act(() => settle(10));
    expect(callsOf(core, 'rename_voiceprint')).toEqual([{ req: { id: 'v1', display_name: 'Ana Lima', email: 'ana@example.com' } }]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Rename' }));
  });

  it('deletes after asking, and reads the list again', async () => {
    let rows = [voice('v1', 'Ana')];
    const core = await voiceprints({
      list_voiceprints: () => rows,
      delete_voiceprint: () => {
        rows = [];
        return null;
      },
    });
    await userEvent.click(screen.getByRole('button', { name: 'Actions for Ana' }));
    await userEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
    const dialog = screen.getByRole('dialog', { name: 'Delete Ana?' });
    expect(dialog.textContent).toContain('Their voice and contact are removed here and on your phone. Past meetings keep the name.');
    await userEvent.click(within(dialog).getByRole('button', { name: 'Delete' }));
    expect(callsOf(core, 'delete_voiceprint')).toEqual([{ id: 'v1' }]);
    expect(await screen.findByText(/^No voiceprints yet/)).toBeTruthy();
  });

  it('a deletion that failed and then went through leaves no failure on the section', async () => {
    let rows = [voice('v1', 'Ana')];
    let fail = true;
    await voiceprints({
      list_voiceprints: () => rows,
      delete_voiceprint: () => {
        if (fail) throw appError('TAMSU-E017', 'Unlock the vault first.', 'vault is locked', 'VaultLocked');
        rows = [];
        return null;
      },
    });
    const drop = async () => {
      await userEvent.click(screen.getByRole('button', { name: 'Actions for Ana' }));
      await userEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
      await userEvent.click(within(screen.getByRole('dialog', { name: 'Delete Ana?' })).getByRole('button', { name: 'Delete' }));
      await act(() => settle(10));
    };
    await drop();
    expect(screen.getByText('Unlock the vault first. (TAMSU-E017)')).toBeTruthy();
    fail = false;
    await drop();
    expect(await screen.findByText(/^No voiceprints yet/)).toBeTruthy();
    expect(screen.queryByText('Unlock the vault first. (TAMSU-E017)')).toBeNull();
  });

  it('a list that could not be read says so and stops loading', async () => {
    await voiceprints({
      list_voiceprints: () => {
        throw appError('TAMSU-E017', 'Unlock the vault first.', 'vault is locked', 'VaultLocked');
      },
    });
    expect(screen.getByText('Unlock the vault first. (TAMSU-E017)')).toBeTruthy();
    expect(screen.queryByText('Loading…')).toBeNull();
  });

  it('a slow reading asked after the first deletion never brings back the second', async () => {
    let rows = [voice('v1', 'Ana'), voice('v2', 'Bea')];
    let hold = false;
    const held: (() => void)[] = [];
    await voiceprints({
      list_voiceprints: () => {
        const now = [...rows];
        if (!hold) return now;
        return new Promise((resolve) => held.push(() => resolve(now)));
      },
      delete_voiceprint: ({ id }: { id: string }) => {
        rows = rows.filter((row) => row.id !== id);
        return null;
      },
    });
    const drop = async (name: string) => {
      await userEvent.click(screen.getByRole('button', { name: `Actions for ${name}` }));
      await userEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
      await userEvent.click(within(screen.getByRole('dialog', { name: `Delete ${name}?` })).getByRole('button', { name: 'Delete' }));
      await act(() => settle(10));
    };
    hold = true;
    await drop('Ana');
    hold = false;
    await drop('Bea');
    expect(await screen.findByText(/^No voiceprints yet/)).toBeTruthy();
    await act(async () => {
      held.forEach((release) => release());
      await settle(10);
    });
    expect(names()).toEqual([]);
  });

  it('shows a stored tolerance of 65 without saving; a key on the slider saves at its release', async () => {
    const core = await voiceprints({ list_voiceprints: () => [] }, { voice_match_tolerance: 65 });
    const slider = screen.getByRole('slider', { name: 'Voice matching tolerance' }) as HTMLInputElement;
    expect([slider.min, slider.max, slider.step, slider.value]).toEqual(['0', '100', '5', '65']);
    expect(screen.getByTestId('tolerance').textContent).toBe('65');
    fireEvent.change(slider, { target: { value: '70' } });
    expect(screen.getByTestId('tolerance').textContent).toBe('70');
    expect(callsOf(core, 'update_settings')).toEqual([]);
    fireEvent.keyUp(slider, { key: 'ArrowRight' });
    await act(() => settle(10));
    expect(callsOf(core, 'update_settings')).toEqual([{ patch: { voice_match_tolerance: 70 } }]);
  });
});

describe('the clearing message', () => {
  it('names the sessions kept because a transcription was reading them', async () => {
    const { clearedMessage } = await import('./clearing');
    const cleared = 'Cleared audio from 2 sessions — freed 4.0 KB. Transcripts, summaries and notes were kept.';
    expect(clearedMessage({ deleted_sessions: 2, freed_bytes: 4096, skipped_in_use: 0 })).toBe(cleared);
    expect(clearedMessage({ deleted_sessions: 2, freed_bytes: 4096, skipped_in_use: 1 })).toBe(
      `${cleared} 1 session being transcribed kept its audio; clear again once it is done.`,
    );
  });
});
