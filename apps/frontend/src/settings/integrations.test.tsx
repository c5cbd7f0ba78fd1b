import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { IntegrationView } from '../bridge/contract.gen';
import { appError } from '../../test/fake-core/core.mjs';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import { detailLine } from './integrations';

vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  cleanup();
  removeFakeCore();
});

const OPS: IntegrationView = {
  id: 'i1',
  name: 'Ops',
  enabled: true,
  kind: 'webhook',
  webhook_url: 'https://h.example/x',
  auth_kind: 'header',
  auth_header_name: 'X-Api-Key',
  payloads: { summary: true, notes: false, transcript: true },
};
const PAGER: IntegrationView = { ...OPS, id: 'i2', name: 'Pager', enabled: false, auth_kind: 'bearer', auth_header_name: null, payloads: { summary: false, notes: false, transcript: false } };

async function section(rows: IntegrationView[], over: Record<string, unknown> = {}) {
  let list = rows;
  const core = installFakeCore({
    list_integrations: () => list,
    upsert_integration: () => OPS,
    delete_integration: ({ id }: { id: string }) => {
      list = list.filter((row) => row.id !== id);
      return null;
    },
    ...over,
  } as never);
  vi.resetModules();
  const { IntegrationsSection } = await import('./IntegrationsSection');
  render(<IntegrationsSection />);
  await act(() => settle(20));
  return core;
}

