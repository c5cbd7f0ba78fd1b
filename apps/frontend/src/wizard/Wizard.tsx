// The first-run wizard: name, profile folder and update checks, the vault,
// the microphone, live speaker names, and the setup plan. In reconfigure
// mode only the microphone step.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api, envProfileDir } from '../bridge/api';
import type { AudioSource, BootstrapStatus, ReadinessRecord } from '../bridge/contract.gen';
import { errorText } from '../bridge/errors';
import { useEvent } from '../bridge/events';
import {
  builtinModelStore,
  downloadQueueStore,
  findDownload,
  saveMachineSettings,
  saveSettings,
  speechModelsStore,
  useMachineSettings,
  useProfileSettings,
} from '../bridge/stores';
import type { WizardProps } from '../app/slots';
import { Select } from '../elements/Select';
import { MicLevelMeter } from '../record/MicLevelMeter';
import { microphones } from '../record/startRequest';
import { BUILTIN_MODEL_ID, modelStatus, SPEECH_MODEL_ID, SYSTEM_SPEECH_ID } from './plan';

export type Step = 'loading' | 'welcome' | 'intro' | 'microphone' | 'names' | 'plan';
const FIRST_RUN_STEPS: Step[] = ['welcome', 'intro', 'microphone', 'names', 'plan'];
const LABELS: Record<Step, string> = {
  loading: 'Loading',
  welcome: 'Welcome',
  intro: 'About you',
  microphone: 'Microphone',
  names: 'Speaker names',
  plan: 'Setup',
};

export function stepCounter(step: Step, mode: WizardProps['mode']): string {
  if (mode === 'reconfigure') return `Step 1 / 1 — ${LABELS[step]}`;
  const at = FIRST_RUN_STEPS.indexOf(step);
  return `Step ${at < 0 ? 1 : at + 1} / ${FIRST_RUN_STEPS.length} — ${LABELS[step]}`;
}

// A step's action runs once at a time: a second press while it runs is
// dropped (it would save again and move on twice), and the button says busy.
function useOneAtATime(): [boolean, (work: () => Promise<void>) => Promise<void>] {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const run = async (work: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await work();
    } finally {
      running.current = false;
      setBusy(false);
    }
  };
  return [busy, run];
}

function Intro({
  bootstrap,
  override,
  busy,
  onContinue,
}: {
  bootstrap: BootstrapStatus;
  override: string | null;
  busy: boolean;
  onContinue: (folder: string, name: string, updates: boolean) => void;
}) {
  const profile = useProfileSettings();
  const [name, setName] = useState<string | null>(null);
  const [custom, setCustom] = useState(false);
  const [folder, setFolder] = useState('');
  const [updates, setUpdates] = useState(true);
  const shownName = name ?? profile?.user_display_name ?? '';
  const chosen = override ?? (custom ? folder : bootstrap.platform_default);
  // A chooser that could not open says why under its button.
  const [pickError, setPickError] = useState<string | null>(null);
  const pick = () => {
    setPickError(null);
    api
      .pickDirectory('profile-switch')
      .then((picked) => {
        if (typeof picked === 'string' && picked !== '') setFolder(picked);
      })
      .catch((e) => setPickError(errorText(e)));
  };
  return (
    <>
      <label className="field">
        <span className="field-label">What is your name?</span>
        <input className="input" autoFocus placeholder="e.g. Tamsu" value={shownName} onChange={(e) => setName(e.target.value)} />
        <span className="meta">Used to address you as “you” in meeting summaries instead of by name. Editable later in Settings → Profile.</span>
      </label>
      <div className="field">
        <span className="field-label">Where should Tamsu save your data?</span>
        {override !== null ? (
          <p>
            <code>{override}</code> <span className="meta">(set via TAMSU_PROFILE_DIR)</span>
          </p>
        ) : (
          <>
            <label className="check">
              <input type="radio" name="profile-dir" checked={!custom} onChange={() => setCustom(false)} />
              Use default: <code>{bootstrap.platform_default}</code>
            </label>
            <label className="check">
              <input type="radio" name="profile-dir" checked={custom} onChange={() => setCustom(true)} />
              Custom location (e.g. Dropbox / iCloud Drive / OneDrive for cross-device sync)
            </label>
            {custom ? (
              folder === '' ? (
                <button type="button" className="btn" onClick={pick}>
                  Browse…
                </button>
              ) : (
                <p>
                  <code>{folder}</code>{' '}
                  <button type="button" className="btn" onClick={pick}>
                    Change…
                  </button>
                </p>
              )
            ) : null}
            {custom && pickError !== null ? <p className="meta meta--danger">{pickError}</p> : null}
          </>
        )}
      </div>
      <label className="check">
        <input type="checkbox" checked={updates} onChange={(e) => setUpdates(e.target.checked)} />
        Check for new versions automatically (notify-only — never auto-installs)
      </label>
      <button type="button" className="btn btn--primary" disabled={busy || chosen.trim() === ''} onClick={() => onContinue(chosen, shownName, updates)}>
        Continue
      </button>
    </>
  );
}

