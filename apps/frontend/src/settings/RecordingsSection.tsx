// Settings → Recordings: what this machine does when it records.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api, type ProviderKind } from '../bridge/api';
import type { AudioSource, MeetingDetectionSupport, SpeechLevel } from '../bridge/contract.gen';
import { errorText } from '../bridge/errors';
import { effectiveSummaryProvider, formatDate, providerLabel } from '../bridge/format';
import { has, needs } from '../bridge/needs';
import { builtinModelStore, saveMachineSettings, useMachineSettings, useProfileSettings } from '../bridge/stores';
import { Select } from '../elements/Select';
import { MicLevelMeter } from '../record/MicLevelMeter';
import { microphones } from '../record/startRequest';
import { HotkeyField } from './HotkeyField';
import { Group, Row, saveMachineSetting, Switch } from './layout';
import { SET_PROVIDER, type SectionProps } from './SettingsPage';

export const RECORDINGS_SECTION = needs('settings: Recordings', [
  'update_machine_settings',
  'meeting_detection_support',
  'speech_levels_list',
  'calibrate_speech_level',
  'speech_level_set_override',
  'start_mic_meter',
  'stop_mic_meter',
  'open_logs_dir',
]);

export const LEVEL_MIN = -50;
export const LEVEL_MAX = 0;
export const LEVEL_STEP = 0.1;
export const LEVEL_DEFAULT = -20;

const round1 = (n: number) => Math.round(n * 10) / 10;

export function levelLine(entry: SpeechLevel | undefined): string {
  if (!entry || entry.effective_dbfs === null) {
    return 'No data yet for this microphone — it learns automatically from meetings, or calibrate below.';
  }
  const source =
    entry.source === 'override'
      ? 'manual override'
      : entry.source === 'calibration'
        ? 'calibrated'
        : `learned from ${entry.samples} meeting${entry.samples === 1 ? '' : 's'}`;
  return `Speech level: ${entry.effective_dbfs.toFixed(1)} dBFS (${source})`;
}

