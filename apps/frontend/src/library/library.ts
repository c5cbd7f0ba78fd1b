// The library list's rules: order, the tag filter, which session the
// detail shows, the stored column width and the new meeting dialog's
// readings of what was typed.
import type { LibraryRow, Tag } from '../bridge/types';
import { failureSentence } from '../status/sessionStatus';

export const LIST_WIDTH_KEY = 'tamsu.library.listWidth';
export const LIST_MIN = 180;
export const LIST_MAX = 700;

// Newest first; rows created in the same second keep the core's order.
export function sortEntries(rows: readonly LibraryRow[]): LibraryRow[] {
  return rows
    .map((row, at) => ({ row, at }))
    .sort((a, b) => b.row.created_at_unix_seconds - a.row.created_at_unix_seconds || a.at - b.at)
    .map((x) => x.row);
}

// The rows carrying every selected tag.
export function filterEntries(rows: readonly LibraryRow[], filter: readonly string[]): LibraryRow[] {
  if (filter.length === 0) return [...rows];
  return rows.filter((row) => filter.every((id) => row.tag_ids.includes(id)));
}

// The tags of the list, in the tag list's order, that some row carries.
export function filterChips(tags: readonly Tag[], rows: readonly LibraryRow[]): Tag[] {
  const used = new Set<string>();
  for (const row of rows) for (const id of row.tag_ids) used.add(id);
  return tags.filter((tag) => used.has(tag.id));
}

// The session the right pane shows: the navigated one when it is listed,
// else the one shown until now (`kept`) while it is listed and opens, else
// the first that opens and is not being recorded. A meeting that comes in
// above the one shown (an import, a phone's, a split) does not take the
// pane from under what the user is writing there.
export function shownSession(
  rows: readonly LibraryRow[],
  navigated: string | undefined,
  recordingId: string | null,
  kept: string | null = null,
): string | null {
  if (navigated && rows.some((row) => row.session_id === navigated)) return navigated;
  const opens = (row: LibraryRow) => !row.locked && row.session_id !== recordingId;
  if (kept !== null && rows.some((row) => row.session_id === kept && opens(row))) return kept;
  const first = rows.find(opens);
  return first ? first.session_id : null;
}

export function clampWidth(px: number): number {
  return Math.min(LIST_MAX, Math.max(LIST_MIN, px));
}

// A stored width, only when it is a number the drag could have left.
export function storedWidth(text: string | null): number | null {
  if (text === null || text.trim() === '') return null;
  const value = Number(text);
  if (!Number.isFinite(value) || value < LIST_MIN || value > LIST_MAX) return null;
  return value;
}

// "2.7" → 2; "0", "-1", "" and letters → null.
export function speakerCount(text: string): number | null {
  const value = Number.parseInt(text, 10);
  return Number.isFinite(value) && value > 0 ? value : null;
}

// The last component of a path, with either slash as the separator.
export function fileName(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] ?? '';
}

export function importTitle(title: string, audioPath: string): string {
  return title.trim() || fileName(audioPath) || 'Imported meeting';
}

// The tag marks of a row: up to two known tags as dots, the rest counted.
export function tagMarks(row: LibraryRow, tags: readonly Tag[]): { dots: Tag[]; more: number; names: string } {
  const known = row.tag_ids.map((id) => tags.find((t) => t.id === id)).filter((t): t is Tag => t !== undefined);
  return { dots: known.slice(0, 2), more: Math.max(0, known.length - 2), names: known.map((t) => t.name).join(', ') };
}

// What an unfinished row says in place of its running "…": a finish that
// failed (its reason on hover) or one that waits for its new speakers'
// names. None for every other row.
export function finishMark(row: LibraryRow): { kind: 'failed' | 'needs-labels'; text: string; hint: string } | null {
  if (row.finalized_at_unix_seconds !== null) return null;
  if (row.finish === 'failed') {
    const reason = failureSentence(row.finish_reason);
    return { kind: 'failed', text: 'Didn’t finish', hint: `This recording didn’t finish${reason ? ` — ${reason}` : '.'}` };
  }
  if (row.finish === 'needs_labels') {
    return { kind: 'needs-labels', text: 'New speakers', hint: 'This recording finishes once its new speakers are named.' };
  }
  return null;
}