function MicrophoneStep({
  mode,
  chosen,
  setChosen,
  onDone,
  setError,
}: {
  mode: WizardProps['mode'];
  chosen: number | null;
  setChosen: (id: number) => void;
  onDone: () => void;
  setError: (e: string | null) => void;
}) {
  const machine = useMachineSettings();
  const [mics, setMics] = useState<AudioSource[] | null>(null);
  // Device changes come in bursts: only the newest reading is applied. A
  // failed reading gives no microphones the first time and keeps the list
  // after that, so the one chosen is still saved.
  const loadSeq = useRef(0);
  const load = useCallback(() => {
    const asked = ++loadSeq.current;
    const take = (next: (shown: AudioSource[] | null) => AudioSource[]) => {
      if (asked === loadSeq.current) setMics(next);
    };
    api
      .listAudioSources()
      .then((sources) => take(() => microphones(sources)))
      .catch(() => take((shown) => shown ?? []));
  }, []);
  useEffect(load, [load]);
  useEvent('audio-sources-changed', load);
  const selected = chosen ?? machine?.default_mic_source_id ?? mics?.[0]?.id ?? null;
  useEffect(() => {
    if (chosen === null && (machine?.default_mic_source_id ?? null) === null && mics && mics.length > 0) setChosen(mics[0].id);
  }, [chosen, machine, mics, setChosen]);

  const [saving, oneAtATime] = useOneAtATime();
  const save = () =>
    oneAtATime(async () => {
      setError(null);
      try {
        if (selected !== null && mics && mics.length > 0) await saveMachineSettings({ default_mic_source_id: selected });
        onDone();
      } catch (e) {
        setError(errorText(e));
      }
    });
  const button = (
    <button type="button" className="btn btn--primary" disabled={saving} onClick={() => void save()}>
      {mode === 'reconfigure' ? 'Use this microphone' : 'Continue'}
    </button>
  );
  if (mics === null) return <p className="meta">Detecting devices…</p>;
  if (mics.length === 0) {
    return (
      <>
        <p>No microphones detected. Configure later in Settings.</p>
        {button}
      </>
    );
  }
  return (
    <>
      <Select<number>
        label="Microphone"
        className="wizard-mic"
        value={selected}
        options={mics.map((m) => ({ value: m.id, label: m.description }))}
        onChange={setChosen}
      />
      <div className="field">
        <span className="field-label">Detected level:</span>
        <MicLevelMeter sourceId={selected} width={200} height={12} />
      </div>
      {button}
    </>
  );
}

