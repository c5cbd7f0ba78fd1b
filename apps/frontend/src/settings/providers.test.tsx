import { act, fireEvent, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError, type Handler } from '../../test/fake-core/core.mjs';
import { removeFakeCore, settle } from '../../test/fake-core/inProcess';
import { callsOf, groupTitles, openSettings } from '../../test/settingsPage';
import type { BuiltinModelStatus, ProviderConfig } from '../bridge/contract.gen';
import { baseNeedsNewKey, isConfigured, pickModel, shownRows, type ProviderRow } from './providers';

vi.setConfig({ testTimeout: 20_000 });

afterEach(() => removeFakeCore());

const row = (name: string, over: Partial<ProviderRow> = {}): ProviderRow => ({ name, has_key: false, model: null, base_url: null, context_tokens: null, ...over });

describe('provider rules', () => {
  it.each([
    ['a key-needing kind with a key', row('openai', { has_key: true }), true],
    ['a key-needing kind with only a model', row('openai', { model: 'gpt-4o' }), false],
    ['a keyless kind with a model', row('ollama', { model: 'llama3.1' }), true],
    ['a keyless kind without one', row('lm_studio'), false],
    ['the gateway', row('tamsu_gateway'), true],
    ['a kind the interface does not know, with a model', row('mistral', { model: 'm' }), true],
  ])('%s counts as configured: %s', (_name, r, configured) => {
    expect(isConfigured(r)).toBe(configured);
  });

  it('shows the five fixed providers first, then the others in the core’s order', () => {
    const rows = shownRows([row('tamsu_gateway'), row('ollama', { model: 'x' }), row('mistral')]);
    expect(rows.map((r) => r.name)).toEqual(['groq', 'openai', 'anthropic', 'lm_studio', 'ollama', 'tamsu_gateway', 'mistral']);
    expect(rows[4].model).toBe('x');
    expect(rows[0]).toEqual(row('groq'));
  });

  it.each([
    [['a', 'b'], 'b', 'b'],
    [['a', 'b'], 'c', 'a'],
    [[], 'c', 'c'],
    [[], null, ''],
  ])('after listing %j the stored %s picks %s', (listed, stored, picked) => {
    expect(pickModel(listed, stored)).toBe(picked);
  });

  it.each([
    ['the field empty', row('openai', { has_key: true }), '', false],
    ['the default address', row('openai', { has_key: true }), 'https://api.openai.com/v1/', false],
    ['another address', row('openai', { has_key: true }), 'https://proxy.example/v1', true],
    ['the stored address', row('openai', { has_key: true, base_url: 'http://127.0.0.1:9/v1' }), 'http://127.0.0.1:9/v1', false],
    ['the default while another is stored', row('openai', { has_key: true, base_url: 'http://127.0.0.1:9/v1' }), 'https://api.openai.com/v1', true],
    ['no key stored', row('openai'), 'https://proxy.example/v1', false],
  ])('a stored key and %s: a typed key is needed: %s', (_name, r, base, needed) => {
    expect(baseNeedsNewKey(r, base)).toBe(needed);
  });
});

// The core's provider store as set_provider merges into it.
function providerStore(initial: ProviderRow[]) {
  const rows = new Map(initial.map((r) => [r.name, { ...r }]));
  return {
    list_providers: () => [...rows.values()],
    set_provider: ({ provider, config }: { provider: string; config: ProviderConfig }) => {
      const r = rows.get(provider) ?? row(provider);
      if (config.api_key !== null && config.api_key !== undefined) r.has_key = config.api_key !== '';
      if (config.model !== null && config.model !== undefined) r.model = config.model;
      if (config.base_url !== null && config.base_url !== undefined) r.base_url = config.base_url;
      if (config.context_tokens !== null && config.context_tokens !== undefined) r.context_tokens = config.context_tokens === 0 ? null : config.context_tokens;
      rows.set(provider, r);
      return null;
    },
  };
}

const UNSUPPORTED: BuiltinModelStatus = {
  model: {
    id: 'gemma-4-e4b-it-q4',
    display: 'Gemma 4 E4B',
    installed: false,
    bytes: 5_000_000_000,
    license: 'Apache-2.0',
    license_url: 'https://www.apache.org/licenses/LICENSE-2.0',
    capability: 'unsupported',
    capability_line: 'Needs a graphics card with 6 GB of memory or more.',
    partial_bytes: 0,
    warming: false,
    warm_failed: null,
  },
  provider: { state: 'None', provider: null, hint: null },
};
const builtin = (over: Partial<BuiltinModelStatus['model']>): BuiltinModelStatus => ({ ...UNSUPPORTED, model: { ...UNSUPPORTED.model, capability: 'fast', ...over } });

