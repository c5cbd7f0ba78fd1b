// "+ Meeting": a meeting from typed or pasted notes, from an audio file, or
// from both; imported audio of poor quality is processed only when the user
// says so.
import { useState } from 'react';
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { has, needs } from '../bridge/needs';
import { useTags } from '../bridge/stores';
import type { Tag } from '../bridge/types';
import { TAG_PICKER, TagCombobox } from '../elements/TagCombobox';
import { tagStyle } from '../elements/tags';
import { fileName, importTitle, speakerCount } from './library';
import { useDialogEscape } from '../elements/escape';
import { useMounted } from '../elements/mounted';
import { Observable } from '../bridge/observable';

export const NEW_MEETING = needs('library: new meeting from notes', ['create_note_session']);
export const IMPORT_AUDIO = needs('library: new meeting from an audio file', ['pick_import_audio', 'import_audio_meeting']);

interface ImportAnswer {
  session_id: string;
  quality_ok: boolean;
  quality_note?: string | null;
}

export interface RoughImport {
  sessionId: string;
  title: string;
  note: string;
}

// Rough imports whose answer came after the user left the library: the
// meeting exists, unprocessed, and its question is asked when the library
// shows again, oldest first, until it is answered.
export const unaskedImports = new Observable<readonly RoughImport[]>([]);

