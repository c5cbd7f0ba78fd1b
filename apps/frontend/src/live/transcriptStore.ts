// The live transcript store: the lines of the running recording for the
// whole window. It listens to "transcript:segment" and "live-speakers" for
// the window's life, so every view reads the same lines and labels and
// nothing is lost while no view is mounted.
import { useSyncExternalStore } from 'react';
import { api } from '../bridge/api';
import type { LiveNamesView, LiveTranscriptLine, RecordingSnapshot, TranscriptSegment } from '../bridge/contract.gen';
import { formatDate, formatHms } from '../bridge/format';
import { has, needs } from '../bridge/needs';
import { listen, windowLabel } from '../bridge/shell';
import { recordingSnapshotStore } from '../bridge/stores';
import { joinTexts, mayJoin, turnCloses, type Voice } from './turns';

export type Track = 'mic' | 'system';

export interface LinePart {
  start_ms: number;
  end_ms: number;
  text: string;
}

export interface Line {
  track: Track;
  text: string;
  start_ms: number;
  end_ms: number;
  isInterim: boolean;
  parts?: LinePart[];
}

export interface PauseMarker {
  marker: 'pause';
  at: string;
  note?: string;
  // Seen in the recorder's state rather than made by a press here: a sleep
  // told just after it is the same pause.
  seen?: boolean;
}

export type Entry = Line | PauseMarker;

export interface SpeakerTurn {
  start_s: number;
  end_s: number;
}

export interface SpeakerName {
  display_name?: string;
  ordinal?: number;
}

export interface SpeakerSlot {
  slot: number;
  turns: SpeakerTurn[];
  name?: SpeakerName | null;
}

export interface LiveTranscript {
  sessionId: string | null;
  finals: Entry[];
  interimMic: Line | null;
  interimSystem: Line | null;
  liveError: string | null;
  speakers: Record<Track, SpeakerSlot[]>;
}

// A line or error of the live recognizer, as the core sends it.
export type SegmentPayload = TranscriptSegment;

export interface LiveSpeakersPayload {
  session_id: string;
  track: Track;
  full: boolean;
  tracks: { slot: number; turns: SpeakerTurn[]; open?: SpeakerTurn | SpeakerTurn[] | null; name?: SpeakerName | null }[];
}

export const ERROR_SHOWN_MS = 5000;

export function isMarker(entry: Entry): entry is PauseMarker {
  return (entry as PauseMarker).marker === 'pause';
}

export function partsOf(line: Line): LinePart[] {
  return line.parts ?? [{ start_ms: line.start_ms, end_ms: line.end_ms, text: line.text }];
}

// A slot's turns by start, with the latest end reached so far: the turns a
// span overlaps are found by halving, not by a walk over all of them (every
// line of a long meeting against every turn took a third of a second at four
// hours). Kept per turn list, which the store and the view replace whole.
interface TurnIndex {
  count: number;
  starts: number[];
  ends: number[];
  reach: number[];
}

const turnIndexes = new WeakMap<SpeakerTurn[], TurnIndex>();

function indexOfTurns(turns: SpeakerTurn[]): TurnIndex {
  const known = turnIndexes.get(turns);
  if (known && known.count === turns.length) return known;
  // A time that is not a number overlaps nothing.
  const sorted = turns
    .map((t) => [t.start_s, t.end_s])
    .filter(([start, end]) => Number.isFinite(start) && Number.isFinite(end))
    .sort((a, b) => a[0] - b[0]);
  const index: TurnIndex = { count: turns.length, starts: [], ends: [], reach: [] };
  let reach = -Infinity;
  for (const [start, end] of sorted) {
    reach = Math.max(reach, end);
    index.starts.push(start);
    index.ends.push(end);
    index.reach.push(reach);
  }
  turnIndexes.set(turns, index);
  return index;
}

// The first position whose value passes the test, in a list ordered so
// that once a value passes, every later one does.
function firstPast(values: number[], past: (value: number) => boolean): number {
  let low = 0;
  let high = values.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (past(values[mid])) high = mid;
    else low = mid + 1;
  }
  return low;
}

// How long the slot's turns cover of [start, end), in seconds.
function overlapOf(turns: SpeakerTurn[], start: number, end: number): number {
  const index = indexOfTurns(turns);
  const from = firstPast(index.reach, (reach) => reach > start);
  const to = firstPast(index.starts, (at) => at >= end);
  let sum = 0;
  for (let i = from; i < to; i += 1) sum += Math.max(0, Math.min(end, index.ends[i]) - Math.max(start, index.starts[i]));
  return sum;
}

