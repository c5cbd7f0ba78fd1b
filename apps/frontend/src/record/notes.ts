// Saving the live notes: 500 ms after the last change, or at once on a
// flush. Saves still running are kept so the finish can wait for them
// before the recording stops. A failed save is told in a toast, and its
// text waits for the next flush unless newer text was typed meanwhile.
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

// The text a notes editor has yet to save. A save takes it; when that save
// fails its text waits again, but only while it is still the newest text:
// an older save failing after newer text was typed (and perhaps saved)
// must not bring the older text back.
export class PendingNotes {
  private text: string | null = null;
  private typed = 0;

  set(text: string): void {
    this.text = text;
    this.typed += 1;
  }

  take(): { text: string; typed: number } | null {
    const text = this.text;
    this.text = null;
    return text === null ? null : { text, typed: this.typed };
  }

  failed(taken: { text: string; typed: number }): void {
    if (this.text === null && taken.typed === this.typed) this.text = taken.text;
  }
}

export class NotesSaver {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly pending = new PendingNotes();

  constructor(private readonly sessionId: string) {}

  change(text: string): void {
    this.pending.set(text);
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
    const taken = this.pending.take();
    if (taken === null) return notesSaved();
    return track(api.sessionNotesSave(this.sessionId, taken.text), (e) => {
      this.pending.failed(taken);
      notesSaveFailed(this.sessionId, e);
    });
  }
}
