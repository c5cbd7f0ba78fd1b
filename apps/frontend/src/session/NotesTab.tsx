// The notes tab: loaded once per session, saved 500 ms after the last
// change, and at once when the window hides, the session changes or the
// screen goes, to the session the text was typed for. Text whose save
// failed is saved by the next flush or the toast's "Try again".
import { useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { NotesSaver, notesSaved } from '../record/notes';
import { MarkdownEditor } from './MarkdownEditor';

// One session's pending notes; a failed timed save is told on the page as
// well as in the toast, and `onSaved` hears when a later save lands, so the
// page stops saying it failed.
export class SessionNotes extends NotesSaver {
  constructor(
    sessionId: string,
    onSaveError: (message: string) => void,
    private readonly onSaved: () => void = () => {},
  ) {
    super(sessionId, (e) => onSaveError(errorText(e)));
  }

  protected override landed(): void {
    super.landed();
    this.onSaved();
  }
}

// The notes of the shown session, held by the detail so that leaving the tab
// keeps them: loaded on the first visit of the tab, flushed when the window
// hides and when the session or the screen goes.
export function useSessionNotes(
  sessionId: string,
  shown: boolean,
  onMessage: (m: string | null) => void,
  message: string | null = null,
) {
  const [text, setText] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const notes = useRef<SessionNotes | null>(null);
  const asked = useRef(false);
  const messageRef = useRef(onMessage);
  messageRef.current = onMessage;
  const shownRef = useRef(message);
  shownRef.current = message;

  useEffect(() => {
    // The page's line is cleared only when it is still this saver's.
    let told: string | null = null;
    const mine = new SessionNotes(
      sessionId,
      (m) => {
        told = m;
        messageRef.current(m);
      },
      () => {
        if (told !== null && told === shownRef.current) messageRef.current(null);
        told = null;
      },
    );
    mine.blocked = true;
    notes.current = mine;
    asked.current = false;
    setText(null);
    setLoadError(null);
    const onHidden = () => {
      if (document.visibilityState === 'hidden') void mine.flush();
    };
    document.addEventListener('visibilitychange', onHidden);
    return () => {
      document.removeEventListener('visibilitychange', onHidden);
      void mine.flush();
      if (notes.current === mine) notes.current = null;
    };
  }, [sessionId]);

  useEffect(() => {
    const mine = notes.current;
    if (!shown || asked.current || !mine) return;
    asked.current = true;
    // A save still out (the one sent when this session was left a moment
    // ago) is waited for: read before it lands, the notes would be the
    // older text, and the next change would save over the newer one.
    notesSaved()
      .then(() => api.sessionNotesLoad(sessionId))
      .then((loaded) => {
        if (notes.current !== mine) return;
        mine.blocked = false;
        setText(loaded ?? '');
      })
      .catch((e) => notes.current === mine && setLoadError(errorText(e)));
  }, [sessionId, shown]);

  const change = (markdown: string) => {
    setText(markdown);
    notes.current?.change(markdown);
  };
  return { text, loadError, change };
}

export function NotesTab({
  notes,
  message,
}: {
  notes: { text: string | null; loadError: string | null; change: (markdown: string) => void };
  message: string | null;
}) {
  if (notes.loadError !== null) return <p className="meta meta--danger">These notes could not be opened. {notes.loadError}</p>;
  return (
    <div className="notes-tab">
      <MarkdownEditor value={notes.text ?? ''} editable={notes.text !== null} minHeight={260} label="Notes" onChange={notes.change} />
      {message !== null ? <p className="meta meta--danger">{message}</p> : null}
    </div>
  );
}