export function NewMeetingDialog({
  asked = null,
  onClose,
  onCreated,
  onImported,
  onListChanged,
}: {
  // Opens the dialog at a question left unasked.
  asked?: RoughImport | null;
  onClose: () => void;
  onCreated: (sessionId: string) => void;
  onImported: (sessionId: string, title: string) => void;
  onListChanged: () => void;
}) {
  const libraryTags = useTags();
  const [title, setTitle] = useState('');
  const [notes, setNotes] = useState('');
  const [chosen, setChosen] = useState<string[]>([]);
  const [ownTags, setOwnTags] = useState<Tag[]>([]);
  const [audio, setAudio] = useState<string | null>(null);
  const [speakers, setSpeakers] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [warning, setWarning] = useState<RoughImport | null>(asked);
  const shown = useMounted();
  const canImport = has(IMPORT_AUDIO);
  const dialogTags = [...libraryTags, ...ownTags.filter((t) => !libraryTags.some((l) => l.id === t.id))];
  const blank = audio === null && notes.trim() === '';

  const choose = async () => {
    try {
      const path = await api.pickImportAudio();
      if (typeof path === 'string' && path !== '') setAudio(path);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const submit = async () => {
    if (blank) {
      setError('Add notes or an audio file.');
      return;
    }
    setBusy(true);
    setError(null);
    const trimmed = title.trim() === '' ? null : title.trim();
    try {
      if (audio !== null) {
        const answer = (await api.importAudioMeeting({
          title: trimmed,
          notes_md: notes,
          tag_ids: chosen,
          audio_path: audio,
          expected_speakers: speakerCount(speakers),
        })) as ImportAnswer;
        const shownTitle = importTitle(title, audio);
        if (answer.quality_ok) {
          onImported(answer.session_id, shownTitle);
          return;
        }
        const rough = { sessionId: answer.session_id, title: shownTitle, note: answer.quality_note ?? '' };
        if (!shown.current) {
          unaskedImports.set([...unaskedImports.get(), rough]);
          return;
        }
        onListChanged();
        setWarning(rough);
        setBusy(false);
        return;
      }
      const sessionId = await api.createNoteSession({ title: trimmed, notes_md: notes, tag_ids: chosen });
      onCreated(sessionId);
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
    }
  };

  useDialogEscape(() => {
    if (!busy && !warning) onClose();
  });

  if (warning) {
    const answered = (then: () => void) => {
      unaskedImports.set(unaskedImports.get().filter((w) => w.sessionId !== warning.sessionId));
      then();
    };
    return (
      <div className="modal-backdrop" data-dialog="audio-quality">
        <div className="modal" role="dialog" aria-modal="true" aria-label="Audio looks rough">
          <h2 className="modal__title">Audio looks rough</h2>
          <p className="modal__body">
            {warning.note}. Tamsu can still transcribe it, but accuracy and speaker separation will be<strong> best-effort</strong>. Continue?
          </p>
          <div className="modal__actions">
            <button type="button" className="btn" onClick={() => answered(onClose)}>
              Cancel
            </button>
            <button type="button" className="btn btn--primary" onClick={() => answered(() => onImported(warning.sessionId, warning.title))}>
              Transcribe anyway
            </button>
          </div>
        </div>
      </div>
    );
  }

  return (
    <div
      className="modal-backdrop"
      data-dialog="new-meeting"
      onClick={(e) => {
        if (e.target === e.currentTarget && !busy) onClose();
      }}
    >
      <div className="modal new-meeting" role="dialog" aria-modal="true" aria-labelledby="new-meeting-title">
        <h2 className="modal__title" id="new-meeting-title">
          New meeting
        </h2>
        <p className="meta">
          {canImport
            ? 'Add a meeting from notes, an uploaded audio file (iPhone Voice Memo, another app…), or both. Audio is transcribed, diarized, and summarized; notes and transcript fold into search + Q&A.'
            : 'Add a meeting from typed or pasted notes; notes fold into search + Q&A.'}
        </p>
        <label className="field">
          <span className="field-label">Title (optional)</span>
          <input
            type="text"
            autoFocus
            value={title}
            placeholder="e.g. Vendor sync — pricing"
            disabled={busy}
            onChange={(e) => setTitle(e.target.value)}
          />
        </label>
        {canImport ? (
          <div className="field">
            <span className="field-label">Audio file (optional)</span>
            <div className="new-meeting__file">
              <button type="button" className="btn" disabled={busy} onClick={() => void choose()}>
                {audio === null ? 'Choose audio…' : 'Change…'}
              </button>
              {audio !== null ? (
                <>
                  <span className="new-meeting__name">{fileName(audio)}</span>
                  <button type="button" className="btn" title="Remove" aria-label="Remove" disabled={busy} onClick={() => setAudio(null)}>
                    ✕
                  </button>
                </>
              ) : null}
            </div>
          </div>
        ) : null}
        {audio !== null ? (
          <label className="field">
            <span className="field-label">Speakers</span>
            <input
              type="number"
              min={1}
              max={20}
              value={speakers}
              placeholder="Auto-detect"
              disabled={busy}
              onChange={(e) => setSpeakers(e.target.value)}
            />
            <span className="meta">Set when you know how many people spoke; improves voice separation.</span>
          </label>
        ) : null}
        <label className="field">
          <span className="field-label">Notes{audio !== null ? ' (optional)' : ''}</span>
          <textarea
            value={notes}
            rows={6}
            placeholder="Paste or type your meeting notes…"
            disabled={busy}
            onChange={(e) => setNotes(e.target.value)}
          />
        </label>
        <div className="field">
          <span className="field-label">Tags</span>
          <div className="new-meeting__tags">
            {dialogTags.map((tag) => {
              const on = chosen.includes(tag.id);
              return (
                <button
                  key={tag.id}
                  type="button"
                  className={`tag-chip tag-chip--button${on ? ' tag-chip--on' : ' tag-chip--off'}`}
                  style={tagStyle(tag)}
                  aria-pressed={on}
                  disabled={busy}
                  onClick={() => setChosen(on ? chosen.filter((id) => id !== tag.id) : [...chosen, tag.id])}
                >
                  <span className="tag-chip__dot" aria-hidden="true" />
                  {tag.name}
                </button>
              );
            })}
            {has(TAG_PICKER) ? (
              <TagCombobox
                excludeIds={dialogTags.map((t) => t.id)}
                onPick={(tag) => {
                  setOwnTags((own) => (own.some((t) => t.id === tag.id) ? own : [...own, tag]));
                  setChosen((ids) => (ids.includes(tag.id) ? ids : [...ids, tag.id]));
                }}
              />
            ) : null}
          </div>
        </div>
        {error !== null ? <div className="modal__error">{error}</div> : null}
        <div className="modal__actions">
          <button type="button" className="btn" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn--primary" disabled={busy || blank} onClick={() => void submit()}>
            {audio !== null ? (busy ? 'Importing…' : 'Import & transcribe') : busy ? 'Creating…' : 'Create'}
          </button>
        </div>
      </div>
    </div>
  );
}
