import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError, type Handler } from '../../test/fake-core/core.mjs';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import type { Prompt, Tag } from '../bridge/types';
import { tagUsage } from './TagsSection';

vi.setConfig({ testTimeout: 20_000 });
afterEach(() => {
  vi.useRealTimers();
  removeFakeCore();
});

const tag = (id: string, over: Partial<Tag> = {}): Tag => ({
  id,
  name: id,
  color_hex: '#3366CC',
  prompt_md: null,
  vocab_md: null,
  created_at_unix_seconds: 1,
  use_count: 0,
  ...over,
});

const flush = () =>
  act(async () => {
    await settle(20);
  });

describe('the tag rows', () => {
  it.each([
    [tag('a', { use_count: 1, prompt_md: 'Focus on risks' }), '1 session · prompt'],
    [tag('b', { use_count: 2 }), '2 sessions · no prompt'],
    [tag('c', { use_count: 0, prompt_md: '  ' }), '0 sessions · no prompt'],
  ])('%# reads %j', (t, text) => {
    expect(tagUsage(t)).toBe(text);
  });
});

async function tagsSection(tags: Tag[], over: Record<string, Handler> = {}) {
  let list = tags;
  const core = installFakeCore({
    list_tags: () => list,
    create_tag: ({ req }) => {
      const made = tag(`t${list.length + 1}`, { name: req.name, color_hex: req.color_hex, prompt_md: req.prompt_md || null });
      list = [...list, made];
      return made;
    },
    update_tag: ({ req }) => {
      list = list.map((t) => (t.id === req.id ? { ...t, name: req.name } : t));
      return list.find((t) => t.id === req.id);
    },
    ...over,
  });
  vi.resetModules();
  const { TagsSection } = await import('./TagsSection');
  render(<TagsSection />);
  await flush();
  return { core, setList: (next: Tag[]) => (list = next) };
}

const calls = (core: { calls: { command: string; args: unknown }[] }, command: string) =>
  core.calls.filter((c) => c.command === command).map((c) => c.args);