// The slot whose turns overlap the span most; the first in slot order wins
// a tie, and no overlap at all gives none.
export function bestSlot(slots: SpeakerSlot[], startMs: number, endMs: number): SpeakerSlot | null {
  const start = startMs / 1000;
  const end = endMs / 1000;
  let best: SpeakerSlot | null = null;
  let bestSum = 0;
  for (const slot of slots) {
    const sum = overlapOf(slot.turns, start, end);
    if (sum > bestSum) {
      best = slot;
      bestSum = sum;
    }
  }
  return best;
}

function voiceOf(slots: SpeakerSlot[], startMs: number, endMs: number): Voice {
  return bestSlot(slots, startMs, endMs)?.slot ?? null;
}

// The last entry with the line joined into it, or null when the line
// starts an entry of its own.
function joinedWith(last: Entry | undefined, line: Line, slots: SpeakerSlot[]): Line | null {
  if (!last || isMarker(last) || last.track !== line.track || turnCloses(last.text, true)) return null;
  let lastVoice: Voice = null;
  for (const part of partsOf(last)) {
    lastVoice = voiceOf(slots, part.start_ms, part.end_ms);
    if (lastVoice !== null) break;
  }
  const voice = voiceOf(slots, line.start_ms, line.end_ms);
  if (!mayJoin({ text: last.text, endMs: last.end_ms, voice: lastVoice }, { startMs: line.start_ms, voice })) return null;
  return {
    ...last,
    text: joinTexts(last.text.trim(), line.text.trim()),
    end_ms: Math.max(last.end_ms, line.end_ms),
    parts: [...partsOf(last), ...partsOf(line)],
  };
}

// Joins one final line into the list, or appends it. Returns a new list.
export function joinFinal(finals: Entry[], line: Line, slots: SpeakerSlot[]): Entry[] {
  const merged = joinedWith(finals[finals.length - 1], line, slots);
  return merged ? [...finals.slice(0, -1), merged] : [...finals, line];
}

// The entries joined again from their lines' parts, as if each part had
// come as a final line with these speakers; markers stay where they are.
function rejoined(entries: Entry[], speakers: Record<Track, SpeakerSlot[]>): Entry[] {
  const out: Entry[] = [];
  for (const entry of entries) {
    if (isMarker(entry)) {
      out.push(entry);
      continue;
    }
    for (const part of partsOf(entry)) {
      const line: Line = { track: entry.track, text: part.text, start_ms: part.start_ms, end_ms: part.end_ms, isInterim: false };
      const merged = joinedWith(out[out.length - 1], line, speakers[entry.track]);
      if (merged) out[out.length - 1] = merged;
      else out.push(line);
    }
  }
  return out;
}

// Turns of a slot set as sorted, merged intervals in milliseconds.
function changedSpans(before: SpeakerSlot[], after: SpeakerSlot[]): [number, number][] {
  const key = (slot: SpeakerSlot | undefined) =>
    slot ? slot.turns.map((t) => `${t.start_s}:${t.end_s}`).join(',') : '';
  const byBefore = new Map(before.map((s) => [s.slot, s]));
  const byAfter = new Map(after.map((s) => [s.slot, s]));
  const spans: [number, number][] = [];
  for (const id of new Set([...byBefore.keys(), ...byAfter.keys()])) {
    const a = byBefore.get(id);
    const b = byAfter.get(id);
    if (key(a) === key(b)) continue;
    for (const t of [...(a?.turns ?? []), ...(b?.turns ?? [])]) spans.push([t.start_s * 1000, t.end_s * 1000]);
  }
  spans.sort((x, y) => x[0] - y[0]);
  const merged: [number, number][] = [];
  for (const span of spans) {
    const top = merged[merged.length - 1];
    if (top && span[0] <= top[1]) top[1] = Math.max(top[1], span[1]);
    else merged.push([span[0], span[1]]);
  }
  return merged;
}

function overlapsAny(spans: [number, number][], startMs: number, endMs: number): boolean {
  // The last span starting before the line's end is the only candidate
  // besides those it already passed, since spans are merged and sorted.
  let lo = 0;
  let hi = spans.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (spans[mid][0] < endMs) lo = mid + 1;
    else hi = mid;
  }
  return lo > 0 && spans[lo - 1][1] > startMs;
}

