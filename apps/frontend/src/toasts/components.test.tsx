import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';

// The first render of a file loads the whole interface, slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
});
afterEach(() => {
  vi.useRealTimers();
  removeFakeCore();
});

async function fresh() {
  vi.resetModules();
  const toasts = await import('../elements/toasts');
  const shown = (id: string) => toasts.toastList.get().find((t) => t.id === id);
  return { toasts, shown };
}

const fire = (name: string, detail: unknown) => act(() => void window.dispatchEvent(new CustomEvent(name, { detail })));

describe('re-diarization toasts', () => {
  it('replace the running toast with the result, which goes after 6 s', async () => {
    installFakeCore();
    const { shown } = await fresh();
    const { DiarizeToasts } = await import('./DiarizeToasts');
    render(<DiarizeToasts />);
    fire('tamsu:diarize-done', { sessionId: 'never-started', ok: true });
    expect(shown('diarized:never-started')).toBeUndefined();
    fire('tamsu:diarize-start', { sessionId: 's1', title: ' ' });
    expect(shown('diarizing:s1')?.title).toBe('Re-diarizing "this meeting"…');
    fire('tamsu:diarize-done', { sessionId: 's1', ok: false });
    expect(shown('diarizing:s1')).toBeUndefined();
    expect(shown('diarized:s1')).toMatchObject({ severity: 'error', title: 'Voice grouping failed — "this meeting"' });
    await act(async () => {
      vi.advanceTimersByTime(6000);
    });
    expect(shown('diarized:s1')).toBeUndefined();
  });
});

describe('download toasts', () => {
  it('follow the queue, offer Retry on a failure and announce a finished speech model', async () => {
    const core = installFakeCore({
      download_queue_status: () => [{ id: 'base', kind: 'asr', indeterminate: false, state: { state: 'downloading', pct: 0.4 } }],
      download_queue_retry: () => null,
    });
    const { shown } = await fresh();
    const { DownloadToasts } = await import('./DownloadToasts');
    render(<DownloadToasts />);
    await act(async () => {
      await settle(20);
    });
    expect(shown('download-asr')).toMatchObject({ severity: 'working', title: 'Downloading speech model', progress: 0.4 });
    await act(async () => {
      await core.emit('download-queue:changed', [{ id: 'base', kind: 'asr', indeterminate: false, state: { state: 'failed', error: 'sha256 mismatch' } }]);
    });
    const failed = shown('download-asr');
    expect(failed?.severity).toBe('error');
    failed?.actions?.[0].onClick();
    await act(async () => {
      await settle(5);
    });
    expect(core.calls.find((c) => c.command === 'download_queue_retry')?.args).toEqual({ id: 'base' });
    await act(async () => {
      await core.emit('download:finished', { id: 'base', kind: 'asr', outcome: 'finished' });
    });
    expect(shown('download-asr')).toMatchObject({ severity: 'done', title: 'Speech model is ready' });
  });
});