describe('the Tags section', () => {
  it('switches a saved new tag to editing, so the second save updates', async () => {
    const { core } = await tagsSection([]);
    fireEvent.change(screen.getByPlaceholderText('e.g. Weekly stand-up'), { target: { value: '  Planning ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await flush();
    expect(screen.getByRole('status').textContent).toBe('✓ Tag "Planning" created.');
    expect(calls(core, 'create_tag')).toEqual([{ req: { name: 'Planning', color_hex: '#DD3131', prompt_md: '', vocab_md: '' } }]);
    expect(screen.getByRole('button', { name: /Planning/ }).className).toContain('is-on');
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await flush();
    expect(calls(core, 'update_tag')).toHaveLength(1);
    expect(calls(core, 'create_tag')).toHaveLength(1);
    expect(screen.getByRole('status').textContent).toBe('✓ Tag "Planning" saved.');
  });

  it.each([
    ['typed on in the same tag', () => fireEvent.change(screen.getByPlaceholderText('e.g. Weekly stand-up'), { target: { value: 'Ops and more' } }), 'Ops and more', 'Ops'],
    ['chose another tag', () => fireEvent.click(screen.getByRole('button', { name: /Sales/ })), 'Sales', 'Sales'],
  ])('a save answered after the user %s leaves what they did', async (_name, meanwhile, shownName, chosen) => {
    let answer: () => void = () => {};
    await tagsSection([tag('t1', { name: 'Ops' }), tag('t2', { name: 'Sales' })], {
      update_tag: ({ req }) => new Promise((resolve) => (answer = () => resolve(tag(req.id, { name: req.name })))),
    });
    fireEvent.click(screen.getByRole('button', { name: /Ops/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await flush();
    act(() => meanwhile());
    await act(async () => {
      answer();
      await settle(20);
    });
    expect((screen.getByPlaceholderText('e.g. Weekly stand-up') as HTMLInputElement).value).toBe(shownName);
    expect(screen.getByRole('button', { name: new RegExp(chosen) }).className).toContain('is-on');
  });

  it('does not save while the colour field reads no colour, and a tag chosen afresh shows its own colour', async () => {
    const { core } = await tagsSection([tag('t1', { name: 'Ops' }), tag('t2', { name: 'Sales', color_hex: '#1FA382' })]);
    fireEvent.click(screen.getByRole('button', { name: /Ops/ }));
    const hex = () => screen.getByPlaceholderText('#RRGGBB') as HTMLInputElement;
    const save = () => screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement;
    // Typed on the way to #123456: "#123" is a colour, "#12345" is not.
    for (const typed of ['#1', '#12', '#123', '#1234', '#12345']) fireEvent.change(hex(), { target: { value: typed } });
    expect(screen.getByText('invalid hex')).toBeTruthy();
    expect(save().disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: /Sales/ }));
    expect(hex().value).toBe('#1FA382');
    expect(save().disabled).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: /Ops/ }));
    fireEvent.change(hex(), { target: { value: '#12345' } });
    fireEvent.click(screen.getByRole('button', { name: '#DD3131' }));
    expect(hex().value).toBe('#DD3131');
    fireEvent.change(hex(), { target: { value: '#123456' } });
    fireEvent.click(save());
    await flush();
    expect(calls(core, 'update_tag')).toEqual([{ req: expect.objectContaining({ id: 't1', color_hex: '#123456' }) }]);
  });

  it('a new tag typed on while it is created keeps the typing, and the next save updates it', async () => {
    let answer: () => void = () => {};
    const { core } = await tagsSection([], {
      create_tag: ({ req }) => new Promise((resolve) => (answer = () => resolve(tag('t1', { name: req.name })))),
    });
    const name = screen.getByPlaceholderText('e.g. Weekly stand-up') as HTMLInputElement;
    fireEvent.change(name, { target: { value: 'Plan' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await flush();
    fireEvent.change(name, { target: { value: 'Planning' } });
    await act(async () => {
      answer();
      await settle(20);
    });
    expect(name.value).toBe('Planning');
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await flush();
    expect(calls(core, 'create_tag')).toHaveLength(1);
    expect(calls(core, 'update_tag')).toEqual([{ req: expect.objectContaining({ id: 't1', name: 'Planning' }) }]);
  });

  it('restarts the flash only for another text', async () => {
    await tagsSection([tag('t1', { name: 'Ops' })]);
    vi.useFakeTimers({ shouldAdvanceTime: true });
    fireEvent.click(screen.getByRole('button', { name: /Ops/ }));
    const save = async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Save' }));
      await flush();
    };
    await save();
    act(() => void vi.advanceTimersByTime(2000));
    await save();
    act(() => void vi.advanceTimersByTime(1100));
    // the same text again: gone three seconds after the first
    expect(screen.queryByRole('status')).toBeNull();
    await save();
    act(() => void vi.advanceTimersByTime(2000));
    fireEvent.change(screen.getByPlaceholderText('e.g. Weekly stand-up'), { target: { value: 'Ops team' } });
    await save();
    act(() => void vi.advanceTimersByTime(2500));
    expect(screen.getByRole('status').textContent).toBe('✓ Tag "Ops team" saved.');
    act(() => void vi.advanceTimersByTime(600));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('deletes an unused tag after one confirmation', async () => {
    const { core, setList } = await tagsSection([tag('t1', { name: 'Old' })], {
      delete_tag: () => {
        setList([]);
        return { detached_sessions: 0 };
      },
    });
    fireEvent.click(screen.getByRole('button', { name: /Old/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Delete tag' }));
    const dialog = screen.getByRole('dialog');
    expect(dialog.textContent).toContain('This removes the tag from your library. It can\'t be undone.');
    expect(dialog.textContent).not.toContain('references');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete tag' }));
    await flush();
    expect(calls(core, 'delete_tag')).toEqual([{ id: 't1', force: false }]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.queryByRole('button', { name: /Old/ })).toBeNull();
    expect(screen.getByRole('button', { name: '+ New tag' }).className).toContain('is-on');
  });

  it('asks a second time, forcing, only on the refusal for sessions', async () => {
    const { core, setList } = await tagsSection([tag('t1', { name: 'Busy', use_count: 2 })], {
      delete_tag: ({ force }) => {
        if (!force)
          throw appError(
            'TAMSU-E022',
            'Meetings still carry this tag. Remove it from them to delete it.',
            '2 session(s) reference this tag — pass force to detach and delete',
            'TagInUse',
          );
        setList([]);
        return { detached_sessions: 2 };
      },
    });
    fireEvent.click(screen.getByRole('button', { name: /Busy/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Delete tag' }));
    expect(screen.getByRole('dialog').textContent).toContain('2 sessions reference this tag and will need to be detached first.');
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Delete tag' }));
    await flush();
    const second = screen.getByRole('dialog');
    expect(within(second).getByRole('heading').textContent).toBe('Detach and delete?');
    expect(second.textContent).toContain('2 sessions still reference this tag.');
    fireEvent.click(within(second).getByRole('button', { name: 'Detach & delete' }));
    await flush();
    expect(calls(core, 'delete_tag')).toEqual([
      { id: 't1', force: false },
      { id: 't1', force: true },
    ]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('says when sessions could not be read, before and after a forced delete', async () => {
    const { core, setList } = await tagsSection([tag('t1', { name: 'Sealed', use_count: 0 })], {
      delete_tag: ({ force }) => {
        if (!force)
          throw appError(
            'TAMSU-E022',
            'Meetings still carry this tag. Remove it from them to delete it.',
            '0 session(s) reference this tag and 1 could not be read (they may too) — pass force to detach it from the sessions that read and delete',
            'TagInUse',
          );
        setList([]);
        return { dangling_session_count: 0, unread_session_count: 1 };
      },
    });
    fireEvent.click(screen.getByRole('button', { name: /Sealed/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Delete tag' }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Delete tag' }));
    await flush();
    const second = screen.getByRole('dialog');
    expect(second.textContent).toContain("Some sessions couldn't be read");
    expect(second.textContent).not.toContain('0 sessions');
    fireEvent.click(within(second).getByRole('button', { name: 'Detach & delete' }));
    await flush();
    expect(calls(core, 'delete_tag')).toEqual([
      { id: 't1', force: false },
      { id: 't1', force: true },
    ]);
    expect(screen.getByRole('status').textContent).toBe(
      "✓ Tag deleted. 1 session couldn't be read (locked or waiting for a key); the tag no longer shows there.",
    );
  });

  it('keeps any other failure in the dialog, never offering a forced delete', async () => {
    const { core } = await tagsSection([tag('t1', { name: 'Busy', use_count: 1 })], {
      delete_tag: () => {
        throw appError('TAMSU-E001', 'The library could not be read (one session is damaged).', 'session index unreadable', 'Io');
      },
    });
    fireEvent.click(screen.getByRole('button', { name: /Busy/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Delete tag' }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Delete tag' }));
    await flush();
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByRole('heading').textContent).toBe('Delete tag "Busy"?');
    expect(dialog.textContent).toContain('The library could not be read (one session is damaged). (TAMSU-E001)');
    expect(dialog.textContent).not.toContain('session index unreadable');
    expect((within(dialog).getByRole('button', { name: 'Delete tag' }) as HTMLButtonElement).disabled).toBe(false);
    expect(calls(core, 'delete_tag')).toEqual([{ id: 't1', force: false }]);
  });
});

const PROMPTS: Prompt[] = [
  { id: 'builtin:tamsu', name: 'Tamsu Summarizer', directive_md: 'Summarize the meeting with decisions, actions and open questions.', output: 'sectioned', builtin: true },
  { id: 'builtin:pm', name: 'Project Manager coaching', directive_md: 'Coach me as a PM.', output: 'classic', builtin: true },
  { id: 'user:1', name: 'Standup', directive_md: 'List blockers.', output: 'sectioned', builtin: false },
];

async function promptsSection(over: Record<string, Handler> = {}) {
  let list = PROMPTS;
  const core = installFakeCore({
    list_prompts: () => list,
    read_settings: () => ({ default_summary_prompt_id: null }),
    save_prompt: ({ req }) => {
      const saved = { ...req, id: req.id ?? `user:${list.length + 1}`, builtin: false };
      list = req.id ? list.map((p) => (p.id === req.id ? { ...p, ...req } : p)) : [...list, saved];
      return saved;
    },
    delete_prompt: ({ id }) => {
      list = list.filter((p) => p.id !== id);
      return null;
    },
    ...over,
  });
  vi.resetModules();
  const { PromptsSection } = await import('./PromptsSection');
  const { ConfirmHost } = await import('../elements/Confirm');
  render(
    <>
      <PromptsSection />
      <ConfirmHost />
    </>,
  );
  await flush();
  return core;
}

async function pick(label: string) {
  fireEvent.click(screen.getByRole('button', { name: 'Prompt' }));
  fireEvent.click(within(screen.getByRole('listbox')).getByText(label));
  await flush();
}

const instruction = () => screen.getByRole('textbox', { name: 'Describe what this analysis should produce' }) as HTMLTextAreaElement;

describe('the Prompts section', () => {
  it('refuses a Summarizer under 40 code points without a call, and saves 40', async () => {
    const core = await promptsSection();
    expect(screen.getByRole('button', { name: 'Prompt' }).textContent).toContain('Tamsu Summarizer · default');
    // 38 letters and one emoji: 39 code points, 40 UTF-16 units
    fireEvent.change(instruction(), { target: { value: `  ${'a'.repeat(38)}😀  ` } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await flush();
    expect(screen.getByText('The Summarizer prompt must be at least 40 characters — it drives every summary.')).toBeTruthy();
    expect(calls(core, 'save_prompt')).toEqual([]);
    fireEvent.change(instruction(), { target: { value: `  ${'a'.repeat(39)}😀  ` } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await flush();
    expect(calls(core, 'save_prompt')).toEqual([
      { req: { id: 'builtin:tamsu', name: 'Tamsu Summarizer', directive_md: `${'a'.repeat(39)}😀`, output: 'sectioned' } },
    ]);
    expect(screen.queryByText(/at least 40 characters/)).toBeNull();
  });

  it('keeps another built-in read-only; "Save as…" carries the edited text', async () => {
    const core = await promptsSection();
    await pick('Project Manager coaching');
    expect((screen.getByRole('textbox', { name: 'Name' }) as HTMLInputElement).disabled).toBe(true);
    expect(screen.queryByRole('button', { name: 'Save' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Delete' })).toBeNull();
    expect(screen.getByText('See an example')).toBeTruthy();
    fireEvent.change(instruction(), { target: { value: 'Coach me as a PM, gently. ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save as…' }));
    const name = screen.getByPlaceholderText('New prompt name');
    expect(document.activeElement).toBe(name);
    fireEvent.change(name, { target: { value: ' Gentle PM ' } });
    fireEvent.keyDown(name, { key: 'Enter' });
    await flush();
    expect(calls(core, 'save_prompt')).toEqual([{ req: { id: null, name: 'Gentle PM', directive_md: 'Coach me as a PM, gently.', output: 'classic' } }]);
    expect(screen.getByRole('button', { name: 'Prompt' }).textContent).toBe('Gentle PM▾');
    expect(screen.queryByPlaceholderText('New prompt name')).toBeNull();
  });

  it('saves a copy once however often its name is confirmed while the save is out', async () => {
    let answer: () => void = () => {};
    const core = await promptsSection({
      save_prompt: ({ req }) => new Promise((resolve) => (answer = () => resolve({ ...req, id: 'user:9', builtin: false }))),
    });
    await pick('Standup');
    fireEvent.click(screen.getByRole('button', { name: 'Save as…' }));
    const name = screen.getByPlaceholderText('New prompt name');
    fireEvent.change(name, { target: { value: 'Standup, short' } });
    fireEvent.keyDown(name, { key: 'Enter' });
    await flush();
    fireEvent.keyDown(name, { key: 'Enter' });
    fireEvent.click(screen.getAllByRole('button', { name: 'Save' }).at(-1)!);
    await flush();
    await act(async () => {
      answer();
      await settle(20);
    });
    expect(calls(core, 'save_prompt')).toHaveLength(1);
  });

  it('waits for a name before saving a prompt of the user’s own', async () => {
    const core = await promptsSection();
    await pick('Standup');
    const name = screen.getByRole('textbox', { name: 'Name' });
    const save = () => screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement;
    fireEvent.change(name, { target: { value: '   ' } });
    expect(save().disabled).toBe(true);
    fireEvent.click(save());
    await flush();
    expect(calls(core, 'save_prompt')).toEqual([]);
    fireEvent.change(name, { target: { value: ' Daily standup ' } });
    fireEvent.click(save());
    await flush();
    expect(calls(core, 'save_prompt')).toEqual([{ req: expect.objectContaining({ id: 'user:1', name: 'Daily standup' }) }]);
  });

  it('asks before discarding edits, and selects the Summarizer after a delete', async () => {
    const core = await promptsSection();
    await pick('Standup');
    fireEvent.change(screen.getByRole('textbox', { name: 'Name' }), { target: { value: 'Standup notes' } });
    await pick('Project Manager coaching');
    const dialog = screen.getByRole('dialog');
    expect(dialog.textContent).toContain('Discard unsaved changes?');
    expect(dialog.textContent).toContain('This prompt has unsaved edits.');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await flush();
    expect(screen.getByRole('button', { name: 'Prompt' }).textContent).toBe('Standup▾');
    expect((screen.getByRole('textbox', { name: 'Name' }) as HTMLInputElement).value).toBe('Standup notes');
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    await flush();
    expect(screen.getByRole('dialog').textContent).toContain('"Standup" will be removed.');
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Delete' }));
    await flush();
    expect(calls(core, 'delete_prompt')).toEqual([{ id: 'user:1' }]);
    expect(screen.getByRole('button', { name: 'Prompt' }).textContent).toBe('Tamsu Summarizer · default▾');
  });

  it('a slow reading after the first save never replaces the prompt saved and shown after it', async () => {
    let list = PROMPTS;
    let hold = false;
    const held: (() => void)[] = [];
    await promptsSection({
      list_prompts: () => {
        const now = list;
        if (!hold) return now;
        return new Promise((resolve) => held.push(() => resolve(now)));
      },
      save_prompt: ({ req }) => {
        list = list.map((p) => (p.id === req.id ? { ...p, ...req } : p));
        return req;
      },
    });
    await pick('Standup');
    fireEvent.change(instruction(), { target: { value: 'List blockers and wins.' } });
    hold = true;
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await flush();
    hold = false;
    await pick('Tamsu Summarizer · default');
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Discard' }));
    await flush();
    const summary = 'Summarize the meeting: decisions, owners, dates and open questions.';
    fireEvent.change(instruction(), { target: { value: summary } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await flush();
    expect(screen.getByRole('button', { name: 'Prompt' }).textContent).toBe('Tamsu Summarizer · default▾');
    await act(async () => {
      held.forEach((release) => release());
      await settle(10);
    });
    expect(screen.getByRole('button', { name: 'Prompt' }).textContent).toBe('Tamsu Summarizer · default▾');
    expect(instruction().value).toBe(summary);
  });

  it.each([
    ['typed on', async () => fireEvent.change(instruction(), { target: { value: 'List blockers, wins and risks.' } }), 'Standup▾', 'List blockers, wins and risks.'],
    ['chose another prompt', () => pick('Project Manager coaching'), 'Project Manager coaching▾', 'Coach me as a PM.'],
  ])('a save answered after the user %s leaves what they did', async (_name, meanwhile, shownPrompt, shownText) => {
    let answer: () => void = () => {};
    await promptsSection({
      save_prompt: ({ req }) => new Promise((resolve) => (answer = () => resolve({ ...req, builtin: false }))),
    });
    await pick('Standup');
    fireEvent.change(instruction(), { target: { value: 'List blockers and wins.' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await flush();
    await meanwhile();
    const dialog = screen.queryByRole('dialog');
    if (dialog) fireEvent.click(within(dialog).getByRole('button', { name: 'Discard' }));
    await flush();
    await act(async () => {
      answer();
      await settle(20);
    });
    expect(screen.getByRole('button', { name: 'Prompt' }).textContent).toBe(shownPrompt);
    expect(instruction().value).toBe(shownText);
  });

  it('shows a failed delete in the editor line', async () => {
    await promptsSection({
      delete_prompt: () => {
        throw appError('TAMSU-E050', 'The prompt could not be deleted.', 'io', 'Io');
      },
    });
    await pick('Standup');
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    await flush();
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Delete' }));
    await flush();
    expect(screen.getByText('The prompt could not be deleted. (TAMSU-E050)')).toBeTruthy();
  });

  it.each<[string, string, () => Promise<void>]>([
    ['a deletion', 'delete_prompt', async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
      await flush();
      fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Delete' }));
      await flush();
    }],
    ['the choice of the default', 'set_default_summary_prompt', async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Default for summaries' }));
      await flush();
    }],
    ['a copy', 'save_prompt', async () => {
      if (!screen.queryByPlaceholderText('New prompt name')) fireEvent.click(screen.getByRole('button', { name: 'Save as…' }));
      fireEvent.change(screen.getByPlaceholderText('New prompt name'), { target: { value: 'Standup, short' } });
      fireEvent.keyDown(screen.getByPlaceholderText('New prompt name'), { key: 'Enter' });
      await flush();
    }],
  ])('%s that failed and then went through leaves no failure in the editor line', async (_name, command, press) => {
    let fail = true;
    const base = await promptsSection();
    const answer = base.commands[command];
    base.script(command, (args: unknown, context: Parameters<Handler>[1]) => {
      if (fail) throw appError('TAMSU-E013', 'The prompts could not be saved.', 'io', 'Io');
      return answer ? answer(args, context) : null;
    });
    await pick('Standup');
    await press();
    expect(screen.getByText('The prompts could not be saved. (TAMSU-E013)')).toBeTruthy();
    fail = false;
    await press();
    expect(document.querySelector('[data-section="prompts"] .meta--danger')).toBeNull();
  });
});