// Splits joined lines again where new speaker turns tell their parts apart.
// Only lines of the track that overlap a changed turn can change, so only
// those are rebuilt.
export function resplit(finals: Entry[], track: Track, before: SpeakerSlot[], after: SpeakerSlot[]): Entry[] {
  const spans = changedSpans(before, after);
  if (spans.length === 0) return finals;
  let changed = false;
  const out: Entry[] = [];
  for (const entry of finals) {
    if (isMarker(entry) || entry.track !== track || !entry.parts || entry.parts.length < 2) {
      out.push(entry);
      continue;
    }
    if (!overlapsAny(spans, entry.start_ms, entry.end_ms)) {
      out.push(entry);
      continue;
    }
    let rebuilt: Entry[] = [];
    for (const part of entry.parts) {
      rebuilt = joinFinal(rebuilt, { track, text: part.text, start_ms: part.start_ms, end_ms: part.end_ms, isInterim: false }, after);
    }
    if (rebuilt.length > 1) {
      out.push(...rebuilt);
      changed = true;
    } else {
      out.push(entry);
    }
  }
  return changed ? out : finals;
}

// The label of a line, or null.
export function speakerLabel(line: Line, slots: SpeakerSlot[], singleLocalSpeaker: boolean): string | null {
  if (line.track === 'mic' && singleLocalSpeaker) return 'Me';
  const best = bestSlot(slots, line.start_ms, line.end_ms);
  if (best?.name) {
    if (best.name.display_name) return best.name.display_name;
    // Ordinal 0 is a slot the naming has not numbered yet.
    if (best.name.ordinal !== undefined && best.name.ordinal !== null && best.name.ordinal > 0) return `Speaker ${best.name.ordinal}`;
  }
  return line.track === 'system' ? 'Them' : null;
}

// Which label each entry shows: only where it changes from the entry before;
// a pause marker shows none and makes the next line show its label again.
export function shownLabels(
  entries: Entry[],
  speakers: Record<Track, SpeakerSlot[]>,
  singleLocalSpeaker: boolean,
): (string | null)[] {
  const shown: (string | null)[] = [];
  let previous: string | null | undefined;
  for (const entry of entries) {
    if (isMarker(entry)) {
      shown.push(null);
      previous = undefined;
      continue;
    }
    const label = speakerLabel(entry, speakers[entry.track], singleLocalSpeaker);
    shown.push(label !== null && label !== previous ? label : null);
    previous = label;
  }
  return shown;
}

function emptyState(sessionId: string | null): LiveTranscript {
  return {
    sessionId,
    finals: [],
    interimMic: null,
    interimSystem: null,
    liveError: null,
    speakers: { mic: [], system: [] },
  };
}

// Closed turns per track and slot; kept beside the state, never shown.
type ClosedTurns = Record<Track, Map<number, SpeakerTurn[]>>;

// The speaker slots the session filed, per track, as the core reads them.
export type FiledSpeakers = Pick<LiveNamesView, 'mic' | 'system'>;

const TRACKS: Track[] = ['mic', 'system'];

// What the session filed before this page loaded: its final lines and the
// speaker turns of its live naming.
const FILED = needs('live view: lines filed before the load', ['read_live_transcript']);
const FILED_NAMES = needs('live view: speakers filed before the load', ['read_live_names']);
const FILED_PAUSES = needs('live view: pauses made before the load', ['read_session']);

// One stretch of recording between pauses, as the session's manifest has it.
export interface RecordingSegment {
  reason?: string | null;
  started_at_unix_seconds?: number | null;
  stopped_at_unix_seconds?: number | null;
}

export function sleepSentence(pausedAt: number, resumedAt: number): string {
  return `Recording paused while the computer slept (${formatDate(pausedAt, 'time')}–${formatDate(resumedAt, 'time')})`;
}

// A pause the session's manifest holds: its marker, and the recorded time
// it was made at, in milliseconds.
export interface FiledPause {
  atMs: number;
  marker: PauseMarker;
}

