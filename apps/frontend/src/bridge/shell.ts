// The page's side of the command bridge. The shell places its bootstrap
// script at the start of every page of its windows; that script defines
// window.__TAMSU__ (the window's label, invoke, Channel, listen) and speaks
// the wire protocol (docs/bridge-protocol.md): a call is a POST of the JSON
// arguments to ipc://localhost/<command> answered by the result or the
// failure; channel messages and events come back by script evaluation.
// Screens never reach the shell directly: commands go through the API
// object, events through `listen` and the stores.

import type { CoreEvents, CorePrefixEvents } from './contract.gen';
import type { PendingEvents } from './types';

// Every event a page may listen to: the core's, by name or by the prefix of
// a per-request name ("mic-level:<id>"), and the few the interface waits for
// before the core sends them.
export type EventName = keyof CoreEvents | keyof PendingEvents | `${keyof CorePrefixEvents & string}${string}`;

// The payload an event carries, as the core's table types it.
export type EventPayload<E extends EventName> = E extends keyof CoreEvents
  ? CoreEvents[E]
  : E extends keyof PendingEvents
    ? PendingEvents[E]
    : { [P in keyof CorePrefixEvents & string]: E extends `${P}${string}` ? CorePrefixEvents[P] : never }[keyof CorePrefixEvents &
        string];

export interface EventMessage<T = unknown> {
  event: string;
  payload: T;
}

export interface ShellChannel {
  readonly id: number;
  onmessage: (message: unknown) => void;
  close(): void;
  toJSON(): string;
}

// What the bootstrap script defines.
export interface ShellPageApi {
  label: string;
  invoke(command: string, args?: object): Promise<unknown>;
  Channel: new (onmessage?: (message: unknown) => void) => ShellChannel;
  listen(event: string, handler: (record: EventMessage) => void): Promise<() => Promise<void>>;
}

export const NO_BRIDGE = 'The command bridge is not available in this page';

function shellApi(): ShellPageApi | null {
  return ((globalThis as { __TAMSU__?: ShellPageApi }).__TAMSU__ ?? null) as ShellPageApi | null;
}

// The label of this page's window: "main", "mini" or "reminder".
export function windowLabel(): string {
  return shellApi()?.label ?? '';
}

// Sends one command with its argument object; resolves with the result or
// rejects with the core's failure (the command error record, or a text).
export function invoke<T = unknown>(command: string, args: object = {}): Promise<T> {
  const shell = shellApi();
  if (!shell) return Promise.reject(NO_BRIDGE);
  return shell.invoke(command, args) as Promise<T>;
}

// A channel for a command's streamed reply; each message goes to
// `onmessage` in the order the core sent it.
export function createChannel<T>(onmessage: (message: T) => void): ShellChannel {
  const shell = shellApi();
  if (!shell) throw new Error(NO_BRIDGE);
  return new shell.Channel((message) => onmessage(message as T));
}

export type Unlisten = () => void;

// Registers a handler for a core event; resolves to the function that
// removes it.
export async function listen<E extends EventName>(
  event: E,
  handler: (message: EventMessage<EventPayload<E>>) => void,
): Promise<Unlisten> {
  const shell = shellApi();
  if (!shell) throw NO_BRIDGE;
  const remove = await shell.listen(event, handler as (record: EventMessage) => void);
  return () => {
    remove().catch(() => {});
  };
}

// Plain text to the system clipboard.
export function copyText(text: string): Promise<void> {
  return invoke<void>('plugin:clipboard-manager|write_text', { text });
}

// Lets the user move a borderless window by a part that is not a control.
export function dragWindow(e: { button: number; target: EventTarget | null }): void {
  if (e.button !== 0) return;
  if (e.target instanceof Element && e.target.closest('button, input, a, select, textarea')) return;
  invoke('plugin:window|start_dragging').catch(() => {});
}
