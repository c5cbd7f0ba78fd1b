// The Settings page: the section column and the chosen section.
import { useEffect, useRef, useState, type ComponentType } from 'react';
import { api, type ProviderKind } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { machineSettingsStore, profileSettingsStore, useExpertMode, useMachineSettings, useMachineName, useProfileSettings } from '../bridge/stores';
import type { BootstrapStatus } from '../bridge/types';
import { useEvent } from '../bridge/events';
import { PageHeader } from '../elements/blocks';
import { DisplaySection } from './DisplaySection';
import { SealProgress } from './SealProgress';
import { sectionFor, visibleSections, type SectionName } from './sections';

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
  providers: unknown;
  setProvider: (provider: ProviderKind | null) => Promise<void>;
  onProviderSaved: (provider: ProviderKind) => Promise<void>;
  lockVault: () => Promise<void>;
  onLaunchWizard: () => void;
  onCalendarsChanged: () => void;
}

// The sections other parts of the interface provide.
export const settingsSections: Partial<Record<SectionName, ComponentType<SectionProps>>> = {};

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
  const [error, setError] = useState<string | null>(null);
  const top = useRef<HTMLDivElement>(null);

  const fail = (e: unknown) => setError((current) => current ?? errorText(e));

  useEffect(() => {
    let live = true;
    const guard =
      <T,>(apply: (v: T) => void) =>
      (v: T) => {
        if (live) apply(v);
      };
    const onError = (e: unknown) => {
      if (live) fail(e);
    };
    void Promise.all([
      profileSettingsStore.refresh(),
      machineSettingsStore.refresh(),
      api.bootstrapStatus().then(guard(setBootstrap), onError),
      api.listAudioSources().then(guard(setAudioSources), onError),
      api.listProviders().then(guard(setProviders), onError),
    ]);
    return () => {
      live = false;
    };
  }, []);

  useEvent('audio-sources-changed', () => {
    api.listAudioSources().then(setAudioSources, () => {});
  });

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

  if (!profile || !machineSettings || !bootstrap) {
    return error !== null ? (
      <p className="meta meta--danger" style={{ padding: 32 }}>
        {error}
      </p>
    ) : (
      <p className="meta" style={{ padding: 32 }}>
        Loading…
      </p>
    );
  }

  const setProvider = async (provider: ProviderKind | null) => {
    try {
      await api.setAiProvider(provider);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const sectionProps: SectionProps = {
    expert,
    machine,
    bootstrap,
    audioSources,
    providers,
    setProvider,
    onProviderSaved: async (provider) => {
      const current = 'ai_provider' in machineSettings ? (machineSettings as { ai_provider?: unknown }).ai_provider : profile.default_summary_provider;
      if (current === undefined || current === null || current === '') await setProvider(provider);
      try {
        setProviders(await api.listProviders());
      } catch (e) {
        setError(errorText(e));
      }
    },
    lockVault: async () => {
      try {
        await api.lockVault();
      } catch (e) {
        setError(errorText(e));
        return;
      }
      onVaultLocked();
    },
    onLaunchWizard,
    onCalendarsChanged,
  };
  const Provided = settingsSections[chosen];

  return (
    <div className="page" ref={top} data-page="settings">
      <PageHeader title={<>Settings{expert ? <span className="page-header__badge" style={{ marginLeft: 12 }}>Nerd Mode</span> : null}</>} />
      <div className="page__body" style={{ display: 'flex', gap: 28, alignItems: 'flex-start' }}>
        <nav style={{ width: 150, flex: 'none', position: 'sticky', top: 'calc(var(--page-header-h) + 24px)' }} aria-label="Settings sections">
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
        <div style={{ flex: 1, maxWidth: 720, minWidth: 0 }}>
          {chosen === 'Recordings' ? <SealProgress /> : null}
          {chosen === 'Display' ? (
            <DisplaySection settings={machineSettings} machine={machine} />
          ) : Provided ? (
            <Provided {...sectionProps} />
          ) : (
            <p className="meta" data-slot={`settings-${chosen}`}>
              {chosen}
            </p>
          )}
          {error !== null ? <p className="meta meta--danger">{error}</p> : null}
        </div>
      </div>
    </div>
  );
}