// The pauses of a running recording from its manifest's stretches: one
// after every stretch that ended, but the last while it is still open. A
// stretch begun after a sleep makes the pause before it a sleep marker,
// as the wake told it. The recorded time is summed from the stretches'
// whole seconds; a pause still on has the recorder's own time.
export function filedPauses(segments: readonly RecordingSegment[], pausedAtMs: number | null): FiledPause[] {
  const pauses: FiledPause[] = [];
  let recordedS = 0;
  for (let i = 0; i < segments.length; i += 1) {
    const started = segments[i].started_at_unix_seconds;
    const stopped = segments[i].stopped_at_unix_seconds;
    if (typeof started !== 'number' || typeof stopped !== 'number') continue;
    recordedS += Math.max(0, stopped - started);
    const next = segments[i + 1];
    if (!next) {
      if (pausedAtMs === null) break;
      pauses.push({ atMs: pausedAtMs, marker: { marker: 'pause', at: formatHms(Math.floor(pausedAtMs / 1000)) } });
      break;
    }
    const resumed = next.started_at_unix_seconds;
    const marker: PauseMarker =
      next.reason === 'system_sleep' && typeof resumed === 'number'
        ? { marker: 'pause', at: '', note: sleepSentence(stopped, resumed) }
        : { marker: 'pause', at: formatHms(recordedS) };
    pauses.push({ atMs: recordedS * 1000, marker });
  }
  return pauses;
}

function sameMarker(a: PauseMarker, b: PauseMarker): boolean {
  return a.at === b.at && (a.note ?? null) === (b.note ?? null);
}

// `entries` with each pause put before the first line said after it; a
// marker the entries hold is newer than every filed pause.
function withPauses(entries: Entry[], pauses: FiledPause[]): Entry[] {
  if (pauses.length === 0) return entries;
  const out: Entry[] = [];
  let next = 0;
  for (const entry of entries) {
    const after = isMarker(entry) ? Infinity : entry.start_ms;
    while (next < pauses.length && pauses[next].atMs <= after) out.push(pauses[next++].marker);
    out.push(entry);
  }
  while (next < pauses.length) out.push(pauses[next++].marker);
  return out;
}

function lineKey(track: Track, part: LinePart): string {
  return `${track}\u0000${part.start_ms}\u0000${part.end_ms}\u0000${part.text.trim()}`;
}

function turnKey(turn: SpeakerTurn): string {
  return `${turn.start_s}:${turn.end_s}`;
}

// `turns` followed by those of `more` it does not hold yet.
function withNewTurns(turns: SpeakerTurn[], more: SpeakerTurn[]): SpeakerTurn[] {
  const known = new Set(turns.map(turnKey));
  return [...turns, ...more.filter((t) => !known.has(turnKey(t)))];
}

export class LiveTranscriptStore {
  private state: LiveTranscript = emptyState(null);
  private closed: ClosedTurns = { mic: new Map(), system: new Map() };
  private errorTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly listeners = new Set<() => void>();
  private attached = false;
  private readonly registrations = new Map<string, Promise<unknown>>();
  // Lines put in from the session's file whose own event may still come.
  private filed = new Set<string>();
  // Tracks whose speakers a full update has set since the last reset: the
  // filed turns are older than it.
  private fullSince: Record<Track, boolean> = { mic: false, system: false };
  private generation = 0;

  get = (): LiveTranscript => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.attach();
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  private update(next: LiveTranscript): void {
    this.state = next;
    for (const l of [...this.listeners]) l();
  }

  // One registration per event, kept once made or while on the way: a
  // retry after the other one failed must not add a second handler, which
  // would take every line and turn twice.
  private heard(event: 'transcript:segment' | 'live-speakers'): Promise<unknown> {
    let pending = this.registrations.get(event);
    if (!pending) {
      pending =
        event === 'transcript:segment'
          ? listen(event, (m) => this.onSegment(m.payload))
          : listen(event, (m) => this.onLiveSpeakers(m.payload));
      const mine = pending;
      mine.catch(() => {
        if (this.registrations.get(event) === mine) this.registrations.delete(event);
      });
      this.registrations.set(event, mine);
    }
    return pending;
  }

  // The two event listeners stay for the window's life; a failed
  // registration is tried again at the next subscription.
  private attach(): void {
    if (this.attached) return;
    this.attached = true;
    const listening = Promise.all([this.heard('transcript:segment'), this.heard('live-speakers')]);
    listening.catch(() => {
      this.attached = false;
    });
    // A new recording, seen through the snapshot, starts from nothing, so
    // lines of an earlier session never show under the new one. A running
    // one is filled from what the session filed before this page loaded,
    // read once the events are listened to, so no line falls between.
    // The snapshot may have come before the store was first read.
    let seen: string | null = null;
    const follow = () => {
      const snapshot = recordingSnapshotStore.get();
      const id = snapshot?.session_id;
      if (!id || id === seen) return;
      seen = id;
      if (id !== this.state.sessionId) this.reset(id);
      if (snapshot.state === 'recording' || snapshot.state === 'paused') {
        listening.then(
          () => this.fillFromFiles(snapshot),
          () => {},
        );
      }
    };
    recordingSnapshotStore.subscribe(follow);
    follow();
  }

