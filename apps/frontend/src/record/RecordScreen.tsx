// The record screen: the new-recording form, and once a recording runs the
// live meeting view. A recording started elsewhere is adopted on arrival.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import type { AudioSource } from '../bridge/contract.gen';
import { errorText } from '../bridge/errors';
import { useEvent } from '../bridge/events';
import { formatHms } from '../bridge/format';
import { has, needs } from '../bridge/needs';
import {
  activeRecording,
  lacksSpeechModel,
  machineSettingsStore,
  speechModelsStore,
  useActiveRecording,
  useMachineSettings,
  useTags,
} from '../bridge/stores';
import type { RecordingSnapshot } from '../bridge/types';
import type { LastTimeSuggestion, Tag } from '../bridge/types';
import { setRoute } from '../app/route';
import { Banner } from '../elements/Banner';
import { Field } from '../elements/blocks';
import { Select } from '../elements/Select';
import { TAG_PICKER, TagCombobox } from '../elements/TagCombobox';
import { LastTimeChip, TagChip } from '../elements/tags';
import type { ScreenProps } from '../app/slots';
import { liveTranscript } from '../live/transcriptStore';
import { LiveView, type LivePhase } from './LiveView';
import { MicLevelMeter } from './MicLevelMeter';
import { buildStartRequest, defaultMic, microphones, micProblem, type RecordSeed } from './startRequest';
import { useMounted } from '../elements/mounted';

export type Phase = 'picking' | LivePhase;

export const SUGGEST_DELAY_MS = 300;

export const RECORD_SCREEN = needs('record screen', [
  'list_audio_sources',
  'default_recording_title',
  'start_recording',
  'start_mic_meter',
  'stop_mic_meter',
  'pause_recording',
  'resume_recording',
  'cancel_recording',
  'set_mic_muted',
  'switch_recording_mic',
  'session_notes_load',
  'session_notes_save',
]);
export const TAGS_LAST_TIME = needs('record screen: tags used last time', ['tag_suggest_prerecord']);

// What Start says when no microphone is shown because their reading failed.
const MICS_UNREAD = 'The microphones could not be read: ';
// Under the list when this machine's settings, which name the default
// microphone, could not be read: the user picks one instead.
const DEFAULT_UNREAD = 'Your default microphone could not be read: ';
const PICK_ONE = ' Pick a microphone above to record with.';

