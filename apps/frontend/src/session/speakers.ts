// The speakers panel's readings: the count typed, the sentences a
// diarization leaves, the groups and sections speakers are listed in, the
// invitees not heard yet, the voiceprint lists; and the diarization runner,
// one per window, that every panel and the re-transcription job share.
import { api } from '../bridge/api';
import { technicalErrorText } from '../bridge/errors';
import { needsReview, type Speaker } from './detail';

export type Track = 'auto' | 'others' | 'mic' | 'both';

export const TRACKS: { value: Track; label: string }[] = [
  { value: 'auto', label: 'Auto (match recording)' },
  { value: 'others', label: 'Others (Attendees)' },
  { value: 'mic', label: 'Local mic' },
  { value: 'both', label: 'Both' },
];

// A phone placed in the room records everyone on its microphone.
export function effectiveTrack(recordingKind: string | null | undefined, chosen: Track): Track {
  return recordingKind === 'phone_room' ? 'mic' : chosen;
}

// The core takes no track for "auto".
export function trackArg(track: Track): Exclude<Track, 'auto'> | null {
  return track === 'auto' ? null : track;
}

// A count is a whole number above 0; anything else asks the core to guess.
export function countOf(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n > 0 && Number.isSafeInteger(n) ? n : null;
}

export interface DiarizeResult {
  speakers: number;
  segments_seen: number;
  clustered: number;
  count: number | null;
  segments_labeled: number;
}

export interface CountSource {
  source: string;
  requested: number | null;
  found: number;
}

export interface VoiceModelStatus {
  state: 'ready' | 'missing' | 'unreadable';
  path: string;
  error: string | null;
  // The download that installs missing models; absent from older cores.
  download?: { kind: 'voice'; id: string; size_bytes: number } | null;
}

// The on-device voice model's state in the user's words, for the speakers
// panel's banner and Settings → Voiceprints alike. `then` is the step that
// follows once the model is there (the panel's "group the voices below");
// without it the sentence ends at the remedy. Null for a state not known.
export function voiceModelText(status: VoiceModelStatus | null, then?: string): string | null {
  const next = then ? `, then ${then}` : '';
  switch (status?.state) {
    case 'missing':
      return `Voice grouping unavailable — the voice models are not installed (${status.path} is missing). Download them here${next}.`;
    case 'unreadable':
      return `Voice grouping unavailable — Tamsu couldn't read the on-device voice model at ${status.path} (${status.error || 'unknown error'}). Check that the drive holding it is connected and readable${next}.`;
    case 'ready':
      return then ? `The on-device voice model is ready now — ${then}.` : 'The on-device voice model is ready.';
    default:
      return null;
  }
}

export interface Voiceprint {
  id: string;
  display_name: string;
  email: string | null;
}

