// Saving a session's notes, live or on its page. Saves still running are
// kept so the finish can wait for them before the recording stops.
import { api } from '../bridge/api';
import { errorText, sessionNotFound, technicalErrorText } from '../bridge/errors';
import { dismissToast, showToast } from '../elements/toasts';

export const NOTES_SAVE_MS = 500;

const running = new Set<Promise<void>>();

// Tells that a session's notes could not be saved: a toast, as the screen
// that would say it may be gone. With `retry`, the toast offers to save the
// text again: once its screen has gone, nothing else holds it. A meeting
// deleted meanwhile is told without it: no save can land there again.
export function notesSaveFailed(sessionId: string, error: unknown, retry?: () => void): void {
  console.warn('notes save failed', technicalErrorText(error));
  const again = retry && !sessionNotFound(error) ? retry : undefined;
  showToast({
    id: `notes-save-${sessionId}`,
    severity: 'error',
    title: 'Notes could not be saved',
    body: errorText(error),
    actions: again ? [{ label: 'Try again', primary: true, onClick: again }] : undefined,
  });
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

// One session's notes: saved 500 ms after the last change or at once on a
// flush, one save at a time in the order typed. The core runs its commands
// side by side, so a save sent while an older one is still out could be
// written first and then be overwritten by the older text. Text whose save
// failed waits for the next flush unless newer text came meanwhile; a
// blocked saver (notes not read yet) drops what it is given.
export class NotesSaver {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private pendingText: string | null = null;
  private changes = 0;
  private last: Promise<void> = Promise.resolve();
  blocked = false;

  // Every failed save is told in a toast whose "Try again" saves the text
  // (the user may have stopped typing, and nothing else would send it);
  // `onTimedFailure` is told a failed save no flush asked for as well. A
  // save that lands takes the toast away.
  constructor(
    readonly sessionId: string,
    private readonly onTimedFailure?: (error: unknown) => void,
  ) {}

  change(text: string): void {
    this.changes += 1;
    this.pendingText = text;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.send((e) => {
        this.failed(e);
        this.onTimedFailure?.(e);
      });
    }, NOTES_SAVE_MS);
  }

  // Saves a change not yet saved; resolves when that save ends. A failure's
  // toast keeps this saver, and so the text, for its "Try again".
  flush(): Promise<void> {
    return this.send((e) => this.failed(e));
  }

  private failed(error: unknown): void {
    notesSaveFailed(this.sessionId, error, () => void this.flush());
  }

  // A save reached the disk: what told of an earlier failure is out of date.
  protected landed(): void {
    dismissToast(`notes-save-${this.sessionId}`, false);
  }

  private send(onFailure: (error: unknown) => void): Promise<void> {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    const text = this.pendingText;
    this.pendingText = null;
    if (text === null || this.blocked) return notesSaved();
    const typed = this.changes;
    const save = this.last
      .then(() => api.sessionNotesSave(this.sessionId, text))
      .then(() => this.landed());
    this.last = track(save, (e) => {
      if (this.pendingText === null && this.changes === typed) this.pendingText = text;
      onFailure(e);
    });
    return this.last;
  }
}
