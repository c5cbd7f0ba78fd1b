import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError } from '../../test/fake-core/core.mjs';
import { machineSettings } from '../../test/fake-core/gate';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';

// The first render of a file loads the whole interface, slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  removeFakeCore();
});

const status = (model: Record<string, unknown>) => ({
  model: { installed: false, warming: false, id: 'tamsu-llm-3b', bytes: 2_000_000_000, capability: 'ok', ...model },
  provider: { state: 'None', provider: null, hint: null },
});

// The dialog as it is once the built-in model's rows have landed, less those
// in `without`.
async function dialog(commands: Parameters<typeof installFakeCore>[0], without: string[] = []) {
  vi.resetModules();
  const landed = ['builtin_model_status', 'set_ai_provider'].filter((name) => !without.includes(name));
  const core = installFakeCore({ machine_settings: () => machineSettings(), ...commands }, { landed, without });
  const { AiProviderDialog } = await import('./AiProviderDialog');
  const onClose = vi.fn();
  const onOpenProviders = vi.fn();
  const props = { feature: 'Q&A', onClose, onOpenProviders };
  const view = render(<AiProviderDialog open {...props} />);
  await settle(20);
  const buttons = () => screen.getAllByRole('button').map((b) => [b.textContent, b.classList.contains('btn--primary')]);
  return { core, view, props, buttons, AiProviderDialog, onClose, onOpenProviders };
}

describe('the AI provider dialog', () => {
  it('Escape closes it, but a confirmation opened above it first', async () => {
    const { onClose } = await dialog({ builtin_model_status: () => status({ capability: 'unsupported' }) });
    const { ConfirmHost, askConfirm } = await import('./Confirm');
    render(<ConfirmHost />);
    let answer: Promise<boolean> = Promise.resolve(true);
    act(() => {
      answer = askConfirm({ title: 'Leave?' });
    });
    await userEvent.keyboard('{Escape}');
    expect(await answer).toBe(false);
    expect(onClose).not.toHaveBeenCalled();
    await userEvent.keyboard('{Escape}');
    expect(onClose).toHaveBeenCalledOnce();
  });

  it('without a built-in model offers the providers and makes the API key primary', async () => {
    const { buttons } = await dialog({ builtin_model_status: () => status({ capability: 'unsupported' }) });
    expect(screen.getByText('Q&A needs an AI provider')).toBeTruthy();
    expect(buttons()).toEqual([
      ['Close', false],
      ['Open Providers', false],
      ['Get an API key ↗', true],
    ]);
    expect(screen.getByText('To use a cloud provider, turn on Nerd Mode in Settings → Display.')).toBeTruthy();
  });

  it('offers the download of a built-in model that is not installed', async () => {
    const { core, onOpenProviders, onClose } = await dialog({ builtin_model_status: () => status({}), download_queue_enqueue: () => null });
    await userEvent.click(screen.getByRole('button', { name: /Use Tamsu's built-in model \(.+ download\)/ }));
    expect(core.calls.find((c) => c.command === 'download_queue_enqueue')?.args).toEqual({ kind: 'llm', id: 'tamsu-llm-3b' });
    expect(onOpenProviders).toHaveBeenCalledOnce();
    expect(onClose).toHaveBeenCalledOnce();
  });

  it('a download the core refuses to start says why after the dialog gives way to Providers', async () => {
    const { onOpenProviders } = await dialog({
      builtin_model_status: () => status({}),
      download_queue_enqueue: () => {
        throw appError('TAMSU-E013', 'The models folder could not be read.', 'io: models');
      },
    });
    const { toastList } = await import('./toasts');
    await userEvent.click(screen.getByRole('button', { name: /Use Tamsu's built-in model \(.+ download\)/ }));
    await settle(10);
    expect(onOpenProviders).toHaveBeenCalledOnce();
    expect(toastList.get().map((t) => [t.severity, t.title, t.body])).toEqual([
      ['error', 'Tamsu’s AI model could not be downloaded', 'The models folder could not be read. (TAMSU-E013)'],
    ]);
  });

  it('an API key page that no browser opened says so with its address', async () => {
    await dialog({
      builtin_model_status: () => status({ capability: 'unsupported' }),
      open_external: () => {
        throw new Error('open browser: No such file or directory');
      },
    });
    const { toastList } = await import('./toasts');
    await userEvent.click(screen.getByRole('button', { name: 'Get an API key ↗' }));
    await settle(10);
    expect(toastList.get().map((t) => [t.title, t.body])).toEqual([['No web browser could be opened.', 'The page is at https://tamsu.app/help/getting-an-api-key']]);
  });

  it('offers an installed built-in model only where the core can choose it', async () => {
    const { buttons } = await dialog({ builtin_model_status: () => status({ installed: true }) }, ['set_ai_provider']);
    expect(buttons().map(([text]) => text)).toEqual(['Close', 'Open Providers', 'Get an API key ↗']);
  });

  it('reopening after a failed set_ai_provider shows no old error', async () => {
    const { view, props, AiProviderDialog, onClose } = await dialog({
      builtin_model_status: () => status({ installed: true }),
      set_ai_provider: () => {
        throw appError('TAMSU-E014', 'The vault is locked', 'config: vault locked');
      },
    });
    await userEvent.click(screen.getByRole('button', { name: "Use Tamsu's built-in model" }));
    expect(await screen.findByText('The vault is locked (TAMSU-E014)')).toBeTruthy();
    expect(onClose).not.toHaveBeenCalled();
    view.rerender(<AiProviderDialog open={false} {...props} />);
    view.rerender(<AiProviderDialog open {...props} />);
    expect(screen.queryByText('The vault is locked (TAMSU-E014)')).toBeNull();
  });
});
