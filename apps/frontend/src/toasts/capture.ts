// Toasts for what the core reports during a recording: capture problems,
// sleep and the record hot-key.
import type { AudioNotice, MicLevel, MicSilent } from '../bridge/contract.gen';
import type { RecordingSnapshot, SleptPayload } from '../bridge/types';
import { dismissToast, showToast, type Toast } from '../elements/toasts';
import { liveTranscript, sleepSentence, type RecordingSegment } from '../live/transcriptStore';

// Set while the microphone is held, silent or being retried: the plain
// "mic silent" toast would then say less than the one already shown.
let captureProblem = false;

export function captureProblemFlag(): boolean {
  return captureProblem;
}

const MIC_SILENT: Toast = {
  id: 'mic-silent',
  severity: 'warning',
  title: 'Your mic isn’t being recorded',
  body: 'No microphone signal detected. Another app may be using the mic. Stop and restart this recording — or start Tamsu before joining the call.',
};

export function onMicSilent(_payload?: MicSilent): void {
  if (!captureProblem) showToast(MIC_SILENT);
}

// Sound from the microphone again: the silent-mic warning no longer holds,
// whether the silence ended by itself or a rebuild of the same microphone
// ended it (neither sends a notice of its own).
export function onMicLevel(payload?: MicLevel): void {
  if (typeof payload?.peak === 'number' && payload.peak > 0) dismissToast('mic-silent', false);
}

type Built = Omit<Toast, 'id'> & { id: string };

const RETRYING = 'audio-mic-retrying';
const SYSTEM_LOST = 'audio-system-lost';
const NOT_SAVED = 'audio-write-failed';

// 1250 → "1.3 s"; a minute and more → "2 min 5 s".
export function lostTime(ms: number): string {
  const seconds = Math.max(0, ms) / 1000;
  if (seconds < 60) return `${seconds < 10 ? seconds.toFixed(1) : seconds.toFixed(0)} s`;
  const whole = Math.round(seconds);
  return `${Math.floor(whole / 60)} min ${whole % 60} s`;
}

// The toast of each warning kind; an unknown kind has none.
export function captureWarningToast(notice: AudioNotice): Built | null {
  const to = typeof notice.to === 'string' ? notice.to : '';
  const track = typeof notice.track === 'string' ? notice.track : '';
  switch (notice.kind) {
    case 'mic-failed-over':
      return { id: 'audio-mic-failover', severity: 'warning', title: 'Microphone switched', body: `Your mic disappeared; recording continues on “${to}”.` };
    case 'mic-muted-externally':
      return {
        id: 'audio-mic-muted',
        severity: 'warning',
        title: 'Mic muted outside Tamsu',
        body: 'Your microphone was muted in the system mixer. Unmute it to keep recording your voice.',
      };
    case 'mic-very-quiet':
      return {
        id: 'audio-mic-very-quiet',
        severity: 'info',
        title: 'Mic level is very low',
        body: 'Check your system input volume — another app may have lowered it. Tamsu is still recording.',
        autoDismissMs: 12000,
      };
    case 'mic-retrying':
      return {
        id: RETRYING,
        severity: 'warning',
        title: 'Your mic isn’t producing audio',
        body: 'Another app may be holding the microphone. Tamsu will keep retrying and resumes recording your voice automatically when the mic is released.',
      };
    case 'mic-dead-air':
      return {
        id: RETRYING,
        severity: 'warning',
        title: 'Microphone appears silent',
        body: 'Your mic hasn’t produced audible signal for two minutes. Tamsu is rebuilding it — check your input device if this persists.',
      };
    case 'mic-held-by-call':
      return {
        id: RETRYING,
        severity: 'info',
        title: 'Another app is using your microphone',
        body: 'Your mic is delivering silence while another app has it. Recording resumes automatically once it is released.',
      };
    case 'mic-recovered':
      return { id: RETRYING, severity: 'done', title: 'Mic recovered', body: 'Your microphone is recording again.', autoDismissMs: 5000 };
    case 'system-audio-lost':
      return {
        id: SYSTEM_LOST,
        severity: 'warning',
        title: 'System audio capture stopped',
        body: 'The other side’s audio isn’t being captured. Your mic keeps recording.',
      };
    case 'system-audio-recovered':
      return { id: SYSTEM_LOST, severity: 'done', title: 'System audio is back', body: 'System audio capture and echo cancellation resumed.', autoDismissMs: 5000 };
    case 'reconnect-failed':
      return {
        id: `audio-reconnect-${track}`,
        severity: 'error',
        title: track === 'System' ? 'System audio capture stopped' : 'Mic capture stopped',
        body: 'Reconnecting failed repeatedly. Pause and resume the recording, or pick a device in the mic selector.',
      };
    case 'capture-fell-behind': {
      const lost = typeof notice.lost_ms === 'number' ? lostTime(notice.lost_ms) : null;
      const what = track === 'System' ? 'the system audio' : 'your mic';
      return {
        id: `audio-fell-behind-${track}`,
        severity: 'warning',
        title: track === 'System' ? 'System audio fell behind' : 'Mic recording fell behind',
        body: lost
          ? `The computer was too busy to keep up with ${what}: ${lost} of it is silence in the recording. Recording continues.`
          : `The computer was too busy to keep up with ${what}: some of it is silence in the recording. Recording continues.`,
      };
    }
    case 'capture-write-failed':
      return {
        id: NOT_SAVED,
        severity: 'error',
        title: 'Recording can’t be saved',
        body:
          typeof notice.message === 'string' && notice.message !== ''
            ? notice.message
            : 'Tamsu cannot save this recording. Check the disk; the recording goes on as soon as it can be saved.',
      };
    case 'capture-write-resumed':
      return {
        id: NOT_SAVED,
        severity: 'done',
        title: 'Recording is saved again',
        body: 'The time that could not be saved is silence in the recording.',
        autoDismissMs: 8000,
      };
    default:
      return null;
  }
}

