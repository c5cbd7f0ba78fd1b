import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { appError } from '../../test/fake-core/core.mjs';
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

  it("another session's result neither brings a result back that has gone nor takes away a run that started again", async () => {
    installFakeCore();
    const { shown } = await fresh();
    const { DiarizeToasts } = await import('./DiarizeToasts');
    render(<DiarizeToasts />);
    fire('tamsu:diarize-start', { sessionId: 'a', title: 'Alpha' });
    fire('tamsu:diarize-start', { sessionId: 'b', title: 'Beta' });
    fire('tamsu:diarize-start', { sessionId: 'c', title: 'Gamma' });
    fire('tamsu:diarize-done', { sessionId: 'a', ok: true });
    // Alpha is grouped again while its result still shows.
    await act(async () => {
      vi.advanceTimersByTime(2000);
    });
    fire('tamsu:diarize-start', { sessionId: 'a', title: 'Alpha' });
    fire('tamsu:diarize-done', { sessionId: 'b', ok: true });
    expect(shown('diarizing:a')?.title).toBe('Re-diarizing "Alpha"…');
    // Beta's result has gone after its 6 s; Gamma's ending does not bring it back.
    await act(async () => {
      vi.advanceTimersByTime(6100);
    });
    expect(shown('diarized:b')).toBeUndefined();
    fire('tamsu:diarize-done', { sessionId: 'c', ok: true });
    expect(shown('diarized:b')).toBeUndefined();
    expect(shown('diarized:c')?.title).toBe('Grouped voices — "Gamma"');
    expect(shown('diarizing:a')?.title).toBe('Re-diarizing "Alpha"…');
  });
});

