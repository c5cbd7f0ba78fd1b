import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError, type Handler } from '../../test/fake-core/core.mjs';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import { applyErrorText, maskedCommand, readPortEntry } from './mcp';

vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  cleanup();
  removeFakeCore();
});

const TOKEN = 'A'.repeat(20) + 'b-_c' + 'Z'.repeat(19);
const COMMAND = `claude mcp add --transport http tamsu http://127.0.0.1:32479/mcp --header "Authorization: Bearer ${TOKEN}"`;

function status(over: Record<string, unknown> = {}) {
  return {
    enabled: true,
    running: true,
    port: 32479,
    token: TOKEN,
    endpoint: 'http://127.0.0.1:32479/mcp',
    claude_command: COMMAND,
    ...over,
  };
}

async function section(machine: Record<string, unknown>, over: Record<string, Handler> = {}) {
  let settings: Record<string, unknown> = { mcp_enabled: true, mcp_port: 32479, mcp_allow_write: false, nerd_mode: true, ...machine };
  const core = installFakeCore({
    machine_settings: () => ({ settings, machine: 'desk' }),
    update_machine_settings: ({ patch }: { patch: Record<string, unknown> }) => {
      settings = { ...settings, ...patch };
      return { settings, machine: 'desk' };
    },
    mcp_status: () => status(),
    mcp_apply: () => status(),
    mcp_port_available: () => true,
    ...over,
  });
  vi.resetModules();
  const { McpSection } = await import('./McpSection');
  render(<McpSection />);
  await act(async () => {
    await settle(30);
  });
  return { core, clipboard: (core as unknown as { clipboard: string[] }).clipboard };
}

async function typePort(text: string) {
  const field = screen.getByLabelText('Port') as HTMLInputElement;
  await act(async () => {
    fireEvent.change(field, { target: { value: text } });
    fireEvent.blur(field);
    await settle(30);
  });
  return field;
}

const commands = (core: { calls: { command: string }[] }, name: string) => core.calls.filter((c) => c.command === name).length;

describe('the port rule', () => {
  it('takes whole numbers from 1024 to 65535 and leaves the stored port alone', () => {
    for (const text of ['80', '3000.5', '65536', 'abc', '', '1e4']) expect(readPortEntry(text, 32479)).toEqual({ kind: 'invalid' });
    expect(readPortEntry('32479', 32479)).toEqual({ kind: 'same' });
    expect(readPortEntry(' 4000 ', 32479)).toEqual({ kind: 'probe', port: 4000 });
    expect(maskedCommand('x tok y tok', 'tok')).toBe('x ••• y •••');
    // Only a held port is said as one; other failures keep their own text.
    const locked = { kind: 'VaultLocked', code: 'TAMSU-E017', friendly: 'The vault is locked. Unlock it to continue.', message: 'vault is locked' };
    expect(applyErrorText(locked)).toBe(
      'The vault is locked. Unlock it to continue. (TAMSU-E017)',
    );
  });
});

