// The interface contract as the core describes it in commands.json: its
// small type vocabulary ("string", "number", "boolean", "null", "unknown",
// "ArrayBuffer" for a command's raw byte answer,
// named record types, 'literals', T[] and A | B), a checker of values
// against it, and the TypeScript the interface's wrappers import.

// Parses one type text into {kind: 'name'|'literal'|'list'|'union', ...};
// throws on text outside the vocabulary.
export function parseType(text) {
  let at = 0;
  const blanks = () => {
    while (text[at] === ' ') at += 1;
  };
  const fail = (what) => {
    throw new Error(`${what} at ${at} of "${text}"`);
  };
  const take = (c) => {
    blanks();
    if (text[at] !== c) return false;
    at += 1;
    return true;
  };
  function atom() {
    blanks();
    if (take('(')) {
      const inner = union();
      if (!take(')')) fail('expected )');
      return inner;
    }
    if (text[at] === "'") {
      const end = text.indexOf("'", at + 1);
      if (end <= at + 1) fail('unclosed literal');
      const value = text.slice(at + 1, end);
      at = end + 1;
      return { kind: 'literal', value };
    }
    const m = /^[A-Za-z_][A-Za-z0-9_]*/.exec(text.slice(at));
    if (!m) fail('expected a type');
    at += m[0].length;
    return { kind: 'name', name: m[0] };
  }
  function postfix() {
    let type = atom();
    while (take('[')) {
      if (!take(']')) fail('expected ]');
      type = { kind: 'list', of: type };
    }
    return type;
  }
  function union() {
    const options = [postfix()];
    while (take('|')) options.push(postfix());
    return options.length === 1 ? options[0] : { kind: 'union', options };
  }
  const type = union();
  blanks();
  if (at !== text.length) fail('unexpected text');
  return type;
}

const BUILTIN = new Set(['string', 'number', 'boolean', 'null', 'unknown', 'ArrayBuffer']);

// The named record types of a table, by name.
export function typesOf(table) {
  return new Map((table.types ?? []).map((t) => [t.name, t]));
}

// True when the value is of the option's kind: a list for a list, an
// object for a record type, a string for a literal.
function sameKind(option, v, types) {
  if (option.kind === 'list') return Array.isArray(v);
  if (option.kind === 'literal') return typeof v === 'string';
  if (option.kind !== 'name') return false;
  if (types.has(option.name)) return v !== null && typeof v === 'object' && !Array.isArray(v);
  return option.name === (v === null ? 'null' : typeof v);
}

// What is wrong with `value` as a `text`, one line a fault; empty when it
// fits. `path` names the value in the lines.
export function checkValue(text, value, types, path = 'value') {
  const problems = [];
  const describe = (v) => (v === null ? 'null' : Array.isArray(v) ? 'a list' : typeof v);
  function fits(type, v, where, out) {
    switch (type.kind) {
      case 'literal':
        if (v !== type.value) out.push(`${where}: expected '${type.value}', got ${JSON.stringify(v)}`);
        return;
      case 'list':
        if (!Array.isArray(v)) {
          out.push(`${where}: expected a list, got ${describe(v)}`);
          return;
        }
        v.forEach((item, i) => fits(type.of, item, `${where}[${i}]`, out));
        return;
      case 'union': {
        const tries = type.options.map((option) => {
          const inner = [];
          fits(option, v, where, inner);
          return inner;
        });
        if (tries.some((t) => t.length === 0)) return;
        // The faults of the option of the value's own kind (a record for an
        // object, a list for a list), else of the closest option.
        const same = type.options.findIndex((option) => sameKind(option, v, types));
        out.push(...(same >= 0 ? tries[same] : tries.reduce((a, b) => (b.length < a.length ? b : a))));
        return;
      }
      default:
        break;
    }
    const name = type.name;
    if (name === 'unknown') return;
    if (name === 'null') {
      if (v !== null) out.push(`${where}: expected null, got ${describe(v)}`);
      return;
    }
    if (name === 'string' || name === 'number' || name === 'boolean') {
      if (typeof v !== name) out.push(`${where}: expected ${name}, got ${describe(v)}`);
      return;
    }
    if (name === 'ArrayBuffer') {
      if (!(v instanceof ArrayBuffer)) out.push(`${where}: expected ArrayBuffer, got ${describe(v)}`);
      return;
    }
    const record = types.get(name);
    if (!record) {
      out.push(`${where}: no type ${name}`);
      return;
    }
    if (v === null || typeof v !== 'object' || Array.isArray(v)) {
      out.push(`${where}: expected ${name}, got ${describe(v)}`);
      return;
    }
    for (const field of record.fields) {
      if (!(field.key in v)) {
        if (!field.optional) out.push(`${where}.${field.key}: missing`);
        continue;
      }
      fits(parseType(field.type), v[field.key], `${where}.${field.key}`, out);
    }
    if (!record.open) {
      const known = new Set(record.fields.map((f) => f.key));
      for (const key of Object.keys(v)) if (!known.has(key)) out.push(`${where}.${key}: not a member of ${name}`);
    }
  }
  fits(parseType(text), value, path, problems);
  return problems;
}

