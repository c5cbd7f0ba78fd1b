// The Settings page: the section column and the chosen section.
import { useCallback, useEffect, useRef, useState, type ComponentType } from 'react';
import { api, type ProviderKind } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { has, needs, NOT_AVAILABLE, type Needs } from '../bridge/needs';
import { machineSettingsStore, profileSettingsStore, useExpertMode, useMachineSettings, useMachineName, useProfileSettings } from '../bridge/stores';
import type { BootstrapStatus, MachineSettings } from '../bridge/types';
import { effectiveSummaryProvider } from '../bridge/format';
import { useEvent } from '../bridge/events';
import { PageHeader } from '../elements/blocks';
import { DisplaySection } from './DisplaySection';
import { saveProfileSetting } from './layout';
import { moveProfile, switchProfile } from './profileActions';
import { SealProgress } from './SealProgress';
import { sectionFor, visibleSections, type SectionName } from './sections';
import { useMounted } from '../elements/mounted';

export interface SettingsProps {
  section?: string;
  onVaultLocked: () => void;
  onLaunchWizard: () => void;
  onCalendarsChanged: () => void;
}

// What the frame hands a section; each takes the part it needs.
export interface SectionProps {
  expert: boolean;
  machine: string;
  bootstrap: BootstrapStatus;
  audioSources: unknown;
  // The provider rows, null while unread, failed or not in the core; the
  // failure of their read, and its retry.
  providers: unknown;
  providersError: string | null;
  retryProviders: () => void;
  // The provider language-model work goes to: this machine's choice, else
  // the profile's default.
  currentProvider: string | null;
  setProvider: (provider: ProviderKind | null) => Promise<void>;
  // Clears the section's line, then sets the provider.
  enableProvider: (provider: ProviderKind) => Promise<void>;
  machineSettings: MachineSettings;
  onProviderSaved: (provider: ProviderKind) => Promise<void>;
  lockVault: () => Promise<void>;
  // The profile folder's actions; their failures show in the frame's line.
  moving: boolean;
  moveProfile: () => Promise<void>;
  switchProfile: () => Promise<void>;
  // Saves the trimmed name, an empty one as none.
  saveDisplayName: (name: string) => Promise<void>;
  onLaunchWizard: () => void;
  onCalendarsChanged: () => void;
}

// A section another part of the interface provides, with the commands it
// calls: until the core has them all the section says it is not there.
export interface SectionSlot {
  view: ComponentType<SectionProps>;
  needs: Needs;
}

export const settingsSections: Partial<Record<SectionName, SectionSlot>> = {};

export const DISPLAY_SECTION = needs('settings: Display', ['list_css_themes', 'read_css_theme', 'update_machine_settings']);
// The provider rows are read for the Providers and Recordings sections.
export const PROVIDER_ROWS = needs('settings: provider rows', ['list_providers']);
export const SET_PROVIDER = needs('settings: choose the provider', ['set_ai_provider']);

type SectionErrors = Partial<Record<SectionName, string>>;