describe('Settings → MCP', () => {
  it('refuses a bad port without a call, probes a new one and applies it while the server is on', async () => {
    const { core } = await section({});
    for (const text of ['80', '3000.5', '65536', 'abc', '']) {
      const field = await typePort(text);
      expect(screen.getByRole('alert').textContent).toBe('Port must be a whole number from 1024 to 65535.');
      expect(field.value).toBe('32479');
    }
    expect(commands(core, 'mcp_port_available')).toBe(0);
    await typePort('32479');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(commands(core, 'mcp_port_available')).toBe(0);
    await typePort('40000');
    expect(commands(core, 'mcp_port_available')).toBe(1);
    expect(commands(core, 'update_machine_settings')).toBe(1);
    expect(commands(core, 'mcp_apply')).toBe(1);
  });

  it('puts the stored port back when the probe finds it taken', async () => {
    const { core } = await section({}, { mcp_port_available: () => false });
    const field = await typePort('40001');
    expect(screen.getByRole('alert').textContent).toBe('Port 40001 is already in use — pick another.');
    expect(field.value).toBe('32479');
    expect(commands(core, 'update_machine_settings')).toBe(0);
  });

  it('saves a free port without applying while the server is off', async () => {
    const { core } = await section({ mcp_enabled: false }, { mcp_status: () => status({ enabled: false, running: false, token: '', claude_command: '' }) });
    await typePort('40002');
    expect(commands(core, 'update_machine_settings')).toBe(1);
    expect(commands(core, 'mcp_apply')).toBe(0);
  });

  it.each([
    [false, 'Read-only.'],
    [true, 'With write access on, they can also import meetings as text.'],
  ])('with write access %s the hint says %j', async (allow, said) => {
    await section({ mcp_allow_write: allow });
    const hint = document.querySelector('.set-group__hint')?.textContent ?? '';
    expect(hint).toContain(said);
    if (allow) expect(hint).not.toContain('Read-only');
  });

  it('shows the command masked, copies it whole and never puts the token in the page', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const { clipboard } = await section({});
      expect(screen.getByTestId('mcp-status').textContent).toBe('Running at http://127.0.0.1:32479/mcp');
      expect(document.body.textContent).not.toContain(TOKEN);
      expect(document.body.textContent).not.toContain(TOKEN.slice(0, 8));
      await act(async () => {
        fireEvent.click(screen.getByRole('button', { name: 'Copy command' }));
        await settle(10);
      });
      expect(clipboard).toEqual([COMMAND]);
      expect(screen.getByRole('button', { name: 'Copied ✓' })).toBeTruthy();
      await act(async () => {
        vi.advanceTimersByTime(1600);
        await settle(10);
      });
      expect(screen.getByRole('button', { name: 'Copy command' })).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it('tells a locked vault and a stopped server, and shows a failed apply under the switch', async () => {
    await section({}, { mcp_status: () => status({ running: false, token: '', claude_command: '' }) });
    expect(screen.getByTestId('mcp-status').textContent).toBe('Not running — check the log (port conflict?).');
    expect(
      screen.getByText(
        'Unlock the vault to reveal the connect command — the token is stored encrypted and is only available while Tamsu is unlocked.',
      ),
    ).toBeTruthy();
    cleanup();
    removeFakeCore();
    await section(
      { mcp_enabled: false },
      {
        mcp_apply: () => {
          throw { kind: 'Io', code: 'TAMSU-E013', message: 'mcp: bind 127.0.0.1:32479: Address already in use' };
        },
      },
    );
    await act(async () => {
      fireEvent.click(screen.getByRole('switch', { name: 'Enable the local MCP server' }));
      await settle(30);
    });
    expect(screen.getByRole('alert').textContent).toBe('Port 32479 is already in use — pick another.');
  });

  it.each([
    ['turned on', false, () => fireEvent.click(screen.getByRole('switch', { name: 'Enable the local MCP server' })), '32479'],
    [
      'moved to a port it cannot take',
      true,
      () => {
        const field = screen.getByLabelText('Port') as HTMLInputElement;
        fireEvent.change(field, { target: { value: '40003' } });
        fireEvent.blur(field);
      },
      '40003',
    ],
  ])('a server %s that does not start shows the state the program is in', async (_name, on, change, port) => {
    // The core's answers: the settings as saved, and a server that runs
    // until the failed start stopped it; its token shows only while the
    // server is enabled.
    let settings: Record<string, unknown> = { mcp_enabled: on, mcp_port: 32479, nerd_mode: true };
    let running = on;
    await section(settings, {
      machine_settings: () => ({ settings, machine: 'desk' }),
      update_machine_settings: ({ patch }: { patch: Record<string, unknown> }) => {
        settings = { ...settings, ...patch };
        return { settings, machine: 'desk' };
      },
      mcp_status: () =>
        settings.mcp_enabled === true ? status({ running }) : status({ enabled: false, running: false, token: '', claude_command: '' }),
      mcp_apply: () => {
        running = false;
        throw appError(
          'TAMSU-E013',
          `A file couldn't be read or written. mcp: bind 127.0.0.1:${settings.mcp_port}: Address already in use`,
          `io: mcp: bind 127.0.0.1:${settings.mcp_port}: Address already in use`,
          'Io',
        );
      },
    });
    await act(async () => {
      change();
      await settle(30);
    });
    expect(screen.getByRole('alert').textContent).toBe(`Port ${port} is already in use — pick another.`);
    expect(screen.getByTestId('mcp-status').textContent).toBe('Not running — check the log (port conflict?).');
    // The vault is open: the connect command shows, not the locked note.
    expect(screen.queryByText(/Unlock the vault to reveal/)).toBeNull();
    expect(screen.getByRole('button', { name: 'Copy command' })).toBeTruthy();
    expect((screen.getByLabelText('Port') as HTMLInputElement).value).toBe(port);
  });

  it('a slow first reading of the server never replaces the state the switch just applied', async () => {
    const held: (() => void)[] = [];
    await section(
      { mcp_enabled: false },
      { mcp_status: () => new Promise((resolve) => held.push(() => resolve(status({ enabled: false, running: false })))) },
    );
    await act(async () => {
      fireEvent.click(screen.getByRole('switch', { name: 'Enable the local MCP server' }));
      await settle(30);
    });
    expect(screen.getByTestId('mcp-status').textContent).toBe('Running at http://127.0.0.1:32479/mcp');
    await act(async () => {
      held.forEach((release) => release());
      await settle(30);
    });
    expect(screen.getByTestId('mcp-status').textContent).toBe('Running at http://127.0.0.1:32479/mcp');
  });

  it('a new token saved by a restart that fails is the one the command copies', async () => {
    // The core saves the new token before it restarts the server, which
    // then cannot take its port.
    const NEW = 'N'.repeat(43);
    let token = TOKEN;
    const { clipboard } = await section({}, {
      mcp_status: () => status({ running: false, token, claude_command: COMMAND.replace(TOKEN, token) }),
      mcp_regenerate_token: () => {
        token = NEW;
        throw appError(
          'TAMSU-E013',
          "A file couldn't be read or written. mcp: bind 127.0.0.1:32479: Address already in use",
          'io: mcp: bind 127.0.0.1:32479: Address already in use',
          'Io',
        );
      },
    });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Regenerate token' }));
      await settle(30);
    });
    expect(screen.getByRole('alert').textContent).toBe('Port 32479 is already in use — pick another.');
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Copy command' }));
      await settle(10);
    });
    expect(clipboard).toEqual([COMMAND.replace(TOKEN, NEW)]);
  });

  it('a new token that failed and then came leaves no failure under the switch', async () => {
    let fail = true;
    await section({}, {
      mcp_regenerate_token: () => {
        if (fail) throw appError('TAMSU-E017', 'Unlock the vault first.', 'vault is locked', 'VaultLocked');
        return status({ token: 'B'.repeat(43), claude_command: COMMAND.replace(TOKEN, 'B'.repeat(43)) });
      },
    });
    const regenerate = async () => {
      await act(async () => {
        fireEvent.click(screen.getByRole('button', { name: 'Regenerate token' }));
        await settle(30);
      });
    };
    await regenerate();
    expect(screen.getByRole('alert').textContent).toContain('Unlock the vault first.');
    fail = false;
    await regenerate();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
