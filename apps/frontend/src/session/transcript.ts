// The transcript tab's readings: turns from the transcript's Markdown or the
// live lines, speaker tints, the turn a search or a time points at, and the
// cut a turn's context menu makes.
import { formatClock } from '../bridge/format';
import type { LiveNamesView } from '../bridge/contract.gen';
import { isMarker, joinFinal, speakerLabel, type Entry, type Line } from '../live/transcriptStore';

export interface Turn {
  ts: string | null;
  name: string | null;
  side: 'me' | 'them' | null;
  text: string;
  // Milliseconds on the session's time line, when the turn came with them.
  startMs?: number;
  endMs?: number;
}

const TURN_LINE = /^(?:\[(\d{2}:\d{2}:\d{2})\]\s*)?(?:\*\*(.+?)\*\*|([^:*]+?))\s*:\s*(.*)$/;

// One turn a line of "[HH:MM:SS] **Name**: text" (time and bold optional);
// headings and lines in underscores are not turns and are dropped.
export function parseTranscript(markdown: string): Turn[] {
  const turns: Turn[] = [];
  for (const raw of markdown.split('\n')) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) continue;
    if (line.length >= 2 && line.startsWith('_') && line.endsWith('_')) continue;
    const m = TURN_LINE.exec(line);
    if (!m) {
      turns.push({ ts: null, name: null, side: null, text: line });
      continue;
    }
    const name = (m[2] ?? m[3] ?? '').trim();
    turns.push({ ts: m[1] ?? null, name, side: name === 'Me' ? 'me' : 'them', text: m[4] });
  }
  return turns;
}

// Live lines as turns: a line joins only the turn just before it, of its
// own track; without speaker names the microphone is "Me" and the rest
// "Them".
// The live lines as turns. With the live speaker names of the session, a
// line goes under the slot it overlaps most, and a turn ends where the
// voice changes.
export function liveTurns(entries: readonly Entry[], names?: LiveNamesView | null): Turn[] {
  const slotsOf = (track: Line['track']) => (names ? names[track] : []);
  // A line joins only the last entry, so only that one is handed to
  // joinFinal: the whole list copied for every line made a long meeting's
  // tens of thousands of lines quadratic.
  const joined: Entry[] = [];
  for (const entry of entries) {
    if (isMarker(entry)) {
      joined.push(entry);
      continue;
    }
    const last = joined.length > 0 ? [joined[joined.length - 1]] : [];
    joined.splice(joined.length - last.length, last.length, ...joinFinal(last, entry, slotsOf(entry.track)));
  }
  return joined
    .filter((e): e is Line => !isMarker(e) && e.text.trim() !== '')
    .map((line) => {
      const me = line.track === 'mic';
      const named = names ? speakerLabel(line, slotsOf(line.track), names.single_local_speaker) : null;
      return { ts: null, name: named ?? (me ? 'Me' : 'Them'), side: me ? 'me' : 'them', text: line.text.trim() };
    });
}

