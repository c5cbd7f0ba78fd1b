// The main window: the start gate, then the application frame. Owns the
// window's global listeners, which act on the frame's state from the start
// and show once the frame does.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { useEvent } from '../bridge/events';
import { recordingSnapshotStore, refreshContentKey } from '../bridge/stores';
import { askChoice, ConfirmHost, showAlert } from '../elements/Confirm';
import { showToast } from '../elements/toasts';
import { ConsentScreen } from '../gate/ConsentScreen';
import { TermsScreen } from '../gate/TermsScreen';
import { startThemeFile, startZoom } from '../settings/display';
import { onAudioWarning, onHotkeyNoMic, onHotkeyStartFailed, onMicLevel, onMicSilent, onSlept } from '../toasts/capture';
import { onSyncGated, onSyncImport, onSyncRefused, onSyncWithdrawn, stopSyncTracking } from '../toasts/sync';
import { onQueueDamaged, onWorkflowRun } from '../toasts/workflow';
import { RecoveryEntry } from '../vault/RecoveryEntry';
import { UnlockScreen } from '../vault/UnlockScreen';
import { BuildStamp } from './BuildStamp';
import { Frame } from './Frame';
import { runGate, type GateState } from './gate';
import { finishRequested } from './handoff';
import { setRoute } from './route';
import { slots } from './slots';

export function hour12(): boolean {
  try {
    const value = new Intl.DateTimeFormat(undefined, { hour: 'numeric' }).resolvedOptions().hour12;
    return value ?? true;
  } catch {
    return true;
  }
}

// Where a minimized Tamsu is found again: the taskbar always, the tray only
// where the desktop shows one; starting Tamsu again brings the window back
// on any desktop.
function closePromptBody(tray: boolean): string {
  const where = tray
    ? 'Tamsu keeps running and recording, minimized to the taskbar, with its icon in the system tray.'
    : 'Tamsu keeps running and recording, minimized to the taskbar; starting Tamsu again brings its window back.';
  return `${where} Change this in Settings → Display, with Nerd Mode on.`;
}

export async function askClosePrompt(prompt: { tray: boolean } | null): Promise<void> {
  const answer = await askChoice({
    title: 'Minimize Tamsu when you close the window?',
    body: closePromptBody(prompt?.tray ?? false),
    confirmLabel: 'Minimize',
    alternateLabel: 'Quit',
    cancelLabel: '',
  });
  const choice = answer === 'confirm' ? 'minimize' : answer === 'alternate' ? 'quit' : 'cancel';
  try {
    await api.resolveClosePrompt(choice);
  } catch (e) {
    // The window stays as it was: a Minimize or Quit that did nothing says why.
    if (choice !== 'cancel') await showAlert({ title: choice === 'quit' ? "Tamsu couldn't quit" : "Tamsu couldn't be minimized", body: errorText(e) });
  }
}

// The mark that the first run is done, which the recording shortcut waits
// for; one that could not be written is told once the frame shows.
function finishOnboarding(): void {
  api.onboardingFinish().catch((e) =>
    showToast({
      id: 'onboarding-finish',
      severity: 'warning',
      title: "Setup couldn't be marked as done",
      body: `${errorText(e)} The recording shortcut starts nothing until it is; starting Tamsu again marks it.`,
    }),
  );
}

function GlobalListeners({ onWordsReady }: { onWordsReady: () => void }) {
  useEvent('recording:mic-silent', (payload) => onMicSilent(payload));
  useEvent('recording:mic-level', (payload) => onMicLevel(payload));
  useEvent('audio-warning', (payload) => onAudioWarning(payload));
  useEvent('recording:slept', (payload) => onSlept(payload));
  useEvent('tamsu://recording/finish', () => {
    finishRequested(recordingSnapshotStore.get()?.session_id);
  });
  useEvent('tamsu://close/ask', (prompt) => void askClosePrompt(prompt));
  useEvent('hotkey:started', () => setRoute({ name: 'recording' }));
  useEvent('encryption:words_ready', onWordsReady);
  useEvent('hotkey:no-mic', () => {
    setRoute({ name: 'recording' });
    onHotkeyNoMic();
  });
  useEvent('hotkey:start-failed', (text) => onHotkeyStartFailed(text));
  useEvent('sync:refused', onSyncRefused);
  useEvent('sync:withdrawn', onSyncWithdrawn);
  useEvent('sync:gated', onSyncGated);
  useEvent('sync:import', onSyncImport);
  useEvent('workflow:run', onWorkflowRun);
  useEvent('workflow:queue-damaged', onQueueDamaged);
  useEffect(() => () => stopSyncTracking(), []);
  return null;
}

