// The live face of the record screen: clock, title, microphone, tags,
// notes and chat above the live transcript, with pause, resume, finish and
// discard below.
import { memo, useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { api } from '../bridge/api';
import type { AudioSource } from '../bridge/contract.gen';
import { errorText } from '../bridge/errors';
import { subscribeEvent } from '../bridge/events';
import { formatHms } from '../bridge/format';
import { has, needs } from '../bridge/needs';
import { Observable } from '../bridge/observable';
import { activeRecording, useActiveRecording, useMachineSettings, useTags } from '../bridge/stores';
import type { Tag } from '../bridge/types';
import { ChatPanel, type ChatPanelHandle } from '../elements/ChatPanel';
import { ConfirmDialog } from '../elements/Confirm';
import { LatestChange } from '../elements/latestChange';
import { RowMenu } from '../elements/RowMenu';
import { Select } from '../elements/Select';
import { TAG_PICKER, TagCombobox } from '../elements/TagCombobox';
import { TAG_EDIT, TagChip, TagPromptDialog } from '../elements/tags';
import { setFinishHandler } from '../app/handoff';
import { isMarker, liveTranscript, shownLabels, useLiveTranscript, type Line } from '../live/transcriptStore';
import { useElapsedSeconds } from '../live/timing';
import { ActivityVisualiser, NO_READING, ResizableSplit, type LevelReading } from './liveParts';
import { recalledLive, rememberLive } from './liveMemory';
import { MicLevelMeter } from './MicLevelMeter';
import { NotesSaver } from './notes';
import { meterLevel } from './startRequest';

export type LivePhase = 'recording' | 'stopping' | 'stopped' | 'starting';

// Controls of the live view that call commands the core may not have yet:
// each shows only once they are there, so that nothing typed is lost.
export const LIVE_TITLE = needs('live view: title', ['session_meta_update']);
export const LIVE_ADOPTED_META = needs('live view: title and tags of a recording started elsewhere', ['session_meta_get']);
export const LIVE_TAGS = needs('live view: tags', ['list_tags', 'session_assign_tags']);
export const LIVE_CHAT = needs('live view: chat', ['live_chat_load', 'live_chat_send_stream']);

export const CAPTION_NOTE =
  'Live captions are a working view — speaker bleed can briefly duplicate words between you and the other side. The finalized transcript removes duplicates. Treat live text as assistance, not a record.';

export interface LiveViewProps {
  sessionId: string;
  phase: LivePhase;
  setPhase: (phase: LivePhase) => void;
  liveModeLabel: string | null;
  singleLocalSpeaker: boolean;
  // Started on this screen: title and tags are known and the notes empty.
  started: { title: string; tagIds: string[] } | null;
  mics: AudioSource[];
  reloadMics: () => void;
  selectedMic: number | null;
  setSelectedMic: (id: number | null) => void;
  error: string | null;
  setError: (error: string | null) => void;
  onFinished: (sessionId: string, title: string) => void;
  onDiscarded: () => void;
}

const LiveLine = memo(function LiveLine({ line, label, tail }: { line: Line; label: string | null; tail?: string }) {
  const side = line.track === 'mic' ? 'me' : 'them';
  return (
    <div className={`turn ${side}${line.isInterim ? ' turn--interim' : ''}`}>
      {label ? <span className="who">{label}</span> : null}
      <span className="turn-text" style={line.isInterim ? { fontStyle: 'italic' } : undefined}>
        {!line.isInterim ? <span className="turn-ts">{formatHms(Math.floor(line.start_ms / 1000))} </span> : null}
        {line.text}
        {line.isInterim ? ' …' : null}
        {tail ? (
          <>
            {' '}
            <em className="turn-tail">{tail}</em> …
          </>
        ) : null}
      </span>
    </div>
  );
});

function LiveMicLevel({ readings }: { readings: Observable<LevelReading> }) {
  const level = useSyncExternalStore(readings.subscribe, () => readings.get().value);
  return <MicLevelMeter level={level} width={120} height={6} />;
}

function Transcript({ singleLocalSpeaker, liveModeLabel }: { singleLocalSpeaker: boolean; liveModeLabel: string | null }) {
  const live = useLiveTranscript();
  const [noteDismissed, setNoteDismissed] = useState(false);
  const scroller = useRef<HTMLDivElement>(null);
  const end = useRef<HTMLDivElement>(null);
  const labels = shownLabels(live.finals, live.speakers, singleLocalSpeaker);
  const last = live.finals[live.finals.length - 1];
  const systemTail = last && !isMarker(last) && last.track === 'system' ? (live.interimSystem?.text ?? '') : '';

  // The transcript follows its end until the user scrolls up, and again
  // once they are back near the end. Whether it follows is the user's
  // last scroll, not where the box stands after lines came in: lines
  // that came faster than the smooth scroll, or a transcript shown again
  // with all its lines, are further than the near-end mark from where
  // the box stood.
  const following = useRef(true);
  const lastTop = useRef(0);
  const opened = useRef(false);
  const onScroll = () => {
    const box = scroller.current;
    if (!box) return;
    if (box.scrollHeight - box.scrollTop - box.clientHeight < 100) following.current = true;
    else if (box.scrollTop < lastTop.current) following.current = false;
    lastTop.current = box.scrollTop;
  };
  useEffect(() => {
    if (!following.current) return;
    // Opened on its end at once; what comes later glides in.
    end.current?.scrollIntoView?.({ behavior: opened.current ? 'smooth' : 'auto', block: 'end' });
    opened.current = true;
  }, [live.finals, live.interimMic, live.interimSystem]);

  return (
    <div className="notebook__transcript" ref={scroller} aria-live="polite" onScroll={onScroll}>
      {!noteDismissed ? (
        <div className="live-note">
          {CAPTION_NOTE}
          <button type="button" className="btn-link" aria-label="Dismiss note" onClick={() => setNoteDismissed(true)}>
            ×
          </button>
        </div>
      ) : null}
      {live.liveError !== null ? <p className="meta meta--danger">live transcription: {live.liveError}</p> : null}
      {live.finals.length === 0 && !live.interimMic && !live.interimSystem && liveModeLabel !== null ? (
        <p className="meta">waiting for live transcript…</p>
      ) : null}
      {live.finals.map((entry, i) =>
        isMarker(entry) ? (
          <div key={`p${i}`} className="turn turn--pause">
            [{entry.note ?? `paused at ${entry.at}`}]
          </div>
        ) : (
          <LiveLine
            key={`${entry.track}-${entry.start_ms}`}
            line={entry}
            label={labels[i]}
            tail={i === live.finals.length - 1 && systemTail !== '' ? systemTail : undefined}
          />
        ),
      )}
      {live.interimSystem && systemTail === '' && !(last && !isMarker(last) && last.track === 'system') ? (
        <LiveLine line={live.interimSystem} label={null} />
      ) : null}
      {live.interimMic ? <div className="turn me turn--pending">{live.interimMic.text} …</div> : null}
      <div ref={end} />
    </div>
  );
}

export function LiveView(props: LiveViewProps) {
  const { sessionId, phase, setPhase, liveModeLabel, error, setError } = props;
  const snapshot = useActiveRecording();
  const machine = useMachineSettings();
  const tags = useTags();
  const seconds = useElapsedSeconds(snapshot && snapshot.session_id === sessionId ? snapshot : null);
  const recalled = props.started ?? recalledLive(sessionId);
  const [title, setTitle] = useState(recalled?.title ?? '');
  const titleTyped = useRef(false);
  const tagsChanged = useRef(false);
  const savedTitle = useRef(recalled?.title ?? '');
  const [notes, setNotes] = useState('');
  const [notesError, setNotesError] = useState<string | null>(null);
  const [notesEditable, setNotesEditable] = useState(props.started !== null);
  const [tagIds, setTagIds] = useState<string[]>(recalled?.tagIds ?? []);
  const [editing, setEditing] = useState<Tag | null>(null);
  const [notesFocused, setNotesFocused] = useState(false);
  const [chatOpen, setChatOpen] = useState(false);
  const [confirmDiscard, setConfirmDiscard] = useState(false);
  const [muted, setMuted] = useState(recalledLive(sessionId)?.muted ?? false);
  const muting = useRef(new LatestChange<boolean>());
  const micSwitch = useRef(new LatestChange<number | null>());
  const tagging = useRef(new LatestChange<string[]>());
  // The microphone's readings go to the two meters only: the rest of the
  // view does not draw again a dozen times a second.
  const [readings] = useState(() => new Observable<LevelReading>(NO_READING));
  const chat = useRef<ChatPanelHandle>(null);
  const saver = useRef<NotesSaver>(new NotesSaver(sessionId));
  const notesReadable = useRef(props.started !== null);
  const pausedAt = useRef(0);

  // Adopted recordings: fill in what the core has of the session.
  useEffect(() => {
    if (props.started !== null) {
      rememberLive(sessionId, props.started);
      return undefined;
    }
    let live = true;
    if (has(LIVE_ADOPTED_META)) {
      api
        .sessionMetaGet(sessionId)
        .then((meta) => {
          if (!live) return;
          const m = meta as { title?: string | null; tag_ids?: string[] };
          savedTitle.current = m.title ?? '';
          // A title typed before the reading came stays, and is sent when
          // the field is left.
          if (!titleTyped.current) {
            setTitle(m.title ?? '');
            rememberLive(sessionId, { title: m.title ?? '' });
          }
          // So do tags changed before it: that change is what the core holds.
          if (!tagsChanged.current) {
            setTagIds(m.tag_ids ?? []);
            rememberLive(sessionId, { tagIds: m.tag_ids ?? [] });
          }
        })
        .catch(() => {});
    }
    api
      .sessionNotesLoad(sessionId)
      .then((text) => {
        if (!live) return;
        setNotes(typeof text === 'string' ? text : '');
        setNotesError(null);
        setNotesEditable(true);
        notesReadable.current = true;
      })
      .catch((e) => live && setNotesError(errorText(e)));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId]);

  // Typed notes outlive the screen: leaving saves them at once, and so does
  // a page loaded again or closed, which no unmount tells; such a page is
  // left with no blur of the title either, so a title typed is sent too.
  const leaveTitle = useRef(() => {});
  useEffect(() => {
    const notesSaver = saver.current;
    const leave = () => {
      leaveTitle.current();
      void notesSaver.flush();
    };
    window.addEventListener('pagehide', leave);
    window.addEventListener('beforeunload', leave);
    return () => {
      window.removeEventListener('pagehide', leave);
      window.removeEventListener('beforeunload', leave);
      void notesSaver.flush();
    };
  }, []);

  useEffect(() => {
    if (phase !== 'recording') {
      readings.set(NO_READING);
      return undefined;
    }
    return subscribeEvent('recording:mic-level', (payload) =>
      readings.set({ value: meterLevel(payload?.peak), at: performance.now() }),
    );
  }, [phase, readings]);

  const flush = useCallback(() => saver.current.flush(), []);

  const finish = useCallback(async () => {
    await flush();
    liveTranscript.reset(null);
    const trimmed = title.trim();
    props.onFinished(sessionId, trimmed === '' ? sessionId : trimmed);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [flush, title, sessionId, props.onFinished]);

  const finishRef = useRef(finish);
  finishRef.current = finish;
  useEffect(() => {
    const handler = () => void finishRef.current();
    setFinishHandler(handler);
    return () => setFinishHandler(null, handler);
  }, [sessionId]);

  // A press elsewhere takes the focus from the notes box before its click
  // lands, and the box's larger share of the split goes with the focus: what
  // lay below the box (the chat's heading, the transcript) would move from
  // under the pointer and the click land on nothing. While a button is held
  // the share stays; it goes once that click is over, unless the box has the
  // focus again.
  const notesBox = useRef<HTMLTextAreaElement>(null);
  const pressed = useRef(false);
  useEffect(() => {
    const down = () => {
      pressed.current = true;
    };
    const up = () => {
      pressed.current = false;
    };
    window.addEventListener('mousedown', down, true);
    window.addEventListener('mouseup', up, true);
    return () => {
      window.removeEventListener('mousedown', down, true);
      window.removeEventListener('mouseup', up, true);
    };
  }, []);
  const leaveNotes = () => {
    if (!pressed.current) {
      setNotesFocused(false);
      return;
    }
    const released = () => {
      window.removeEventListener('mouseup', released, true);
      // After the click the release brings.
      setTimeout(() => {
        if (document.activeElement !== notesBox.current) setNotesFocused(false);
      }, 0);
    };
    window.addEventListener('mouseup', released, true);
  };

  const changeNotes = (text: string) => {
    setNotes(text);
    if (notesReadable.current && notesError === null) saver.current.change(text);
  };

  const blurTitle = () => {
    if (title === savedTitle.current) return;
    const before = savedTitle.current;
    savedTitle.current = title;
    rememberLive(sessionId, { title });
    // A cleared title is sent as the empty title: null would leave the old one.
    // A rename the core refused is told, and sent again when the title is next left.
    api.sessionMetaUpdate({ session_id: sessionId, title: title.trim() }).catch((e) => {
      if (savedTitle.current === title) savedTitle.current = before;
      setError(errorText(e));
    });
  };

  leaveTitle.current = blurTitle;

  const showTags = (ids: string[]) => {
    setTagIds(ids);
    rememberLive(sessionId, { tagIds: ids });
  };
  const setTags = (next: string[]) => {
    tagsChanged.current = true;
    tagging.current.run(tagIds, next, showTags, () => api.sessionAssignTags(sessionId, next)).catch((e) => setError(errorText(e)));
  };

  // After a refused pause or resume, the state the recorder last announced:
  // the tray, the sleep watch or another window may have changed it
  // meanwhile, and the refusal says only that this change was not needed.
  const phaseOfRecorder = (fallback: LivePhase): LivePhase => {
    const now = activeRecording();
    if (!now || now.session_id !== sessionId) return fallback;
    if (now.state === 'paused') return 'stopped';
    if (now.state === 'recording') return 'recording';
    return fallback;
  };

  const pause = async () => {
    // The button goes before the notes are awaited: a second press while
    // they save would pause a second time, and the core's refusal would
    // show as an error under a paused recording.
    setError(null);
    pausedAt.current = seconds;
    setPhase('stopping');
    await flush();
    try {
      await api.pauseRecording();
      liveTranscript.addPauseMarker(formatHms(pausedAt.current));
      setPhase('stopped');
    } catch (e) {
      setError(errorText(e));
      setPhase(phaseOfRecorder('recording'));
    }
  };

  const resume = async () => {
    setError(null);
    setPhase('starting');
    try {
      await api.resumeRecording();
      setPhase('recording');
    } catch (e) {
      setError(errorText(e));
      setPhase(phaseOfRecorder('stopped'));
    }
  };

  const showMuted = (value: boolean) => {
    setMuted(value);
    rememberLive(sessionId, { muted: value });
  };
  const toggleMute = async () => {
    try {
      await muting.current.run(muted, !muted, showMuted, () => api.setMicMuted(!muted));
    } catch (e) {
      setError(errorText(e));
    }
  };

  const switchMic = async (id: number) => {
    try {
      await micSwitch.current.run(props.selectedMic, id, props.setSelectedMic, () => api.switchRecordingMic(id));
    } catch (e) {
      setError(errorText(e));
    }
  };

  const paused = phase === 'stopped';
  const shownTags = tagIds.map((id) => tags.find((t) => t.id === id)).filter((t): t is Tag => !!t);
  const header = (
    <div className="notebook__head">
      <div className="notebook__topline">
        <span className="notebook__rec">
          <span className="notebook__rec-dot" aria-hidden="true" />
          {paused ? 'PAUSED' : 'REC'}
        </span>
        {' · '}
        <span data-testid="live-clock">{formatHms(seconds)}</span>
      </div>
      {has(LIVE_TITLE) ? (
        <input
          className="notebook__title"
          placeholder="Untitled meeting"
          aria-label="Title"
          value={title}
          onChange={(e) => {
            titleTyped.current = true;
            setTitle(e.target.value);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter') e.currentTarget.blur();
          }}
          onBlur={blurTitle}
        />
      ) : title !== '' ? (
        <h2 className="notebook__title">{title}</h2>
      ) : null}
      {!paused && props.mics.length > 0 ? (
        <div className="live-mic">
          <span className="field-label">Mic</span>
          <Select<number>
            label="Microphone"
            value={props.selectedMic}
            options={props.mics.map((m) => ({ value: m.id, label: m.description }))}
            onOpen={props.reloadMics}
            onChange={(id) => void switchMic(id)}
          />
          <LiveMicLevel readings={readings} />
          <button
            type="button"
            className={`btn${muted ? ' btn--working' : ''}`}
            title={
              muted
                ? 'Mic muted — recording system audio only. Click to unmute.'
                : 'Mute your mic — record only system audio (e.g. YouTube), not your voice.'
            }
            onClick={() => void toggleMute()}
          >
            {muted ? 'Mic muted' : 'Mute mic'}
          </button>
        </div>
      ) : null}
      {has(LIVE_TAGS) ? (
        <div className="notebook__tags">
          {shownTags.map((tag) => (
            <TagChip
              key={tag.id}
              tag={tag}
              onEdit={has(TAG_EDIT) ? () => setEditing(tag) : undefined}
              onRemove={() => setTags(tagIds.filter((id) => id !== tag.id))}
            />
          ))}
          {has(TAG_PICKER) ? <TagCombobox excludeIds={tagIds} onPick={(tag) => !tagIds.includes(tag.id) && setTags([...tagIds, tag.id])} /> : null}
        </div>
      ) : null}
      {notesError !== null ? (
        <p className="meta meta--danger">These notes could not be opened. {notesError}</p>
      ) : (
        <textarea
          ref={notesBox}
          className="notebook__notes"
          aria-label="Notes"
          placeholder="My notes (markdown supported)…"
          readOnly={!notesEditable}
          value={notes}
          onChange={(e) => changeNotes(e.target.value)}
          onFocus={() => setNotesFocused(true)}
          onBlur={() => {
            leaveNotes();
            void flush();
          }}
        />
      )}
      {has(LIVE_CHAT) ? (
        <details
          className="live-chat"
          open={chatOpen}
          onToggle={(e) => {
            const open = (e.currentTarget as HTMLDetailsElement).open;
            setChatOpen(open);
            if (open) requestAnimationFrame(() => chat.current?.focus());
          }}
        >
          <summary>Ask about this meeting</summary>
          {chatOpen ? <ChatPanel ref={chat} sessionId={sessionId} live /> : null}
        </details>
      ) : null}
      {editing ? <TagPromptDialog tag={editing} onClose={() => setEditing(null)} onSaved={() => {}} /> : null}
    </div>
  );

  let body;
  if (liveModeLabel === 'off') {
    body = (
      <div className="notebook__main">
        {header}
        <div className="live-off-card">
          <strong>Live transcription is unavailable</strong>
          <p>No speech model was found on this machine — audio is still being recorded and can be transcribed once a model is installed.</p>
          <ActivityVisualiser readings={readings} />
        </div>
      </div>
    );
  } else if (machine?.show_live_captions !== false) {
    body = (
      <ResizableSplit
        storageKey="tamsu.rec.split.v4"
        defaultFraction={0.42}
        max={0.85}
        boost={chatOpen ? 0.85 : notesFocused ? 0.66 : null}
        top={header}
        bottom={<Transcript singleLocalSpeaker={props.singleLocalSpeaker} liveModeLabel={liveModeLabel} />}
      />
    );
  } else {
    body = (
      <div className="notebook__main">
        {header}
        <div className="live-off-card">
          <strong>Live captions are hidden</strong>
          <p>The transcript is still being written. Show captions in Settings → Recordings.</p>
          <ActivityVisualiser readings={readings} />
        </div>
      </div>
    );
  }

  return (
    <div className="notebook" data-phase={phase}>
      {body}
      <div className="notebook__controls">
        {paused ? (
          <>
            <button type="button" className="btn" onClick={() => void resume()}>
              ▶ Resume
            </button>
            <button type="button" className="btn btn--primary" onClick={() => void finish()}>
              ✦ Finish & summarize
            </button>
          </>
        ) : (
          <button type="button" className="btn" disabled={phase !== 'recording'} onClick={() => void pause()}>
            ❚❚ {phase === 'stopping' ? 'Pausing…' : phase === 'starting' ? 'Starting…' : 'Pause recording'}
          </button>
        )}
        <RowMenu label="Recording actions" up items={[{ label: 'Discard recording', danger: true, onSelect: () => setConfirmDiscard(true) }]} />
      </div>
      {error !== null ? <p className="meta meta--danger">{error}</p> : null}
      {confirmDiscard ? (
        <ConfirmDialog
          request={{
            title: 'Discard recording?',
            body: "The audio and transcript captured so far will be permanently deleted. This can't be undone.",
            confirmLabel: 'Discard',
            danger: true,
          }}
          onCancel={() => setConfirmDiscard(false)}
          onConfirm={async () => {
            // Notes still waiting for their save go before the session
            // does: sent after it, they would make its folder again.
            await flush();
            await api.cancelRecording();
            setConfirmDiscard(false);
            liveTranscript.reset(null);
            props.onDiscarded();
          }}
        />
      ) : null}
    </div>
  );
}