describe('download toasts', () => {
  it('leave the progress to the status area and say once, after the last attempt, why it failed and where to retry', async () => {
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
    expect(shown('download-asr')).toBeUndefined();
    for (const attempt of [2, 3, 4, 5]) {
      await act(async () => {
        await core.emit('download-queue:changed', [
          { id: 'base', kind: 'asr', indeterminate: false, state: { state: 'retrying', attempt, of: 5, error: 'connection refused' } },
        ]);
      });
      expect(shown('download-asr')).toBeUndefined();
    }
    await act(async () => {
      await core.emit('download-queue:changed', [{ id: 'base', kind: 'asr', indeterminate: false, state: { state: 'failed', error: 'connection refused' } }]);
      await core.emit('download:finished', { id: 'base', kind: 'asr', outcome: 'failed' });
    });
    const failed = shown('download-asr');
    expect(failed).toMatchObject({
      severity: 'error',
      title: 'The speech model could not be downloaded',
      body: 'Tamsu could not reach the download server. Check your internet connection, then try again. Retry it here or in Settings → Providers.',
    });
    expect(failed?.autoDismissMs).toBeUndefined();
    expect(failed?.actions?.map((a) => a.label)).toEqual(['Retry', 'Open Settings']);
    failed?.actions?.[0].onClick();
    await act(async () => {
      await settle(5);
    });
    expect(core.calls.find((c) => c.command === 'download_queue_retry')?.args).toEqual({ id: 'base' });
    expect(shown('download-asr')).toBeUndefined();
    await act(async () => {
      await core.emit('download-queue:changed', [{ id: 'base', kind: 'asr', indeterminate: false, state: { state: 'queued' } }]);
      await core.emit('download:finished', { id: 'base', kind: 'asr', outcome: 'finished' });
    });
    expect(shown('download-asr')).toMatchObject({ severity: 'done', title: 'Speech model is ready' });
  });

  it('a Retry that the core refuses comes back with the reason, still offering Retry', async () => {
    const core = installFakeCore({
      download_queue_status: () => [],
      download_queue_retry: () => {
        throw appError('TAMSU-E013', 'The models folder could not be read.', 'io: models');
      },
    });
    const { shown } = await fresh();
    const { DownloadToasts } = await import('./DownloadToasts');
    render(<DownloadToasts />);
    await act(async () => {
      await settle(20);
      await core.emit('download-queue:changed', [{ id: 'base', kind: 'asr', indeterminate: false, state: { state: 'failed', error: 'connection refused' } }]);
      await core.emit('download:finished', { id: 'base', kind: 'asr', outcome: 'failed' });
    });
    await act(async () => {
      shown('download-asr')?.actions?.[0].onClick();
      await settle(5);
    });
    expect(core.calls.filter((c) => c.command === 'download_queue_retry')).toHaveLength(1);
    expect(shown('download-asr')).toMatchObject({
      severity: 'error',
      title: 'The speech model could not be downloaded',
      body: 'The models folder could not be read. (TAMSU-E013)',
    });
    expect(shown('download-asr')?.actions?.map((a) => a.label)).toEqual(['Retry', 'Open Settings']);
  });

  it('take back a failure that is retried from elsewhere', async () => {
    const core = installFakeCore({ download_queue_status: () => [] });
    const { shown } = await fresh();
    const { DownloadToasts } = await import('./DownloadToasts');
    render(<DownloadToasts />);
    await act(async () => {
      await settle(20);
      await core.emit('download-queue:changed', [{ id: 'gemma', kind: 'llm', indeterminate: false, state: { state: 'failed', error: 'sha256 mismatch' } }]);
      await core.emit('download:finished', { id: 'gemma', kind: 'llm', outcome: 'failed' });
    });
    expect(shown('download-llm')?.title).toBe('Tamsu’s AI model could not be downloaded');
    await act(async () => {
      await core.emit('download-queue:changed', [{ id: 'gemma', kind: 'llm', indeterminate: false, state: { state: 'downloading', pct: 0.1 } }]);
    });
    expect(shown('download-llm')).toBeUndefined();
  });

  it('say so again when a retried download fails again, though the user put the last message away', async () => {
    const core = installFakeCore({ download_queue_status: () => [] });
    const { toasts, shown } = await fresh();
    const { DownloadToasts } = await import('./DownloadToasts');
    render(<DownloadToasts />);
    const fail = async () => {
      await core.emit('download-queue:changed', [{ id: 'base', kind: 'asr', indeterminate: false, state: { state: 'failed', error: 'connection refused' } }]);
      await core.emit('download:finished', { id: 'base', kind: 'asr', outcome: 'failed' });
    };
    await act(async () => {
      await settle(20);
      await fail();
    });
    act(() => toasts.dismissToast('download-asr', true));
    expect(shown('download-asr')).toBeUndefined();
    await act(async () => {
      await core.emit('download-queue:changed', [{ id: 'base', kind: 'asr', indeterminate: false, state: { state: 'queued' } }]);
      await fail();
    });
    expect(shown('download-asr')?.severity).toBe('error');
  });
  it.each([
    ['voice', 'voice-models', 'download-voice', 'on a meeting’s Participants tab.', 'Open Library', { name: 'library' }],
    ['search', 'search-model', 'download-search', 'on the Search page.', 'Open Search', { name: 'search' }],
    ['llm', 'gemma', 'download-llm', 'in Settings → Providers.', 'Open Settings', { name: 'settings', section: 'Providers' }],
  ])('of a %s download name the place that offers it and open it', async (kind, id, toast, place, label, route) => {
    const core = installFakeCore({ download_queue_status: () => [] });
    const { shown } = await fresh();
    const { DownloadToasts } = await import('./DownloadToasts');
    const { routeStore } = await import('../app/route');
    render(<DownloadToasts />);
    await act(async () => {
      await settle(20);
      await core.emit('download-queue:changed', [{ id, kind, indeterminate: false, state: { state: 'failed', error: 'read response body: stream truncated' } }]);
      await core.emit('download:finished', { id, kind, outcome: 'failed' });
    });
    expect(shown(toast)?.body).toBe(`The download did not finish. Try again. Retry it here or ${place}`);
    expect(shown(toast)?.actions?.map((a) => a.label)).toEqual(['Retry', label]);
    await act(async () => {
      shown(toast)?.actions?.[1].onClick();
      await settle(5);
    });
    expect(routeStore.get()).toEqual(route);
  });
});

