// The in-meeting chat: questions about this meeting, answered with the
// transcript so far. The reply streams in fragment by fragment.
import { forwardRef, useEffect, useImperativeHandle, useRef, useState } from 'react';
import { api } from '../bridge/api';
import { errorText, technicalErrorText } from '../bridge/errors';
import type { CallChat, LiveTranscriptLine } from '../bridge/contract.gen';
import type { ChatMessage } from '../bridge/types';
import { isMarker, liveTranscript, partsOf, type Entry, type Line, type Track } from '../live/transcriptStore';
import { joinTexts } from '../live/turns';
import { MarkdownView } from './MarkdownView';

export interface ChatPanelHandle {
  focus(): void;
}

export interface ChatPanelProps {
  sessionId: string;
  live: boolean;
  onHasMessages?: (has: boolean) => void;
}

// Where each track's lines were sent up to. A track's final lines come in
// time order, but the two tracks are transcribed apart: a line of one can
// turn final after a later line of the other was sent, and the one stored
// cursor (the latest end sent) would then pass over it for good. The core
// keeps both beside the chat, so a window loaded again resumes each track.
export type TrackCursors = Record<Track, number>;

// The final lines after their track's cursor. A line that a later part
// joined after it was sent gives only its parts after the cursor: the words
// sent before do not go twice.
function tailLines(finals: Entry[], cursors: TrackCursors): Line[] {
  const lines: Line[] = [];
  for (const entry of finals) {
    if (isMarker(entry) || entry.isInterim || entry.end_ms <= cursors[entry.track]) continue;
    const after = partsOf(entry).filter((part) => part.end_ms > cursors[entry.track]);
    const text = after.reduce((joined, part) => joinTexts(joined, part.text.trim()), '');
    if (text !== '') lines.push({ ...entry, text, start_ms: after[0].start_ms });
  }
  return lines;
}

// The final lines after the cursor (each track's own, when the panel keeps
// them), one "Me: …" or "Others: …" a line; `endMs` is the cursor to store.
export function transcriptTail(
  finals: Entry[],
  cursorMs: number,
  cursors: TrackCursors = { mic: cursorMs, system: cursorMs },
): { tail: string; endMs: number } {
  const lines = tailLines(finals, cursors);
  let endMs = cursorMs;
  for (const line of lines) endMs = Math.max(endMs, line.end_ms);
  return { tail: lines.map((line) => `${line.track === 'mic' ? 'Me' : 'Others'}: ${line.text}`).join('\n'), endMs };
}

// Where each track's first final line in the store begins.
function firstStarts(finals: Entry[]): Partial<Record<Track, number>> {
  const first: Partial<Record<Track, number>> = {};
  for (const entry of finals) {
    if (!isMarker(entry) && !entry.isInterim && first[entry.track] === undefined) first[entry.track] = entry.start_ms;
  }
  return first;
}

// The window's live store begins when the page loads, so a page loaded again
// during the meeting knows the lines made final before that only from the
// session's live transcript as filed. A track's filed lines that ended before
// its first line in the store began go before the store's lines; the later
// ones the store holds itself.
export function withEarlierLines(filed: LiveTranscriptLine[], finals: Entry[]): Entry[] {
  const first = firstStarts(finals);
  const earlier: Line[] = filed
    .filter((line) => line.end_ms <= (first[line.track] ?? Infinity))
    .map((line) => ({ track: line.track, text: line.text, start_ms: line.start_ms, end_ms: line.end_ms, isInterim: false }));
  return earlier.length === 0 ? finals : [...earlier, ...finals];
}

// Whether the store alone gives the tail: each track's first line in it
// begins at or before the track's cursor, so every filed line that would go
// before it ended by the cursor and is not sent again. Reading the filed
// transcript costs the whole file for every message of a long meeting.
function storeReachesCursors(finals: Entry[], cursors: TrackCursors): boolean {
  const first = firstStarts(finals);
  return (['mic', 'system'] as const).every((t) => first[t] !== undefined && first[t] <= cursors[t]);
}

