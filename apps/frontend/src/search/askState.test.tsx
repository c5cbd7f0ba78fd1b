import { act, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError } from '../../test/fake-core/core.mjs';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';

vi.setConfig({ testTimeout: 20_000 });

// The question as it is once the core has its rows.
const install = (commands: Parameters<typeof installFakeCore>[0]) => installFakeCore(commands, { landed: ['qa_ask_stream'] });

afterEach(() => removeFakeCore());

const ANSWER = { answer: 'Friday.', indexed_sessions: 3, total_chunks: 40, citations: [] };

async function fresh(answer: () => Promise<unknown>) {
  let send: (piece: string) => void = () => {};
  install({
    qa_ask_stream: (_args, context) => {
      send = context.channel('onToken');
      return answer();
    },
  });
  vi.resetModules();
  const ask = await import('./askState');
  const toasts = await import('../elements/toasts');
  const route = await import('../app/route');
  render(<ask.AskToast />);
  const toast = () => toasts.toastList.get().find((t) => t.id === 'qa-ask');
  return { ...ask, toast, route, piece: (p: string) => send(p) };
}

describe('the ask state and its toast', () => {
  it('reports a question while it runs and its answer once it comes', async () => {
    let release: (v: unknown) => void = () => {};
    const t = await fresh(() => new Promise((r) => (release = r)));
    let asked: Promise<void> = Promise.resolve();
    await act(async () => {
      asked = t.askQuestion('  When do we ship? ');
      await settle(10);
    });
    expect([t.toast()?.title, t.toast()?.body, t.toast()?.actions?.map((a) => a.label)]).toEqual(['Asking AI…', 'When do we ship?', ['Cancel']]);
    // Fragments reach the stream's followers alone: the page and the toast
    // that follow the question are not rendered again for each.
    let followed = 0;
    let streamed = 0;
    const unfollow = t.askStore.subscribe(() => (followed += 1));
    const unstream = t.askStreamStore.subscribe(() => (streamed += 1));
    await act(async () => {
      await t.piece('Fri');
      await t.piece('day');
      await settle(5);
    });
    unfollow();
    unstream();
    expect([t.streamedText(), followed, streamed]).toEqual(['Friday', 0, 2]);
    await act(async () => {
      release(ANSWER);
      await asked;
      await settle(5);
    });
    expect([t.askStore.get().status, t.askStore.get().answer, t.streamedText()]).toEqual(['done', ANSWER, '']);
    expect([t.toast()?.title, t.toast()?.autoDismissMs]).toEqual(['Answer ready', 8000]);
    t.toast()?.onClick?.();
    expect(t.route.routeStore.get()).toEqual({ name: 'search', query: 'When do we ship?' });
  });

  it('drops what a cancelled question still receives', async () => {
    let release: (v: unknown) => void = () => {};
    const t = await fresh(() => new Promise((r) => (release = r)));
    let asked: Promise<void> = Promise.resolve();
    await act(async () => {
      asked = t.askQuestion('When do we ship?');
      await settle(10);
    });
    await act(async () => {
      t.toast()?.actions?.[0].onClick();
      await t.piece('late');
      release(ANSWER);
      await asked;
      await settle(5);
    });
    expect([t.askStore.get().status, t.askStore.get().query, t.askStore.get().answer, t.streamedText()]).toEqual([
      'cancelled',
      'When do we ship?',
      null,
      '',
    ]);
    expect(t.toast()).toBeUndefined();
  });

  it('reports a failed question with the sentence for the user', async () => {
    const t = await fresh(() => Promise.reject(appError('TAMSU-E012', 'The AI provider failed.', 'provider: 401 unauthorized', 'Provider')));
    await act(async () => {
      await t.askQuestion('Who owns the launch?');
      await settle(5);
    });
    expect([t.toast()?.severity, t.toast()?.title, t.toast()?.body, t.toast()?.autoDismissMs]).toEqual(['error', 'Ask failed', 'The AI provider failed. (TAMSU-E012)', 10_000]);
  });
});
