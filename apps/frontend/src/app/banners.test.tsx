import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { passingGate } from '../../test/fake-core/gate';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';

// The first render of a file loads the whole interface, slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearTimeout', 'clearInterval'] });
  localStorage.clear();
});
afterEach(() => {
  vi.useRealTimers();
  removeFakeCore();
});

// `models`: the speech models the core lists, once its row has landed.
async function frame(latest: string, models: unknown[] | null = null) {
  vi.resetModules();
  const core = installFakeCore(
    passingGate({
      read_settings: () => ({ auto_update_check: true }),
      check_for_update: () => ({ update_available: true, latest, current: '1.3.7' }),
      ...(models ? { list_asr_models: () => models } : {}),
    }),
    models ? { landed: ['list_asr_models'] } : { without: ['list_asr_models'] },
  );
  return { core, view: await mount() };
}

// The main window's page as it stands (no module loaded afresh), 4 s after
// its frame came.
async function mount() {
  const { MainApp } = await import('./MainApp');
  const view = render(<MainApp />);
  // The frame's timers start when React runs its effects, at the end of an
  // act: mount first, then let time pass.
  await act(async () => {
    for (let i = 0; i < 20 && !document.querySelector('.rail'); i += 1) await settle(20);
  });
  await pass(4000);
  return view;
}

async function pass(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
    await settle(40);
  });
}

describe('the banners', () => {
  it('an update dismissed for one version stays away for it and shows for the next', async () => {
    const first = await frame('1.4.0');
    expect(screen.getByText('Tamsu 1.4.0 is available.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByText('Tamsu 1.4.0 is available.')).toBeNull();
    expect(localStorage.getItem('tamsu:ignoredUpdate')).toBe('1.4.0');
    first.view.unmount();
    await frame('1.4.0');
    expect(screen.queryByText('Tamsu 1.4.0 is available.')).toBeNull();
    await frame('1.5.0');
    expect(screen.getByText('Tamsu 1.5.0 is available.')).toBeTruthy();
  });

  it('a frame that comes back (the vault locked and unlocked) keeps the pace of the update checks and their banner', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearTimeout', 'clearInterval', 'performance'] });
    const { core, view } = await frame('1.4.0');
    const checks = () => core.calls.filter((c) => c.command === 'check_for_update').length;
    expect(checks()).toBe(1);
    view.unmount();
    await pass(60_000);
    await mount();
    expect(checks()).toBe(1);
    expect(screen.getByText('Tamsu 1.4.0 is available.')).toBeTruthy();
    await pass(6 * 3_600_000 - 70_000);
    expect(checks()).toBe(1);
    await pass(10_000);
    expect(checks()).toBe(2);
  });

  it('without an active speech model the missing-model banner leads to Providers', async () => {
    const active = await frame('1.3.7', [{ id: 'base', active: true }]);
    expect(screen.queryByText('No transcription model installed.')).toBeNull();
    active.view.unmount();
    await frame('1.3.7', [{ id: 'base', active: false }]);
    fireEvent.click(screen.getByRole('button', { name: 'Open Settings' }));
    const { routeStore } = await import('./route');
    expect(routeStore.get()).toEqual({ name: 'settings', section: 'Providers' });
  });

  it('asks for no speech models while the core cannot list them', async () => {
    const { core } = await frame('1.3.7');
    expect(screen.queryByText('No transcription model installed.')).toBeNull();
    expect(core.calls.map((c) => c.command)).not.toContain('list_asr_models');
  });
});