  reset(sessionId: string | null): void {
    if (this.errorTimer !== null) clearTimeout(this.errorTimer);
    this.errorTimer = null;
    this.closed = { mic: new Map(), system: new Map() };
    this.filed = new Set();
    this.fullSince = { mic: false, system: false };
    this.generation += 1;
    this.update(emptyState(sessionId));
  }

  // Reads the session's filed lines, speakers and pauses and puts them in;
  // a read that fails, or a reset meanwhile, leaves the store as it is. The
  // main window reads them all; the mini bar, which shows the other side's
  // last lines only, reads the lines.
  private async fillFromFiles(snapshot: RecordingSnapshot): Promise<void> {
    const sessionId = snapshot.session_id;
    const label = windowLabel();
    if ((label !== 'main' && label !== 'mini') || !has(FILED) || sessionId !== this.state.sessionId) return;
    const main = label === 'main';
    const generation = this.generation;
    const [lines, names, session] = await Promise.all([
      api.readLiveTranscript(sessionId).catch(() => null),
      main && has(FILED_NAMES) ? api.readLiveNames(sessionId).catch(() => null) : Promise.resolve(null),
      main && has(FILED_PAUSES) ? api.readSession(sessionId).catch(() => null) : Promise.resolve(null),
    ]);
    if (!Array.isArray(lines) || generation !== this.generation || sessionId !== this.state.sessionId) return;
    const segments = (session?.manifest_json as { recording_segments?: unknown } | undefined)?.recording_segments;
    const pauses = Array.isArray(segments)
      ? filedPauses(segments as RecordingSegment[], snapshot.state === 'paused' ? snapshot.recorded_ms : null)
      : [];
    this.fill(lines, names ?? null, pauses);
  }

  // Puts in the final lines and speaker turns the session filed that the
  // events since the load did not bring. A filed line is taken when it
  // began before the first line of its track the store holds and is none of
  // the store's lines (or of their joined parts); its own event, should it
  // come later, is then dropped. All lines are joined again with the
  // speakers known now, so a line the store holds may join a filed one.
  // The filed pauses go before the first line said after them, but for one
  // the store already shows (made in this window since the load).
  fill(lines: LiveTranscriptLine[], names: FiledSpeakers | null, pauses: FiledPause[] = []): void {
    const speakers = { ...this.state.speakers };
    const closed = { ...this.closed };
    let named = false;
    for (const track of TRACKS) {
      const slots = names?.[track];
      if (!Array.isArray(slots) || slots.length === 0 || this.fullSince[track]) continue;
      const nowClosed = this.closed[track];
      const nowShown = new Map(this.state.speakers[track].map((s) => [s.slot, s]));
      const filedNames = new Map(slots.map((s) => [s.slot, s.name]));
      const merged = new Map<number, SpeakerTurn[]>(slots.map((s) => [s.slot, [...(s.turns ?? [])]]));
      for (const [id, turns] of nowClosed) merged.set(id, withNewTurns(merged.get(id) ?? [], turns));
      const shown: SpeakerSlot[] = [];
      for (const id of new Set([...merged.keys(), ...nowShown.keys()])) {
        const now = nowShown.get(id);
        const open = now ? now.turns.slice((nowClosed.get(id) ?? []).length) : [];
        shown.push({ slot: id, turns: [...(merged.get(id) ?? []), ...open], name: now?.name ?? filedNames.get(id) ?? null });
      }
      closed[track] = merged;
      speakers[track] = shown.sort((a, b) => a.slot - b.slot);
      named = true;
    }
    const held = new Set<string>();
    const first: Record<Track, number> = { mic: Infinity, system: Infinity };
    for (const entry of this.state.finals) {
      if (isMarker(entry)) continue;
      for (const part of partsOf(entry)) {
        held.add(lineKey(entry.track, part));
        first[entry.track] = Math.min(first[entry.track], part.start_ms);
      }
    }
    const earlier: Line[] = [];
    for (const line of lines) {
      if ((line.track !== 'mic' && line.track !== 'system') || typeof line.text !== 'string') continue;
      const key = lineKey(line.track, line);
      if (held.has(key) || !(line.start_ms < first[line.track])) continue;
      earlier.push({ track: line.track, text: line.text, start_ms: line.start_ms, end_ms: line.end_ms, isInterim: false });
      this.filed.add(key);
    }
    const shownPauses = this.state.finals.filter(isMarker);
    const missing = pauses.filter((p) => !shownPauses.some((m) => sameMarker(m, p.marker)));
    if (earlier.length === 0 && !named && missing.length === 0) return;
    this.closed = closed;
    const entries = withPauses([...earlier, ...this.state.finals], missing);
    this.update({ ...this.state, finals: rejoined(entries, speakers), speakers });
  }

