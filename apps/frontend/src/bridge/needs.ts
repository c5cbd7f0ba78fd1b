// The screen rule. A screen, tab, settings section, control or background
// step that calls a core command outside the core's table (a wrapper still
// `pending` in api.ts) declares what it needs with `needs`, and shows or
// runs only while `has` says the table holds all of it. The table is the
// one the interface was built against (COMMAND_NAMES, generated from the
// core's commands.json), so a screen appears by itself in the first build
// whose core has its rows; until then the user never meets a call the core
// cannot answer.
//
//   const TITLE_EDIT = needs('live view: title', ['session_meta_update']);
//   ...
//   {has(TITLE_EDIT) ? <input … onBlur={rename} /> : <h2>{title}</h2>}
import { COMMAND_NAMES, EVENT_NAMES } from './contract.gen';

// What a screen or section shows in place of itself while it cannot show.
export const NOT_AVAILABLE = 'Not available in this version.';

export interface Needs {
  // Who needs them, for the tests' messages.
  readonly what: string;
  readonly commands: readonly string[];
}

const declared: Needs[] = [];
// One table a page, whichever copy of this module asks: tests load modules
// afresh, and every copy must see the table their fake core presents.
const TABLE = Symbol.for('tamsu.core-command-table');
const page = globalThis as { [TABLE]?: Set<string> };
// The core's events share the set: their names (with ':' or '/') are never
// a command's.
const table = (page[TABLE] ??= new Set<string>([...COMMAND_NAMES, ...EVENT_NAMES]));

export function needs(what: string, commands: readonly string[]): Needs {
  const entry = { what, commands };
  declared.push(entry);
  return entry;
}

// True when the core has every command of `wanted`. Asked at render or call
// time, never once at import, so that tests can change the table.
export function has(wanted: Needs | readonly string[]): boolean {
  const commands = 'commands' in wanted ? wanted.commands : wanted;
  return commands.every((name) => table.has(name));
}

// True when the core sends `event`: a listener of an event it does not send
// yet waits for nothing.
export function hasEvent(event: string): boolean {
  return table.has(event);
}

// Every declaration made so far (the contract test checks their names).
export function declaredNeeds(): readonly Needs[] {
  return declared;
}

// The table as a test's fake core presents it: the core's, with rows (and
// events) a test brings for a screen of the future and without those it
// takes away.
export function presentTable(add: readonly string[] = [], remove: readonly string[] = []): void {
  table.clear();
  for (const name of [...COMMAND_NAMES, ...EVENT_NAMES]) table.add(name);
  for (const name of add) table.add(name);
  for (const name of remove) table.delete(name);
}
