import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError } from '../../test/fake-core/core.mjs';
import type { Handler } from '../../test/fake-core/core.mjs';
import { machineSettings } from '../../test/fake-core/gate';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import type { DownloadItem } from '../bridge/types';
import { modelStatus, NOT_DOWNLOADABLE } from './plan';

vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  removeFakeCore();
  localStorage.clear();
});

const PLAN = {
  ai: { kind: 'builtin', installed: false },
  transcription: { engine: 'nemotron', installed: false },
  profile_dir: '/home/ana/Tamsu',
};

function wizardCore(over: Record<string, Handler> = {}) {
  let vault = false;
  return installFakeCore({
    bootstrap_status: () => ({ has_bootstrap: false, profile_dir: null, platform_default: '/home/ana/Tamsu', env_override: null }),
    env_profile_dir: () => null,
    onboarding_plan: () => PLAN,
    onboarding_apply: () => PLAN,
    bootstrap_set: () => null,
    read_settings: () => ({ user_display_name: null }),
    update_settings: () => null,
    machine_settings: () => machineSettings({ default_mic_source_id: null, live_speaker_names: true }),
    update_machine_settings: () => null,
    vault_status: () => ({ vault_exists: vault, unlocked: vault }),
    init_vault_machine_mode: () => {
      vault = true;
      return null;
    },
    list_audio_sources: () => [{ id: 4, kind: 'mic', node_name: 'n', description: 'Desk mic' }],
    start_mic_meter: () => null,
    stop_mic_meter: () => null,
    download_queue_status: () => [],
    ...over,
  });
}

async function wizard(mode: 'first-run' | 'reconfigure' = 'first-run') {
  vi.resetModules();
  const { Wizard } = await import('./Wizard');
  const onDone = vi.fn();
  render(<Wizard mode={mode} onDone={onDone} onCancel={() => {}} />);
  await act(async () => {
    await settle(30);
  });
  return onDone;
}

async function click(text: string | RegExp) {
  await act(async () => {
    fireEvent.click(screen.getByText(text));
    await settle(30);
  });
}

const sent = (core: ReturnType<typeof wizardCore>, name: string) => core.calls.filter((c) => c.command === name).map((c) => c.args);

