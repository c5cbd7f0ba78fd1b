// The Search page's rules, kept apart from its view.
import type { SearchRequest } from '../bridge/contract.gen';
import type { SearchHit, SearchMatch } from '../bridge/types';
import type { DetailTab } from '../session/detail';

export const SEARCH_DELAY_MS = 200;
export const EXCERPT_MAX = 220;
export const ASK_MIN = 4;

export function isQuestion(query: string): boolean {
  return query.trim().endsWith('?');
}

// Terms to mark: a double quote toggles a phrase, whitespace outside one
// ends a term.
export function highlightTerms(query: string): string[] {
  const terms: string[] = [];
  let current = '';
  let phrase = false;
  const end = () => {
    const term = current.trim();
    if (term !== '') terms.push(term);
    current = '';
  };
  for (const ch of query) {
    if (ch === '"') {
      end();
      phrase = !phrase;
    } else if (!phrase && /\s/.test(ch)) {
      end();
    } else {
      current += ch;
    }
  }
  end();
  return terms;
}

// Only the pattern's own marks: in Unicode mode an escaped "-" (or any other
// mark) is refused, and the pattern with it.
const escapePattern = (term: string) => term.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');

// The text cut into plain and marked pieces, every term taken literally.
// The longer terms are tried first, so that a term that begins another
// ("meet", "meeting") does not mark only its own part of the other.
export function highlightPieces(text: string, terms: readonly string[]): { text: string; marked: boolean }[] {
  if (terms.length === 0 || text === '') return text === '' ? [] : [{ text, marked: false }];
  const longestFirst = [...terms].sort((a, b) => b.length - a.length);
  const pattern = new RegExp(`(${longestFirst.map(escapePattern).join('|')})`, 'giu');
  return text
    .split(pattern)
    .map((piece, i) => ({ text: piece, marked: i % 2 === 1 }))
    .filter((piece) => piece.text !== '');
}

// A local calendar day ("2026-03-14") at its local midnight, or at its last
// second: a morning meeting in UTC+10 must fall on the day the user picked.
// The last second is the one before the next day's start: where the clocks
// go back at midnight, 23:59:59 names the first of the hour's two passes.
export function localDaySeconds(day: string, end: boolean): number | undefined {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!m) return undefined;
  const [y, mo, d] = [Number(m[1]), Number(m[2]) - 1, Number(m[3])];
  const start = (of: number) => Math.floor(new Date(y, mo, of).getTime() / 1000);
  return end ? start(d + 1) - 1 : start(d);
}

export function searchRequest(query: string, tagIds: readonly string[], contactIds: readonly string[], from: string, to: string): SearchRequest {
  const req: SearchRequest = {};
  const q = query.trim();
  if (q !== '') req.query = q;
  if (tagIds.length > 0) req.tag_ids = [...tagIds];
  if (contactIds.length > 0) req.contact_ids = [...contactIds];
  const fromSeconds = localDaySeconds(from, false);
  if (fromSeconds !== undefined) req.date_from = fromSeconds;
  const toSeconds = localDaySeconds(to, true);
  if (toSeconds !== undefined) req.date_to = toSeconds;
  return req;
}

// People are not counted.
export function activeFilters(tagCount: number, from: string, to: string): number {
  return tagCount + (from !== '' ? 1 : 0) + (to !== '' ? 1 : 0);
}

const SOURCES: Record<string, { label: string; tab?: DetailTab }> = {
  title: { label: 'title' },
  transcript: { label: 'transcript', tab: 'transcript' },
  summary: { label: 'summary', tab: 'summary' },
  notes: { label: 'notes', tab: 'notes' },
  action: { label: 'action item', tab: 'summary' },
  attendee: { label: 'attendee', tab: 'participants' },
  tag: { label: 'tag', tab: 'participants' },
  metadata: { label: '—' },
};

export function sourceOf(source: string): { label: string; tab?: DetailTab } {
  return Object.prototype.hasOwnProperty.call(SOURCES, source) ? SOURCES[source] : { label: source };
}

export function hitTitle(hit: Pick<SearchHit, 'title' | 'session_id'>): string {
  return hit.title ? hit.title : hit.session_id;
}

// Matches that only repeat the title are not shown again under it.
export function shownMatches(hit: SearchHit): SearchMatch[] {
  const title = hitTitle(hit).trim().toLowerCase();
  return hit.matches.filter((m) => m.snippet.trim().toLowerCase() !== title);
}

// An excerpt is a piece of the transcript's Markdown: its speakers read
// "Name:", not "**Name**:".
export function excerptText(excerpt: string): string {
  const text = excerpt.replace(/\*\*([^*\n]+?)\*\*:/g, '$1:');
  const points = [...text];
  return points.length > EXCERPT_MAX ? `${points.slice(0, EXCERPT_MAX).join('')}…` : text;
}
