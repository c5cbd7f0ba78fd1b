// Saving the live notes: 500 ms after the last change, or at once on a
// flush. Saves still running are kept so the finish can wait for them
// before the recording stops. A failed save is told in a toast, and its
// text waits for the next flush unless newer text came meanwhile.
import { api } from '../bridge/api';
import { errorText, technicalErrorText } from '../bridge/errors';
import { showToast } from '../elements/toasts';

export const NOTES_SAVE_MS = 500;

const running = new Set<Promise<void>>();

// Tells that a session's notes could not be saved: a toast, as the screen
// that would say it may be gone.
export function notesSaveFailed(sessionId: string, error: unknown): void {
  console.warn('notes save failed', technicalErrorText(error));
  showToast({ id: `notes-save-${sessionId}`, severity: 'error', title: 'Notes could not be saved', body: errorText(error) });
}

function track(save: Promise<unknown>, onFailure: (error: unknown) => void): Promise<void> {
  const done = save.then(
    () => {},
    (e) => onFailure(e),
  );
  running.add(done);
  void done.finally(() => running.delete(done));
  return done;
}

// Resolves once every notes save started so far has ended.
export function notesSaved(): Promise<void> {
  return Promise.all([...running]).then(() => {});
}

export class NotesSaver {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private pendingText: string | null = null;

  constructor(private readonly sessionId: string) {}

  change(text: string): void {
    this.pendingText = text;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.flush();
    }, NOTES_SAVE_MS);
  }

  // Saves a change not yet saved; resolves when that save ends.
  flush(): Promise<void> {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    const text = this.pendingText;
    this.pendingText = null;
    if (text === null) return notesSaved();
    return track(api.sessionNotesSave(this.sessionId, text), (e) => {
      if (this.pendingText === null) this.pendingText = text;
      notesSaveFailed(this.sessionId, e);
    });
  }
}
