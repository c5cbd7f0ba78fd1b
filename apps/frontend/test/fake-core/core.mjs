// A fake core for the interface's tests: a scripted command table and an
// event injector, answering calls as the shell's bridge does
// (docs/bridge-protocol.md): status 200 with the JSON result, 400 with the
// JSON failure; channel messages and events are handed to a delivery
// function, which puts them into the page the way the shell does.

import { checkValue, typesOf } from '../../contract/contract.mjs';

const CHANNEL = /^__CHANNEL__:(\d+)$/;

// The module commands the interface calls, the only ones the shell grants.
const GRANTED = new Set([
  'plugin:event|listen',
  'plugin:event|unlisten',
  'plugin:window|theme',
  'plugin:window|set_theme',
  'plugin:window|start_dragging',
  'plugin:window|internal_toggle_maximize',
  'plugin:webview|set_webview_zoom',
  'plugin:clipboard-manager|write_text',
]);

// Commands the small windows may not call (the vault and its keys; the
// core's whole list is in app/permissions).
const MAIN_WINDOW_ONLY = new Set([
  'change_vault_passphrase',
  'content_key_start_new',
  'encryption_status',
  'init_vault_machine_mode',
  'lock_vault',
  'recovery_words_acknowledge',
  'recovery_words_restore',
  'recovery_words_show',
  'reset_vault',
  'switch_vault_mode',
  'unlock_vault',
  'vault_kind',
  'vault_status',
  'vault_trust',
]);

const EVENT_NAME = /^[A-Za-z0-9\-/:_]+$/;
const invalidArgs = (command, key, message) => `invalid args \`${key}\` for command \`${command}\`: ${message}`;

// The channel ids of a call's arguments: top-level members holding
// "__CHANNEL__:<id>" with an id from 1 to 2^32 - 1, in member order.
export function channelIds(args) {
  if (args === null || typeof args !== 'object' || Array.isArray(args)) return [];
  const ids = [];
  for (const value of Object.values(args)) {
    const m = typeof value === 'string' ? CHANNEL.exec(value) : null;
    const id = m ? Number(m[1]) : 0;
    if (id >= 1 && id <= 0xffffffff) ids.push(id);
  }
  return ids;
}

// JSON for a script: the line and paragraph separators escaped, which a
// script's string may not hold raw in every engine.
const scriptJson = (value) => JSON.stringify(value).replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029');

// What the shell evaluates in the page for an event or a channel message.
export function deliveryScript(delivery) {
  return 'event' in delivery
    ? `window.__TAMSU_IPC__.event(${scriptJson(delivery.event)});`
    : `window.__TAMSU_IPC__.channel(${delivery.channel},${scriptJson(delivery.message)});`;
}

export class Failure {
  constructor(value) {
    this.value = value;
  }
}

// The command error record, keys in the dispatcher's order.
export function appError(code, friendly, message, kind = 'Config') {
  return new Failure({ code, friendly, kind, message });
}

export const DEFAULT_BUILD_INFO = { version: '1.3.7', sha: 'f00dfee', tagged: false };

// open_external as the core answers it: only http(s) links open.
function openExternal({ url }) {
  if (!/^https?:\/\//i.test(url)) {
    throw appError('TAMSU-E014', 'only http(s) URLs may be opened', 'config: only http(s) URLs may be opened');
  }
  return null;
}

export class FakeCore {
  // commands: name → (args, context) => result (or a promise of it); throw a
  // Failure to fail the call. deliver: ({event} | {channel, message}) =>
  // promise, set by the host. The core's table is `contract` (its
  // commands.json; with it the arguments of its commands are read as the
  // core reads them, and results and event payloads must fit their types,
  // so a test's scripted answer cannot drift from the core) or, without
  // the types, `names`. `landed` adds rows the core has not yet, for a test
  // of a screen that shows once they land; `without` takes rows away.
  // The fake answers only the table's commands: scripting another throws,
  // and a call of another is answered as the shell answers it and kept in
  // `strays`, which the test harnesses fail on.
  constructor(commands = {}, { contract = null, names = null, landed = [], without = [] } = {}) {
    const table = contract ? contract.commands.map((row) => row.name) : names;
    if (!table) throw new Error("fake core: give it the core's table (contract or names)");
    this.table = new Set([...table, ...landed]);
    for (const name of without) this.table.delete(name);
    this.commands = {};
    for (const [name, handler] of Object.entries({ build_info: () => DEFAULT_BUILD_INFO, open_external: openExternal })) {
      if (this.table.has(name)) this.commands[name] = handler;
    }
    for (const [name, handler] of Object.entries(commands)) this.script(name, handler);
    this.contract = contract;
    this.rows = new Map((contract?.commands ?? []).map((row) => [row.name, row]));
    this.types = contract ? typesOf(contract) : new Map();
    this.calls = [];
    this.strays = [];
    // Playback copies by address (tamsu://localhost/playback/…), bytes.
    this.playback = new Map();
    this.listening = new Map();
    this.clipboard = [];
    this.deliver = async () => {};
  }