export function MainApp() {
  const [gate, setGate] = useState<GateState>('loading');
  const [gateError, setGateError] = useState<string | null>(null);
  const [wordsOpen, setWordsOpen] = useState(false);
  const recoveryDismissed = useRef(false);
  const wordsOpenRef = useRef(false);
  const runSerial = useRef(0);

  const openWords = useCallback(() => {
    wordsOpenRef.current = true;
    setWordsOpen(true);
  }, []);
  const closeWords = useCallback(() => {
    wordsOpenRef.current = false;
    setWordsOpen(false);
  }, []);

  const rerun = useCallback(async () => {
    const mine = ++runSerial.current;
    setGateError(null);
    setGate('loading');
    try {
      const outcome = await runGate({ recoveryDismissed: recoveryDismissed.current });
      if (mine !== runSerial.current) return;
      if (outcome.wordsPending && !wordsOpenRef.current) openWords();
      setGate(outcome.state);
    } catch (e) {
      if (mine !== runSerial.current) return;
      console.error('start gate:', e);
      setGateError(errorText(e));
    }
  }, [openWords]);

  useEffect(() => {
    const stopTheme = startThemeFile();
    const stopZoom = startZoom();
    api.setClockHour12(hour12()).catch(() => {});
    void rerun();
    return () => {
      stopTheme();
      stopZoom();
    };
  }, [rerun]);

  useEffect(() => {
    // A request to close left from before the window listened.
    api.resolveClosePrompt('cancel').catch(() => {});
  }, []);

  const Wizard = slots.Wizard;
  let screen;
  if (gate === 'main') {
    screen = (
      <Frame
        wordsOpen={wordsOpen}
        onCloseWords={closeWords}
        onVaultLocked={() => void rerun()}
        onEnterRecoveryKey={() => {
          recoveryDismissed.current = false;
          setGate('recovery');
        }}
      />
    );
  } else if (gate === 'loading') {
    screen =
      gateError !== null ? (
        <div style={{ padding: 32 }} data-gate="error">
          <p className="meta meta--danger">{gateError}</p>
          <button type="button" className="btn" onClick={() => void rerun()}>
            Retry
          </button>
        </div>
      ) : (
        <div className="meta" style={{ padding: 32 }} data-gate="loading">
          Loading...
        </div>
      );
  } else if (gate === 'eula') {
    screen = <TermsScreen onAccepted={() => void rerun()} />;
  } else if (gate === 'consent') {
    screen = <ConsentScreen onAccepted={() => void rerun()} />;
  } else if (gate === 'welcome') {
    screen = (
      <Wizard
        mode="first-run"
        onDone={() => {
          finishOnboarding();
          void rerun();
        }}
      />
    );
  } else if (gate === 'unlock') {
    screen = <UnlockScreen onUnlocked={() => void rerun()} />;
  } else {
    screen = (
      <RecoveryEntry
        onRestored={() => {
          void refreshContentKey().then(() => rerun());
        }}
        onDismissed={() => {
          recoveryDismissed.current = true;
          void rerun();
        }}
      />
    );
  }

  return (
    <>
      <GlobalListeners onWordsReady={openWords} />
      {screen}
      {gate !== 'main' ? <ConfirmHost /> : null}
      {/* The frame keeps the stamp at its rail's foot; the unlock screen has its own. */}
      {gate !== 'unlock' && gate !== 'main' ? <BuildStamp /> : null}
    </>
  );
}

