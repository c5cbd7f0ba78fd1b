// The floating mini recording bar: the clock, the other side's last lines
// and pause, resume, stop or record.
import { useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { formatClock } from '../bridge/format';
import { dragWindow } from '../bridge/shell';
import { activeRecording, machineSettingsStore, recordingSnapshotStore, useActiveRecording } from '../bridge/stores';
import { askConfirm } from '../elements/Confirm';
import { isMarker, liveTranscript, useLiveTranscript, type Line } from '../live/transcriptStore';
import { useElapsedSeconds } from '../live/timing';
import { Icon } from '../app/icons';
import { defaultMic, microphones } from '../record/startRequest';

export const NO_MIC = 'No microphone detected.';
export const NO_LIVE_TEXT = 'Recording audio only — no live captions.';

// The mini bar's start: the default microphone when plugged in, else the
// first. It sends no speaker flag, so the core takes the user as the only
// person on this end.
export async function startFromMini(): Promise<void> {
  const mics = microphones(await api.listAudioSources());
  const chosen = defaultMic(mics, machineSettingsStore.get()?.settings.default_mic_source_id);
  if (chosen === null || chosen <= 0) throw new Error(NO_MIC);
  liveTranscript.reset(null);
  await api.startRecording({ mic_source_id: chosen, system_source_id: null, session_id: null, title: null });
}

export function MiniBar() {
  const active = useActiveRecording();
  const live = useLiveTranscript();
  const seconds = useElapsedSeconds(active);
  const [starting, setStarting] = useState(false);
  const [startError, setStartError] = useState<string | null>(null);
  // A pause, resume or stop the core refused, until the state moves on.
  const [controlError, setControlError] = useState<string | null>(null);
  const lines = useRef<HTMLDivElement>(null);
  const state = active?.state === 'recording' || active?.state === 'paused' ? active.state : null;

  useEffect(() => setControlError(null), [state]);

  // One pause or resume at a time: the button comes back once the core has
  // answered and the snapshot is read again, so a second press neither
  // sends the same command twice nor shows the core's refusal of it.
  const [switching, setSwitching] = useState(false);
  const toggle = async () => {
    if (switching) return;
    setControlError(null);
    setSwitching(true);
    try {
      await (state === 'recording' ? api.pauseRecording() : api.resumeRecording());
      await recordingSnapshotStore.refresh();
    } catch (e) {
      setControlError(errorText(e));
    } finally {
      setSwitching(false);
    }
  };

  useEffect(() => {
    void machineSettingsStore.refresh();
  }, []);

  const finals = live.finals.filter((e): e is Line => !isMarker(e) && e.track === 'system').slice(-6);
  const interim = live.interimSystem?.text ?? '';

  useEffect(() => {
    lines.current?.scrollTo?.({ top: lines.current.scrollHeight });
  }, [live.finals, live.interimSystem]);

  // One stop at a time, for the recording it was pressed for: a press while
  // the question is open or the finish is answered is dropped (it would
  // finish twice), and a recording that ended, or gave way to another, while
  // the user was asked is left alone.
  const stopping = useRef(false);
  const stop = async () => {
    if (stopping.current) return;
    stopping.current = true;
    try {
      const asked = activeRecording()?.session_id ?? null;
      const ok = await askConfirm({
        title: 'Stop recording?',
        body: 'Stops capture and starts transcribing and summarizing this meeting.',
        confirmLabel: 'Stop',
        danger: true,
      });
      const now = activeRecording();
      if (!ok || asked === null || now === null || now.session_id !== asked || (now.state !== 'recording' && now.state !== 'paused')) return;
      setControlError(null);
      try {
        await api.finishRecording();
      } catch (e) {
        setControlError(errorText(e));
        api.showMainWindow().catch(() => {});
      }
    } finally {
      stopping.current = false;
    }
  };

  const record = async () => {
    setStartError(null);
    setStarting(true);
    try {
      await startFromMini();
      // Record stays away until the snapshot shows the recording.
      await recordingSnapshotStore.refresh();
    } catch (e) {
      setStartError(errorText(e));
    } finally {
      setStarting(false);
    }
  };

  let transcript;
  if (state === null) {
    transcript = startError !== null ? <p className="meta meta--danger">{startError}</p> : <p className="meta">No active recording</p>;
  } else if (controlError !== null) {
    transcript = <p className="meta meta--danger">{controlError}</p>;
  } else if (active?.live_mode_label === 'off') {
    // No live text can come: say so rather than wait for it.
    transcript = <p className="meta">{NO_LIVE_TEXT}</p>;
  } else if (finals.length === 0 && interim === '') {
    transcript = <p className="meta">Waiting for others to speak…</p>;
  } else {
    transcript = (
      <>
        {finals.map((line) => (
          <div key={line.start_ms} className="mini__bubble">
            {line.text}
          </div>
        ))}
        {interim !== '' ? (
          <div className="mini__bubble" style={{ opacity: 0.6 }}>
            {interim}
          </div>
        ) : null}
      </>
    );
  }

  return (
    <div className="mini">
      <div className="mini__bar" onMouseDown={dragWindow}>
        <span
          className={`mini__dot${state === 'recording' ? ' mini__dot--recording' : state === 'paused' ? ' mini__dot--paused' : ''}`}
          role="img"
          aria-label={`Recording ${state ?? 'idle'}`}
        />
        <span className="mini__time">{state !== null ? formatClock(seconds) : '--:--'}</span>
        <span className="mini__mic" title="microphone">
          <Icon name="microphone" className="mini__mic-icon" />
        </span>
        <button
          type="button"
          className="mini__btn"
          title="Restore main window"
          aria-label="Restore main window"
          onClick={() => void api.showMainWindow().catch(() => {})}
        >
          ⤢
        </button>
      </div>
      <div className="mini__lines" ref={lines} aria-live="polite">
        {transcript}
      </div>
      <div className="mini__controls">
        {state !== null ? (
          <>
            <button type="button" className="mini__btn" disabled={switching} onClick={() => void toggle()}>
              {state === 'recording' ? 'Pause' : 'Resume'}
            </button>
            <button type="button" className="mini__btn mini__btn--stop" onClick={() => void stop()}>
              Stop
            </button>
          </>
        ) : (
          <button type="button" className="mini__btn mini__btn--record" disabled={starting} onClick={() => void record()}>
            {starting ? 'Starting…' : '● Record'}
          </button>
        )}
      </div>
    </div>
  );
}
