// The language-model providers as the Providers section shows them: each
// kind's defaults, which rows show, when one counts as configured, and the
// rules of its two-step editor.
import type { ProviderSummary } from '../bridge/contract.gen';

export type ProviderRow = Pick<ProviderSummary, 'has_key' | 'model' | 'base_url' | 'context_tokens'> & { name: string };

interface Defaults {
  model: string;
  baseUrl: string | null;
  needsKey: boolean;
}

// The core's own defaults (providers-http/src/provider_defaults.cpp).
const DEFAULTS: Record<string, Defaults> = {
  groq: { model: 'llama-3.3-70b-versatile', baseUrl: 'https://api.groq.com/openai/v1', needsKey: true },
  openai: { model: 'gpt-4o-mini', baseUrl: 'https://api.openai.com/v1', needsKey: true },
  anthropic: { model: 'claude-sonnet-4-6', baseUrl: 'https://api.anthropic.com/v1', needsKey: true },
  lm_studio: { model: 'local-model', baseUrl: 'http://127.0.0.1:1234/v1', needsKey: false },
  ollama: { model: 'llama3.1', baseUrl: 'http://127.0.0.1:11434/v1', needsKey: false },
  local: { model: 'gemma-4-e4b-it-q4', baseUrl: null, needsKey: false },
};

export const FIXED_PROVIDERS = ['groq', 'openai', 'anthropic', 'lm_studio', 'ollama'];
// The kinds whose servers report how much context they take.
export const CONTEXT_KINDS = ['lm_studio', 'ollama'];

export function hasCard(name: string): boolean {
  return Object.prototype.hasOwnProperty.call(DEFAULTS, name);
}

export function defaultsOf(name: string): Defaults {
  return hasCard(name) ? DEFAULTS[name] : { model: '', baseUrl: null, needsKey: false };
}

export const keyless = (name: string) => !defaultsOf(name).needsKey;

export function isConfigured(row: ProviderRow): boolean {
  if (row.name === 'tamsu_gateway' || row.has_key) return true;
  return keyless(row.name) && !!row.model;
}

// The five fixed providers first (an empty row for one the core does not
// list), then the core's other rows in its order.
export function shownRows(rows: readonly ProviderRow[]): ProviderRow[] {
  const byName = new Map(rows.map((row) => [row.name, row]));
  const fixed = FIXED_PROVIDERS.map((name) => byName.get(name) ?? { name, has_key: false, model: null, base_url: null, context_tokens: null });
  return [...fixed, ...rows.filter((row) => !FIXED_PROVIDERS.includes(row.name))];
}

// A base URL as the core compares them: no trailing slashes, and the two
// local servers' addresses end in /v1.
function normaliseBase(name: string, url: string): string {
  let out = url.trim().replace(/\/+$/, '');
  if (CONTEXT_KINDS.includes(name) && !out.endsWith('/v1') && !out.includes('/v1/')) out += '/v1';
  return out;
}

// The core sends a stored key only to the address it was stored for (the
// default one when none was stored): a base URL typed for anywhere else
// needs its key typed too.
export function baseNeedsNewKey(row: ProviderRow, baseText: string): boolean {
  if (!row.has_key || baseText.trim() === '') return false;
  const home = row.base_url ?? defaultsOf(row.name).baseUrl;
  return home === null || normaliseBase(row.name, baseText) !== normaliseBase(row.name, home);
}

// The model a card picks after a test: the stored one when listed, else the
// first listed, else the stored one, else none.
export function pickModel(listed: readonly string[], stored: string | null): string {
  if (stored && listed.includes(stored)) return stored;
  return listed[0] ?? stored ?? '';
}

// What a save sends as the context length: for the local servers the typed
// whole number, 0 (which removes a stored length) when none; for the others
// nothing, which leaves the stored value.
export function contextToSave(name: string, text: string): number | null {
  if (!CONTEXT_KINDS.includes(name)) return null;
  const n = Number.parseInt(text, 10);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

export function detailLine(row: ProviderRow): string {
  const defaults = defaultsOf(row.name);
  let line = row.model ? `model: ${row.model}` : `default model: ${defaults.model}`;
  if (row.base_url) line += ` · ${row.base_url}`;
  else if (defaults.baseUrl) line += ` · ${defaults.baseUrl}`;
  if (row.context_tokens !== null && row.context_tokens !== undefined) line += ` · ctx ${row.context_tokens}`;
  return line;
}

export const TEST_HINT = "(check the API key and base URL; for local servers make sure it's running)";
