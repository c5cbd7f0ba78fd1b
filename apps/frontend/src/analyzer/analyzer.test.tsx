import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError, type Handler } from '../../test/fake-core/core.mjs';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import type { LibraryRow, Prompt } from '../bridge/types';
import { LAST_PROMPT_KEY, startTopic, topicOrder } from './analyzer';

vi.setConfig({ testTimeout: 20_000 });
afterEach(() => {
  localStorage.clear();
  removeFakeCore();
});

const prompt = (id: string, name: string, builtin = true): Prompt => ({ id, name, directive_md: `Do ${name}.`, output: 'sectioned', builtin });
const PROMPTS = [
  prompt('builtin:tamsu', 'Tamsu Summarizer'),
  prompt('builtin:pm', 'Project Manager coaching'),
  prompt('builtin:zoom', 'Zoom-style Meeting Notes'),
  prompt('user:1', 'Standup notes', false),
  prompt('builtin:otter', 'Otter-style Meeting Notes'),
  prompt('builtin:teamlead', 'Team Lead coaching'),
];

describe('the Topic rules', () => {
  it('lists the summary styles after every other prompt, user prompts included', () => {
    expect(topicOrder(PROMPTS).map((p) => p.id)).toEqual(['builtin:pm', 'user:1', 'builtin:teamlead', 'builtin:tamsu', 'builtin:zoom', 'builtin:otter']);
  });

  it.each([
    ['', 'user:1', 'user:1'],
    ['', 'adhoc', 'adhoc'],
    ['', 'user:deleted', 'builtin:pm'],
    ['builtin:zoom', 'user:1', 'builtin:zoom'],
  ])('current %j with %j stored starts on %j', (current, stored, topic) => {
    expect(startTopic(current, stored, topicOrder(PROMPTS))).toBe(topic);
  });
});

const row = (id: string, created: number, over: Partial<LibraryRow> = {}): LibraryRow => ({
  session_id: id,
  created_at_unix_seconds: created,
  finalized_at_unix_seconds: created,
  duration_seconds: 60,
  title: id,
  tag_ids: [],
  has_transcript: true,
  has_dedup: false,
  has_summary: false,
  interrupted: false,
  recording_kind: null,
  locked: false,
  waiting_for_key: false,
  ...over,
});

const result = (name: string, markdown: string) => ({ prompt_id: 'x', prompt_name: name, markdown, generated_at_unix_seconds: 1_800_000_000 });

// The two saves of an edited prompt, by the user's clicks: its changes, and
// a copy under a new name (its name box opened when it is not open yet).
const SAVES: [string, () => Promise<void>][] = [
  ['a save of the changes', async () => {
    fireEvent.click(screen.getByRole('button', { name: 'Save changes' }));
    await flush();
  }],
  ['a copy', async () => {
    if (!screen.queryByPlaceholderText('New prompt name')) fireEvent.click(screen.getByRole('button', { name: 'Save as…' }));
    fireEvent.change(screen.getByPlaceholderText('New prompt name'), { target: { value: 'Standup, short' } });
    fireEvent.keyDown(screen.getByPlaceholderText('New prompt name'), { key: 'Enter' });
    await flush();
  }],
];

async function analyzer(over: Record<string, Handler> = {}) {
  const core = installFakeCore({
    list_sessions: () => [row('older', 100), row('untranscribed', 300, { has_transcript: false }), row('newer', 200, { title: 'Pilot sync' })],
    list_prompts: () => PROMPTS,
    analysis_load: ({ sessionId, promptId }) => (sessionId === 'older' && promptId === 'user:1' ? result('Standup notes', 'Stored for older.') : null),
    run_analysis: ({ req }) => (req.directive_md !== undefined ? result('Ad Hoc', 'Ad hoc answer.') : result('ran', `Ran ${req.prompt_id}.`)),
    builtin_model_status: () => ({ provider: { state: 'Configured', provider: 'openai', hint: '' } }),
    ...over,
  });
  vi.resetModules();
  const { AnalyzerScreen } = await import('./AnalyzerScreen');
  const { ConfirmHost } = await import('../elements/Confirm');
  const route = await import('../app/route');
  render(
    <>
      <AnalyzerScreen
        route={{ name: 'analyzer' }}
        onOpenSession={() => {}}
        onStartRecording={() => {}}
        onGoToProviders={() => {}}
        onEnterRecoveryKey={() => {}}
        onProcessingStarted={() => {}}
        onDiscarded={() => {}}
      />
      <ConfirmHost />
    </>,
  );
  await flush();
  return { core, route };
}

