// The start request the record form sends, and the microphone choices the
// form and the mini bar share.
import type { AudioSource, CalendarLink, StartRequest } from '../bridge/contract.gen';

export interface SeedAttendee {
  display_name?: string | null;
  email?: string | null;
}

// What a calendar event hands the record screen.
export interface RecordSeed {
  title?: string | null;
  tag_id?: string | null;
  calendar_link?: CalendarLink | null;
  attendees?: SeedAttendee[] | null;
}

export interface StartForm {
  micSourceId: number;
  singleLocalSpeaker: boolean;
  title: string;
  chosenTagIds: string[];
  seed: RecordSeed | null;
}

export function buildStartRequest(form: StartForm): StartRequest {
  const title = form.title.trim();
  const req: StartRequest = {
    mic_source_id: form.micSourceId,
    system_source_id: null,
    single_local_speaker: form.singleLocalSpeaker,
    session_id: null,
    title: title === '' ? null : title,
    calendar_link: form.seed?.calendar_link ?? null,
  };
  const tagIds = [...form.chosenTagIds];
  const seedTag = form.seed?.tag_id;
  if (seedTag && !tagIds.includes(seedTag)) tagIds.push(seedTag);
  if (tagIds.length > 0) req.tag_ids = tagIds;
  const attendees = (form.seed?.attendees ?? [])
    .map((a) => ({ display_name: (a.display_name || a.email || '').trim(), role: 'other' }))
    .filter((a) => a.display_name !== '');
  if (attendees.length > 0) req.attendees = attendees;
  return req;
}

export function microphones(sources: AudioSource[]): AudioSource[] {
  return sources.filter((s) => s.kind === 'mic');
}

// The saved default when it is still plugged in, else the first microphone.
export function defaultMic(mics: AudioSource[], savedId: number | null | undefined): number | null {
  if (savedId !== null && savedId !== undefined && mics.some((m) => m.id === savedId)) return savedId;
  return mics[0]?.id ?? null;
}

export const NO_MICS = 'No microphones detected. Connect a microphone and try again.';
export const NO_MIC_SELECTED = 'No microphone selected. Pick one from the dropdown above.';

// Why a start cannot go ahead with this choice, or null when it can.
export function micProblem(selected: number | null, mics: AudioSource[]): string | null {
  if (selected !== null && selected > 0) return null;
  return mics.length === 0 ? NO_MICS : NO_MIC_SELECTED;
}

// The level a meter shows for a measured value.
export function meterLevel(value: number | null | undefined): number {
  return Math.min(1, Math.sqrt(Math.max(0, value ?? 0)) * 1.6);
}
