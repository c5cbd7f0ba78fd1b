// The Analyzer's rules: which meetings it offers, the Topic order and the
// Topic it starts on.
import type { LibraryRow, Prompt } from '../bridge/types';

export const ADHOC = 'adhoc';
export const LAST_PROMPT_KEY = 'tamsu:analyzer:lastPrompt';
const SUMMARY_STYLES: readonly string[] = ['builtin:tamsu', 'builtin:zoom', 'builtin:otter'];

export function analyzableMeetings(rows: readonly LibraryRow[]): LibraryRow[] {
  return rows.filter((r) => r.has_transcript || r.has_dedup).sort((a, b) => b.created_at_unix_seconds - a.created_at_unix_seconds);
}

// Summary styles last, each group in the core's order.
export function topicOrder(prompts: readonly Prompt[]): Prompt[] {
  return [...prompts.filter((p) => !SUMMARY_STYLES.includes(p.id)), ...prompts.filter((p) => SUMMARY_STYLES.includes(p.id))];
}

export function startTopic(current: string, stored: string | null, prompts: readonly Prompt[]): string {
  const known = (id: string | null) => id !== null && (id === ADHOC || prompts.some((p) => p.id === id));
  if (known(current)) return current;
  if (known(stored)) return stored as string;
  return prompts[0]?.id ?? ADHOC;
}
