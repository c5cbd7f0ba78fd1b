// The application frame: the rail, the banners, the current screen and the
// global overlays, with the work that runs while the frame shows.
import { useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import { showToast } from '../elements/toasts';
import { useEvent } from '../bridge/events';
import { has, needs } from '../bridge/needs';
import {
  profileSettingsStore,
  recordingSnapshotStore,
  lacksSpeechModel,
  speechModelsStore,
  useActiveRecording,
  useExpertMode,
  useProfileSettings,
} from '../bridge/stores';
import type { UpdateCheck } from '../bridge/types';
import { recordSeed } from '../calendar/calendar';
import { Banner } from '../elements/Banner';
import { ConfirmHost } from '../elements/Confirm';
import { FindBar } from '../elements/FindBar';
import { ToastStack } from '../elements/ToastStack';
import { openLink, tellNotOpened } from '../elements/links';
import { saveProfileSetting } from '../settings/layout';
import { SettingsPage } from '../settings/SettingsPage';
import { onRecordingState } from '../toasts/capture';
import { AskToast } from '../search/askState';
import { JobsIndicator } from '../status/JobsIndicator';
import { LabelPrompt, StatusToastDriver } from '../status/StatusToasts';
import { DiarizeToasts } from '../toasts/DiarizeToasts';
import { DownloadToasts } from '../toasts/DownloadToasts';
import { RecoveryWordsDialog } from '../vault/RecoveryWordsDialog';
import { BuildStamp } from './BuildStamp';
import { Icon } from './icons';
import { handOff } from './handoff';
import { EXPERT_ROUTES, isVisible, navItem, navOrder, navTitle, reorder, SITE, type NavKey } from './nav';
import { announced, leadTime, pickReminder, reminderKey } from './reminders';
import { navigate, openSession, setRoute, useRoute, type EventSeed, type Route } from './route';
import { screenFor, slots, type ScreenProps } from './slots';

export const IGNORED_UPDATE_KEY = 'tamsu:ignoredUpdate';
export const CALENDAR_FIRST_MS = 15_000;
export const CALENDAR_EVERY_MS = 600_000;
export const UPDATE_FIRST_MS = 4_000;
export const UPDATE_EVERY_MS = 360 * 60_000;
export const REMINDER_POLL_MS = 30_000;

// The rail's Calendar item and the calendar timer, and the reminders of
// calendar events; until their rows land no calendar counts as present.
export const CALENDAR_PRESENCE = needs('calendar presence (rail item, timer)', ['list_calendar_subscriptions']);
export const CALENDAR_REFRESH = needs('calendar refresh timer', ['list_calendar_subscriptions', 'refresh_calendars']);
export const CALENDAR_REMINDERS = needs('calendar reminders', ['list_upcoming_events', 'show_reminder_window']);

// Calls `fn` after `first` ms and then every `every` ms until stopped.
function repeat(fn: () => void, first: number, every: number): () => void {
  let interval: ReturnType<typeof setInterval> | null = null;
  const timeout = setTimeout(() => {
    fn();
    interval = setInterval(fn, every);
  }, first);
  return () => {
    clearTimeout(timeout);
    if (interval !== null) clearInterval(interval);
  };
}

// When the next automatic update check is due (performance.now()), kept for
// the window's life: the frame goes when the vault locks and comes back at
// the unlock, and its return must not ask again before the 6 hours are up.
let nextUpdateCheck: number | null = null;
// The update the banner offers until it is dismissed, for a frame that
// comes back before the next check.
let offeredUpdate: UpdateCheck | null = null;

// Calls `fn` UPDATE_FIRST_MS after the window's first frame and then every
// UPDATE_EVERY_MS; a frame mounted later keeps to the same pace.
function repeatUpdateCheck(fn: () => void): () => void {
  if (nextUpdateCheck === null) nextUpdateCheck = performance.now() + UPDATE_FIRST_MS;
  let timer: ReturnType<typeof setTimeout>;
  const arm = (due: number) => {
    timer = setTimeout(
      () => {
        nextUpdateCheck = performance.now() + UPDATE_EVERY_MS;
        fn();
        arm(nextUpdateCheck);
      },
      Math.max(0, due - performance.now()),
    );
  };
  arm(nextUpdateCheck);
  return () => clearTimeout(timer);
}

function ReminderScheduler({ calendarPresent }: { calendarPresent: boolean }) {
  useEvent('tamsu://reminder/open', () => {
    const event = announced.last;
    if (!event) return;
    api.showMainWindow().catch(() => {});
    setRoute({ name: 'recording', eventSeed: recordSeed(event) as EventSeed });
  });

  useEffect(() => {
    if (!calendarPresent || !has(CALENDAR_REMINDERS)) return undefined;
    let live = true;
    const poll = async () => {
      try {
        const events = await api.listUpcomingEvents(1);
        if (!live) return;
        const lead = leadTime(profileSettingsStore.get()?.reminder_lead_seconds);
        const state = recordingSnapshotStore.get()?.state;
        if (lead <= 0 || state === 'recording' || state === 'paused') return;
        const event = pickReminder(events, Date.now() / 1000, lead, announced.keys);
        if (!event) return;
        // Marked before it is sent, so that a round that overlaps this one
        // does not show it twice; a reminder that did not show is left to
        // the next round, and "Open" keeps the event the window shows.
        const key = reminderKey(event);
        const shown = announced.last;
        announced.keys.add(key);
        announced.last = event;
        await api.showReminderWindow(event.title).catch((e: unknown) => {
          announced.keys.delete(key);
          announced.last = shown;
          throw e;
        });
      } catch {
        // the next round tries again
      }
    };
    void poll();
    const timer = setInterval(() => void poll(), REMINDER_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [calendarPresent]);
  return null;
}

function Rail({ calendarPresent }: { calendarPresent: boolean }) {
  const route = useRoute();
  const profile = useProfileSettings();
  const expert = useExpertMode();
  const active = useActiveRecording();
  const [dragged, setDragged] = useState<NavKey | null>(null);
  // The drop may come before the render that follows the drag's start.
  const draggedRef = useRef<NavKey | null>(null);
  const [target, setTarget] = useState<NavKey | null>(null);
  const order = navOrder(profile?.nav_order);
  const visibility = { calendar: calendarPresent, expert };
  const recording = active?.state === 'recording';
  const paused = active?.state === 'paused';

  const drop = (over: NavKey | null) => {
    const next = reorder(order, draggedRef.current ?? dragged, over);
    draggedRef.current = null;
    setDragged(null);
    setTarget(null);
    if (next) void saveProfileSetting({ nav_order: next });
  };

  const press = (key: NavKey) => {
    const item = navItem(key);
    if (item.url) {
      openHelp(item.url);
      return;
    }
    void navigate({ name: item.route } as Route);
  };

  return (
    <nav className="rail" aria-label="Main">
      <div className="brand-bar">
        <span className="brand-mark" aria-hidden="true" />
        <span className="brand-wordmark">
          <span className="wm-name">Tamsu</span>
        </span>
      </div>
      {order
        .filter((key) => isVisible(key, visibility))
        .map((key) => {
          const item = navItem(key);
          const classes = ['nav-item'];
          if (key === 'record') classes.push('nav-item--record');
          if (item.route === route.name) classes.push('active');
          if (dragged === key) classes.push('nav-item--dragging');
          if (target === key && dragged !== null && dragged !== key) classes.push('nav-item--drop-before');
          return (
            <button
              key={key}
              type="button"
              className={classes.join(' ')}
              data-nav={key}
              draggable
              title={navTitle(item)}
              onClick={() => press(key)}
              onDragStart={(e) => {
                e.dataTransfer?.setData('text/plain', key);
                if (e.dataTransfer) e.dataTransfer.effectAllowed = 'move';
                draggedRef.current = key;
                setDragged(key);
              }}
              onDragOver={(e) => {
                e.preventDefault();
                setTarget(key);
              }}
              onDragLeave={() => setTarget((t) => (t === key ? null : t))}
              onDrop={(e) => {
                e.preventDefault();
                e.stopPropagation();
                drop(key);
              }}
              onDragEnd={() => {
                draggedRef.current = null;
                setDragged(null);
                setTarget(null);
              }}
            >
              {key === 'record' ? (
                <>
                  <span className={`nav-item--record__dot${recording ? ' nav-item--record__dot--live' : ''}`} />
                  {recording ? 'IN PROGRESS' : paused ? 'PAUSED' : 'Record'}
                </>
              ) : (
                <>
                  <Icon name={item.icon ?? ''} />
                  {item.label}
                </>
              )}
            </button>
          );
        })}
      <div
        style={{ flex: 1, minHeight: 24 }}
        data-nav-space=""
        onDragOver={(e) => e.preventDefault()}
        onDrop={(e) => {
          e.preventDefault();
          drop(null);
        }}
      />
      <button type="button" className="nav-item" title="Minimize to floating mini-window" onClick={() => void api.showMiniWindow().catch(() => {})}>
        <Icon name="mini" />
        Mini
      </button>
      <button
        type="button"
        className={`nav-item${route.name === 'settings' ? ' active' : ''}`}
        onClick={() => void navigate({ name: 'settings' })}
      >
        <Icon name="settings" />
        Settings
      </button>
      <div className="rail-foot">
        <JobsIndicator />
        <BuildStamp />
      </div>
    </nav>
  );
}

function Banners({ update, onDismissUpdate }: { update: UpdateCheck | null; onDismissUpdate: () => void }) {
  const models = speechModelsStore.use();
  const missingModel = lacksSpeechModel(models);
  return (
    <>
      {missingModel ? (
        <Banner
          kind="warning"
          actions={
            <button type="button" className="btn" onClick={() => setRoute({ name: 'settings', section: 'Providers' })}>
              Open Settings
            </button>
          }
        >
          <strong>No transcription model installed.</strong> Recordings are audio-only until one is installed in Settings → Providers.
        </Banner>
      ) : null}
      {update ? (
        <Banner kind="info" onDismiss={onDismissUpdate}>
          <strong>Tamsu {update.latest} is available.</strong> You're currently on {update.current}. Release notes and download link available{' '}
          <button type="button" className="btn-link" onClick={() => void openLink(`${SITE}/changelog`)}>
            here
          </button>
          .
        </Banner>
      ) : null}
    </>
  );
}

export interface FrameProps {
  wordsOpen: boolean;
  onCloseWords: () => void;
  onVaultLocked: () => void;
  onEnterRecoveryKey: () => void;
}

// The help opens in the browser; where none can be started, or while it
// starts, the page says where the help is.
export function openHelp(url: string): void {
  showToast({ id: 'help-link', severity: 'info', title: `Opening the help in your browser: ${url}`, autoDismissMs: 8000 });
  api.openExternal(url).catch(() => tellNotOpened(url, 'help-link', `The help is at ${url}`));
}

export function Frame({ wordsOpen, onCloseWords, onVaultLocked, onEnterRecoveryKey }: FrameProps) {
  const route = useRoute();
  const expert = useExpertMode();
  const active = useActiveRecording();
  const [calendarPresent, setCalendarPresent] = useState(false);
  const [update, setUpdate] = useState<UpdateCheck | null>(() => offeredUpdate);

  // The first reading and those after a change in Settings overlap: only
  // the newest is applied.
  const calendarSeq = useRef(0);
  const checkCalendars = () => {
    if (!has(CALENDAR_PRESENCE)) return;
    const asked = ++calendarSeq.current;
    api
      .listCalendarSubscriptions()
      .then((list) => asked === calendarSeq.current && setCalendarPresent(list.length > 0))
      .catch(() => {});
  };

  useEffect(() => {
    let live = true;
    void recordingSnapshotStore.refresh().then(() => {
      const state = recordingSnapshotStore.get()?.state;
      if (live && (state === 'recording' || state === 'paused')) setRoute({ name: 'recording' });
    });
    if (has(CALENDAR_PRESENCE)) {
      const asked = ++calendarSeq.current;
      api
        .listCalendarSubscriptions()
        .then((list) => live && asked === calendarSeq.current && setCalendarPresent(list.length > 0))
        .catch(() => {});
    }
    const stopCalendar = repeat(
      () => {
        if (!has(CALENDAR_REFRESH)) return;
        api
          .listCalendarSubscriptions()
          .then((list) => {
            if (live && list.length > 0) return api.refreshCalendars();
            return undefined;
          })
          .catch(() => {});
      },
      CALENDAR_FIRST_MS,
      CALENDAR_EVERY_MS,
    );
    const stopUpdate = repeatUpdateCheck(() => {
      const settings = profileSettingsStore.get();
      if (!settings || settings.auto_update_check !== true) return;
      api
        .checkForUpdate()
        .then((answer) => {
          if (!live || !answer.update_available) return;
          if (answer.latest === localStorage.getItem(IGNORED_UPDATE_KEY)) return;
          offeredUpdate = answer;
          setUpdate(answer);
        })
        .catch(() => {});
    });
    return () => {
      live = false;
      stopCalendar();
      stopUpdate();
    };
  }, []);

  // Capture problems end with the recording.
  useEffect(() => onRecordingState(active), [active?.state]);

  useEffect(() => {
    if (!expert && EXPERT_ROUTES.includes(route.name)) setRoute({ name: 'library' });
  }, [expert, route.name]);

  const activeId = active && (active.state === 'recording' || active.state === 'paused') ? active.session_id : null;
  useEffect(() => {
    if (activeId !== null && route.name === 'library' && route.sessionId === activeId) setRoute({ name: 'recording' });
  }, [activeId, route]);

  const screenProps: ScreenProps = {
    route,
    onOpenSession: openSession,
    onStartRecording: (eventSeed) => setRoute(eventSeed ? { name: 'recording', eventSeed } : { name: 'recording' }),
    onGoToProviders: () => setRoute({ name: 'settings', section: 'Providers' }),
    onEnterRecoveryKey,
    onProcessingStarted: handOff,
    onDiscarded: () => setRoute({ name: 'library' }),
  };

  let body;
  if (route.name === 'settings') {
    body = (
      <SettingsPage
        section={route.section}
        onVaultLocked={onVaultLocked}
        onLaunchWizard={() => setRoute({ name: 'wizard' })}
        onCalendarsChanged={checkCalendars}
      />
    );
  } else if (route.name === 'wizard') {
    const Wizard = slots.Wizard;
    body = <Wizard mode="reconfigure" onDone={() => setRoute({ name: 'settings' })} onCancel={() => setRoute({ name: 'settings' })} />;
  } else {
    const Screen = screenFor(route.name);
    body = <Screen {...screenProps} />;
  }

  const recordingState = active?.state === 'recording' || active?.state === 'paused' ? active.state : undefined;
  return (
    <div className="app" data-recording={recordingState}>
      {recordingState ? <div className="rec-edge" /> : null}
      <Rail calendarPresent={calendarPresent} />
      <main className="main">
        <Banners
          update={update}
          onDismissUpdate={() => {
            if (update) localStorage.setItem(IGNORED_UPDATE_KEY, update.latest);
            offeredUpdate = null;
            setUpdate(null);
          }}
        />
        <div className={`main__body${route.name === 'wizard' ? ' main__body--scroll' : ''}`} data-route={route.name}>
          {body}
        </div>
      </main>
      <StatusToastDriver />
      <LabelPrompt />
      <ToastStack />
      <ConfirmHost />
      {wordsOpen ? <RecoveryWordsDialog words={null} onClose={onCloseWords} /> : null}
      <DiarizeToasts />
      <AskToast />
      <DownloadToasts />
      <FindBar />
      <ReminderScheduler calendarPresent={calendarPresent} />
    </div>
  );
}
