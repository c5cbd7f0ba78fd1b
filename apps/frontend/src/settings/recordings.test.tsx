import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError, type Handler } from '../../test/fake-core/core.mjs';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import type { SpeechLevel } from '../bridge/contract.gen';
import { levelLine, providerChoices } from './RecordingsSection';

vi.setConfig({ testTimeout: 20_000 });

afterEach(() => removeFakeCore());

const MICS = [{ id: 4, kind: 'mic' as const, node_name: 'n', description: 'Desk mic' }];

async function panel(over: Record<string, Handler>) {
  const core = installFakeCore({ start_mic_meter: () => null, stop_mic_meter: () => null, ...over });
  vi.resetModules();
  const { SpeakingLevel } = await import('./RecordingsSection');
  render(<SpeakingLevel mics={MICS} defaultMicId={4} />);
  await act(async () => {
    await settle(20);
  });
  return core;
}

describe('the speaking level panel', () => {
  it('overrides a microphone without data at −20.0 on a slider of −50..0 in steps of 0.1', async () => {
    let levels: SpeechLevel[] = [];
    const core = await panel({
      speech_levels_list: () => levels,
      speech_level_set_override: ({ device, dbfs }: { device: string; dbfs: number | null }) => {
        levels = dbfs === null ? [] : [{ device, effective_dbfs: dbfs, source: 'override', samples: 0, override_dbfs: dbfs }];
        return null;
      },
    });
    expect(screen.getByTestId('speech-level').textContent).toMatch(/^No data yet for this microphone/);
    await act(async () => {
      fireEvent.click(screen.getByRole('switch', { name: 'Manual override' }));
      await settle(20);
    });
    const slider = screen.getByLabelText('Speaking level') as HTMLInputElement;
    expect([slider.min, slider.max, slider.step, slider.value]).toEqual(['-50', '0', '0.1', '-20']);
    expect(screen.getByText('-20.0 dBFS')).toBeTruthy();
    await act(async () => {
      fireEvent.change(slider, { target: { value: '-31.7' } });
      fireEvent.pointerUp(slider);
      await settle(20);
    });
    const overrides = core.calls.filter((c) => c.command === 'speech_level_set_override').map((c) => c.args);
    expect(overrides).toEqual([
      { device: 'Desk mic', dbfs: -20 },
      { device: 'Desk mic', dbfs: -31.7 },
    ]);
    expect(screen.getByTestId('speech-level').textContent).toBe('Speech level: -31.7 dBFS (manual override)');
  });

  it('saves a level moved with the arrow keys when the key is let go', async () => {
    let levels: SpeechLevel[] = [{ device: 'Desk mic', effective_dbfs: -20, source: 'override', samples: 0, override_dbfs: -20 }];
    const core = await panel({
      speech_levels_list: () => levels,
      speech_level_set_override: ({ device, dbfs }: { device: string; dbfs: number }) => {
        levels = [{ device, effective_dbfs: dbfs, source: 'override', samples: 0, override_dbfs: dbfs }];
        return null;
      },
    });
    const slider = screen.getByLabelText('Speaking level');
    await act(async () => {
      fireEvent.keyDown(slider, { key: 'ArrowLeft' });
      fireEvent.change(slider, { target: { value: '-20.1' } });
      fireEvent.keyUp(slider, { key: 'ArrowLeft' });
      await settle(20);
    });
    expect(core.calls.filter((c) => c.command === 'speech_level_set_override').map((c) => c.args)).toEqual([{ device: 'Desk mic', dbfs: -20.1 }]);
    expect(screen.getByTestId('speech-level').textContent).toBe('Speech level: -20.1 dBFS (manual override)');
  });

  it('an override the core refuses says why and stays off', async () => {
    await panel({
      speech_levels_list: () => [],
      speech_level_set_override: () => {
        throw appError('TAMSU-E003', 'Could not save.', 'io: disk full', 'Io');
      },
    });
    await act(async () => {
      fireEvent.click(screen.getByRole('switch', { name: 'Manual override' }));
      await settle(20);
    });
    expect(screen.getByText('Could not save. (TAMSU-E003)').className).toBe('meta meta--danger');
    expect(screen.queryByLabelText('Speaking level')).toBeNull();
  });

  it('calibrates by speaking and reads the level again', async () => {
    let release: () => void = () => {};
    let levels: SpeechLevel[] = [];
    const core = await panel({
      speech_levels_list: () => levels,
      calibrate_speech_level: () =>
        new Promise<null>((resolve) => {
          release = () => {
            levels = [{ device: 'Desk mic', effective_dbfs: -27.25, source: 'calibration', samples: 0, override_dbfs: null }];
            resolve(null);
          };
        }),
    });
    await act(async () => {
      fireEvent.click(screen.getByText('Calibrate by speaking'));
      await settle(10);
    });
    expect((screen.getByText('Listening… read a sentence aloud') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole('meter', { name: 'Microphone level' })).toBeTruthy();
    await act(async () => {
      release();
      await settle(20);
    });
    expect(core.calls.find((c) => c.command === 'calibrate_speech_level')?.args).toEqual({ sourceId: 4, device: 'Desk mic' });
    expect(screen.getByTestId('speech-level').textContent).toBe('Speech level: -27.3 dBFS (calibrated)');
  });

  it('a slow reading after the first slider release never replaces the level set after it', async () => {
    let levels: SpeechLevel[] = [{ device: 'Desk mic', effective_dbfs: -20, source: 'override', samples: 0, override_dbfs: -20 }];
    let hold = false;
    const held: (() => void)[] = [];
    await panel({
      speech_levels_list: () => {
        const now = levels;
        if (!hold) return now;
        return new Promise((resolve) => held.push(() => resolve(now)));
      },
      speech_level_set_override: ({ device, dbfs }: { device: string; dbfs: number }) => {
        levels = [{ device, effective_dbfs: dbfs, source: 'override', samples: 0, override_dbfs: dbfs }];
        return null;
      },
    });
    const release = async (value: string) => {
      const slider = screen.getByLabelText('Speaking level');
      await act(async () => {
        fireEvent.change(slider, { target: { value } });
        fireEvent.pointerUp(slider);
        await settle(10);
      });
    };
    hold = true;
    await release('-30');
    hold = false;
    await release('-35');
    expect(screen.getByTestId('speech-level').textContent).toBe('Speech level: -35.0 dBFS (manual override)');
    await act(async () => {
      held.forEach((answer) => answer());
      await settle(10);
    });
    expect(screen.getByTestId('speech-level').textContent).toBe('Speech level: -35.0 dBFS (manual override)');
    expect(screen.getByText('-35.0 dBFS')).toBeTruthy();
  });
});

describe('the speech level line', () => {
  const learned = (samples: number): SpeechLevel => ({ device: 'd', effective_dbfs: -30, source: 'learned', samples, override_dbfs: null });
  it.each([
    [learned(1), 'Speech level: -30.0 dBFS (learned from 1 meeting)'],
    [learned(2), 'Speech level: -30.0 dBFS (learned from 2 meetings)'],
  ])('%#', (entry, line) => expect(levelLine(entry)).toBe(line));
});

describe('the provider choices', () => {
  it('list the usable providers and the one in use even when it is gone', () => {
    const providers = [
      { name: 'openai', has_key: true },
      { name: 'anthropic', has_key: false },
      { name: 'ollama', model: 'llama3' },
      { name: 'lm_studio', model: null },
      { name: 'tamsu_gateway' },
    ];
    expect(providerChoices(providers, true, 'groq')).toEqual([null, 'local', 'openai', 'ollama', 'tamsu_gateway', 'groq']);
    expect(providerChoices([], false, null)).toEqual([null]);
  });
});

describe('the meeting detection rows', () => {
  async function section(
    prompt: Record<string, unknown>,
    support: Record<string, unknown>,
    table: { landed?: string[]; without?: string[] } = {},
  ) {
    const core = installFakeCore(
      {
        machine_settings: () => ({
          machine: 'desk-1',
          settings: { nerd_mode: true, default_mic_source_id: null, meeting_prompt: prompt, show_live_captions: true, live_speaker_names: true },
        }),
        update_machine_settings: () => null,
        meeting_detection_support: () => support,
        read_settings: () => ({}),
        speech_levels_list: () => [],
      },
      table,
    );
    vi.resetModules();
    const { RecordingsSection } = await import('./RecordingsSection');
    const stores = await import('../bridge/stores');
    await stores.machineSettingsStore.refresh();
    const props = { expert: true, machine: 'desk-1', audioSources: [], providers: [], setProvider: async () => {} };
    render(<RecordingsSection {...(props as unknown as Parameters<typeof RecordingsSection>[0])} />);
    await act(async () => {
      await settle(20);
    });
    return core;
  }
  const switches = () =>
    ['Ask to record when a meeting starts', 'Offer to stop when the meeting ends'].map(
      (name) => (screen.getByRole('switch', { name }) as HTMLButtonElement).disabled,
    );

  it('offers the AI provider only where the core can set it', async () => {
    await section({ enabled: false, stop_enabled: false, snooze_until: null }, { supported: true, reason: null }, { without: ['set_ai_provider'] });
    expect(screen.queryByText('AI features')).toBeNull();
    cleanup();
    await section({ enabled: false, stop_enabled: false, snooze_until: null }, { supported: true, reason: null }, { landed: ['set_ai_provider'] });
    expect(screen.getByText('AI features')).toBeTruthy();
  });

  it('disables both switches and gives the reason where detection is unsupported', async () => {
    await section({ enabled: true, stop_enabled: true, snooze_until: null }, { supported: false, reason: 'Needs PipeWire 1.0' });
    expect(switches()).toEqual([true, true]);
    expect(screen.getAllByText('Needs PipeWire 1.0')).toHaveLength(2);
  });

  it('offers "Ask again" only while a snooze lies ahead, and clears it', async () => {
    const ahead = Math.floor(Date.now() / 1000) + 3600;
    const core = await section({ enabled: true, stop_enabled: false, snooze_until: ahead }, { supported: true, reason: null });
    expect(switches()).toEqual([false, false]);
    await act(async () => {
      fireEvent.click(screen.getByText('Ask again'));
      await settle(10);
    });
    expect(core.calls.filter((c) => c.command === 'update_machine_settings').map((c) => c.args)).toEqual([
      { patch: { meeting_prompt: { enabled: true, stop_enabled: false, snooze_until: null } } },
    ]);
    expect(screen.queryByText('Ask again')).toBeNull();
    expect(screen.getByText('Tamsu notices when another app opens your microphone.')).toBeTruthy();
  });
});
