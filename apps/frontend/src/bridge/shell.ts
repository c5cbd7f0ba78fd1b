// The page's side of the shell's command bridge. The shell serves nothing to
// pages but this protocol, and injects no client library, so the interface
// carries these few functions itself:
//   call     POST of the JSON arguments to ipc://localhost/<command>; the
//            answer is the JSON result, or the JSON failure with an error
//            status;
//   channel  an argument serialised as "__CHANNEL__:<id>"; the shell hands
//            each message to the page's dispatcher by script evaluation;
//   events   `plugin:event|listen` registers a handler id; the shell then
//            hands {event, id, payload} to the dispatcher for that id.
// Module commands of the shell are "plugin:<module>|<command>".

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface EventMessage<T = unknown> {
  event: string;
  id?: number;
  payload: T;
}

// What the shell calls by script evaluation. Named once here and in the
// shell; nothing else on the page is reachable from outside.
export const DISPATCHER = '__TAMSU_IPC__';

interface Dispatcher {
  channel(id: number, message: unknown): void;
  event(handlerId: number, message: EventMessage): void;
}

const CHANNEL_PREFIX = '__CHANNEL__:';

let nextId = 1;
const channels = new Map<number, (message: unknown) => void>();
const handlers = new Map<number, (message: EventMessage) => void>();

function installDispatcher(): void {
  const target = globalThis as unknown as Record<string, Dispatcher | undefined>;
  if (target[DISPATCHER]) return;
  const dispatcher: Dispatcher = {
    channel(id, message) {
      channels.get(id)?.(message);
    },
    event(handlerId, message) {
      handlers.get(handlerId)?.(message);
    },
  };
  Object.defineProperty(globalThis, DISPATCHER, { value: Object.freeze(dispatcher), configurable: false });
}
installDispatcher();

// A streamed reply: the shell delivers its messages one at a time, in the
// order the core sent them, to `onmessage`.
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};

  constructor(onmessage?: (message: T) => void) {
    this.id = nextId++;
    if (onmessage) this.onmessage = onmessage;
    channels.set(this.id, (message) => this.onmessage(message as T));
  }

  // Called when the command that used the channel has answered.
  close(): void {
    channels.delete(this.id);
  }

  toJSON(): string {
    return `${CHANNEL_PREFIX}${this.id}`;
  }
}

// Where calls go. Replaced only by tests that talk to a fake core in-process.
export interface Transport {
  post(command: string, body: string): Promise<{ ok: boolean; text: string }>;
}

const IPC_BASE = 'ipc://localhost/';

const fetchTransport: Transport = {
  async post(command, body) {
    const response = await fetch(IPC_BASE + encodeURIComponent(command), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body,
    });
    return { ok: response.ok, text: await response.text() };
  },
};

let transport: Transport = fetchTransport;

export function setTransport(next: Transport | null): void {
  transport = next ?? fetchTransport;
}

function parseAnswer(text: string): unknown {
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// Sends one command with its argument object; resolves with the result or
// rejects with the core's failure (the command error record, or a text).
export async function invoke<T = unknown>(command: string, args: object = {}): Promise<T> {
  const streams: Channel[] = [];
  const body = JSON.stringify(args, (_key, value) => {
    if (value instanceof Channel) streams.push(value);
    return value;
  });
  let answer: { ok: boolean; text: string };
  try {
    answer = await transport.post(command, body);
  } catch (e) {
    for (const c of streams) c.close();
    throw e instanceof Error ? e.message : String(e);
  }
  for (const c of streams) c.close();
  const value = parseAnswer(answer.text);
  if (!answer.ok) throw value;
  return value as T;
}

export type Unlisten = () => void;

// Registers a handler for a core event sent to any window; resolves to the
// function that removes it.
export async function listen<T = unknown>(event: string, handler: (message: EventMessage<T>) => void): Promise<Unlisten> {
  const handlerId = nextId++;
  handlers.set(handlerId, handler as (message: EventMessage) => void);
  let eventId: unknown;
  try {
    eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: handlerId });
  } catch (e) {
    handlers.delete(handlerId);
    throw e;
  }
  return () => {
    if (!handlers.delete(handlerId)) return;
    invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
  };
}

// Plain text to the system clipboard.
export function copyText(text: string): Promise<void> {
  return invoke<void>('plugin:clipboard-manager|write_text', { text });
}