// The warnings a notice ends: each leaves once its cause is gone.
const ENDS: Record<string, string[]> = {
  'mic-unmuted': ['audio-mic-muted'],
  // The signal is back: neither the held mic nor the given-up reconnect
  // still holds.
  'mic-recovered': ['mic-silent', 'audio-reconnect-Mic'],
  // Recording goes on on another microphone: what was said of the old one
  // no longer holds.
  'mic-failed-over': ['mic-silent', RETRYING, 'audio-reconnect-Mic', 'audio-mic-muted'],
  'system-audio-recovered': ['audio-reconnect-System'],
};

export function onAudioWarning(notice: AudioNotice): void {
  if (notice.kind === 'mic-retrying' || notice.kind === 'mic-dead-air' || notice.kind === 'mic-held-by-call') {
    captureProblem = true;
    dismissToast('mic-silent', false);
  } else if (notice.kind === 'mic-recovered' || notice.kind === 'mic-failed-over') {
    captureProblem = false;
  }
  for (const id of ENDS[notice.kind] ?? []) dismissToast(id, false);
  const toast = captureWarningToast(notice);
  if (toast) showToast(toast);
}

// A recording that is no longer running has no capture problems to report.
// A mute made in the mixer lasts through a pause (the core does not tell of
// it again on resuming); once the recording has ended, no unmute will come
// to take its warning away.
export function onRecordingState(snapshot: RecordingSnapshot | null): void {
  const state = snapshot?.state;
  if (state !== undefined && state !== 'paused' && state !== 'stopped') return;
  captureProblem = false;
  for (const id of ['mic-silent', 'audio-mic-very-quiet', RETRYING, SYSTEM_LOST]) dismissToast(id, false);
  if (state !== 'paused') dismissToast('audio-mic-muted', false);
}

export { sleepSentence };

// The sleep sentences of a saved session: one for each segment that began
// after a sleep, when both ends of the gap are known.
export function sleepNotes(segments: readonly RecordingSegment[]): string[] {
  const notes: string[] = [];
  for (let i = 1; i < segments.length; i += 1) {
    const paused = segments[i - 1].stopped_at_unix_seconds;
    const resumed = segments[i].started_at_unix_seconds;
    if (segments[i].reason !== 'system_sleep' || typeof paused !== 'number' || typeof resumed !== 'number') continue;
    notes.push(sleepSentence(paused, resumed));
  }
  return notes;
}

export function onSlept(payload: SleptPayload): void {
  const title = sleepSentence(payload.paused_at_unix_seconds, payload.resumed_at_unix_seconds);
  showToast(
    payload.resumed
      ? { id: 'recording-slept', severity: 'info', title, body: 'Recording resumed when the computer woke.' }
      : { id: 'recording-slept', severity: 'warning', title, body: 'The recording could not restart. Press Resume to continue.' },
  );
  liveTranscript.addSleepMarker(payload.session_id, title);
}

export function onHotkeyNoMic(): void {
  showToast({
    id: 'hotkey-no-mic',
    severity: 'warning',
    title: 'No microphone found',
    body: 'Plug one in, then pick it here to start recording.',
    autoDismissMs: 12000,
  });
}

export function onHotkeyStartFailed(text: string): void {
  showToast({ id: 'hotkey-start-failed', severity: 'warning', title: 'Recording did not start', body: text, autoDismissMs: 12000 });
}
