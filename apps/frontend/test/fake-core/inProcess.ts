// Puts a fake core behind window.__TAMSU__ in the test's own window: the
// page API the shell's bootstrap defines, with the calls going straight to
// the fake core instead of over the wire.
import { COMMAND_NAMES } from '../../src/bridge/contract.gen';
import { presentTable } from '../../src/bridge/needs';
import type { EventMessage, ShellChannel, ShellPageApi } from '../../src/bridge/shell';
import { FakeCore, type Delivery, type Handler } from './core.mjs';

export interface FakeOptions {
  // The calling window's label.
  label?: string;
  // Rows the core has not yet, for a screen that shows once they land.
  landed?: string[];
  // Rows taken away, for a screen that must hide while they are missing.
  without?: string[];
}

// Every fake core installed in the current test.
const installed: FakeCore[] = [];

// The commands outside the core's table that were called since the last
// look; test/setup.ts fails every test that made one, and then forgets the
// test's cores.
export function takeStrays({ forget = false } = {}): string[] {
  const strays = installed.flatMap((core) => core.strays.splice(0));
  if (forget) installed.length = 0;
  return strays;
}

// The fake core answers the commands of the table the interface was built
// against (and, for the interface, the table is that one, changed as
// `options` says); a label alone names the window.
export function installFakeCore(commands: Record<string, Handler> = {}, options: FakeOptions | string = {}): FakeCore {
  const { label = 'main', landed = [], without = [] } = typeof options === 'string' ? { label: options } : options;
  presentTable(landed, without);
  const core = new FakeCore(commands, { names: COMMAND_NAMES, landed, without });
  installed.push(core);
  const channels = new Map<number, ShellChannel>();
  const listeners = new Map<string, Set<{ handler: (record: EventMessage) => void }>>();
  let nextId = 1;

  class Channel implements ShellChannel {
    readonly id = nextId++;
    onmessage: (message: unknown) => void;
    constructor(onmessage?: (message: unknown) => void) {
      this.onmessage = onmessage ?? (() => {});
      channels.set(this.id, this);
    }
    close() {
      channels.delete(this.id);
    }
    toJSON() {
      return `__CHANNEL__:${this.id}`;
    }
  }

  async function invoke(command: string, args: object = {}) {
    try {
      const answer = await core.handle(command, JSON.stringify(args));
      const value = answer.body === '' ? null : JSON.parse(answer.body);
      if (answer.status === 200) return value;
      throw { rejected: value };
    } catch (e) {
      if (e && typeof e === 'object' && 'rejected' in e) throw (e as { rejected: unknown }).rejected;
      throw e;
    } finally {
      for (const value of Object.values(args)) if (value instanceof Channel) value.close();
    }
  }

  const api: ShellPageApi = {
    label,
    invoke,
    Channel,
    async listen(event, handler) {
      const entry = { handler };
      let set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
      }
      set.add(entry);
      await invoke('plugin:event|listen', { event });
      return async () => {
        if (!set?.delete(entry)) return;
        await invoke('plugin:event|unlisten', { event });
      };
    },
  };

  core.deliver = async (delivery: Delivery) => {
    if ('channel' in delivery) {
      channels.get(delivery.channel)?.onmessage(delivery.message);
      return;
    }
    for (const entry of [...(listeners.get(delivery.event.event) ?? [])]) entry.handler(delivery.event);
  };

  Object.defineProperty(globalThis, '__TAMSU__', { value: api, configurable: true, writable: true });
  return core;
}

export function removeFakeCore(): void {
  delete (globalThis as { __TAMSU__?: unknown }).__TAMSU__;
  presentTable();
}

// Lets pending promise callbacks run.
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}