function NamesStep({ onDone, setError }: { onDone: () => void; setError: (e: string | null) => void }) {
  const machine = useMachineSettings();
  const [on, setOn] = useState<boolean | null>(null);
  const value = on ?? machine?.live_speaker_names ?? true;
  const [saving, oneAtATime] = useOneAtATime();
  const save = () =>
    oneAtATime(async () => {
      setError(null);
      try {
        await saveMachineSettings({ live_speaker_names: value });
        onDone();
      } catch (e) {
        setError(errorText(e));
      }
    });
  return (
    <>
      <h2 className="h2">Would you like live speaker names?</h2>
      <p>
        Names appear above the live captions. They take more memory and get better as you use Tamsu more. Most people should turn this on; turn it
        off if your system feels slow. You can change it any time in Settings → Recordings.
      </p>
      <label className="check">
        <input type="radio" name="live-names" checked={value} onChange={() => setOn(true)} />
        Turn on live speaker names (recommended)
      </label>
      <label className="check">
        <input type="radio" name="live-names" checked={!value} onChange={() => setOn(false)} />
        Turn off live speaker names
      </label>
      <button type="button" className="btn btn--primary" disabled={saving} onClick={() => void save()}>
        Continue
      </button>
    </>
  );
}

export function PlanStep({ onDone }: { onDone: () => void }) {
  const [plan, setPlan] = useState<ReadinessRecord | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const queue = downloadQueueStore.use();
  const models = speechModelsStore.use();
  const builtin = builtinModelStore.use();

  // The plan read after a failed apply stands only until the next apply: a
  // late answer does not cover a newer plan.
  const applySeq = useRef(0);
  const apply = useCallback(async () => {
    const mine = ++applySeq.current;
    setError(null);
    setBusy(true);
    try {
      setPlan(await api.onboardingApply());
    } catch (e) {
      setError(errorText(e));
      api
        .onboardingPlan()
        .then((read) => mine === applySeq.current && setPlan(read))
        .catch(() => {});
    } finally {
      setBusy(false);
    }
  }, []);
  useEffect(() => {
    void apply();
  }, [apply]);

  let aiStatus: string | null = null;
  let speechStatus = '';
  let speechDetail = '';
  let speechStuck = false;
  if (plan) {
    if (plan.ai.kind === 'builtin') {
      const item = findDownload(queue, BUILTIN_MODEL_ID);
      // The core queues the built-in model when it can come; no entry and
      // not installed means it cannot.
      aiStatus =
        !item && builtin?.model.warming
          ? 'preparing…'
          : modelStatus(item, plan.ai.installed === true || builtin?.model.installed === true, item !== undefined);
    }
    // The model the core set up: the streaming transducer, or the Whisper
    // model it chose when the transducer cannot come.
    const { transcription } = plan;
    const system = transcription.engine === 'speech_analyzer';
    const speechId = system ? SYSTEM_SPEECH_ID : (transcription.model ?? SPEECH_MODEL_ID);
    const listed = models?.find((m) => m.id === speechId);
    const ready = (transcription as { ready?: boolean }).ready;
    const installed = listed ? listed.installed === true : system ? ready === true : transcription.installed;
    const item = findDownload(queue, speechId);
    speechStatus = modelStatus(item, installed, system || transcription.downloadable !== false);
    speechStuck = !installed && (item?.state.state === 'failed' || (!item && transcription.downloadable === false));
    speechDetail = system
      ? 'Apple speech recognition'
      : transcription.engine === 'whisper'
        ? `Whisper ${transcription.display ?? speechId}, on this computer`
        : 'Nemotron, on this computer';
  }
  return (
    <>
      {plan ? (
        <div className="plan">
          <div className="plan-row">
            <span className="plan-row__what">AI summaries</span>
            <span className="plan-row__detail">
              {plan.ai.kind === 'none'
                ? `Off — ${plan.ai.reason ?? ''}. Cloud providers are available under Settings → Providers, with Nerd Mode on.`
                : "Tamsu's built-in model · fast on this computer"}
            </span>
            {aiStatus !== null ? <span className="plan-row__status">{aiStatus}</span> : null}
          </div>
          <div className="plan-row">
            <span className="plan-row__what">Transcription</span>
            <span className="plan-row__detail">{speechDetail}</span>
            <span className="plan-row__status" data-testid="plan-speech-status">
              {speechStatus}
            </span>
          </div>
          <div className="plan-row">
            <span className="plan-row__what">Recordings</span>
            <span className="plan-row__detail">{plan.profile_dir}</span>
          </div>
        </div>
      ) : null}
      {error !== null ? (
        <p className="meta meta--danger">
          {error}{' '}
          <button type="button" className="btn" onClick={() => void apply()}>
            Try again
          </button>
        </p>
      ) : null}
      {speechStuck ? (
        <p className="meta" data-testid="plan-go-on">
          You can start now: recordings keep their audio and are transcribed once a model is installed in Settings → Providers.
        </p>
      ) : null}
      <p className="meta">Downloads continue in the background, even if you close Tamsu.</p>
      <p className="meta">To use a cloud provider, turn on Nerd Mode in Settings → Display, then open Providers.</p>
      <button type="button" className="btn btn--primary" onClick={onDone}>
        {busy ? 'Setting up…' : 'Start using Tamsu'}
      </button>
    </>
  );
}