// The session's live transcript as filed; none when it cannot be read (the
// store's lines still go).
async function filedLines(sessionId: string): Promise<LiveTranscriptLine[]> {
  try {
    const lines = await api.readLiveTranscript(sessionId);
    return Array.isArray(lines) ? lines : [];
  } catch {
    return [];
  }
}

// The tracks' cursors once the lines after them were sent.
function sentUpTo(finals: Entry[], cursors: TrackCursors): TrackCursors {
  const next = { ...cursors };
  for (const line of tailLines(finals, cursors)) next[line.track] = Math.max(next[line.track], line.end_ms);
  return next;
}

// How far a stored chat was given the transcript: the one cursor, and each
// track's (the one cursor for a chat that never kept them apart).
interface Given {
  cursor: number;
  tracks: TrackCursors;
}

function givenOf(chat: Partial<CallChat>, fallback?: TrackCursors): Given {
  const cursor = chat.transcript_cursor_ms ?? 0;
  const track = (t: Track) => chat[`${t}_cursor_ms`] ?? fallback?.[t] ?? cursor;
  return { cursor, tracks: { mic: track('mic'), system: track('system') } };
}

const NOTHING_GIVEN: Given = { cursor: 0, tracks: { mic: 0, system: 0 } };

// The session's stored chat is there but cannot be read (damaged, or not
// text): no thread shows, yet the file can still be deleted.
const UNREADABLE_CHAT =
  "This meeting's chat could not be read: its file is damaged. Delete the chat from the Action menu to start it again.";

export function unreadableChat(error: unknown): boolean {
  return /(^|: )(read|parse) call-chat: /.test(technicalErrorText(error));
}

// A send outlives the panel that started it: the chat tab, or the meeting,
// may be left and opened again while the reply comes. The send keeps what
// it has so far here, under its session, and the panel shown for that
// session follows it to its end.
interface Underway {
  before: ChatMessage[];
  userText: string;
  // The reply streamed so far; null before its first fragment.
  reply: string | null;
  ended?: { chat: CallChat; sent: TrackCursors } | { error: string };
  listeners: Set<() => void>;
}
const underway = new Map<string, Underway>();

function tell(job: Underway): void {
  for (const listener of [...job.listeners]) listener();
}

