export class Failure {
  constructor(value: unknown);
  value: unknown;
}
export function appError(code: string, friendly: string, message: string, kind?: string): Failure;
export const DEFAULT_BUILD_INFO: { version: string; sha: string; tagged: boolean };
export interface CallContext {
  channel(key: string): (message: unknown) => Promise<void>;
}
export type Handler = (args: any, context: CallContext) => unknown;
export type Delivery = { event: { event: string; payload: unknown } } | { channel: number; message: unknown };
import type { ContractTable } from '../../contract/contract.mjs';
export interface CallOptions {
  window?: string;
  method?: string;
}
export interface TableOptions {
  contract?: ContractTable | null;
  names?: Iterable<string> | null;
  landed?: string[];
  without?: string[];
}
export class FakeCore {
  constructor(commands?: Record<string, Handler>, options?: TableOptions);
  contract: ContractTable | null;
  table: Set<string>;
  commands: Record<string, Handler>;
  calls: { command: string; args: any }[];
  strays: string[];
  playback: Map<string, Uint8Array>;
  clipboard: string[];
  deliver: (delivery: Delivery) => Promise<void>;
  script(name: string, handler: Handler): void;
  emit(event: string, payload?: unknown): Promise<boolean>;
  listens(event: string): boolean;
  handle(command: string, bodyText: string, options?: CallOptions): Promise<{ status: number; body: string }>;
}
export function channelIds(args: unknown): number[];
export function deliveryScript(delivery: Delivery): string;