const VAULT_EXISTS = 'vault already exists';

// A custom folder takes effect through a restart into it; the intro's
// answers wait here and the wizard carries on from them after the restart.
export const RESUME_KEY = 'tamsu.wizard.resume';

interface IntroAnswers {
  folder: string;
  name: string;
  updates: boolean;
}

function pendingResume(profileDir: string | null): IntroAnswers | null {
  try {
    const saved = JSON.parse(localStorage.getItem(RESUME_KEY) ?? 'null') as IntroAnswers | null;
    localStorage.removeItem(RESUME_KEY);
    return saved && saved.folder === profileDir ? saved : null;
  } catch {
    return null;
  }
}

export function Wizard({ mode, onDone, onCancel }: WizardProps) {
  const [step, setStep] = useState<Step>('loading');
  // The step shown, kept with it: a chain that began in an earlier render
  // (the intro carried on after a restart begins in the loading one) moves
  // on from the step it is in, not from the one it saw.
  const shownStep = useRef<Step>('loading');
  const show = (next: Step) => {
    shownStep.current = next;
    setStep(next);
  };
  const [history, setHistory] = useState<Step[]>([]);
  const [bootstrap, setBootstrap] = useState<BootstrapStatus | null>(null);
  const [override, setOverride] = useState<string | null>(null);
  const [mic, setMic] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [createdVault, setCreatedVault] = useState(false);
  // The intro's chain runs once at a time: a second press would set the
  // folder again and ask for a second vault, whose refusal reads as a
  // vault already there and ends the wizard before the microphone.
  const [continuing, oneAtATime] = useOneAtATime();
  // Bumped by "Try again" after a first reading that failed.
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let live = true;
    setError(null);
    Promise.all([api.bootstrapStatus(), envProfileDir()])
      .then(([status, env]) => {
        if (!live) return;
        setBootstrap(status);
        setOverride(env ?? null);
        if (mode === 'reconfigure') {
          show('microphone');
          return;
        }
        api.onboardingPlan().catch(() => {});
        const resumed = pendingResume(status.profile_dir);
        if (resumed) {
          show('intro');
          // As the intro's own Continue: one at a time, so the intro shown
          // meanwhile (the default folder chosen there) cannot set a folder
          // over the one the restart went into.
          void oneAtATime(() => finishIntro(resumed.name, resumed.updates));
        } else show('welcome');
      })
      .catch((e) => live && setError(errorText(e)));
    return () => {
      live = false;
    };
  }, [mode, attempt]);

  const go = (next: Step) => {
    const from = shownStep.current;
    setHistory((h) => [...h, from]);
    show(next);
  };
  const back = () => {
    setError(null);
    setHistory((h) => {
      const last = h[h.length - 1];
      if (last !== undefined) show(last);
      return h.slice(0, -1);
    });
  };

  const intro = (folder: string, name: string, updates: boolean) => oneAtATime(() => introChain(folder, name, updates));

  const introChain = async (folder: string, name: string, updates: boolean) => {
    setError(null);
    const wanted = folder.trim();
    if (override === null && bootstrap !== null && wanted !== bootstrap.platform_default) {
      try {
        localStorage.setItem(RESUME_KEY, JSON.stringify({ folder: wanted, name, updates }));
        await api.switchProfile(wanted);
      } catch (e) {
        localStorage.removeItem(RESUME_KEY);
        setError(errorText(e));
      }
      return;
    }
    try {
      await api.bootstrapSet(wanted);
    } catch (e) {
      setError(errorText(e));
      return;
    }
    await finishIntro(name, updates);
  };

  const finishIntro = async (name: string, updates: boolean) => {
    const vaultThere = () => (createdVault ? go('microphone') : onDone());
    try {
      await saveSettings({ user_display_name: name.trim() === '' ? null : name.trim(), auto_update_check: updates });
      const status = await api.vaultStatus();
      if (status.vault_exists) {
        vaultThere();
        return;
      }
      await api.initVaultMachineMode();
      setCreatedVault(true);
      go('microphone');
    } catch (e) {
      if (errorText(e).includes(VAULT_EXISTS)) vaultThere();
      else setError(errorText(e));
    }
  };

  let content;
  if (step === 'loading' || !bootstrap) {
    content =
      error === null ? (
        <p className="meta">Loading…</p>
      ) : (
        <button type="button" className="btn" onClick={() => setAttempt((n) => n + 1)}>
          Try again
        </button>
      );
  } else if (step === 'welcome') {
    content = (
      <>
        <h1 className="h1">Welcome to Tamsu</h1>
        <p className="lede">
          Tamsu records, transcribes, and summarizes your meetings — entirely on your own machine. No bot joins the call, and your recordings never
          leave your computer unless you choose a cloud AI provider.
        </p>
        <p className="meta">
          Setup takes about a minute: tell Tamsu your name, pick where to store your data, and choose your microphone. Tamsu picks the rest and
          shows you what it chose.
        </p>
        <button type="button" className="btn btn--primary" onClick={() => go('intro')}>
          Get started
        </button>
      </>
    );
  } else if (step === 'intro') {
    content = <Intro bootstrap={bootstrap} override={override} busy={continuing} onContinue={(f, n, u) => void intro(f, n, u)} />;
  } else if (step === 'microphone') {
    content = (
      <MicrophoneStep mode={mode} chosen={mic} setChosen={setMic} setError={setError} onDone={() => (mode === 'reconfigure' ? onDone() : go('names'))} />
    );
  } else if (step === 'names') {
    content = <NamesStep setError={setError} onDone={() => go('plan')} />;
  } else {
    content = <PlanStep onDone={onDone} />;
  }

  return (
    <div className="hero" data-slot="wizard" data-step={step}>
      <div className="wizard-step">
        <span className="wizard-step__logo brand-mark" aria-hidden="true" />
        <span aria-label="Setup progress">{stepCounter(step, mode)}</span>
        {history.length > 0 ? (
          <button type="button" className="btn-link" title="Go back to the previous step." onClick={back}>
            ← Back
          </button>
        ) : null}
        {mode === 'reconfigure' ? (
          <button type="button" className="btn-link" title="Close the wizard and return to Settings." onClick={onCancel}>
            ← Settings
          </button>
        ) : null}
      </div>
      <div className="surface">{content}</div>
      {error !== null ? <p className="meta meta--danger">{error}</p> : null}
    </div>
  );
}