const flush = () =>
  act(async () => {
    await settle(20);
  });
const calls = (core: { calls: { command: string; args: any }[] }, command: string) => core.calls.filter((c) => c.command === command).map((c) => c.args);
const instruction = () => screen.getByRole('textbox', { name: 'Describe what this analysis should produce' }) as HTMLTextAreaElement;

async function pick(select: string, label: string | RegExp) {
  fireEvent.click(screen.getByRole('button', { name: select }));
  fireEvent.click(within(screen.getByRole('listbox')).getByText(label));
  await flush();
}

describe('the Analyzer', () => {
  it('falls back from a deleted last prompt to the first in Topic order, on the newest transcribed meeting', async () => {
    localStorage.setItem(LAST_PROMPT_KEY, 'user:gone');
    const { core } = await analyzer();
    expect(screen.getByRole('button', { name: 'Topic' }).textContent).toBe('Project Manager coaching▾');
    expect(screen.getByRole('button', { name: 'Meeting' }).textContent).toMatch(/^Pilot sync — /);
    expect(instruction().value).toBe('Do Project Manager coaching.');
    expect(localStorage.getItem(LAST_PROMPT_KEY)).toBe('builtin:pm');
    expect(calls(core, 'analysis_load').at(-1)).toEqual({ sessionId: 'newer', promptId: 'builtin:pm' });
  });

  it('runs an edited built-in as its text, titled "Ad Hoc", with no "Save changes"', async () => {
    const { core } = await analyzer();
    fireEvent.change(instruction(), { target: { value: 'Do it my way. ' } });
    expect(screen.queryByRole('button', { name: 'Save changes' })).toBeNull();
    expect((screen.getByRole('button', { name: 'Save as…' }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Run Analysis' }));
    await flush();
    expect(calls(core, 'run_analysis')).toEqual([{ req: { session_id: 'newer', directive_md: 'Do it my way. ' } }]);
    expect(screen.getByText(/^Ad Hoc · /)).toBeTruthy();
    expect(screen.getByText('Ad hoc answer.')).toBeTruthy();
  });

  it('saves a copy once however often its name is confirmed while the save is out', async () => {
    let answer: () => void = () => {};
    const { core } = await analyzer({
      save_prompt: ({ req }) => new Promise((resolve) => (answer = () => resolve({ ...req, id: 'user:9', builtin: false }))),
    });
    fireEvent.change(instruction(), { target: { value: 'Do it my way.' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save as…' }));
    const name = screen.getByPlaceholderText('New prompt name');
    fireEvent.change(name, { target: { value: 'My way' } });
    fireEvent.keyDown(name, { key: 'Enter' });
    await flush();
    fireEvent.keyDown(name, { key: 'Enter' });
    await flush();
    await act(async () => {
      answer();
      await settle(20);
    });
    expect(calls(core, 'save_prompt')).toHaveLength(1);
  });

  it.each(SAVES)('%s that failed and then went through leaves no failure on the page', async (_name, save) => {
    let fail = true;
    await analyzer({
      list_prompts: () => PROMPTS,
      save_prompt: ({ req }) => {
        if (fail) throw appError('TAMSU-E013', 'The prompt could not be saved.', 'io: write prompts.json');
        return { ...req, id: req.id ?? 'user:2', builtin: false };
      },
    });
    await pick('Topic', 'Standup notes');
    fireEvent.change(instruction(), { target: { value: 'List blockers first.' } });
    await save();
    expect(screen.getByText('The prompt could not be saved. (TAMSU-E013)')).toBeTruthy();
    fail = false;
    await save();
    expect(screen.queryByText('The prompt could not be saved. (TAMSU-E013)')).toBeNull();
  });

  it.each(SAVES)('%s answered after the user typed on keeps what was typed', async (_name, save) => {
    let answer: () => void = () => {};
    const stored = [...PROMPTS];
    const { core } = await analyzer({
      list_prompts: () => stored,
      save_prompt: ({ req }) =>
        new Promise((resolve) => {
          answer = () => {
            const saved = { ...req, id: req.id ?? 'user:2', builtin: false } as Prompt;
            const at = stored.findIndex((p) => p.id === saved.id);
            if (at === -1) stored.push(saved);
            else stored[at] = saved;
            resolve(saved);
          };
        }),
      run_analysis: ({ req }) => result('ran', JSON.stringify(req)),
    });
    await pick('Topic', 'Standup notes');
    fireEvent.change(instruction(), { target: { value: 'List blockers first.' } });
    await save();
    fireEvent.change(instruction(), { target: { value: 'List blockers first. Then owners.' } });
    await act(async () => {
      answer();
      await settle(20);
    });
    expect(instruction().value).toBe('List blockers first. Then owners.');
    fireEvent.click(screen.getByRole('button', { name: 'Run Analysis' }));
    await flush();
    expect(calls(core, 'run_analysis')).toEqual([{ req: { session_id: 'newer', directive_md: 'List blockers first. Then owners.' } }]);
  });

  // The Topic can change while a save of the changes is out (the edits,
  // not yet saved as far as the page knows, are discarded to change it).
  it('a save of the changes answered after another Topic was chosen leaves that Topic its own text', async () => {
    let answer: () => void = () => {};
    const { core } = await analyzer({
      save_prompt: ({ req }) => new Promise((resolve) => (answer = () => resolve({ ...req, builtin: false }))),
      run_analysis: ({ req }) => result('ran', JSON.stringify(req)),
    });
    await pick('Topic', 'Standup notes');
    fireEvent.change(instruction(), { target: { value: 'List blockers first.' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save changes' }));
    await flush();
    await pick('Topic', 'Team Lead coaching');
    fireEvent.click(await screen.findByRole('button', { name: 'Discard' }));
    await flush();
    expect(instruction().value).toBe('Do Team Lead coaching.');
    await act(async () => {
      answer();
      await settle(20);
    });
    expect(instruction().value).toBe('Do Team Lead coaching.');
    fireEvent.click(screen.getByRole('button', { name: 'Run Analysis' }));
    await flush();
    expect(calls(core, 'run_analysis')).toEqual([{ req: { session_id: 'newer', prompt_id: 'builtin:teamlead' } }]);
    // Back on the prompt saved: its text is the one saved.
    await pick('Topic', 'Standup notes');
    expect(instruction().value).toBe('List blockers first.');
  });

  it('refuses a blank "Ad Hoc…" without a call, and ignores a second run while one is in flight', async () => {
    let release: (v: unknown) => void = () => {};
    const { core } = await analyzer({ run_analysis: () => new Promise((r) => (release = r)) });
    await pick('Topic', 'Ad Hoc…');
    expect(instruction().value).toBe('');
    fireEvent.click(screen.getByRole('button', { name: 'Run Analysis' }));
    await flush();
    expect(screen.getByText('Describe what this analysis should produce.', { selector: 'p' })).toBeTruthy();
    expect(calls(core, 'run_analysis')).toEqual([]);
    await pick('Topic', 'Team Lead coaching');
    const button = screen.getByRole('button', { name: 'Run Analysis' });
    fireEvent.click(button);
    fireEvent.click(button);
    await flush();
    expect(screen.getByRole('button', { name: 'Analyzing…' })).toBeTruthy();
    expect(calls(core, 'run_analysis')).toEqual([{ req: { session_id: 'newer', prompt_id: 'builtin:teamlead' } }]);
    await act(async () => {
      release(result('Team Lead coaching', 'Done.'));
      await settle(10);
    });
    expect(screen.getByText('Done.')).toBeTruthy();
  });

  it('shows the stored result of the new pair when the meeting changes', async () => {
    localStorage.setItem(LAST_PROMPT_KEY, 'user:1');
    await analyzer({ analysis_load: ({ sessionId }) => (sessionId === 'older' ? result('Standup notes', 'Stored for older.') : result('Standup notes', 'Stored for newer.')) });
    expect(screen.getByText('Stored for newer.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Save changes' })).toBeTruthy();
    await pick('Meeting', /^older — /);
    expect(screen.queryByText('Stored for newer.')).toBeNull();
    expect(screen.getByText('Stored for older.')).toBeTruthy();
  });

  it('a stored result answered after a run leaves the run on the page', async () => {
    let stored: () => void = () => {};
    await analyzer({
      analysis_load: () => new Promise((resolve) => (stored = () => resolve(result('Project Manager coaching', 'Stored last week.')))),
    });
    fireEvent.click(screen.getByRole('button', { name: 'Run Analysis' }));
    await flush();
    expect(screen.getByText('Ran builtin:pm.')).toBeTruthy();
    await act(async () => {
      stored();
      await settle(10);
    });
    expect(screen.getByText('Ran builtin:pm.')).toBeTruthy();
    expect(screen.queryByText('Stored last week.')).toBeNull();
  });

  // The page left and opened again while a run is under way: the page shown
  // then follows the run the first one started, to its result or its failure.
  it.each<[string, (gate: Promise<void>) => Promise<unknown>, string]>([
    ['its result', async (gate) => {
      await gate;
      return result('Ad Hoc', 'Risks first.');
    }, 'Risks first.'],
    ['its failure', async (gate) => {
      await gate;
      throw appError('TAMSU-E030', 'The AI provider is not reachable.', 'http: refused');
    }, 'The AI provider is not reachable. (TAMSU-E030)'],
  ])('a run that outlives the page shows %s on the page opened again', async (_name, ending, shown) => {
    let open: () => void = () => {};
    const gate = new Promise<void>((resolve) => (open = resolve));
    const { core } = await analyzer({
      analysis_load: ({ sessionId }) => (sessionId === 'older' ? result('Project Manager coaching', 'Stored last week.') : null),
      run_analysis: () => ending(gate),
    });
    await pick('Meeting', /^older — /);
    fireEvent.change(instruction(), { target: { value: 'Focus on risks.' } });
    fireEvent.click(screen.getByRole('button', { name: 'Run Analysis' }));
    await flush();
    const { AnalyzerScreen } = await import('./AnalyzerScreen');
    const page = () => (
      <AnalyzerScreen
        route={{ name: 'analyzer' }}
        onOpenSession={() => {}}
        onStartRecording={() => {}}
        onGoToProviders={() => {}}
        onEnterRecoveryKey={() => {}}
        onProcessingStarted={() => {}}
        onDiscarded={() => {}}
      />
    );
    cleanup();
    render(page());
    await flush();
    expect(screen.getByRole('button', { name: 'Meeting' }).textContent).toMatch(/^older — /);
    expect(screen.getByRole('button', { name: 'Topic' }).textContent).toBe('Project Manager coaching▾');
    expect(instruction().value).toBe('Focus on risks.');
    expect(instruction().disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Meeting' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Analyzing…' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      open();
      await settle(20);
    });
    expect(screen.getByText(shown)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Run Analysis' })).toBeTruthy();
    expect(instruction().value).toBe('Focus on risks.');
    expect(calls(core, 'run_analysis')).toEqual([{ req: { session_id: 'older', directive_md: 'Focus on risks.' } }]);
  });

  it('asks before leaving with prompt edits', async () => {
    const { route } = await analyzer();
    fireEvent.change(instruction(), { target: { value: 'Changed.' } });
    await flush();
    let left: boolean | null = null;
    void route.mayLeave().then((ok) => (left = ok));
    await flush();
    const dialog = screen.getByRole('dialog');
    expect(dialog.textContent).toContain('Discard unsaved prompt edits?');
    expect(dialog.textContent).toContain('You edited this prompt but did not save it.');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await flush();
    expect(left).toBe(false);
    fireEvent.change(instruction(), { target: { value: 'Do Project Manager coaching.' } });
    await flush();
    expect(await route.mayLeave()).toBe(true);
  });

  it('shows the empty state in place of the meeting field only', async () => {
    await analyzer({ list_sessions: () => [row('raw', 1, { has_transcript: false })] });
    expect(screen.getByText('No meetings to analyze yet')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Topic' })).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Run Analysis' }) as HTMLButtonElement).disabled).toBe(true);
  });
});