export function SettingsPage({ section, onVaultLocked, onLaunchWizard, onCalendarsChanged }: SettingsProps) {
  const expert = useExpertMode();
  const machineSettings = useMachineSettings();
  const machine = useMachineName();
  const profile = useProfileSettings();
  // Chosen once the page can show, when Nerd Mode is known.
  const [picked, setChosen] = useState<SectionName | null>(null);
  const chosen = picked ?? sectionFor(section, expert);
  const lastInitial = useRef(section);
  const [bootstrap, setBootstrap] = useState<BootstrapStatus | null>(null);
  const [audioSources, setAudioSources] = useState<unknown>(null);
  const [providers, setProviders] = useState<unknown>(null);
  // A failed read of what the page needs before it can show at all.
  const [loadError, setLoadError] = useState<string | null>(null);
  // Each section's own line: no section shows another's failure.
  const [errors, setErrors] = useState<SectionErrors>({});
  const [providersError, setProvidersError] = useState<string | null>(null);
  const [moving, setMoving] = useState(false);
  const live = useMounted();
  const top = useRef<HTMLDivElement>(null);

  const sectionError = (name: SectionName) => (e: unknown) => {
    if (live.current) setErrors((current) => ({ ...current, [name]: errorText(e) }));
  };
  const sayInSection = (name: SectionName, text: string | null) => {
    if (live.current) setErrors((current) => ({ ...current, [name]: text ?? undefined }));
  };

  const loadRequired = useCallback(() => {
    setLoadError(null);
    const fail = (e: unknown) => {
      if (live.current) setLoadError((current) => current ?? errorText(e));
    };
    void profileSettingsStore.reload().catch(fail);
    void machineSettingsStore.reload().catch(fail);
    api.bootstrapStatus().then((status) => live.current && setBootstrap(status), fail);
  }, []);

  // Device changes come in bursts: only the newest reading is applied.
  const audioSeq = useRef(0);
  const readAudioSources = (fail: (e: unknown) => void) => {
    const asked = ++audioSeq.current;
    api.listAudioSources().then(
      (sources) => live.current && asked === audioSeq.current && setAudioSources(sources),
      (e) => asked === audioSeq.current && fail(e),
    );
  };

  const readProviders = useCallback(async () => {
    if (!has(PROVIDER_ROWS)) return;
    setProvidersError(null);
    try {
      const rows = await api.listProviders();
      if (live.current) setProviders(rows);
    } catch (e) {
      if (live.current) setProvidersError(errorText(e));
    }
  }, []);

  useEffect(() => {
    loadRequired();
    readAudioSources(sectionError('Recordings'));
    void readProviders();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEvent('audio-sources-changed', () => readAudioSources(() => {}));

  useEffect(() => {
    if (section === lastInitial.current) return;
    lastInitial.current = section;
    if (section && (visibleSections(expert) as string[]).includes(section)) setChosen(section as SectionName);
  }, [section, expert]);

  const loaded = profile !== null && machineSettings !== null && bootstrap !== null;
  useEffect(() => {
    if (loaded && picked === null) setChosen(sectionFor(section, expert));
  }, [loaded, picked, section, expert]);

  useEffect(() => {
    if (picked !== null && !(visibleSections(expert) as string[]).includes(picked)) setChosen('Recordings');
  }, [expert, picked]);

  useEffect(() => {
    top.current?.scrollTo?.({ top: 0, behavior: 'instant' as ScrollBehavior });
  }, [chosen]);

  // The section's line stands below its last group: a failure of a button
  // higher up is brought into sight, or the button would seem to do nothing.
  const errorLine = useRef<HTMLParagraphElement>(null);
  const shownError = errors[chosen] ?? null;
  useEffect(() => {
    if (shownError !== null) errorLine.current?.scrollIntoView?.({ block: 'nearest' });
  }, [shownError]);

  if (!profile || !machineSettings || !bootstrap) {
    return loadError !== null ? (
      <div style={{ padding: 32 }} data-settings="error">
        <p className="meta meta--danger">{loadError}</p>
        <button type="button" className="btn" onClick={loadRequired}>
          Retry
        </button>
      </div>
    ) : (
      <p className="meta" style={{ padding: 32 }}>
        Loading…
      </p>
    );
  }

  // The routines a section calls report into that section's own line.
  const here = chosen;
  // The profile folder in use: the environment's, else the recorded one,
  // else the default the core falls back to when nothing is recorded.
  const inUse = bootstrap.env_override ?? bootstrap.profile_dir ?? bootstrap.platform_default ?? null;
  const setProvider = async (provider: ProviderKind | null) => {
    if (!has(SET_PROVIDER)) return;
    try {
      await api.setAiProvider(provider);
    } catch (e) {
      sectionError(here)(e);
    }
  };
  const current = effectiveSummaryProvider(machineSettings, profile);
  const sectionProps: SectionProps = {
    expert,
    machine,
    bootstrap,
    audioSources,
    providers,
    providersError,
    retryProviders: () => void readProviders(),
    currentProvider: typeof current === 'string' && current !== '' ? current : null,
    setProvider,
    enableProvider: async (provider) => {
      sayInSection(here, null);
      await setProvider(provider);
    },
    machineSettings,
    onProviderSaved: async (provider) => {
      if (current === undefined || current === null || current === '') await setProvider(provider);
      await readProviders();
    },
    lockVault: async () => {
      try {
        await api.lockVault();
      } catch (e) {
        sectionError(here)(e);
        return;
      }
      onVaultLocked();
    },
    moving,
    moveProfile: () => moveProfile(inUse, (text) => sayInSection(here, text), setMoving),
    switchProfile: () => switchProfile(inUse, (text) => sayInSection(here, text)),
    saveDisplayName: (name) => {
      const trimmed = name.trim();
      return saveProfileSetting({ user_display_name: trimmed === '' ? null : trimmed });
    },
    onLaunchWizard,
    onCalendarsChanged,
  };
  const provided = settingsSections[chosen];
  const Provided = provided && has(provided.needs) ? provided.view : null;

  return (
    <div className="page" ref={top} data-page="settings">
      <PageHeader title={<>Settings{expert ? <span className="page-header__badge" style={{ marginLeft: 12 }}>Nerd Mode</span> : null}</>} />
      <div className="page__body" style={{ display: 'flex', gap: 28, alignItems: 'flex-start' }}>
        <nav className="settings-nav" aria-label="Settings sections">
          {visibleSections(expert).map((name) => (
            <button
              key={name}
              type="button"
              className={`settings-tab${name === chosen ? ' is-on' : ''}`}
              onClick={() => {
                if (name === chosen) top.current?.scrollTo?.({ top: 0, behavior: 'instant' as ScrollBehavior });
                else setChosen(name);
              }}
            >
              {name}
            </button>
          ))}
        </nav>
        <div className="settings-section" style={{ flex: 1, maxWidth: 720, minWidth: 0 }}>
          {chosen === 'Recordings' ? <SealProgress /> : null}
          {chosen === 'Display' && has(DISPLAY_SECTION) ? (
            <DisplaySection settings={machineSettings} machine={machine} />
          ) : Provided ? (
            <Provided {...sectionProps} />
          ) : (
            <p className="meta" data-slot={`settings-${chosen}`}>
              {NOT_AVAILABLE}
            </p>
          )}
          {shownError !== null ? (
            <p className="meta meta--danger" role="alert" ref={errorLine}>
              {shownError}
            </p>
          ) : null}
        </div>
      </div>
    </div>
  );
}