async function providers(over: Record<string, Handler> = {}, { expert = true, machine = {} as Record<string, unknown> } = {}) {
  return openSettings(
    {
      list_asr_models: () => [],
      builtin_model_status: () => UNSUPPORTED,
      ...providerStore([]),
      ...over,
    },
    { section: 'Providers', expert, machine },
  );
}

const card = (name: string) => document.querySelector<HTMLElement>(`[data-provider="${name}"]`)!;
const inCard = (name: string) => within(card(name));
const clickIn = (name: string, label: string | RegExp) => userEvent.click(inCard(name).getByRole('button', { name: label }));
const fill = (name: string, label: RegExp | string, text: string) => fireEvent.change(inCard(name).getByLabelText(label), { target: { value: text } });

describe('a provider card', () => {
  it('goes closed → step 1 → step 2 → closed, keeping the stored key, base URL and an empty context length', async () => {
    const core = await providers({
      ...providerStore([row('lm_studio', { model: 'qwen', base_url: 'http://10.0.0.5:1234/v1', context_tokens: 8192 })]),
      list_provider_models: () => ['qwen', 'gemma'],
      probe_context_length: () => 32768,
    });
    expect(inCard('lm_studio').getByText('model: qwen · http://10.0.0.5:1234/v1 · ctx 8192')).toBeTruthy();
    await clickIn('lm_studio', 'Edit');
    expect(card('lm_studio').dataset.step).toBe('1');
    expect(inCard('lm_studio').getByText('lm_studio — step 1 of 2')).toBeTruthy();
    fill('lm_studio', /^Base URL/, '');
    await clickIn('lm_studio', 'Test connection & list models →');
    expect(callsOf(core, 'list_provider_models')).toEqual([{ provider: 'lm_studio', apiKey: null, baseUrl: null }]);
    expect(card('lm_studio').dataset.step).toBe('2');
    expect(inCard('lm_studio').getByText('Model (2 available)')).toBeTruthy();
    // A stored length: no probe.
    expect(callsOf(core, 'probe_context_length')).toEqual([]);
    fill('lm_studio', 'Context length (tokens)', '');
    await clickIn('lm_studio', 'Save');
    expect(callsOf(core, 'set_provider')).toEqual([
      { provider: 'lm_studio', config: { api_key: null, model: 'qwen', base_url: null, context_tokens: 0 } },
    ]);
    expect(card('lm_studio').dataset.step).toBeUndefined();
    expect(await inCard('lm_studio').findByText('model: qwen · http://10.0.0.5:1234/v1')).toBeTruthy();
  });

  it('moves the focus with the steps: the first field, the model, back, and the card’s button once closed', async () => {
    await providers({ list_provider_models: () => ['gpt-4o'] });
    const focused = () => document.activeElement as HTMLElement;
    await clickIn('openai', 'Configure');
    expect(focused()).toBe(inCard('openai').getByLabelText('API key'));
    fill('openai', 'API key', 'sk-typed');
    await clickIn('openai', 'Test key & list models →');
    expect(focused()).toBe(inCard('openai').getByRole('button', { name: 'Model' }));
    await clickIn('openai', '← Back');
    expect(focused()).toBe(inCard('openai').getByLabelText('API key'));
    await clickIn('openai', 'Cancel');
    expect(focused()).toBe(inCard('openai').getByRole('button', { name: 'Configure' }));
    await clickIn('ollama', 'Configure');
    expect(focused()).toBe(inCard('ollama').getByLabelText(/^Base URL/));
  });

  it('← Back keeps the typed key and base URL; Cancel forgets them', async () => {
    await providers({ list_provider_models: () => ['gpt-4o'] });
    await clickIn('openai', 'Configure');
    fill('openai', 'API key', 'sk-typed');
    fill('openai', /^Base URL/, 'https://proxy.example/v1');
    await clickIn('openai', 'Test key & list models →');
    await clickIn('openai', '← Back');
    expect((inCard('openai').getByLabelText('API key') as HTMLInputElement).value).toBe('sk-typed');
    expect((inCard('openai').getByLabelText(/^Base URL/) as HTMLInputElement).value).toBe('https://proxy.example/v1');
    await clickIn('openai', 'Cancel');
    await clickIn('openai', 'Configure');
    expect((inCard('openai').getByLabelText('API key') as HTMLInputElement).value).toBe('');
    expect((inCard('openai').getByLabelText(/^Base URL/) as HTMLInputElement).value).toBe('');
  });

  it('Clear key removes the stored key and the card reads Configure again', async () => {
    const core = await providers(providerStore([row('groq', { has_key: true, model: 'llama' })]));
    expect(inCard('groq').getByLabelText('configured')).toBeTruthy();
    await clickIn('groq', 'Edit');
    expect(inCard('groq').getByLabelText('API key (leave blank to use the stored key)').getAttribute('placeholder')).toBe('•••••••• (using stored key)');
    await clickIn('groq', 'Clear key');
    expect(callsOf(core, 'set_provider')).toEqual([{ provider: 'groq', config: { api_key: '', model: 'llama', base_url: null, context_tokens: null } }]);
    expect(await inCard('groq').findByRole('button', { name: 'Configure' })).toBeTruthy();
    expect(inCard('groq').queryByLabelText('configured')).toBeNull();
  });

  it('the test waits for a key: none stored, or a new base URL; a keyless kind always tests', async () => {
    await providers(providerStore([row('anthropic', { has_key: true })]));
    const testButton = (name: string) => inCard(name).getByRole('button', { name: /^Test/ }) as HTMLButtonElement;
    await clickIn('openai', 'Configure');
    expect(inCard('openai').getByLabelText('API key').getAttribute('placeholder')).toBe('paste key here');
    expect(testButton('openai').disabled).toBe(true);
    fill('openai', 'API key', 'sk');
    expect(testButton('openai').disabled).toBe(false);
    await clickIn('anthropic', 'Edit');
    expect(testButton('anthropic').disabled).toBe(false);
    fill('anthropic', /^Base URL/, 'https://elsewhere.example/v1');
    expect(inCard('anthropic').getByLabelText('API key (required for a new base URL)')).toBeTruthy();
    expect(testButton('anthropic').disabled).toBe(true);
    fill('anthropic', 'API key (required for a new base URL)', 'sk-ant');
    expect(testButton('anthropic').disabled).toBe(false);
    await clickIn('ollama', 'Configure');
    expect(testButton('ollama').disabled).toBe(false);
    expect(inCard('ollama').queryByLabelText(/API key/)).toBeNull();
  });

  it('a failed test stays on step 1 with the hint line', async () => {
    await providers({
      list_provider_models: () => {
        throw appError('TAMSU-E030', 'The provider did not answer', 'provider: connection refused', 'Provider');
      },
    });
    await clickIn('ollama', 'Configure');
    await clickIn('ollama', 'Test connection & list models →');
    const error = inCard('ollama').getByText(/The provider did not answer/);
    expect(error.textContent).toBe("The provider did not answer (TAMSU-E030)\n(check the API key and base URL; for local servers make sure it's running)");
    expect(card('ollama').dataset.step).toBe('1');
  });

  it('a list without the stored model picks the first; a typed name adds "(custom)"; clearing it falls back', async () => {
    const core = await providers({ ...providerStore([row('openai', { has_key: true, model: 'gpt-3' })]), list_provider_models: () => ['gpt-4o', 'gpt-4o-mini'] });
    await clickIn('openai', 'Edit');
    await clickIn('openai', 'Test key & list models →');
    const model = () => inCard('openai').getByRole('button', { name: 'Model' });
    expect(model().textContent).toContain('gpt-4o');
    expect(card('openai').textContent).not.toContain('gpt-3');
    fill('openai', 'Custom model name', 'my-finetune');
    expect(model().textContent).toContain('my-finetune (custom)');
    fill('openai', 'Custom model name', '');
    expect(model().textContent).toContain('gpt-4o');
    fill('openai', 'Custom model name', 'my-finetune');
    await clickIn('openai', 'Save');
    expect(callsOf(core, 'set_provider')).toEqual([{ provider: 'openai', config: { api_key: null, model: 'my-finetune', base_url: null, context_tokens: null } }]);
  });

  it.each([
    [32768, '32768'],
    [0, ''],
    [null, ''],
  ])('the context probe answering %s fills "%s"', async (tokens, shown) => {
    const core = await providers({ list_provider_models: () => ['qwen'], probe_context_length: () => tokens });
    await clickIn('lm_studio', 'Configure');
    await clickIn('lm_studio', 'Test connection & list models →');
    await act(() => settle(10));
    expect(callsOf(core, 'probe_context_length')).toEqual([{ provider: 'lm_studio', baseUrl: null, model: 'qwen' }]);
    expect((inCard('lm_studio').getByLabelText('Context length (tokens)') as HTMLInputElement).value).toBe(shown);
  });

  // The probe reads the length of the model chosen when the test answered;
  // it answers late, after the user has gone on.
  it.each<[string, () => Promise<void>]>([
    ['another model is typed', async () => {
      fill('lm_studio', 'Custom model name', 'mistral');
    }],
    ['the card is cancelled and opened again', async () => {
      await clickIn('lm_studio', 'Cancel');
      await clickIn('lm_studio', 'Configure');
      await clickIn('lm_studio', 'Test connection & list models →');
      fill('lm_studio', 'Custom model name', 'mistral');
    }],
  ])('a context probe that answers after %s leaves the field to the model now chosen', async (_name, goOn) => {
    const answers: ((tokens: number) => void)[] = [];
    const core = await providers({
      ...providerStore([]),
      list_provider_models: () => ['qwen'],
      probe_context_length: ({ model }: { model: string }) => new Promise((resolve) => answers.push(model === 'qwen' ? () => resolve(32768) : () => resolve(4096))),
    });
    await clickIn('lm_studio', 'Configure');
    await clickIn('lm_studio', 'Test connection & list models →');
    await goOn();
    await act(async () => {
      answers[0](0);
      await settle(10);
    });
    expect((inCard('lm_studio').getByLabelText('Context length (tokens)') as HTMLInputElement).value).toBe('');
    await clickIn('lm_studio', 'Save');
    expect(callsOf(core, 'set_provider').at(-1)).toEqual({ provider: 'lm_studio', config: { api_key: null, model: 'mistral', base_url: null, context_tokens: 0 } });
  });

  it('the context field takes digits only; ollama is not probed', async () => {
    const core = await providers({ list_provider_models: () => ['llama3.1'] });
    await clickIn('ollama', 'Configure');
    await clickIn('ollama', 'Test connection & list models →');
    fill('ollama', 'Context length (tokens)', '8k19x2');
    expect((inCard('ollama').getByLabelText('Context length (tokens)') as HTMLInputElement).value).toBe('8192');
    expect(callsOf(core, 'probe_context_length')).toEqual([]);
  });

  it('a saved provider becomes the provider when there is none; Enable sets another', async () => {
    const core = await providers({ list_provider_models: () => ['llama3.1'], set_ai_provider: () => null });
    await clickIn('ollama', 'Configure');
    await clickIn('ollama', 'Test connection & list models →');
    await clickIn('ollama', 'Save');
    await act(() => settle(10));
    expect(callsOf(core, 'set_ai_provider')).toEqual([{ provider: 'ollama' }]);
    expect(inCard('ollama').getByRole('button', { name: 'Enable' })).toBeTruthy();
  });

  // Closed before the saved row is read back, the card would show the
  // provider unconfigured, its Enable missing until the list came.
  it('a saved card stays on Saving… until the saved row is read back, then closes with its Enable', async () => {
    const store = providerStore([]);
    let holding = false;
    let held = () => {};
    await providers({
      ...store,
      list_providers: () => (holding ? new Promise((resolve) => (held = () => resolve(store.list_providers()))) : store.list_providers()),
      list_provider_models: () => ['llama3.1'],
      set_ai_provider: () => null,
    });
    await clickIn('ollama', 'Configure');
    await clickIn('ollama', 'Test connection & list models →');
    holding = true;
    await clickIn('ollama', 'Save');
    await act(() => settle(10));
    expect(card('ollama').dataset.step).toBe('2');
    expect(inCard('ollama').getByRole('button', { name: 'Saving…' })).toBeTruthy();
    await act(async () => {
      held();
      await settle(10);
    });
    expect(card('ollama').dataset.step).toBeUndefined();
    expect(inCard('ollama').getByRole('button', { name: 'Enable' })).toBeTruthy();
  });

  it('without Nerd Mode shows only the current provider and no Advanced group', async () => {
    await providers(providerStore([row('ollama', { model: 'llama3.1' }), row('openai', { has_key: true })]), {
      expert: false,
      machine: { ai_provider: 'ollama' },
    });
    expect([...document.querySelectorAll('[data-provider]')].map((e) => (e as HTMLElement).dataset.provider)).toEqual(['ollama']);
    expect(inCard('ollama').getByText('● Enabled')).toBeTruthy();
    expect(groupTitles()).toEqual(['Local transcription', 'AI provider']);
  });

  it('the gateway row reads its label and enables', async () => {
    const core = await providers({ ...providerStore([row('tamsu_gateway')]), set_ai_provider: () => null });
    expect(inCard('tamsu_gateway').getByText('Tamsu Cloud (Internal use only)')).toBeTruthy();
    await clickIn('tamsu_gateway', 'Enable');
    expect(callsOf(core, 'set_ai_provider')).toEqual([{ provider: 'tamsu_gateway' }]);
  });
});