export const ChatPanel = forwardRef<ChatPanelHandle, ChatPanelProps>(function ChatPanel(
  { sessionId, live, onHasMessages },
  ref,
) {
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [given, setGiven] = useState<Given>(NOTHING_GIVEN);
  const [text, setText] = useState('');
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLTextAreaElement>(null);
  const thread = useRef<HTMLDivElement>(null);
  const told = useRef(onHasMessages);
  told.current = onHasMessages;

  useImperativeHandle(ref, () => ({ focus: () => input.current?.focus() }), []);

  // A send's answer is the whole saved thread, newer than a load asked
  // before it; a load answered while a send runs is kept for its undo.
  const saved = useRef(0);
  const sendingNow = useRef(false);
  const aside = useRef<{ messages: ChatMessage[]; given: Given } | null>(null);

  // Shows the send `job` of this panel's session until it ends. A panel
  // that did not start it (`opened`) puts its question under the thread as
  // it read it once that reading answers (the chat may have been deleted
  // meanwhile); the one that did keeps the thread it was sent on.
  const following = useRef<(() => void) | null>(null);
  const showFollowed = useRef<(() => void) | null>(null);
  const follow = (job: Underway, opened: boolean) => {
    following.current?.();
    sendingNow.current = true;
    setSending(true);
    const show = () => {
      const ended = job.ended;
      if (ended === undefined) {
        const base = opened && aside.current ? aside.current.messages : job.before;
        const reply: ChatMessage[] = job.reply === null ? [] : [{ role: 'assistant', content: job.reply }];
        setMessages([...base, { role: 'user', content: job.userText }, ...reply]);
        return;
      }
      job.listeners.delete(show);
      following.current = null;
      showFollowed.current = null;
      if ('chat' in ended) {
        saved.current += 1;
        aside.current = null;
        setMessages(ended.chat.messages);
        setGiven(givenOf(ended.chat, ended.sent));
        told.current?.(ended.chat.messages.length > 0);
      } else {
        const loaded = aside.current;
        aside.current = null;
        setMessages(loaded ? loaded.messages : job.before);
        if (loaded) {
          setGiven(loaded.given);
          told.current?.(loaded.messages.length > 0);
        }
        setText(job.userText);
        setError(ended.error);
      }
      sendingNow.current = false;
      setSending(false);
    };
    job.listeners.add(show);
    following.current = () => job.listeners.delete(show);
    showFollowed.current = show;
    show();
  };

  useEffect(() => {
    let current = true;
    setMessages([]);
    setGiven(NOTHING_GIVEN);
    aside.current = null;
    const running = underway.get(sessionId);
    if (running) follow(running, true);
    const asked = saved.current;
    api
      .liveChatLoad(sessionId)
      .then((chat) => {
        if (!current || asked !== saved.current) return;
        const thread = { messages: chat.messages ?? [], given: givenOf(chat) };
        if (sendingNow.current) {
          aside.current = thread;
          showFollowed.current?.();
          return;
        }
        setMessages(thread.messages);
        setGiven(thread.given);
        told.current?.(thread.messages.length > 0);
      })
      .catch((e) => {
        // A send under way tells its own outcome.
        if (current && asked === saved.current && !sendingNow.current)
          setError(unreadableChat(e) ? UNREADABLE_CHAT : errorText(e));
      });
    return () => {
      current = false;
      // The send goes on without this panel; another meeting's panel is
      // not held up by it.
      following.current?.();
      following.current = null;
      showFollowed.current = null;
      sendingNow.current = false;
      setSending(false);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId]);

  useEffect(() => {
    const el = thread.current;
    if (el && typeof el.scrollTo === 'function') el.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
  }, [messages, sending]);

  const send = async () => {
    const userText = text.trim();
    if (userText === '' || sending || underway.has(sessionId)) return;
    setError(null);
    const job: Underway = { before: messages, userText, reply: null, listeners: new Set() };
    underway.set(sessionId, job);
    follow(job, false);
    setText('');
    const stored = live ? liveTranscript.get().finals : [];
    const finals = !live || storeReachesCursors(stored, given.tracks) ? stored : withEarlierLines(await filedLines(sessionId), stored);
    const { tail, endMs } = live ? transcriptTail(finals, given.cursor, given.tracks) : { tail: '', endMs: given.cursor };
    const sent = live ? sentUpTo(finals, given.tracks) : given.tracks;
    const ends = live ? { mic_end_ms: sent.mic, system_end_ms: sent.system } : {};
    try {
      const result = await api.liveChatSendStream(
        { session_id: sessionId, user_text: userText, transcript_tail: tail, tail_end_ms: endMs, ...ends },
        (fragment) => {
          job.reply = (job.reply ?? '') + fragment;
          tell(job);
        },
      );
      job.ended = { chat: result.chat, sent };
    } catch (e) {
      job.ended = { error: errorText(e) };
    } finally {
      if (underway.get(sessionId) === job) underway.delete(sessionId);
      tell(job);
    }
  };

  const last = messages[messages.length - 1];
  const thinking = sending && (!last || last.role !== 'assistant');

  return (
    <div className="chat-panel">
      <div className="chat-thread" ref={thread}>
        {messages.map((m, i) =>
          m.role === 'user' ? (
            <div key={i} className="chat-bubble chat-bubble--me">
              {m.content}
            </div>
          ) : (
            <div key={i} className="chat-bubble">
              <MarkdownView markdown={m.content} />
            </div>
          ),
        )}
      </div>
      {thinking ? <div className="chat-panel__thinking">Thinking…</div> : null}
      {error !== null ? <div className="chat-panel__error">{error}</div> : null}
      <div className="chat-panel__input">
        <textarea
          ref={input}
          rows={1}
          aria-label="Ask about this meeting"
          value={text}
          disabled={sending}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              void send();
            }
          }}
        />
        <button type="button" className="btn btn--primary" disabled={sending || text.trim() === ''} onClick={() => void send()}>
          Send
        </button>
      </div>
      <div className="chat-panel__foot">
        This chat only sees <b>this</b> meeting. Looking across past meetings? Use <b>Search</b>.
      </div>
    </div>
  );
});