export function RecordScreen({ route, onProcessingStarted, onDiscarded }: ScreenProps) {
  const seed = (route.name === 'recording' ? (route.eventSeed as RecordSeed | undefined) : undefined) ?? null;
  const snapshot = useActiveRecording();
  const machine = useMachineSettings();
  const tags = useTags();
  const audioOnly = lacksSpeechModel(speechModelsStore.use());
  const [phase, setPhase] = useState<Phase>('picking');
  const [error, setError] = useState<string | null>(null);
  const [sessionId, setSessionId] = useState<string | null>(null);
  const [liveModeLabel, setLiveModeLabel] = useState<string | null>(null);
  const [singleLocal, setSingleLocal] = useState(true);
  const [title, setTitle] = useState(seed?.title ?? '');
  const [defaultTitle, setDefaultTitle] = useState<string | null>(seed ? null : '');
  const [mics, setMics] = useState<AudioSource[]>([]);
  const [selectedMic, setSelectedMic] = useState<number | null>(null);
  const [chosen, setChosen] = useState<Tag[]>([]);
  const [suggestion, setSuggestion] = useState<LastTimeSuggestion | null>(null);
  const [started, setStarted] = useState<{ title: string; tagIds: string[] } | null>(null);
  const micChosen = useRef(false);
  const onScreen = useMounted();
  // The calendar's auto-tag shows among the chosen tags once the tag list
  // knows it; the start request carries it either way.
  const seedTagShown = useRef(false);
  // Another meeting opened over the form of the one before (a reminder's
  // Open): the form becomes that meeting's, its title and calendar tag in
  // place of the first one's, so the start never mixes the two.
  const seedKey = seed ? JSON.stringify([seed.calendar_link ?? null, seed.title ?? null]) : null;
  const formSeed = useRef({ key: seedKey, tag: seed?.tag_id ?? null });
  useEffect(() => {
    const before = formSeed.current;
    if (!seed || before.key === seedKey || phase !== 'picking') return;
    const tag = seed.tag_id ?? null;
    formSeed.current = { key: seedKey, tag };
    setTitle(seed.title ?? '');
    setDefaultTitle(null);
    if (before.tag !== tag) {
      if (before.tag) setChosen((now) => now.filter((t) => t.id !== before.tag));
      seedTagShown.current = false;
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [seedKey]);
  useEffect(() => {
    const seedTag = seed?.tag_id;
    if (seedTagShown.current || !seedTag) return;
    const tag = tags.find((t) => t.id === seedTag);
    if (!tag) return;
    seedTagShown.current = true;
    setChosen((now) => (now.some((t) => t.id === seedTag) ? now : [...now, tag]));
  }, [seed?.tag_id, tags]);

  // Device changes come in bursts: only the newest reading is applied.
  // A reading that failed is told under the list, and by Start, until one
  // answers.
  const micsSeq = useRef(0);
  const [micsError, setMicsError] = useState<string | null>(null);
  const [micsRead, setMicsRead] = useState(false);
  const reloadMics = useCallback(() => {
    const asked = ++micsSeq.current;
    api
      .listAudioSources()
      .then((sources) => {
        if (asked !== micsSeq.current) return;
        setMics(microphones(sources));
        setMicsError(null);
        setMicsRead(true);
        setError((shown) => (shown?.startsWith(MICS_UNREAD) ? null : shown));
      })
      .catch((e) => {
        if (asked !== micsSeq.current) return;
        setMicsError(errorText(e));
        setMicsRead(true);
      });
  }, []);

  // This machine's settings name the default microphone. A failed reading
  // ends the wait for it: the form says why and the user picks one; a
  // reading that answers later still chooses the default.
  const [settingsError, setSettingsError] = useState<string | null>(null);
  const settingsFailed = machine === null && settingsError !== null;
  useEffect(() => {
    if (machineSettingsStore.get() !== null) return undefined;
    let live = true;
    machineSettingsStore.reload().catch((e) => live && setSettingsError(errorText(e)));
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    reloadMics();
    if (seed) return;
    api
      .defaultRecordingTitle()
      .then((text) => {
        setDefaultTitle(text);
        setTitle((typed) => (typed === '' ? text : typed));
      })
      .catch(() => {});
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (micChosen.current || machine === null || mics.length === 0) return;
    micChosen.current = true;
    setSelectedMic(defaultMic(mics, machine.default_mic_source_id));
  }, [machine, mics]);

  useEvent('audio-sources-changed', reloadMics);
  useEvent('audio-warning', (notice) => {
    if (notice.kind !== 'mic-failed-over') return;
    if (typeof notice.id === 'number') setSelectedMic(notice.id);
    reloadMics();
  });

  // Tags used last time for a meeting like this one.
  useEffect(() => {
    if (phase !== 'picking') return undefined;
    const trimmed = title.trim();
    const named = trimmed === '' || trimmed === defaultTitle ? null : trimmed;
    const link = seed?.calendar_link ?? null;
    // The series is told by provider and event; planned times a reminder
    // left out do not matter to it.
    const calendar = link && {
      ...link,
      planned_start_unix_seconds: link.planned_start_unix_seconds ?? 0,
      planned_end_unix_seconds: link.planned_end_unix_seconds ?? 0,
    };
    if ((named === null && calendar === null) || !has(TAGS_LAST_TIME)) {
      setSuggestion(null);
      return undefined;
    }
    let live = true;
    const timer = setTimeout(() => {
      api
        .tagSuggestPrerecord(named, calendar)
        .then((answer) => live && setSuggestion(answer))
        .catch(() => live && setSuggestion(null));
    }, SUGGEST_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [title, route, phase, defaultTitle]);

  // The live lines become the session's, unless they already are: its
  // snapshot may have come first, and lines since then are its own.
  const followLines = (id: string) => {
    if (liveTranscript.get().sessionId !== id) liveTranscript.reset(id);
  };
  // A recording started elsewhere (hot-key, mini bar, reminder).
  const adopt = (running: RecordingSnapshot) => {
    followLines(running.session_id);
    setSessionId(running.session_id);
    setLiveModeLabel(running.live_mode_label);
    setSingleLocal(running.single_local_speaker);
    setStarted(null);
    setPhase(running.state === 'paused' ? 'stopped' : 'recording');
  };
  const runningElsewhere = (): RecordingSnapshot | null => {
    const now = activeRecording();
    return now && (now.state === 'recording' || now.state === 'paused') ? now : null;
  };
  useEffect(() => {
    if (!snapshot || (snapshot.state !== 'recording' && snapshot.state !== 'paused')) return;
    if (phase === 'picking') {
      adopt(snapshot);
      return;
    }
    if (snapshot.session_id !== sessionId) return;
    if (snapshot.state === 'paused' && phase === 'recording') {
      // Paused elsewhere (the mini bar, the tray, the computer's sleep):
      // the transcript marks it as it marks a pause made here, at the time
      // the recorder stopped its clock.
      liveTranscript.addPauseMarker(formatHms(Math.floor(snapshot.recorded_ms / 1000)), true);
      setPhase('stopped');
    }
    if (snapshot.state === 'recording' && phase === 'stopped') setPhase('recording');
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [snapshot?.state, snapshot?.session_id]);

  const start = async () => {
    setError(null);
    liveTranscript.reset(null);
    setLiveModeLabel(null);
    const problem = micProblem(selectedMic, mics);
    if (problem !== null || selectedMic === null) {
      // No microphone shown because their reading failed is not "none there".
      setError(mics.length === 0 && micsError !== null ? `${MICS_UNREAD}${micsError}` : problem);
      return;
    }
    setPhase('starting');
    const req = buildStartRequest({
      micSourceId: selectedMic,
      singleLocalSpeaker: singleLocal,
      title,
      chosenTagIds: chosen.map((t) => t.id),
      seed,
    });
    try {
      const result = await api.startRecording(req);
      if (!result) throw new Error('The recording did not start.');
      followLines(result.session_id);
      setSessionId(result.session_id);
      setLiveModeLabel(result.live_mode_label);
      setStarted({ title: title.trim(), tagIds: req.tag_ids ?? [] });
      setPhase('recording');
    } catch (e) {
      setError(errorText(e));
      // Refused because the hot-key or a reminder began one meanwhile,
      // whose announcement came while this start was on its way.
      const running = runningElsewhere();
      if (running) {
        adopt(running);
        return;
      }
      setPhase('picking');
    }
  };

  if (sessionId !== null && phase !== 'picking') {
    return (
      <div className="recorder recorder--live">
        <LiveView
          key={sessionId}
          sessionId={sessionId}
          phase={phase as LivePhase}
          setPhase={setPhase}
          liveModeLabel={liveModeLabel}
          singleLocalSpeaker={singleLocal}
          started={started}
          mics={mics}
          reloadMics={reloadMics}
          selectedMic={selectedMic}
          setSelectedMic={setSelectedMic}
          error={error}
          setError={setError}
          onFinished={onProcessingStarted}
          onDiscarded={() => {
            setSessionId(null);
            setPhase('picking');
            // A discard answered after the user went to another screen (a
            // toast's Open; the toasts stand above the dialog) leaves them there.
            if (onScreen.current) onDiscarded();
          }}
        />
      </div>
    );
  }

  const busy = phase === 'starting';
  // Start waits for the first reading of the microphones and for the
  // default to be chosen among them (unless the settings naming it could
  // not be read): a press before would be told that there is no microphone.
  const choosingMic = !micsRead || (mics.length > 0 && selectedMic === null && !micChosen.current && !settingsFailed);
  const lastTime = suggestion?.tag_ids.filter((id) => !chosen.some((t) => t.id === id)) ?? [];
  return (
    <div className="recorder">
      <div className="record-card">
        <h1 className="h1">New recording</h1>
        {audioOnly ? (
          <Banner
            kind="warning"
            inline
            actions={
              <button type="button" className="btn" onClick={() => setRoute({ name: 'settings', section: 'Providers' })}>
                Open Settings
              </button>
            }
          >
            <strong>This recording will be audio-only.</strong> No transcription model is installed; it is transcribed once one is
            installed in Settings → Providers.
          </Banner>
        ) : null}
        <Field label="Title" htmlFor="record-title">
          <input
            id="record-title"
            className="input"
            placeholder="Meeting title"
            value={title}
            disabled={busy}
            onChange={(e) => setTitle(e.target.value)}
          />
        </Field>
        <Field label="Microphone">
          <Select<number>
            label="Microphone"
            value={selectedMic}
            disabled={busy}
            options={mics.map((m) => ({ value: m.id, label: m.description }))}
            onChange={(id) => {
              // A microphone picked by hand stays when the default is read later.
              micChosen.current = true;
              setSelectedMic(id);
            }}
          />
          {micsError !== null ? (
            <p className="meta meta--danger">{micsError}</p>
          ) : mics.length === 0 ? (
            <p className="meta">{(machine === null && !settingsFailed) || !micsRead ? 'Loading microphones…' : 'No microphones detected.'}</p>
          ) : choosingMic ? (
            <p className="meta">Loading microphones…</p>
          ) : null}
          {settingsFailed ? (
            <p className="meta meta--danger">{`${DEFAULT_UNREAD}${settingsError}${mics.length > 0 && selectedMic === null ? PICK_ONE : ''}`}</p>
          ) : null}
          {machine !== null && selectedMic !== null && selectedMic !== machine.default_mic_source_id ? (
            <p className="meta">Session override — default not changed</p>
          ) : null}
          {selectedMic !== null && phase === 'picking' ? <MicLevelMeter sourceId={selectedMic} width={220} height={14} /> : null}
        </Field>
        <label
          className="check"
          title="Leave checked for a normal call. Uncheck if several people share this device/room so Tamsu separates their voices too."
        >
          <input type="checkbox" checked={singleLocal} disabled={busy} onChange={(e) => setSingleLocal(e.target.checked)} />
          I'm the only person on my end
        </label>
        {has(TAG_PICKER) ? (
          <Field label="Tags" tooltip="Tags sharpen live captions and transcription — names, jargon, product words.">
            <div className="notebook__tags">
              {chosen.map((tag) => (
                <TagChip key={tag.id} tag={tag} onRemove={busy ? undefined : () => setChosen(chosen.filter((t) => t.id !== tag.id))} />
              ))}
              <TagCombobox excludeIds={chosen.map((t) => t.id)} onPick={(tag) => setChosen((list) => (list.some((t) => t.id === tag.id) ? list : [...list, tag]))} />
              {lastTime.length > 0 ? (
                <LastTimeChip
                  suggestion={{ tag_ids: lastTime }}
                  tags={tags}
                  onApply={(kept) =>
                    setChosen((list) => [...list, ...tags.filter((t) => kept.includes(t.id) && !list.some((c) => c.id === t.id))])
                  }
                />
              ) : null}
            </div>
          </Field>
        ) : null}
        <button type="button" className="btn btn--primary btn--record btn--big" disabled={busy || choosingMic} onClick={() => void start()}>
          {busy ? 'Starting…' : '● Start recording'}
        </button>
        {error !== null ? <p className="meta meta--danger">{error}</p> : null}
      </div>
    </div>
  );
}