// "HH:MM:SS" of a time on the session's time line, whole seconds rounded down.
function stampOf(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${pad(Math.floor(total / 3600))}:${pad(Math.floor((total % 3600) / 60))}:${pad(total % 60)}`;
}

// The transcript's own lines under the live speaker names, while the
// transcript names no speakers of its own: the lines in time order, each
// joining the last turn of its own track even across the other track's
// turns, each turn stamped with its first line's start.
export function namedTurns(view: LiveNamesView): Turn[] {
  const lines = liveLines(view.lines)
    .map((line, i) => ({ line, i }))
    .sort((a, b) => a.line.start_ms - b.line.start_ms || a.i - b.i)
    .map(({ line }) => line);
  const joined: Line[] = [];
  const lastOf: Partial<Record<Line['track'], number>> = {};
  for (const line of lines) {
    const at = lastOf[line.track];
    if (at !== undefined) {
      const merged = joinFinal([joined[at]], line, view[line.track]);
      if (merged.length === 1) {
        joined[at] = merged[0] as Line;
        continue;
      }
    }
    lastOf[line.track] = joined.length;
    joined.push(line);
  }
  return joined
    .filter((line) => line.text.trim() !== '')
    .map((line) => {
      const name = speakerLabel(line, view[line.track], view.single_local_speaker) ?? (line.track === 'mic' ? 'Me' : 'Them');
      return {
        ts: stampOf(line.start_ms),
        name,
        side: name === 'Me' ? 'me' : 'them',
        text: line.text.trim(),
        startMs: line.start_ms,
        endMs: line.end_ms,
      };
    });
}

export function liveLines(lines: readonly { track: string; start_ms: number; end_ms: number; text: string }[]): Line[] {
  return lines.map((l) => ({
    track: l.track === 'mic' ? 'mic' : 'system',
    start_ms: l.start_ms,
    end_ms: l.end_ms,
    text: l.text,
    isInterim: false,
  }));
}

export const TINTS = ['#F1E5D8', '#E5EDE2', '#E1E6F0', '#EFE0E8', '#E6EDEC', '#EEE3D4'];

export function tintOf(name: string): string {
  let value = 0;
  for (let i = 0; i < name.length; i += 1) value = (Math.imul(value, 31) + name.charCodeAt(i)) >>> 0;
  return TINTS[value % 6];
}

export function tsSeconds(ts: string): number {
  const [h, m, s] = ts.split(':').map((p) => Number.parseInt(p, 10));
  return (Number.isFinite(h) ? h : 0) * 3600 + (Number.isFinite(m) ? m : 0) * 60 + (Number.isFinite(s) ? s : 0);
}

// The turn a focus request points at: by time, the last timed turn at or
// before it (the first timed one when the time comes before them all); else
// the first turn holding a searched word.
export function highlightedTurn(turns: readonly Turn[], seekMs: number | undefined, words: readonly string[]): number | null {
  if (seekMs !== undefined) {
    let found: number | null = null;
    let first: number | null = null;
    for (let i = 0; i < turns.length; i += 1) {
      const ts = turns[i].ts;
      if (ts === null) continue;
      if (first === null) first = i;
      if (tsSeconds(ts) * 1000 > seekMs) break;
      found = i;
    }
    return found ?? first;
  }
  if (words.length === 0) return null;
  const at = turns.findIndex((t) => {
    const text = t.text.toLowerCase();
    return words.some((w) => text.includes(w));
  });
  return at < 0 ? null : at;
}

export function quoteOf(text: string): string {
  return text.length > 90 ? `${text.slice(0, 90)}…` : text;
}

// The cut after turn `at`: where the next turn starts, so that the chosen
// turn stays on the kept side and the next goes with the rest. With times
// the cut is where both turns allow. A turn stamped in the chosen turn's
// own second (the other side talking over it) started beside it, not after
// it: a cut there would take the chosen turn with it, so such a turn stays
// too. Null when no later timed turn follows.
export function cutTime(turns: readonly Turn[], at: number): number | null {
  const chosen = turns[at];
  const stampOnly = chosen.endMs === undefined && chosen.ts !== null;
  let next = -1;
  for (let i = at + 1; i < turns.length; i += 1) {
    const ts = turns[i].ts;
    if (ts !== null && !(stampOnly && turns[i].startMs === undefined && ts === chosen.ts)) {
      next = i;
      break;
    }
  }
  if (next < 0) return null;
  const following = turns[next];
  if (following.startMs !== undefined && chosen.endMs !== undefined) return Math.max(chosen.endMs, following.startMs);
  return tsSeconds(following.ts as string) * 1000;
}

const LOG_NAMES: Record<string, string> = {
  'live_transcript.jsonl': 'live transcript',
  'telemetry.jsonl': 'live caption timings',
};

export function untrimmedSentence(files: readonly string[]): string {
  if (files.length === 0) return '';
  const names = files.map((f) => LOG_NAMES[f] ?? f).join(' and ');
  return ` The ${names} could not be trimmed and still ${files.length === 1 ? 'holds' : 'hold'} the words after the cut.`;
}

// The new length after a trim: "M:SS", from an hour "H:MM:SS".
export function trimmedTo(seconds: number | null | undefined): string {
  return formatClock(seconds);
}