export interface Attendee {
  role?: string | null;
  display_name?: string | null;
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

// What a run that found no voices says, by what was searched.
export function zeroVoicesMessage(result: DiarizeResult, recordingKind: string | null | undefined, track: Track): string {
  if (result.segments_seen === 0) return 'This recording has no transcript yet. Transcribe it first, then group the voices.';
  if (recordingKind === 'phone_room') return 'No voices found in this recording. Tamsu needs at least one clear ~1-second utterance.';
  switch (track) {
    case 'mic':
      return 'No voices found on your microphone track. If this was a regular call, set "Voices on" to Others (Attendees) and try again.';
    case 'others':
      return 'No voices found in the system audio (the remote side of a call). For an in-person recording, set "Voices on" to Local mic and try again.';
    case 'both':
      return 'No voices found on either track. The recording may be silent — Tamsu needs at least one clear ~1-second utterance.';
    default:
      return 'No voices found in this recording. If people were in the room with you, set "Voices on" to Local mic; for a regular call, Others (Attendees).';
  }
}

export function groupedMessage(result: DiarizeResult, asked: number | null): string {
  let text = `Grouped ${plural(result.clustered, 'voice', 'voices')} (${plural(result.segments_labeled, 'segment', 'segments')}).`;
  const separated = result.count ?? result.clustered;
  if (asked !== null && separated < asked) text += ` You asked for ${asked} — the audio separates into ${separated}.`;
  return text;
}

const SOURCE_TAILS: Record<string, string> = {
  typed: ', as entered',
  voiceprints: ', from saved voices',
  expected: ', from expected speakers',
  attendees: ', from calendar invitees',
  auto: ', estimated.',
};

// The line under the controls saying where the number of speakers came from.
export function countSourceLine(source: CountSource | null, expert: boolean): string | null {
  if (!source || !(source.found > 0)) return null;
  const phrase = (n: number) => plural(n, 'speaker', 'speakers');
  const { requested, found } = source;
  if (requested !== null && requested < found && (source.source === 'typed' || source.source === 'expected')) {
    const diff = found - requested;
    const split = diff === 1 ? '1 voice split off as a separate person' : `${diff} voices split off as separate people`;
    return `${source.source === 'typed' ? 'You asked for' : 'You expected'} ${phrase(requested)}; found ${found} — ${split}.`;
  }
  const tail = SOURCE_TAILS[source.source];
  if (tail === undefined) return null;
  let line = phrase(found) + tail;
  if (source.source === 'auto' && expert) line += ' Enter the number of speakers in the count field to correct it.';
  return line;
}

export type SectionKind = 'review' | 'matched' | 'manual';
export interface Section {
  kind: SectionKind;
  speakers: Speaker[];
}
export interface Group {
  title: 'Your room' | 'Remote' | null;
  sections: Section[];
}

function sectionsOf(speakers: Speaker[]): Section[] {
  const review = speakers.filter(needsReview);
  const rest = speakers.filter((s) => !needsReview(s));
  const sections: Section[] = [
    { kind: 'review', speakers: review },
    { kind: 'matched', speakers: rest.filter((s) => s.voiceprint_id) },
    { kind: 'manual', speakers: rest.filter((s) => !s.voiceprint_id) },
  ];
  return sections.filter((s) => s.speakers.length > 0);
}

export function groupsOf(speakers: Speaker[]): Group[] {
  const room = speakers.filter((s) => s.side === 'room');
  if (room.length === 0) return [{ title: null, sections: sectionsOf(speakers) }];
  return [
    { title: 'Your room', sections: sectionsOf(room) },
    { title: 'Remote', sections: sectionsOf(speakers.filter((s) => s.side !== 'room')) },
  ].filter((g) => g.sections.length > 0) as Group[];
}

const norm = (s: string | null | undefined) => (s ?? '').trim().toLowerCase();

// Invited people no cluster answers to yet: not the user, named, and
// neither a labelled speaker's name nor any speaker's e-mail.
export function inviteesNotHeard(attendees: readonly Attendee[], speakers: readonly Speaker[]): string[] {
  const taken = new Set<string>();
  for (const s of speakers) {
    if (s.is_user_labeled && norm(s.display_name)) taken.add(norm(s.display_name));
    if (norm(s.email)) taken.add(norm(s.email));
  }
  return attendees
    .filter((a) => a.role !== 'self' && norm(a.display_name) !== '' && !taken.has(norm(a.display_name)))
    .map((a) => (a.display_name ?? '').trim());
}

export function sortedVoiceprints(list: readonly Voiceprint[]): Voiceprint[] {
  return [...list].sort((a, b) => a.display_name.localeCompare(b.display_name, undefined, { sensitivity: 'base' }));
}

// The label dialog offers "Me" itself, so a voiceprint of that name is not listed twice.
export function labelMatchChoices(list: readonly Voiceprint[]): Voiceprint[] {
  return sortedVoiceprints(list).filter((v) => norm(v.display_name) !== 'me');
}

export function voiceprintLabel(v: Voiceprint): string {
  return v.email ? `${v.display_name} · ${v.email}` : v.display_name;
}

// The line under a speaker's name.
export function speakerMeta(s: Speaker, expert: boolean): string {
  const parts: string[] = [];
  if (s.mixed_voices) parts.push(`⚠ not one clear voice · ${Math.round((s.speech_ms ?? 0) / 1000)}s`);
  if (s.email) parts.push(s.email);
  if (expert) {
    const c = s.match_confidence;
    if (typeof c === 'number' && Number.isFinite(c)) parts.push(`match ${Math.round(Math.min(1, Math.max(0, c)) * 100)}%`);
    if (s.voiceprint_id) parts.push('linked');
  }
  return parts.join(' · ');
}

// The WAV clip as the core answers it (a byte list over JSON, or bytes).
export function clipBytes(reply: unknown): Uint8Array<ArrayBuffer> {
  if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
  if (ArrayBuffer.isView(reply)) return new Uint8Array(reply.buffer.slice(reply.byteOffset, reply.byteOffset + reply.byteLength) as ArrayBuffer);
  if (Array.isArray(reply)) return Uint8Array.from(reply as number[]);
  throw new Error('The sample clip could not be read.');
}

// The diarization runner. One run per session: a second start joins it.
const running = new Map<string, Promise<DiarizeResult>>();

export function isDiarizing(sessionId: string): boolean {
  return running.has(sessionId);
}

export function runDiarization(sessionId: string, title: string, count: number | null, track: Track): Promise<DiarizeResult> {
  const existing = running.get(sessionId);
  if (existing) return existing;
  const started = performance.now();
  const elapsed = () => (performance.now() - started) / 1000;
  const done = (detail: Record<string, unknown>) =>
    window.dispatchEvent(new CustomEvent('tamsu:diarize-done', { detail: { sessionId, ...detail, elapsed_s: elapsed() } }));
  window.dispatchEvent(new CustomEvent('tamsu:diarize-start', { detail: { sessionId, title } }));
  const run = (async () => {
    try {
      const result = (await api.diarizeSession(sessionId, count, trackArg(track))) as DiarizeResult;
      running.delete(sessionId);
      done({ ok: true, result });
      return result;
    } catch (e) {
      running.delete(sessionId);
      done({ ok: false, error: technicalErrorText(e) });
      throw e;
    }
  })();
  running.set(sessionId, run);
  return run;
}