const sent = (core: { calls: { command: string; args: unknown }[] }, name: string) => core.calls.filter((c) => c.command === name).map((c) => c.args);
const type = (label: string | RegExp, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
// Adds the destination "Ops" through the form, as a user does.
const addOps = async () => {
  fireEvent.click(screen.getByRole('button', { name: '+ Add destination' }));
  type('Name', 'Ops');
  type(/Webhook URL/, 'https://h.example/x');
  fireEvent.click(screen.getByRole('button', { name: 'Save' }));
  await act(() => settle(20));
};

describe('the destination lines', () => {
  it('name the kind, address, authentication and what is sent', () => {
    expect(detailLine(OPS)).toBe('webhook · https://h.example/x · auth: header X-Api-Key · sends: summary, transcript');
    expect(detailLine(PAGER)).toBe('webhook · https://h.example/x · auth: bearer · sends: nothing');
  });
});

describe('Settings → Integrations', () => {
  it('lists the destinations, a disabled one tagged, and "No destinations yet." only once loaded and not adding', async () => {
    let answer: (rows: IntegrationView[]) => void = () => {};
    await section([], { list_integrations: () => new Promise((resolve) => (answer = resolve)) });
    expect(screen.queryByText('No destinations yet.')).toBeNull();
    await act(async () => {
      answer([]);
      await settle(20);
    });
    expect(screen.getByText('No destinations yet.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '+ Add destination' }));
    expect(screen.queryByText('No destinations yet.')).toBeNull();
    cleanup();

    await section([OPS, PAGER]);
    const pager = document.querySelector('[data-integration="Pager"]') as HTMLElement;
    expect(within(pager).getByText('disabled')).toBeTruthy();
    expect(document.querySelector('[data-integration="Ops"] .list-row__off')).toBeNull();
  });

  it('starts a new destination with none, summary and enabled; Save waits for a name and an address', async () => {
    const core = await section([]);
    fireEvent.click(screen.getByRole('button', { name: '+ Add destination' }));
    expect(screen.getByText('New destination')).toBeTruthy();
    expect(screen.queryByLabelText('keep current')).toBeNull();
    expect((screen.getByLabelText('none') as HTMLInputElement).checked).toBe(true);
    expect((screen.getByLabelText('summary') as HTMLInputElement).checked).toBe(true);
    expect((screen.getByLabelText('notes') as HTMLInputElement).checked).toBe(false);
    expect((screen.getByLabelText(/enabled/) as HTMLInputElement).checked).toBe(true);
    const save = screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement;
    type('Name', '   ');
    type(/Webhook URL/, 'https://h.example/x');
    expect(save.disabled).toBe(true);
    type('Name', 'Team hook');
    expect(save.disabled).toBe(false);
    fireEvent.click(screen.getByLabelText('bearer token'));
    type('Bearer token', 't-123');
    fireEvent.click(save);
    await act(() => settle(20));
    expect(sent(core, 'upsert_integration')).toEqual([
      {
        req: {
          id: null,
          name: 'Team hook',
          enabled: true,
          webhook_url: 'https://h.example/x',
          auth: { type: 'bearer', token: 't-123' },
          payloads: { summary: true, notes: false, transcript: false },
        },
      },
    ]);
    expect(screen.queryByText('New destination')).toBeNull();
  });

  it('edits with the secret kept unless replaced; a refusal shows under the buttons with the typed secret kept', async () => {
    let refuse = false;
    const core = await section([OPS], {
      upsert_integration: () => {
        if (refuse) throw appError('TAMSU-E014', 'auth header X Key is not a valid HTTP field name', 'config: auth header X Key is not a valid HTTP field name');
        return OPS;
      },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Edit' }));
    expect(screen.getByText('Edit “Ops”')).toBeTruthy();
    expect((screen.getByLabelText('keep current') as HTMLInputElement).checked).toBe(true);
    expect(screen.getByText('Currently using header “X-Api-Key” — leave this to keep it, or pick another option to replace it.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await act(() => settle(20));
    expect((sent(core, 'upsert_integration')[0] as { req: { id: string; auth: unknown } }).req).toMatchObject({ id: 'i1', auth: { type: 'keep' } });

    refuse = true;
    fireEvent.click(screen.getByRole('button', { name: 'Edit' }));
    fireEvent.click(screen.getByLabelText('custom header'));
    expect((screen.getByLabelText('Header name (e.g. X-API-Key)') as HTMLInputElement).value).toBe('X-Api-Key');
    type('Header name (e.g. X-API-Key)', 'X Key');
    type('Header value', 's3');
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await act(() => settle(20));
    expect(screen.getByRole('alert').textContent).toBe('auth header X Key is not a valid HTTP field name (TAMSU-E014)');
    expect((screen.getByLabelText('Header value') as HTMLInputElement).value).toBe('s3');
    expect(screen.getByText('Edit “Ops”')).toBeTruthy();
  });

  // The editor of the other row (or, after Cancel, the same one opened
  // again) holds what the user is typing: the first save's late answer
  // closes only its own editor.
  it.each([
    ['another row', 'Pager', 'Edit “Pager”'],
    ['the same row opened again', 'Ops', 'Edit “Ops”'],
  ])('a save answered after %s was opened for editing leaves that editor open', async (_name, row, title) => {
    let answer: () => void = () => {};
    const core = await section([OPS, PAGER], { upsert_integration: () => new Promise((resolve) => (answer = () => resolve(OPS))) });
    const edit = (name: string) => fireEvent.click(within(document.querySelector(`[data-integration="${name}"]`) as HTMLElement).getByRole('button', { name: 'Edit' }));
    edit('Ops');
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    edit(row);
    type('Name', 'Renamed');
    await act(async () => {
      answer();
      await settle(20);
    });
    expect(screen.getByText(title)).toBeTruthy();
    expect((screen.getByLabelText('Name') as HTMLInputElement).value).toBe('Renamed');
    expect(sent(core, 'upsert_integration')).toHaveLength(1);
  });

  it('a slow first reading never replaces the one read after a save', async () => {
    let list: IntegrationView[] = [];
    const held: (() => void)[] = [];
    await section([], {
      list_integrations: () => {
        const now = [...list];
        if (held.length > 0 || list.length > 0) return now;
        return new Promise((resolve) => held.push(() => resolve(now)));
      },
      upsert_integration: () => {
        list = [OPS];
        return OPS;
      },
    });
    await addOps();
    expect(document.querySelector('[data-integration="Ops"]')).toBeTruthy();
    await act(async () => {
      held.forEach((release) => release());
      await settle(20);
    });
    expect(document.querySelector('[data-integration="Ops"]')).toBeTruthy();
    expect(screen.queryByText('No destinations yet.')).toBeNull();
  });

  it('deletes after the confirmation, which cannot be cancelled while it runs', async () => {
    let finish: () => void = () => {};
    const core = await section([OPS], {
      delete_integration: () => new Promise<null>((resolve) => (finish = () => resolve(null))),
    });
    fireEvent.click(screen.getByRole('button', { name: 'Actions for Ops' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
    expect(screen.getByText('Delete destination "Ops"?')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    await act(() => settle(10));
    expect(screen.getByRole('button', { name: 'Deleting…' })).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Cancel' }) as HTMLButtonElement).disabled).toBe(true);
    expect(sent(core, 'delete_integration')).toEqual([{ id: 'i1' }]);
    await act(async () => {
      finish();
      await settle(20);
    });
    expect(screen.queryByText('Delete destination "Ops"?')).toBeNull();
    expect(sent(core, 'list_integrations')).toHaveLength(2);
  });

  // The reading after a deletion can be slow: the row must not stay with an
  // Edit whose Save sends a destination that is gone.
  it('a deleted destination leaves the list at once, before the list is read again', async () => {
    let list = [OPS, PAGER];
    let hold = false;
    const held: (() => void)[] = [];
    await section([], {
      list_integrations: () => {
        const now = [...list];
        return hold ? new Promise((resolve) => held.push(() => resolve(now))) : now;
      },
      delete_integration: ({ id }: { id: string }) => {
        list = list.filter((row) => row.id !== id);
        return null;
      },
    });
    hold = true;
    fireEvent.click(screen.getByRole('button', { name: 'Actions for Ops' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    await act(() => settle(20));
    expect(held).toHaveLength(1);
    expect(document.querySelector('[data-integration="Ops"]')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Actions for Ops' })).toBeNull();
    expect(document.querySelector('[data-integration="Pager"]')).toBeTruthy();
    hold = false;
    await act(async () => {
      held.forEach((release) => release());
      await settle(20);
    });
    expect(document.querySelector('[data-integration="Ops"]')).toBeNull();
    expect(document.querySelector('[data-integration="Pager"]')).toBeTruthy();
  });

  it('a deletion that failed and then went through leaves no failure on the section', async () => {
    let fail = true;
    let list = [OPS];
    await section([], {
      list_integrations: () => list,
      delete_integration: ({ id }: { id: string }) => {
        if (fail) throw appError('TAMSU-E013', 'The destinations could not be saved.', 'io: write integrations.json');
        list = list.filter((row) => row.id !== id);
        return null;
      },
    });
    const remove = async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Actions for Ops' }));
      fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
      fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
      await act(() => settle(20));
    };
    await remove();
    expect(screen.getByRole('alert').textContent).toBe('The destinations could not be saved. (TAMSU-E013)');
    expect(document.querySelector('[data-integration="Ops"]')).toBeTruthy();
    fail = false;
    await remove();
    expect(document.querySelector('[data-integration="Ops"]')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('a reading that failed leaves no failure once a save has brought the destinations', async () => {
    let reads = 0;
    await section([], {
      list_integrations: () => {
        reads += 1;
        if (reads === 1) throw appError('TAMSU-E013', 'The destinations could not be read.', 'io: read integrations.json');
        return [OPS];
      },
    });
    expect(screen.getByRole('alert').textContent).toBe('The destinations could not be read. (TAMSU-E013)');
    await addOps();
    expect(document.querySelector('[data-integration="Ops"]')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
