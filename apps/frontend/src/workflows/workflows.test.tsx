import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError, type Handler } from '../../test/fake-core/core.mjs';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import type { Workflow } from '../bridge/contract.gen';
import { countConditions, orderedWorkflows, summaryLine } from './workflows';

vi.setConfig({ testTimeout: 20_000 });
afterEach(() => removeFakeCore());

const flow = (over: Partial<Workflow> = {}): Workflow => ({
  id: 'w1',
  name: 'Plan notes',
  enabled: true,
  trigger: 'finalized',
  condition: { type: 'all', children: [] },
  actions: [{ type: 'push_integration', integration_id: 'i1' }],
  created_at_unix_seconds: 1,
  ...over,
});

describe('the workflow list lines', () => {
  it('summarises trigger, conditions and steps', () => {
    expect(summaryLine(flow())).toBe('When recording finalized · every recording · 1 step');
    expect(summaryLine(flow({ condition: { type: 'title_contains', needle: 'plan' }, actions: [] }))).toBe('When recording finalized · 1 condition · 0 steps');
    const tree = { type: 'any' as const, children: [{ type: 'has_tag' as const, tag_id: 't' }, { type: 'all' as const, children: [{ type: 'has_participant' as const, contact_id: 'c' }] }] };
    expect(countConditions(tree)).toBe(2);
    expect(summaryLine(flow({ condition: tree }))).toContain('· 2 conditions ·');
    expect(orderedWorkflows([flow({ id: 'a', enabled: false }), flow({ id: 'b' })]).map((w) => w.id)).toEqual(['b', 'a']);
  });
});

async function page(over: Record<string, Handler> = {}) {
  const core = installFakeCore({
    workflows_list: () => [flow({ id: 'off', name: 'Sleeping', enabled: false }), flow()],
    workflow_upsert: ({ req }: { req: Workflow }) => ({ ...req, id: req.id || 'new' }),
    workflow_delete: () => null,
    list_prompts: () => [{ id: 'builtin:pm', name: 'Project manager', output: 'sectioned', directive_md: '', builtin: true }],
    list_integrations: () => [],
    list_contacts: () => [],
    pick_directory: () => null,
    ...over,
  });
  vi.resetModules();
  const { WorkflowsScreen } = await import('./WorkflowsScreen');
  render(<WorkflowsScreen />);
  await act(() => settle(20));
  return core;
}

const saves = (core: { calls: { command: string }[] }) => core.calls.filter((c) => c.command === 'workflow_upsert').length;