describe('the status area', () => {
  it('shows each download with its state, a failure as failed, and opens Settings → Providers', async () => {
    const core = installFakeCore({
      download_queue_status: () => [
        { id: 'base', kind: 'asr', indeterminate: false, state: { state: 'downloading', pct: 0.43 } },
        { id: 'tiny', kind: 'asr', indeterminate: false, state: { state: 'queued' } },
      ],
    });
    await fresh();
    const { JobsIndicator } = await import('../status/JobsIndicator');
    const { routeStore } = await import('../app/route');
    const view = render(<JobsIndicator />);
    await act(async () => {
      await settle(20);
    });
    const items = () => [...view.container.querySelectorAll<HTMLButtonElement>('.jobs__item')];
    expect(items().map((b) => [b.dataset.job, b.querySelector('.jobs__what')?.textContent, b.querySelector('.jobs__state')?.textContent])).toEqual([
      ['download-asr', 'Speech model', '43%'],
    ]);
    expect(items()[0].querySelector<HTMLElement>('.jobs__bar')?.style.width).toBe('43%');
    await act(async () => {
      await core.emit('download-queue:changed', [
        { id: 'base', kind: 'asr', indeterminate: false, state: { state: 'retrying', attempt: 3, of: 5, error: 'connection refused' } },
        { id: 'gemma', kind: 'llm', indeterminate: true, state: { state: 'downloading', pct: null } },
      ]);
    });
    expect(items().map((b) => b.querySelector('.jobs__state')?.textContent)).toEqual(['Downloading…', 'Trying again — attempt 3 of 5']);
    expect(items()[1].title).toBe('Trying again — attempt 3 of 5. Tamsu could not reach the download server.');
    await act(async () => {
      await core.emit('download-queue:changed', [{ id: 'base', kind: 'asr', indeterminate: false, state: { state: 'failed', error: 'connection refused' } }]);
    });
    expect(items().map((b) => [b.className, b.querySelector('.jobs__state')?.textContent])).toEqual([['jobs__item jobs__item--failed', 'Download failed']]);
    await act(async () => {
      items()[0].click();
      await settle(5);
    });
    expect(routeStore.get()).toMatchObject({ name: 'settings', section: 'Providers' });
    // A voice models' download is offered on a meeting's participants, not
    // in Providers.
    await act(async () => {
      await core.emit('download-queue:changed', [{ id: 'voice-models', kind: 'voice', indeterminate: false, state: { state: 'downloading', pct: 0.2 } }]);
    });
    await act(async () => {
      items()[0].click();
      await settle(5);
    });
    expect(routeStore.get()).toEqual({ name: 'library' });
    await act(async () => {
      await core.emit('download-queue:changed', []);
    });
    expect(view.container.querySelector('[data-testid="jobs-indicator"]')).toBeNull();
  });

  it('a failed download left in the queue shows neither as the one running nor loses its message while the next one runs', async () => {
    const failedTiny = { id: 'tiny', kind: 'asr', indeterminate: false, state: { state: 'failed', error: 'connection refused' } };
    const core = installFakeCore({ download_queue_status: () => [] });
    const { shown } = await fresh();
    const { DownloadToasts } = await import('./DownloadToasts');
    const { JobsIndicator } = await import('../status/JobsIndicator');
    const view = render(
      <>
        <DownloadToasts />
        <JobsIndicator />
      </>,
    );
    await act(async () => {
      await settle(20);
      await core.emit('download-queue:changed', [failedTiny]);
      await core.emit('download:finished', { id: 'tiny', kind: 'asr', outcome: 'failed' });
    });
    expect(shown('download-asr')?.title).toBe('The speech model could not be downloaded');
    const line = () => [...view.container.querySelectorAll<HTMLButtonElement>('.jobs__item')].map((b) => [b.dataset.state, b.querySelector('.jobs__state')?.textContent]);
    // The runner goes on to the next download, behind the failed one or
    // ahead of it (one that waited out a failed attempt).
    for (const queue of [
      [failedTiny, { id: 'base', kind: 'asr', indeterminate: false, state: { state: 'downloading', pct: 0.25 } }],
      [{ id: 'base', kind: 'asr', indeterminate: false, state: { state: 'downloading', pct: 0.3 } }, failedTiny],
      [failedTiny, { id: 'speaker', kind: 'sa-assets', indeterminate: true, state: { state: 'downloading', pct: null } }],
    ]) {
      await act(async () => {
        await core.emit('download-queue:changed', queue);
      });
      expect(line()).toHaveLength(1);
      expect(line()[0][0]).toBe('downloading');
      expect(shown('download-asr')?.severity).toBe('error');
    }
    await act(async () => {
      await core.emit('download-queue:changed', [failedTiny]);
    });
    expect(line()).toEqual([['failed', 'Download failed']]);
    await act(async () => {
      await core.emit('download-queue:changed', []);
    });
    expect(shown('download-asr')).toBeUndefined();
  });
});