  addPauseMarker(at: string, seen = false): void {
    const marker: PauseMarker = seen ? { marker: 'pause', at, seen } : { marker: 'pause', at };
    this.update({ ...this.state, finals: [...this.state.finals, marker] });
  }

  // The sleep's sentence, in place of the marker its pause left when the
  // recorder's state told it first.
  addSleepMarker(sessionId: string, note: string): void {
    if (sessionId !== this.state.sessionId) return;
    const last = this.state.finals[this.state.finals.length - 1];
    const before = last && isMarker(last) && last.seen ? this.state.finals.slice(0, -1) : this.state.finals;
    this.update({ ...this.state, finals: [...before, { marker: 'pause', at: '', note }] });
  }

  onSegment(payload: SegmentPayload): void {
    // A line of another session than the store's is a late line of an
    // earlier recording.
    if (typeof payload.session_id === 'string' && payload.session_id !== this.state.sessionId) return;
    const kind = payload.kind;
    if (kind.type === 'error') {
      if (this.errorTimer !== null) clearTimeout(this.errorTimer);
      this.errorTimer = setTimeout(() => {
        this.errorTimer = null;
        this.update({ ...this.state, liveError: null });
      }, ERROR_SHOWN_MS);
      this.update({ ...this.state, liveError: kind.message ?? '' });
      return;
    }
    const line: Line = {
      track: payload.track,
      text: kind.text ?? '',
      start_ms: kind.start_ms ?? 0,
      end_ms: kind.end_ms ?? 0,
      isInterim: kind.type !== 'final',
    };
    if (!line.isInterim) {
      // A line already put in from the session's file is not shown twice.
      const twice = this.filed.delete(lineKey(line.track, line));
      const finals = twice ? this.state.finals : joinFinal(this.state.finals, line, this.state.speakers[line.track]);
      const interim = line.track === 'mic' ? { interimMic: null } : { interimSystem: null };
      this.update({ ...this.state, finals, ...interim });
      return;
    }
    if (line.track === 'mic') this.update({ ...this.state, interimMic: line });
    else this.update({ ...this.state, interimSystem: line });
  }

  onLiveSpeakers(payload: LiveSpeakersPayload): void {
    if (payload.session_id !== this.state.sessionId) return;
    const track = payload.track;
    const before = this.state.speakers[track];
    if (payload.full) this.fullSince = { ...this.fullSince, [track]: true };
    const closed = payload.full ? new Map<number, SpeakerTurn[]>() : new Map(this.closed[track]);
    const shown = new Map<number, SpeakerSlot>(payload.full ? [] : before.map((s) => [s.slot, s]));
    for (const entry of payload.tracks) {
      // A turn the store already holds (read from the session's file while
      // its update was on the way) counts once.
      const turns = withNewTurns(closed.get(entry.slot) ?? [], entry.turns ?? []);
      closed.set(entry.slot, turns);
      const open = entry.open ? (Array.isArray(entry.open) ? entry.open : [entry.open]) : [];
      shown.set(entry.slot, { slot: entry.slot, turns: [...turns, ...open], name: entry.name ?? null });
    }
    this.closed = { ...this.closed, [track]: closed };
    const after = [...shown.values()].sort((a, b) => a.slot - b.slot);
    const speakers = { ...this.state.speakers, [track]: after };
    const finals = resplit(this.state.finals, track, before, after);
    this.update({ ...this.state, speakers, finals });
  }
}

// One store per window.
export const liveTranscript = new LiveTranscriptStore();

export function useLiveTranscript(): LiveTranscript {
  return useSyncExternalStore(liveTranscript.subscribe, liveTranscript.get, liveTranscript.get);
}
