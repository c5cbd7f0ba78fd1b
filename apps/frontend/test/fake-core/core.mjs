// A fake core for the interface's tests: a scripted command table and an
// event injector, answering calls as the shell's bridge does
// (docs/bridge-protocol.md): status 200 with the JSON result, 400 with the
// JSON failure; channel messages and events are handed to a delivery
// function, which puts them into the page the way the shell does.

const CHANNEL = /^__CHANNEL__:(\d+)$/;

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

export class FakeCore {
  // commands: name → (args, context) => result (or a promise of it); throw a
  // Failure to fail the call. deliver: ({event} | {channel, message}) =>
  // promise, set by the host.
  constructor(commands = {}) {
    this.commands = { build_info: () => DEFAULT_BUILD_INFO, ...commands };
    this.calls = [];
    this.listening = new Map();
    this.clipboard = [];
    this.deliver = async () => {};
  }

  script(name, handler) {
    this.commands[name] = handler;
  }

  // Sends a core event to the page if it listens to it.
  async emit(event, payload = null) {
    if (!this.listening.get(event)) return false;
    await this.deliver({ event: { event, payload } });
    return true;
  }

  listens(event) {
    return (this.listening.get(event) ?? 0) > 0;
  }

  async handle(command, bodyText) {
    let args;
    try {
      args = JSON.parse(bodyText === '' ? '{}' : bodyText);
    } catch {
      return { status: 400, body: JSON.stringify("the call's body is not JSON") };
    }
    this.calls.push({ command, args });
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
    const handler = this.commands[command];
    if (!handler) return { status: 400, body: JSON.stringify(`Command ${command} not found`) };
    const context = {
      // The sender of a channel argument, as the shell reads it from the
      // call's top-level arguments.
      channel: (key) => {
        const m = typeof args?.[key] === 'string' ? CHANNEL.exec(args[key]) : null;
        if (!m) throw new Error(`no channel in argument ${key}`);
        const id = Number(m[1]);
        return (message) => this.deliver({ channel: id, message });
      },
    };
    try {
      const result = await handler(args, context);
      return { status: 200, body: JSON.stringify(result === undefined ? null : result) };
    } catch (e) {
      if (e instanceof Failure) return { status: 400, body: JSON.stringify(e.value) };
      return { status: 400, body: JSON.stringify(String(e?.message ?? e)) };
    }
  }
}