  script(name, handler) {
    if (!name.startsWith('plugin:') && !this.table.has(name)) {
      throw new Error(`fake core: ${name} is not a command of the core's table; name it in \`landed\` to test a screen for when its row lands`);
    }
    this.commands[name] = handler;
  }

  // Sends a core event to the page if it listens to it.
  async emit(event, payload = null) {
    if (this.contract) {
      const row = this.contract.events.find((e) => (e.name.endsWith('*') ? event.startsWith(e.name.slice(0, -1)) : e.name === event));
      if (row) {
        const problems = checkValue(row.payload, payload, this.types, event);
        if (problems.length) throw new Error(`fake core: ${problems.join('; ')}`);
      }
    }
    if (!this.listening.get(event)) return false;
    await this.deliver({ event: { event, payload } });
    return true;
  }

  listens(event) {
    return (this.listening.get(event) ?? 0) > 0;
  }

  // One call as the shell's bridge answers it: `window` is the calling
  // window's label, `method` the request's.
  async handle(command, bodyText, { window = 'main', method = 'POST' } = {}) {
    if (method !== 'POST') return { status: 405, body: '' };
    let args;
    try {
      args = JSON.parse(bodyText === '' ? '{}' : bodyText);
    } catch {
      return { status: 400, body: JSON.stringify("the call's body is not JSON") };
    }
    this.calls.push({ command, args });
    const refused = { status: 400, body: JSON.stringify(`Command ${command} not allowed by ACL`) };
    if (command.startsWith('plugin:') && !GRANTED.has(command)) return refused;
    if (window !== 'main' && MAIN_WINDOW_ONLY.has(command)) return refused;
    if (command === 'plugin:event|listen' || command === 'plugin:event|unlisten') {
      if (typeof args?.event !== 'string') {
        return { status: 400, body: JSON.stringify(invalidArgs(command.slice(command.indexOf('|') + 1), 'event', 'expected a text')) };
      }
      if (!EVENT_NAME.test(args.event)) return { status: 400, body: JSON.stringify('invalid event name') };
    }
    if (command === 'plugin:event|listen') {
      this.listening.set(args.event, (this.listening.get(args.event) ?? 0) + 1);
      return { status: 200, body: 'null' };
    }
    if (command === 'plugin:event|unlisten') {
      this.listening.set(args.event, Math.max(0, (this.listening.get(args.event) ?? 0) - 1));
      return { status: 200, body: 'null' };
    }
    if (command === 'plugin:clipboard-manager|write_text') {
      this.clipboard.push(args.text);
      return { status: 200, body: 'null' };
    }
    const notFound = { status: 400, body: JSON.stringify(`Command ${command} not found`) };
    if (!command.startsWith('plugin:') && !this.table.has(command)) {
      this.strays.push(command);
      return notFound;
    }
    const handler = this.commands[command];
    if (!handler) return notFound;
    const row = this.rows.get(command);
    if (row) {
      for (const arg of row.args) {
        const value = args?.[arg.key];
        const optional = arg.type.endsWith('?') || arg.type.startsWith('record?:');
        if (value === undefined || (value === null && !optional)) {
          if (optional) continue;
          return { status: 400, body: JSON.stringify(invalidArgs(command, arg.key, `command ${command} missing required key ${arg.key}`)) };
        }
        const problems = arg.ts === 'channel' ? (CHANNEL.test(String(value)) ? [] : ['not a channel']) : checkValue(arg.ts, value, this.types, arg.key);
        if (problems.length) return { status: 400, body: JSON.stringify(invalidArgs(command, arg.key, problems.join('; '))) };
      }
    }
    const context = {
      // The sender of a channel argument, as the shell reads it from the
      // call's top-level arguments.
      channel: (key) => {
        const [id] = channelIds({ [key]: args?.[key] });
        if (id === undefined) throw new Error(`no channel in argument ${key}`);
        return (message) => this.deliver({ channel: id, message });
      },
    };
    let result;
    try {
      result = await handler(args, context);
    } catch (e) {
      if (e instanceof Failure) return { status: 400, body: JSON.stringify(e.value) };
      return { status: 400, body: JSON.stringify(String(e?.message ?? e)) };
    }
    if (result === undefined) result = null;
    if (row) {
      const problems = checkValue(row.reply, result, this.types, `${command} reply`);
      if (problems.length) throw new Error(`fake core: ${problems.join('; ')}`);
    }
    return { status: 200, body: JSON.stringify(result) };
  }
}