describe('the built-in model row', () => {
  const row = () => within(screen.getByTestId('builtin-model'));

  it('on a computer that cannot run it shows the capability line and neither Download nor Enable', async () => {
    await providers();
    expect(row().getByText(/Needs a graphics card with 6 GB of memory or more\. · 4\.7 GB ·/)).toBeTruthy();
    expect(row().queryByRole('button', { name: 'Download' })).toBeNull();
    expect(row().queryByRole('button', { name: 'Enable' })).toBeNull();
  });

  it('a status that could not be read is told with Retry instead of Loading… for good', async () => {
    let failing = true;
    await providers({
      builtin_model_status: () => {
        if (failing) throw appError('TAMSU-E017', 'Unlock the vault first.', 'vault is locked', 'VaultLocked');
        return builtin({});
      },
    });
    expect(row().getByText(/Unlock the vault first\. \(TAMSU-E017\)/).className).toBe('meta meta--danger');
    expect(row().queryByText('Loading…')).toBeNull();
    failing = false;
    await userEvent.click(row().getByRole('button', { name: 'Retry' }));
    await act(() => settle(10));
    expect(row().getByRole('button', { name: 'Download' })).toBeTruthy();
    expect(row().queryByText(/Unlock the vault first/)).toBeNull();
  });

  it('a build without the model’s catalogue row shows neither a size of 0 B nor an empty licence', async () => {
    await providers({ builtin_model_status: () => ({ ...UNSUPPORTED, model: { ...UNSUPPORTED.model, display: '', bytes: 0, license: '', license_url: null } }) });
    expect(row().getByText('Needs a graphics card with 6 GB of memory or more.').textContent).toBe('Needs a graphics card with 6 GB of memory or more.');
  });

  it.each([
    ['the current provider', 'local', 'The model downloaded, but would not start on this computer. Delete it to free the space.'],
    ['not the current one', null, 'The model downloaded, but would not start on this computer. Try Enable again, or delete it.'],
  ])('installed but failed to start, as %s', async (_name, provider, advice) => {
    await providers({ builtin_model_status: () => builtin({ installed: true, warm_failed: 'out of memory' }) }, { machine: { ai_provider: provider } });
    const line = row().getByText(advice);
    expect(line.className).toBe('meta meta--danger');
  });

  it('offers to remove a partial download, asking first', async () => {
    const core = await providers({ builtin_model_status: () => builtin({ partial_bytes: 1_572_864 }), builtin_model_delete: () => null });
    await userEvent.click(row().getByRole('button', { name: 'Actions for the stopped download of Gemma 4 E4B' }));
    await userEvent.click(screen.getByRole('menuitem', { name: 'Remove partial download (1.5 MB)' }));
    const dialog = screen.getByRole('dialog', { name: 'Remove the partial download of Gemma 4 E4B?' });
    expect(dialog.textContent).toContain('Frees the 1.5 MB a stopped download left on disk. Downloading again starts over.');
    await userEvent.click(within(dialog).getByRole('button', { name: 'Remove' }));
    expect(callsOf(core, 'builtin_model_delete')).toEqual([{}]);
    expect(row().getByRole('button', { name: 'Download' })).toBeTruthy();
  });

  it('downloads, shows the progress with Cancel, and a failure with its advice and Retry', async () => {
    const core = await providers({
      builtin_model_status: () => builtin({}),
      download_queue_enqueue: () => null,
      download_queue_retry: () => null,
    });
    await userEvent.click(row().getByRole('button', { name: 'Download' }));
    expect(callsOf(core, 'download_queue_enqueue')).toEqual([{ kind: 'llm', id: 'gemma-4-e4b-it-q4' }]);
    await act(async () => {
      await core.emit('download-queue:changed', [{ id: 'gemma-4-e4b-it-q4', kind: 'llm', indeterminate: false, state: { state: 'downloading', pct: 0.42 } }]);
    });
    expect(row().getByTestId('progress').textContent).toBe('42%');
    expect(row().getByRole('button', { name: 'Cancel' })).toBeTruthy();
    await act(async () => {
      await core.emit('download-queue:changed', [{ id: 'gemma-4-e4b-it-q4', kind: 'llm', indeterminate: false, state: { state: 'failed', error: 'sha256 mismatch' } }]);
    });
    const line = row().getByText('The downloaded file did not match the checksum Tamsu has for it. Tamsu discarded it. Try again on a different network.');
    expect(line.className).toBe('meta meta--danger');
    await userEvent.click(row().getByRole('button', { name: 'Retry download' }));
    expect(callsOf(core, 'download_queue_retry')).toEqual([{ id: 'gemma-4-e4b-it-q4' }]);
  });
});