describe('the first-run wizard', () => {
  it('walks from the welcome to the plan, creating the vault once even after going back', async () => {
    const core = wizardCore();
    const onDone = await wizard();
    expect(screen.getByLabelText('Setup progress').textContent).toBe('Step 1 / 5 — Welcome');
    await click('Get started');
    fireEvent.change(screen.getByPlaceholderText('e.g. Tamsu'), { target: { value: '   ' } });
    await click('Continue');
    expect(sent(core, 'bootstrap_set')).toEqual([{ profileDir: '/home/ana/Tamsu' }]);
    expect(sent(core, 'update_settings')).toEqual([{ patch: { user_display_name: null, auto_update_check: true } }]);
    expect(screen.getByLabelText('Setup progress').textContent).toBe('Step 3 / 5 — Microphone');
    await click('← Back');
    await click('Continue');
    expect(sent(core, 'init_vault_machine_mode')).toHaveLength(1);
    expect(screen.getByText('Detected level:')).toBeTruthy();
    await click('Continue');
    expect(sent(core, 'update_machine_settings')).toEqual([{ patch: { default_mic_source_id: 4 } }]);
    await click('Continue');
    expect(sent(core, 'update_machine_settings')[1]).toEqual({ patch: { live_speaker_names: true } });
    expect(screen.getByText('Nemotron, on this computer')).toBeTruthy();
    await click('Start using Tamsu');
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it('Continue pressed twice while the folder is being set goes on once, to the microphone', async () => {
    const held: (() => void)[] = [];
    let vault = false;
    const core = wizardCore({
      bootstrap_set: () => new Promise((resolve) => held.push(() => resolve(null))),
      vault_status: () => ({ vault_exists: vault, unlocked: vault }),
      // The core refuses a second vault, as it does.
      init_vault_machine_mode: () => {
        if (vault) throw appError('TAMSU-E030', 'vault already exists', 'vault already exists', 'Config');
        vault = true;
        return null;
      },
    });
    const onDone = await wizard();
    await click('Get started');
    await click('Continue');
    if (screen.queryByText('Continue')) await click('Continue');
    await act(async () => {
      for (const release of held) release();
      await settle(30);
    });
    expect(sent(core, 'bootstrap_set')).toHaveLength(1);
    expect(sent(core, 'init_vault_machine_mode')).toHaveLength(1);
    expect(onDone).not.toHaveBeenCalled();
    expect(screen.getByLabelText('Setup progress').textContent).toBe('Step 3 / 5 — Microphone');
  });

  it.each([
    ['the microphone', 'Step 3 / 5 — Microphone', { patch: { default_mic_source_id: 4 } }],
    ['the live names', 'Step 4 / 5 — Speaker names', { patch: { live_speaker_names: true } }],
  ])('Continue on %s pressed twice while it saves goes on once, and Back returns to it', async (_name, progress, patch) => {
    const held: (() => void)[] = [];
    const core = wizardCore({ update_machine_settings: () => new Promise((resolve) => held.push(() => resolve(null))) });
    await wizard();
    await click('Get started');
    await click('Continue');
    const answerAll = () =>
      act(async () => {
        for (const release of held.splice(0)) release();
        await settle(30);
      });
    while (screen.getByLabelText('Setup progress').textContent !== progress) {
      await click('Continue');
      await answerAll();
    }
    const before = sent(core, 'update_machine_settings').length;
    await click('Continue');
    if (screen.queryByText('Continue')) await click('Continue');
    await answerAll();
    expect(sent(core, 'update_machine_settings').slice(before)).toEqual([patch]);
    await click('← Back');
    expect(screen.getByLabelText('Setup progress').textContent).toBe(progress);
  });

  it('a first reading that fails says so with Try again instead of loading for good', async () => {
    let fail = true;
    wizardCore({
      bootstrap_status: () => {
        if (fail) throw appError('TAMSU-E013', 'The profile could not be read.', 'io: read bootstrap.json');
        return { has_bootstrap: false, profile_dir: null, platform_default: '/home/ana/Tamsu', env_override: null };
      },
    });
    await wizard();
    expect(screen.getByText('The profile could not be read. (TAMSU-E013)')).toBeTruthy();
    expect(screen.queryByText('Loading…')).toBeNull();
    fail = false;
    await click('Try again');
    expect(screen.getByLabelText('Setup progress').textContent).toBe('Step 1 / 5 — Welcome');
    expect(screen.queryByText('The profile could not be read. (TAMSU-E013)')).toBeNull();
  });

  it('completes right after the intro when the folder already holds a vault', async () => {
    const core = wizardCore({ vault_status: () => ({ vault_exists: true, unlocked: true }) });
    const onDone = await wizard();
    await click('Get started');
    await click('Continue');
    expect(onDone).toHaveBeenCalledTimes(1);
    expect(sent(core, 'init_vault_machine_mode')).toEqual([]);
  });

  it('treats "vault already exists" from the chain as an existing vault and shows other failures', async () => {
    for (const [message, done] of [
      ['vault already exists', true],
      ['save settings: disk full', false],
    ] as const) {
      wizardCore({
        init_vault_machine_mode: () => {
          throw appError('TAMSU-E014', message, message);
        },
      });
      const onDone = await wizard();
      await click('Get started');
      await click('Continue');
      expect(onDone).toHaveBeenCalledTimes(done ? 1 : 0);
      expect(screen.queryByText(`${message} (TAMSU-E014)`) !== null).toBe(!done);
      removeFakeCore();
      document.body.innerHTML = '';
    }
  });

  it('sends the environment override, which cannot be changed', async () => {
    const core = wizardCore({ env_profile_dir: () => '/srv/tamsu' });
    await wizard();
    await click('Get started');
    expect(screen.getByText('(set via TAMSU_PROFILE_DIR)')).toBeTruthy();
    expect(screen.queryByText(/Custom location/)).toBeNull();
    await click('Continue');
    expect(sent(core, 'bootstrap_set')).toEqual([{ profileDir: '/srv/tamsu' }]);
  });

  it('keeps Continue disabled for a custom location until a folder is picked', async () => {
    wizardCore({ pick_directory: () => null });
    await wizard();
    await click('Get started');
    await click(/Custom location/);
    expect((screen.getByText('Continue') as HTMLButtonElement).disabled).toBe(true);
    await click('Browse…');
    expect((screen.getByText('Continue') as HTMLButtonElement).disabled).toBe(true);
  });

  it('a folder chooser that could not open says why', async () => {
    wizardCore({
      pick_directory: () => {
        throw appError('TAMSU-E030', 'The folder chooser could not be opened.', 'portal: no file chooser');
      },
    });
    await wizard();
    await click('Get started');
    await click(/Custom location/);
    await click('Browse…');
    expect(screen.getByText('The folder chooser could not be opened. (TAMSU-E030)').className).toBe('meta meta--danger');
    expect((screen.getByText('Continue') as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('a custom profile folder', () => {
  it('switches profile and carries on after the restart with the answers given', async () => {
    const core = wizardCore({ pick_directory: () => '/mnt/sync/Tamsu', switch_profile: () => null });
    await wizard();
    await click('Get started');
    fireEvent.change(screen.getByPlaceholderText('e.g. Tamsu'), { target: { value: ' Ana ' } });
    await click(/Custom location/);
    await click('Browse…');
    await click('Continue');
    expect(sent(core, 'pick_directory')).toEqual([{ purpose: 'profile-switch' }]);
    expect(sent(core, 'switch_profile')).toEqual([{ path: '/mnt/sync/Tamsu' }]);
    expect(sent(core, 'bootstrap_set')).toEqual([]);
    removeFakeCore();
    document.body.innerHTML = '';

    // The program restarted into the folder.
    const after = wizardCore({
      bootstrap_status: () => ({ has_bootstrap: true, profile_dir: '/mnt/sync/Tamsu', platform_default: '/home/ana/Tamsu', env_override: null }),
    });
    await wizard();
    expect(sent(after, 'update_settings')).toEqual([{ patch: { user_display_name: 'Ana', auto_update_check: true } }]);
    expect(sent(after, 'init_vault_machine_mode')).toHaveLength(1);
    expect(screen.getByLabelText('Setup progress').textContent).toBe('Step 3 / 5 — Microphone');
    expect(localStorage.getItem('tamsu.wizard.resume')).toBeNull();
    // Back from there returns to the intro the wizard carried on from, not
    // to a loading line that never ends.
    await click('← Back');
    expect(screen.getByLabelText('Setup progress').textContent).toBe('Step 2 / 5 — About you');
    expect(screen.queryByText('Loading…')).toBeNull();
  });
});

describe('a custom profile folder, carried on after the restart', () => {
  it('takes no second Continue while it carries on, so the default folder is not set over the chosen one', async () => {
    localStorage.setItem('tamsu.wizard.resume', JSON.stringify({ folder: '/mnt/sync/Tamsu', name: 'Ana', updates: true }));
    let made: () => void = () => {};
    let vault = false;
    const core = wizardCore({
      bootstrap_status: () => ({ has_bootstrap: true, profile_dir: '/mnt/sync/Tamsu', platform_default: '/home/ana/Tamsu', env_override: null }),
      vault_status: () => ({ vault_exists: vault, unlocked: vault }),
      init_vault_machine_mode: () =>
        new Promise((resolve) => {
          made = () => {
            vault = true;
            resolve(null);
          };
        }),
    });
    await wizard();
    expect(screen.getByLabelText('Setup progress').textContent).toBe('Step 2 / 5 — About you');
    await click('Continue');
    await act(async () => {
      made();
      await settle(30);
    });
    expect(sent(core, 'bootstrap_set')).toEqual([]);
    expect(sent(core, 'init_vault_machine_mode')).toHaveLength(1);
    expect(screen.getByLabelText('Setup progress').textContent).toBe('Step 3 / 5 — Microphone');
  });
});

describe('the reconfigure wizard', () => {
  it('is the microphone step alone', async () => {
    const core = wizardCore();
    const onDone = await wizard('reconfigure');
    expect(screen.getByLabelText('Setup progress').textContent).toBe('Step 1 / 1 — Microphone');
    await click('Use this microphone');
    expect(sent(core, 'update_machine_settings')).toEqual([{ patch: { default_mic_source_id: 4 } }]);
    expect(onDone).toHaveBeenCalledTimes(1);
  });

  it('a reading of the microphones that fails after a device change keeps the list, and the choice is saved', async () => {
    let fail = false;
    const core = wizardCore({
      list_audio_sources: () => {
        if (fail) throw appError('TAMSU-E010', 'The sound server did not answer.', 'recording: pipewire');
        return [{ id: 4, kind: 'mic', node_name: 'n', description: 'Desk mic' }];
      },
    });
    await wizard('reconfigure');
    fail = true;
    await act(async () => {
      await core.emit('audio-sources-changed');
      await settle(20);
    });
    expect(screen.queryByText('No microphones detected. Configure later in Settings.')).toBeNull();
    await click('Use this microphone');
    expect(sent(core, 'update_machine_settings')).toEqual([{ patch: { default_mic_source_id: 4 } }]);
  });

  it('a slow reading of the microphones from before a device change never hides the one plugged in', async () => {
    let sources: unknown[] = [];
    const held: (() => void)[] = [];
    const core = wizardCore({
      list_audio_sources: () => {
        const now = sources;
        if (held.length > 0) return now;
        return new Promise((resolve) => held.push(() => resolve(now)));
      },
    });
    await wizard('reconfigure');
    sources = [{ id: 4, kind: 'mic', node_name: 'n', description: 'Desk mic' }];
    await act(async () => {
      await core.emit('audio-sources-changed');
      await settle(20);
    });
    await act(async () => {
      held.forEach((release) => release());
      await settle(20);
    });
    await click('Use this microphone');
    expect(sent(core, 'update_machine_settings')).toEqual([{ patch: { default_mic_source_id: 4 } }]);
  });
});

describe('the setup step', () => {
  const WHISPER = {
    ai: { kind: 'none', reason: 'needs a graphics card with 6 GB of memory or more' },
    transcription: { engine: 'whisper', installed: false, model: 'ggml-base.en.bin', display: 'Base (English)', downloadable: true },
    profile_dir: '/home/ana/Tamsu',
  };
  async function planStep(queue: unknown[], plan: object = WHISPER) {
    const core = wizardCore({ onboarding_apply: () => plan, onboarding_plan: () => plan, download_queue_status: () => queue });
    vi.resetModules();
    const { PlanStep } = await import('./Wizard');
    render(<PlanStep onDone={() => {}} />);
    await act(async () => {
      await settle(30);
    });
    const status = () => screen.getByTestId('plan-speech-status').textContent;
    return { core, status };
  }

  it("follows the Whisper model the core chose, with the queue's own status", async () => {
    const { core, status } = await planStep([{ id: 'ggml-base.en.bin', kind: 'asr', indeterminate: false, state: { state: 'queued' } }]);
    expect(screen.getByText('Whisper Base (English), on this computer')).toBeTruthy();
    expect(status()).toBe('Waiting to start');
    await act(async () => {
      await core.emit('download-queue:changed', [
        { id: 'ggml-base.en.bin', kind: 'asr', indeterminate: false, state: { state: 'downloading', pct: 0.5 } },
      ]);
    });
    expect(status()).toBe('50%');
    // No network: the cause and advice, and the user may go on.
    await act(async () => {
      await core.emit('download-queue:changed', [
        { id: 'ggml-base.en.bin', kind: 'asr', indeterminate: false, state: { state: 'failed', error: 'failed to lookup address' } },
      ]);
    });
    expect(status()).toBe('Tamsu could not reach the download server. Check your internet connection, then try again.');
    expect(screen.getByTestId('plan-go-on')).toBeTruthy();
    expect((screen.getByText('Start using Tamsu') as HTMLButtonElement).disabled).toBe(false);
  });

  it("a plan read after a failed apply that answers late stays under the retry's newer plan", async () => {
    let applies = 0;
    let answerOld: () => void = () => {};
    const installed = { ...WHISPER, transcription: { ...WHISPER.transcription, installed: true } };
    wizardCore({
      onboarding_apply: () => {
        applies += 1;
        if (applies === 1) throw appError('TAMSU-E010', 'The plan could not be applied.', 'onboarding: apply');
        return installed;
      },
      onboarding_plan: () => new Promise((resolve) => (answerOld = () => resolve(WHISPER))),
      download_queue_status: () => [],
    });
    vi.resetModules();
    const { PlanStep } = await import('./Wizard');
    render(<PlanStep onDone={() => {}} />);
    await act(async () => {
      await settle(30);
    });
    await click('Try again');
    expect(screen.getByTestId('plan-speech-status').textContent).toBe('ready');
    await act(async () => {
      answerOld();
      await settle(30);
    });
    expect(screen.getByTestId('plan-speech-status').textContent).toBe('ready');
  });

  it('says when no model can come in this build', async () => {
    const { status } = await planStep([], { ...WHISPER, transcription: { ...WHISPER.transcription, downloadable: false } });
    expect(status()).toBe(NOT_DOWNLOADABLE);
    expect(screen.getByTestId('plan-go-on')).toBeTruthy();
  });
});

describe('the download status of a plan row', () => {
  const item = (state: DownloadItem['state']): DownloadItem => ({ id: 'm', kind: 'asr', indeterminate: false, state });
  // The queue's own status line while the model has an entry.
  it.each([
    ['no entry, installed', undefined, true, true, 'ready'],
    ['no entry', undefined, false, true, 'Waiting to start'],
    ['no entry, and none can come', undefined, false, false, NOT_DOWNLOADABLE],
    ['downloading', item({ state: 'downloading', pct: 0.427 }), false, true, '43%'],
    [
      'retrying',
      item({ state: 'retrying', attempt: 2, of: 5, error: 'timed out' }),
      false,
      true,
      'Trying again — attempt 2 of 5. Tamsu could not reach the download server.',
    ],
    [
      'failed',
      item({ state: 'failed', error: 'sha256 mismatch' }),
      false,
      true,
      'The downloaded file did not match the checksum Tamsu has for it. Tamsu discarded it. Try again on a different network.',
    ],
    ['queued', item({ state: 'queued' }), true, true, 'Waiting to start'],
  ] as const)('%s', (_name, entry, installed, downloadable, line) => {
    expect(modelStatus(entry, installed, downloadable)).toBe(line);
  });
});