export function SpeakingLevel({ mics, defaultMicId }: { mics: AudioSource[]; defaultMicId: number | null }) {
  const [micId, setMicId] = useState<number | null>(defaultMicId ?? mics[0]?.id ?? null);
  const [levels, setLevels] = useState<SpeechLevel[]>([]);
  const [calibrating, setCalibrating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [dragged, setDragged] = useState<number | null>(null);

  useEffect(() => {
    if (defaultMicId !== null) setMicId(defaultMicId);
  }, [defaultMicId]);
  useEffect(() => {
    if (micId === null && mics.length > 0) setMicId(mics[0].id);
  }, [micId, mics]);

  // Readings overlap when changes come quickly: only the newest is applied.
  const readSeq = useRef(0);
  const read = useCallback(() => {
    const asked = ++readSeq.current;
    const take = (next: SpeechLevel[]) => {
      if (asked === readSeq.current) setLevels(next);
    };
    return api.speechLevelsList().then(take, () => take([]));
  }, []);
  useEffect(() => {
    void read();
  }, [read]);

  const mic = mics.find((m) => m.id === micId);
  const entry = mic ? levels.find((l) => l.device === mic.description) : undefined;
  const override = entry?.override_dbfs ?? null;

  const calibrate = async () => {
    if (!mic) return;
    setError(null);
    setCalibrating(true);
    try {
      await api.calibrateSpeechLevel(mic.id, mic.description);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setCalibrating(false);
      await read();
    }
  };

  const setOverride = async (dbfs: number | null) => {
    if (!mic) return;
    setError(null);
    await api.speechLevelSetOverride(mic.description, dbfs).catch((e) => setError(errorText(e)));
    await read();
  };

  // Saved when the slider is let go, by the pointer or by the arrow keys.
  const commitDragged = () => {
    if (dragged === null) return;
    void setOverride(round1(dragged)).then(() => setDragged(null));
  };

  return (
    <div className="speaking-level">
      <Select<number> label="Microphone to measure" value={micId} options={mics.map((m) => ({ value: m.id, label: m.description }))} onChange={setMicId} />
      <p className="meta" data-testid="speech-level">
        {levelLine(entry)}
      </p>
      <button type="button" className="btn" disabled={!mic || calibrating} onClick={() => void calibrate()}>
        {calibrating ? 'Listening… read a sentence aloud' : 'Calibrate by speaking'}
      </button>
      {calibrating && mic ? <MicLevelMeter sourceId={mic.id} width={120} height={8} /> : null}
      {error !== null ? <p className="meta meta--danger">{error}</p> : null}
      <div className="set-row">
        <span>Manual override</span>
        <Switch
          label="Manual override"
          checked={override !== null}
          onChange={(on) => void setOverride(on ? round1(entry?.effective_dbfs ?? LEVEL_DEFAULT) : null)}
        />
      </div>
      {override !== null ? (
        <div className="set-row">
          <input
            type="range"
            aria-label="Speaking level"
            min={LEVEL_MIN}
            max={LEVEL_MAX}
            step={LEVEL_STEP}
            value={dragged ?? override ?? LEVEL_DEFAULT}
            onChange={(e) => setDragged(Number(e.target.value))}
            onPointerUp={commitDragged}
            onKeyUp={commitDragged}
          />
          <span>{(dragged ?? override ?? LEVEL_DEFAULT).toFixed(1)} dBFS</span>
        </div>
      ) : null}
      <p className="meta">
        Tamsu separates your voice from speaker bleed using this level. Auto is right for almost everyone; calibrate if your captions miss quiet
        speech or pick up the other side as you.
      </p>
    </div>
  );
}

interface ProviderRow {
  name: string;
  has_key?: boolean;
  model?: string | null;
}

const KEYLESS = ['lm_studio', 'ollama'];

export function providerChoices(providers: ProviderRow[], builtinReady: boolean, inUse: string | null): (string | null)[] {
  const choices: (string | null)[] = [null];
  if (builtinReady) choices.push('local');
  for (const p of providers) {
    const usable = p.name === 'tamsu_gateway' || (KEYLESS.includes(p.name) ? !!p.model : p.has_key === true);
    if (usable && !choices.includes(p.name)) choices.push(p.name);
  }
  if (inUse !== null && !choices.includes(inUse)) choices.push(inUse);
  return choices;
}

export function RecordingsSection({ expert, machine, audioSources, providers, setProvider }: SectionProps) {
  const settings = useMachineSettings();
  const profile = useProfileSettings();
  const builtin = builtinModelStore.use();
  const [support, setSupport] = useState<MeetingDetectionSupport>({ supported: true, reason: null });
  const [hotkeyError, setHotkeyError] = useState<string | null>(null);

  useEffect(() => {
    api.meetingDetectionSupport().then(setSupport, () => setSupport({ supported: true, reason: null }));
  }, []);

  if (!settings) return null;
  const mics = microphones(Array.isArray(audioSources) ? (audioSources as AudioSource[]) : []);
  const prompt = settings.meeting_prompt ?? { enabled: false, stop_enabled: false, snooze_until: null };
  const snoozed = prompt.snooze_until !== null && prompt.snooze_until * 1000 > Date.now();
  const inUse = effectiveSummaryProvider(settings, profile as Record<string, unknown> | null);
  const builtinReady = builtin?.model.installed === true && builtin.model.capability !== 'unsupported';
  const choices = providerChoices(Array.isArray(providers) ? (providers as ProviderRow[]) : [], builtinReady, typeof inUse === 'string' ? inUse : null);
  const saveHotkey = async (value: string | null) => {
    setHotkeyError(null);
    try {
      await saveMachineSettings({ record_hotkey: value });
    } catch (e) {
      setHotkeyError(errorText(e));
    }
  };

  const startHelp = snoozed ? (
    <>
      Paused until {formatDate(prompt.snooze_until ?? 0, 'time')} ·{' '}
      <button type="button" className="btn-link" onClick={() => void saveMachineSetting({ meeting_prompt: { ...prompt, snooze_until: null } })}>
        Ask again
      </button>
    </>
  ) : support.supported ? (
    'Tamsu notices when another app opens your microphone.'
  ) : (
    support.reason ?? ''
  );

  return (
    <div data-section="Recordings">
      <Group title="Live speaker names" scope={machine}>
        <Row
          label="Live speaker names"
          help="Shows who is speaking above the live captions. Uses more memory and improves as you use Tamsu more. Turn it off if your system feels slow."
        >
          <Switch label="Live speaker names" checked={settings.live_speaker_names} onChange={(v) => void saveMachineSetting({ live_speaker_names: v })} />
        </Row>
      </Group>
      <Group title="Microphone" scope={machine} hint="The mic Tamsu listens to, and how loud you come through on it.">
        <Row label="Microphone">
          <Select<number>
            label="Microphone"
            value={settings.default_mic_source_id ?? -1}
            options={[{ value: -1, label: '— none selected —' }, ...mics.map((m) => ({ value: m.id, label: m.description }))]}
            onChange={(id) => void saveMachineSetting({ default_mic_source_id: id === -1 ? null : id })}
          />
          {settings.default_mic_source_id !== null ? <MicLevelMeter sourceId={settings.default_mic_source_id} width={260} height={8} /> : null}
        </Row>
        {expert ? (
          <Row label="Your speaking level" help="Tamsu learns this while you talk. Recalibrate if your voice is being missed or clipped." stack>
            <SpeakingLevel mics={mics} defaultMicId={settings.default_mic_source_id} />
          </Row>
        ) : null}
      </Group>
      <Group title="Start recording" scope={machine} hint="How a recording begins from any app.">
        <Row label="Keyboard shortcut" help="Starts a recording with your default microphone from anywhere.">
          <HotkeyField value={settings.record_hotkey ?? null} onChange={(value) => void saveHotkey(value)} error={hotkeyError} />
        </Row>
      </Group>
      {expert ? (
        <Group title="Meeting detection" scope={machine} hint="A nudge when a call starts or ends.">
          <Row label="Ask to record when a meeting starts" help={startHelp}>
            <Switch
              label="Ask to record when a meeting starts"
              checked={prompt.enabled}
              disabled={!support.supported}
              onChange={(v) => void saveMachineSetting({ meeting_prompt: { ...prompt, enabled: v } })}
            />
          </Row>
          <Row
            label="Offer to stop when the meeting ends"
            help={support.supported ? 'Tamsu asks whether to stop when the call app releases your microphone and the call goes quiet.' : (support.reason ?? '')}
          >
            <Switch
              label="Offer to stop when the meeting ends"
              checked={prompt.stop_enabled}
              disabled={!support.supported}
              onChange={(v) => void saveMachineSetting({ meeting_prompt: { ...prompt, stop_enabled: v } })}
            />
          </Row>
        </Group>
      ) : null}
      <Group title="Live captions" scope={machine}>
        <Row label="Show captions while recording" help="Display only; the transcript is always produced.">
          <Switch
            label="Show captions while recording"
            checked={settings.show_live_captions}
            onChange={(v) => void saveMachineSetting({ show_live_captions: v })}
          />
        </Row>
      </Group>
      {expert ? (
        <Group title="Cleanup" scope={machine} hint="Applied when a recording finishes. Your original audio is never changed.">
          <Row label="Remove the other side's voice from your mic" help="Stops the far end bleeding into your track when you are not on headphones.">
            <Select
              label="Remove the other side's voice from your mic"
              value={settings.aec_mode_override}
              options={[
                { value: 'auto', label: 'Automatic' },
                { value: 'always', label: 'Always' },
                { value: 'never', label: 'Never' },
              ]}
              onChange={(v) => void saveMachineSetting({ aec_mode_override: v })}
            />
          </Row>
          <Row label="Reduce background noise" help="Helps in noisy rooms. Slower to process, and only affects the saved audio.">
            <Switch label="Reduce background noise" checked={settings.denoise_enabled} onChange={(v) => void saveMachineSetting({ denoise_enabled: v })} />
          </Row>
        </Group>
      ) : null}
      {expert && has(SET_PROVIDER) ? (
        <Group title="AI features" scope={machine} hint="Used for summaries, chapters, Q&A and transcript polish.">
          <Row
            label="Provider"
            help={`${choices.length === 1 ? "Download Tamsu's built-in model or add a provider key under Settings → Providers to list it here. " : ''}With "None", the Copy buttons on Transcript and Summary include a prompt you can paste into any chatbot yourself.`}
          >
            <Select
              label="Provider"
              value={typeof inUse === 'string' ? inUse : ''}
              options={choices.map((c) => ({ value: c ?? '', label: c === null ? 'None — copy and paste' : providerLabel(c) }))}
              onChange={(v) => void setProvider(v === '' ? null : (v as ProviderKind))}
            />
          </Row>
        </Group>
      ) : null}
      {expert ? (
        <Group title="Troubleshooting" scope={machine}>
          <Row label="Detailed logs" help="Only needed when chasing a problem. Takes effect after a restart.">
            <Select
              label="Detailed logs"
              value={settings.debug_level || 'off'}
              options={[
                { value: 'off', label: 'Off' },
                { value: 'basic', label: 'Basic' },
                { value: 'full', label: 'Full (adds decode + audio tracing)' },
              ]}
              onChange={(v) => void saveMachineSetting({ debug_level: v })}
            />
          </Row>
          <Row label="Log files" help="Where diagnostic files are written on this machine.">
            <button type="button" className="btn" onClick={() => void api.openLogsDir().catch(() => {})}>
              Open folder
            </button>
          </Row>
        </Group>
      ) : null}
    </div>
  );
}
