// Checks the interface's wrappers against the core's command table: every
// command of the core has a wrapper, and each wrapper sends exactly the
// command's argument keys, in order, each value of its argument's type.
import { existsSync, readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkValue, sampleValue, typesOf, type ContractTable } from '../../contract/contract.mjs';
import type { FakeCore } from '../fake-core/core.mjs';
import { installFakeCore, removeFakeCore } from '../fake-core/inProcess';

const here = dirname(fileURLToPath(import.meta.url));
export const TABLE_PATH = process.env.TAMSU_COMMANDS_JSON ?? resolve(here, '../../../../build/release/app/commands.json');

// The core's table; throws when it is not there, so a test without it fails
// rather than passing on nothing.
export function loadTable(path = TABLE_PATH): ContractTable {
  if (!existsSync(path)) {
    throw new Error(`the core's command table ${path} is missing: build the core first (scripts/build.sh release)`);
  }
  return JSON.parse(readFileSync(path, 'utf8')) as ContractTable;
}

export type Wrapper = (...args: never[]) => Promise<unknown>;
export interface Sent {
  command: string;
  args: Record<string, unknown>;
}

// What each wrapper sends when called with its samples (or plain texts for
// a wrapper without any), answered by a fake core that replies to the
// core's commands with a value of their reply type.
export async function sentByWrappers(
  table: ContractTable,
  wrappers: Record<string, Wrapper>,
  samples: Record<string, unknown[]>,
): Promise<Map<string, Sent>> {
  const types = typesOf(table);
  const core: FakeCore = installFakeCore();
  for (const row of table.commands) core.script(row.name, () => sampleValue(row.reply, types));
  const sent = new Map<string, Sent>();
  try {
    for (const [name, fn] of Object.entries(wrappers)) {
      const before = core.calls.length;
      const args = samples[name] ?? Array.from({ length: fn.length }, (_, i) => `arg${i}`);
      if (!samples[name] && name.endsWith('Stream')) args[args.length - 1] = () => {};
      await (fn as (...a: unknown[]) => Promise<unknown>)(...args).catch(() => {});
      if (core.calls.length === before + 1) sent.set(name, core.calls[core.calls.length - 1]);
    }
  } finally {
    // The wrappers of the commands the core has not yet send outside its
    // table on purpose: what they send is what is looked at here.
    core.strays.length = 0;
    removeFakeCore();
  }
  return sent;
}

// Every fault of the wrappers against the table, one line each.
export function contractProblems(table: ContractTable, sent: Map<string, Sent>, wrapperNames: string[]): string[] {
  const types = typesOf(table);
  const problems: string[] = [];
  for (const name of wrapperNames) if (!sent.has(name)) problems.push(`${name} sends no command`);
  const byCommand = new Map<string, [string, Sent][]>();
  for (const entry of sent) byCommand.set(entry[1].command, [...(byCommand.get(entry[1].command) ?? []), entry]);
  for (const row of table.commands) {
    const wrappers = byCommand.get(row.name) ?? [];
    if (wrappers.length === 0) problems.push(`no wrapper sends ${row.name}`);
    for (const [name, { args }] of wrappers) {
      const expected = row.args.map((a) => a.key);
      const keys = Object.keys(args);
      if (keys.join(',') !== expected.join(',')) {
        problems.push(`${name} → ${row.name}: sends keys [${keys.join(', ')}], the core reads [${expected.join(', ')}]`);
        continue;
      }
      for (const arg of row.args) {
        const value = args[arg.key];
        if (arg.ts === 'channel') {
          if (!/^__CHANNEL__:\d+$/.test(String(value))) problems.push(`${name} → ${row.name}: ${arg.key} is not a channel`);
          continue;
        }
        for (const p of checkValue(arg.ts, value, types, arg.key)) problems.push(`${name} → ${row.name}: ${p}`);
      }
    }
  }
  return problems;
}