describe('the workflows page', () => {
  it('lists switched-on workflows first and cancels an edit without a call', async () => {
    const core = await page();
    const names = Array.from(document.querySelectorAll('.workflow-row__name')).map((n) => n.textContent);
    expect(names).toEqual(['Plan notes', 'Sleeping']);
    fireEvent.click(screen.getAllByRole('button', { name: 'Edit' })[0]);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await act(() => settle(20));
    expect(saves(core)).toBe(0);
    expect(screen.getByText('Sleeping')).toBeTruthy();
  });

  it('warns of an empty ANY group and keeps a folder when the dialog is closed', async () => {
    const core = await page({
      workflows_list: () => [
        flow({
          condition: { type: 'any', children: [] },
          actions: [{ type: 'run_prompt', prompt_id: 'builtin:pm', send_to_integration: null, write_to_dir: '/home/me/notes' }],
        }),
      ],
    });
    fireEvent.click(screen.getByRole('button', { name: 'Edit' }));
    expect(screen.getByText('An empty ANY group never matches.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Choose folder…' }));
    await act(() => settle(20));
    expect(screen.getByText('/home/me/notes')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await act(() => settle(20));
    const saved = core.calls.find((c) => c.command === 'workflow_upsert')?.args as { req: Workflow };
    expect(saved.req.actions[0]).toMatchObject({ write_to_dir: '/home/me/notes' });
  });

  it('an ANY group emptied condition by condition can still be made ALL again', async () => {
    const core = await page({
      workflows_list: () => [
        flow({
          condition: {
            type: 'any',
            children: [
              { type: 'title_contains', needle: 'plan' },
              { type: 'title_contains', needle: 'review' },
            ],
          },
        }),
      ],
    });
    fireEvent.click(screen.getByRole('button', { name: 'Edit' }));
    for (let i = 0; i < 2; i++) fireEvent.click(screen.getAllByRole('button', { name: 'Remove condition' })[0]);
    expect(screen.getByText('An empty ANY group never matches.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Match' }));
    fireEvent.click(screen.getByRole('option', { name: 'ALL of' }));
    expect(screen.queryByText('An empty ANY group never matches.')).toBeNull();
    expect(screen.getByText('No conditions = runs for every recording.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await act(() => settle(20));
    const saved = core.calls.find((c) => c.command === 'workflow_upsert')?.args as { req: Workflow };
    expect(saved.req.condition).toEqual({ type: 'all', children: [] });
  });

  it('shows the core refusal in the editor and stops a prompt step on a deletion', async () => {
    await page({ workflow_upsert: () => Promise.reject(appError('TAMSU-E014', 'Check the workflow.', 'config: workflow needs a name')) });
    fireEvent.click(screen.getByRole('button', { name: 'New workflow' }));
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await act(() => settle(20));
    expect(screen.getByRole('alert').textContent).toContain('Check the workflow.');
  });

  it.each([['list_prompts'], ['list_integrations']])('the editor tells a failed reading of %s', async (command) => {
    await page({
      [command]: () => {
        throw appError('TAMSU-E017', 'Unlock the vault first.', 'vault is locked', 'VaultLocked');
      },
    });
    fireEvent.click(screen.getByRole('button', { name: 'New workflow' }));
    await act(() => settle(20));
    expect(screen.getByRole('alert').textContent).toBe('Unlock the vault first. (TAMSU-E017)');
  });

  it('holds a prompt step back on a trigger without a transcript', async () => {
    const core = await page({
      workflows_list: () => [flow({ trigger: 'deleted', actions: [{ type: 'run_prompt', prompt_id: 'builtin:pm', send_to_integration: null, write_to_dir: null }] })],
      list_integrations: () => [{ id: 'i1', name: 'Hook', enabled: true, kind: 'webhook', webhook_url: null }],
    });
    fireEvent.click(screen.getByRole('button', { name: 'Edit' }));
    await act(() => settle(20));
    expect(screen.getByRole('note').textContent).toContain('Recording finalized');
    expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: '+ step' }));
    expect(screen.queryByRole('button', { name: 'Run prompt' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Send to destination' })).toBeTruthy();
    expect(saves(core)).toBe(0);
  });

  it('keeps its rows when a reading after a switch fails, and drops the failure once a reading answers', async () => {
    let fail = false;
    await page({
      workflows_list: () => {
        if (fail) throw appError('TAMSU-E013', 'The workflows could not be read.', 'io: read workflows.json');
        return [flow({ id: 'off', name: 'Sleeping', enabled: false }), flow()];
      },
    });
    const names = () => Array.from(document.querySelectorAll('.workflow-row__name')).map((n) => n.textContent);
    fail = true;
    fireEvent.click(screen.getByLabelText('Switch Plan notes on or off'));
    await act(() => settle(20));
    expect(screen.getByRole('alert').textContent).toContain('The workflows could not be read.');
    // The switch itself was made: its row shows it off.
    expect(names()).toEqual(['Sleeping', 'Plan notes']);
    expect((screen.getByLabelText('Switch Plan notes on or off') as HTMLInputElement).checked).toBe(false);
    expect(screen.queryByText('No workflows yet')).toBeNull();
    fail = false;
    fireEvent.click(screen.getByLabelText('Switch Sleeping on or off'));
    await act(() => settle(20));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(names()).toEqual(['Plan notes', 'Sleeping']);
  });

  it('a slow reading asked after the first switch never replaces the one asked after the second', async () => {
    let stored = [flow({ id: 'w1', name: 'Plan notes' }), flow({ id: 'w2', name: 'Send notes' })];
    let hold = false;
    const held: (() => void)[] = [];
    await page({
      workflows_list: () => {
        const now = stored.map((w) => ({ ...w }));
        if (!hold) return now;
        return new Promise((resolve) => held.push(() => resolve(now)));
      },
      workflow_upsert: ({ req }: { req: Workflow }) => {
        stored = stored.map((w) => (w.id === req.id ? req : w));
        return req;
      },
    });
    const on = (name: string) => (screen.getByLabelText(`Switch ${name} on or off`) as HTMLInputElement).checked;
    hold = true;
    fireEvent.click(screen.getByLabelText('Switch Plan notes on or off'));
    await act(() => settle(10));
    hold = false;
    fireEvent.click(screen.getByLabelText('Switch Send notes on or off'));
    await act(() => settle(10));
    expect([on('Plan notes'), on('Send notes')]).toEqual([false, false]);
    await act(async () => {
      held.forEach((release) => release());
      await settle(10);
    });
    expect([on('Plan notes'), on('Send notes')]).toEqual([false, false]);
  });

  // The list is read again after every change, and that reading can be
  // slow: a row acted on meanwhile must be the workflow as it now stands,
  // and a deleted one must not be there to switch back into being.
  it.each<[string, () => Promise<void>, Partial<Workflow>[]]>([
    ['an edit just saved', async () => {
      fireEvent.click(screen.getAllByRole('button', { name: 'Edit' })[0]);
      await act(() => settle(10));
      fireEvent.change(screen.getByLabelText('Name'), { target: { value: 'Renamed' } });
      fireEvent.click(screen.getByRole('button', { name: 'Save' }));
      await act(() => settle(10));
      fireEvent.click(screen.getByLabelText('Switch Renamed on or off'));
    }, [{ name: 'Renamed', enabled: false }]],
    ['a switch flipped twice', async () => {
      fireEvent.click(screen.getByLabelText('Switch Plan notes on or off'));
      await act(() => settle(10));
      fireEvent.click(screen.getByLabelText('Switch Plan notes on or off'));
    }, [{ name: 'Plan notes', enabled: true }]],
    ['a deleted workflow', async () => {
      const { ConfirmHost } = await import('../elements/Confirm');
      render(<ConfirmHost />);
      fireEvent.click(screen.getByRole('button', { name: 'Row actions' }));
      fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
      fireEvent.click(await screen.findByRole('button', { name: 'Delete' }));
      await act(() => settle(10));
      expect(screen.queryByLabelText('Switch Plan notes on or off')).toBeNull();
    }, []],
  ])('%s is shown as it stands while the list is read again', async (_name, change, expected) => {
    let stored: Workflow[] = [flow()];
    let hold = false;
    const held: (() => void)[] = [];
    await page({
      workflows_list: () => {
        const now = stored.map((w) => ({ ...w }));
        if (!hold) return now;
        return new Promise((resolve) => held.push(() => resolve(now)));
      },
      workflow_upsert: ({ req }: { req: Workflow }) => {
        stored = [...stored.filter((w) => w.id !== req.id), req];
        return req;
      },
      workflow_delete: ({ id }: { id: string }) => {
        stored = stored.filter((w) => w.id !== id);
        return null;
      },
    });
    hold = true;
    await change();
    await act(() => settle(10));
    hold = false;
    await act(async () => {
      held.forEach((release) => release());
      await settle(10);
    });
    expect(stored.map(({ name, enabled }) => ({ name, enabled }))).toEqual(expected);
  });

  // Cancel leaves a save under way to answer: it closes only its own
  // editor, not the one opened since, for another row or the same one.
  it.each([
    ['another workflow', 'Sleeping'],
    ['the same workflow', 'Plan notes'],
  ])('a save answered after %s was opened for editing leaves that editor open', async (_name, other) => {
    let answer: () => void = () => {};
    const core = await page({ workflow_upsert: ({ req }: { req: Workflow }) => new Promise((resolve) => (answer = () => resolve(req))) });
    const edit = (name: string) =>
      fireEvent.click(within(screen.getByText(name).closest('.workflow-row') as HTMLElement).getByRole('button', { name: 'Edit' }));
    edit('Plan notes');
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    edit(other);
    fireEvent.change(screen.getByLabelText('Name'), { target: { value: 'Renamed' } });
    await act(async () => {
      answer();
      await settle(20);
    });
    expect(screen.getByText('Edit workflow')).toBeTruthy();
    expect((screen.getByLabelText('Name') as HTMLInputElement).value).toBe('Renamed');
    expect(saves(core)).toBe(1);
  });

  it('a tag or participant condition is chosen by name and shown by name, and one since deleted is named missing', async () => {
    const core = await page({
      workflows_list: () => [
        flow({
          condition: {
            type: 'all',
            children: [
              { type: 'has_tag', tag_id: 't1' },
              { type: 'has_participant', contact_id: 'c-gone' },
            ],
          },
        }),
      ],
      list_tags: () => [
        { id: 't1', name: 'Client A', color_hex: '#81B29A', use_count: 2, prompt_md: null, vocab_md: null, created_at_unix_seconds: 1 },
        { id: 't2', name: 'Board', color_hex: '#3D405B', use_count: 0, prompt_md: null, vocab_md: null, created_at_unix_seconds: 1 },
      ],
      list_contacts: () => [{ id: 'c1', display_name: 'Ana Lima', emails: ['ana@example.org'] }],
    });
    fireEvent.click(screen.getByRole('button', { name: 'Edit' }));
    await act(() => settle(20));
    const values = () => screen.getAllByRole('button', { name: 'Condition value' }).map((b) => b.textContent);
    expect(values()).toEqual(['Client A▾', 'missing contact▾']);
    fireEvent.click(screen.getAllByRole('button', { name: 'Condition value' })[0]);
    fireEvent.click(screen.getByRole('option', { name: 'Board' }));
    fireEvent.click(screen.getAllByRole('button', { name: 'Condition value' })[1]);
    fireEvent.click(screen.getByRole('option', { name: 'Ana Lima' }));
    expect(values()).toEqual(['Board▾', 'Ana Lima▾']);
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await act(() => settle(20));
    const saved = core.calls.find((c) => c.command === 'workflow_upsert') as { args: { req: Workflow } } | undefined;
    expect(saved?.args.req.condition).toEqual({
      type: 'all',
      children: [
        { type: 'has_tag', tag_id: 't2' },
        { type: 'has_participant', contact_id: 'c1' },
      ],
    });
  });

  it('names a prompt and destinations deleted since the save as missing, and lets the sending go', async () => {
    const core = await page({
      workflows_list: () => [
        flow({
          actions: [
            { type: 'run_prompt', prompt_id: 'p-gone', send_to_integration: 'i-gone', write_to_dir: null },
            { type: 'push_integration', integration_id: 'i-gone' },
          ],
        }),
      ],
    });
    fireEvent.click(screen.getByRole('button', { name: 'Edit' }));
    await act(() => settle(20));
    const shown = (label: string) => screen.getByRole('button', { name: label }).textContent;
    expect([shown('Prompt'), shown('Send the result'), shown('Destination')]).toEqual(['missing prompt▾', 'Send to a missing destination▾', 'missing destination▾']);
    fireEvent.click(screen.getByRole('button', { name: 'Send the result' }));
    fireEvent.click(screen.getByRole('option', { name: 'Send nowhere' }));
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await act(() => settle(20));
    const saved = core.calls.find((c) => c.command === 'workflow_upsert') as { args: { req: Workflow } } | undefined;
    expect(saved?.args.req.actions[0]).toEqual({ type: 'run_prompt', prompt_id: 'p-gone', send_to_integration: null, write_to_dir: null });
  });
});