// A value of the type, for tests that call a command without caring what it
// carries: the first option of a union, one item of a list, every required
// member of a record.
export function sampleValue(text, types) {
  function sample(type) {
    switch (type.kind) {
      case 'literal':
        return type.value;
      case 'list':
        return [sample(type.of)];
      case 'union':
        return sample(type.options[0]);
      default:
        break;
    }
    switch (type.name) {
      case 'string':
        return 'text';
      case 'number':
        return 7;
      case 'boolean':
        return true;
      case 'null':
      case 'unknown':
        return null;
      default: {
        const record = types.get(type.name);
        const value = {};
        for (const field of record?.fields ?? []) if (!field.optional) value[field.key] = sample(parseType(field.type));
        return value;
      }
    }
  }
  return sample(parseType(text));
}

function tsType(text) {
  const render = (type, inList) => {
    switch (type.kind) {
      case 'literal':
        return `'${type.value}'`;
      case 'list':
        return `${render(type.of, true)}[]`;
      case 'union': {
        const joined = type.options.map((o) => render(o, false)).join(' | ');
        return inList ? `(${joined})` : joined;
      }
      default:
        return type.name;
    }
  };
  if (text === 'channel') return 'ShellChannel';
  return render(parseType(text), false);
}

const quoteKey = (key) => (/^[A-Za-z_][A-Za-z0-9_]*$/.test(key) ? key : `'${key}'`);

// The TypeScript of the contract: the named types, the argument object and
// the reply of every command, and the payload of every event (names ending
// in "*" stand for their prefix).
export function renderContract(table) {
  const lines = [
    '// Generated from the core\'s commands.json by contract/generate.mjs at build time.',
    '// Do not edit: change the command rows or their types in the core.',
  ];
  if (table.commands.some((row) => row.args.some((a) => a.ts === 'channel'))) {
    lines.push("import type { ShellChannel } from './shell';");
  }
  lines.push('');
  for (const type of table.types ?? []) {
    lines.push(`export interface ${type.name} {`);
    for (const field of type.fields) lines.push(`  ${quoteKey(field.key)}${field.optional ? '?' : ''}: ${tsType(field.type)};`);
    if (type.open) lines.push('  [key: string]: unknown;');
    lines.push('}', '');
  }
  lines.push('export interface CommandArgs {');
  for (const row of table.commands) {
    const args = row.args.map((a) => `${quoteKey(a.key)}: ${tsType(a.ts)}`);
    lines.push(`  ${row.name}: ${args.length ? `{ ${args.join('; ')} }` : 'Record<string, never>'};`);
  }
  lines.push('}', '', 'export interface CommandReplies {');
  for (const row of table.commands) lines.push(`  ${row.name}: ${tsType(row.reply)};`);
  lines.push('}', '', 'export type CommandName = keyof CommandReplies;', '');
  // With EVENT_NAMES the values of the file: what decides, in the running
  // page, which screens and controls can show (src/bridge/needs.ts).
  lines.push("// The core's commands: a screen that needs any other does not show.", 'export const COMMAND_NAMES: readonly CommandName[] = [');
  for (const row of table.commands) lines.push(`  '${row.name}',`);
  lines.push('];', '', 'export interface CoreEvents {');
  for (const event of (table.events ?? []).filter((e) => !e.name.endsWith('*'))) {
    lines.push(`  '${event.name}': ${tsType(event.payload)};`);
  }
  lines.push('}', '', "// The core's events: a screen listens to another only once the core sends it.", 'export const EVENT_NAMES: readonly (keyof CoreEvents)[] = [');
  for (const event of (table.events ?? []).filter((e) => !e.name.endsWith('*'))) lines.push(`  '${event.name}',`);
  lines.push('];', '', '// Events sent once per request id, by the prefix of their names.', 'export interface CorePrefixEvents {');
  for (const event of (table.events ?? []).filter((e) => e.name.endsWith('*'))) {
    lines.push(`  '${event.name.slice(0, -1)}': ${tsType(event.payload)};`);
  }
  lines.push('}', '');
  return lines.join('\n');
}

// The contract's own faults: a type that does not parse, a name no type
// describes, a reply that is unknown.
export function tableProblems(table) {
  const types = typesOf(table);
  const problems = [];
  const check = (where, text, unknownAllowed) => {
    let names;
    try {
      names = [];
      const walk = (t) => {
        if (t.kind === 'name') names.push(t.name);
        else if (t.kind === 'list') walk(t.of);
        else if (t.kind === 'union') t.options.forEach(walk);
      };
      walk(parseType(text ?? ''));
    } catch (e) {
      problems.push(`${where}: ${e.message}`);
      return;
    }
    for (const name of names) {
      if (name === 'unknown' && !unknownAllowed) problems.push(`${where} is unknown`);
      if (!BUILTIN.has(name) && !types.has(name)) problems.push(`${where} names ${name}, which no type describes`);
    }
  };
  for (const row of table.commands) {
    check(`${row.name} reply`, row.reply, false);
    for (const arg of row.args) if (arg.ts !== 'channel') check(`${row.name} argument ${arg.key}`, arg.ts, true);
  }
  for (const type of types.values()) for (const f of type.fields) check(`${type.name}.${f.key}`, f.type, true);
  for (const event of table.events ?? []) check(`event ${event.name}`, event.payload, true);
  return problems;
}
