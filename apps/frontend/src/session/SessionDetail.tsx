// One session beside the library list: its header, tags, player and tabs.
// Every load and playback request takes a number; only the newest answer
// for the shown session is used.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { api } from '../bridge/api';
import { errorText, technicalErrorText } from '../bridge/errors';
import { formatDate } from '../bridge/format';
import { has, needs } from '../bridge/needs';
import { useObservable } from '../bridge/observable';
import { playbackUrl, type PlaybackAudio } from '../bridge/playback';
import { listen } from '../bridge/shell';
import { aiJobsStore, subscribeLibrary, useExpertMode, useProviderStatus, useTags } from '../bridge/stores';
import type { IntegrationView, SessionMetaView as SessionMeta, SessionView } from '../bridge/contract.gen';
import { ChatPanel, unreadableChat } from '../elements/ChatPanel';
import { ConfirmDialog, askConfirm, showAlert } from '../elements/Confirm';
import { TAG_PICKER, TagCombobox } from '../elements/TagCombobox';
import { GhostTagSuggestions, LastTimeChip, TagChip, TagPromptDialog, TAG_EDIT, buildSuggestedEntries } from '../elements/tags';
import { showToast } from '../elements/toasts';
import { cachedSuggestions, forgetSuggestions, loadSuggestions, suggestionsVersion, TAG_SUGGESTIONS } from '../library/suggestions';
import { JOB_NEEDS, runSessionJob, useIsProcessing, type JobMode } from '../status/jobs';
import { followSession, useSessionStatus } from '../status/sessionStatus';
import { CopyButton } from './CopyButton';
import { FinishNotice, useFinishState } from './FinishNotice';
import {
  automaticTab,
  exportFileName,
  kindText,
  localDateTime,
  manifestDuration,
  mediaErrorText,
  parseLocalDateTime,
  sleepGaps,
  type DetailTab,
  type Manifest,
  type OpenRequest,
  type Speaker,
} from './detail';
import { NotesTab, useSessionNotes } from './NotesTab';
import { SPEAKERS_PANEL, SpeakersPanel } from './SpeakersPanel';
import { SUMMARY_TAB, SummaryPane, type Summary } from './SummaryPane';
import { TranscriptTab } from './TranscriptTab';
import { useMounted } from '../elements/mounted';

export const SESSION_DETAIL = needs('session detail', ['read_session', 'session_meta_get']);
// The speakers of a session, read for the tab a session opens on.
const SPEAKERS_TAB = needs('session detail: speakers', ['list_session_speakers']);
const CHAT_TAB = needs('session detail: chat', ['live_chat_load', 'live_chat_send_stream', 'live_chat_delete']);
const EDIT_META = needs('session detail: title and date', ['session_meta_update']);
const TAGS_EDIT = needs('session detail: tags', ['session_assign_tags']);
const TAGS_APPLY = needs('session detail: tags from last time', ['session_apply_tag_suggestions']);
const TAGS_DISMISS = needs('session detail: dismiss a suggested tag', ['session_dismiss_tag_suggestions', 'session_undismiss_tag_suggestions']);
const PLAYBACK = needs('session detail: player', ['session_has_playback_audio', 'session_playback_url', 'session_playback_release']);
const EXPORT_MD = needs('session detail: export Markdown', ['session_export_md', 'save_text_file']);
const EXPORT_AUDIO = needs('session detail: export audio', ['export_session_audio']);
const DELETE = needs('session detail: delete', ['delete_session']);
const REPAIR = needs('session detail: repair', ['repair_session']);
const SEND_TO = needs('session detail: send to', ['list_integrations', 'integration_push']);
const PROMPTS = needs('session detail: summary prompts', ['list_prompts']);

export interface SessionDetailProps {
  sessionId: string;
  focus?: OpenRequest;
  processing?: boolean;
  onMetaChanged: () => void;
  onStartJob?: (sessionId: string, title: string) => void;
  onDeleted: (sessionId: string) => void;
  onOpenProviders?: () => void;
}

interface Loaded {
  view: SessionView;
  meta: SessionMeta;
  summary: Summary | null;
  chapters: { start_hms: string; title: string; summary?: string | null }[] | null;
  speakers: Speaker[];
}

export function tabsOffered(): DetailTab[] {
  const tabs: DetailTab[] = [];
  if (has(SUMMARY_TAB)) tabs.push('summary');
  tabs.push('notes', 'transcript');
  if (has(SPEAKERS_PANEL)) tabs.push('participants');
  if (has(CHAT_TAB)) tabs.push('chat');
  return tabs;
}

export function SessionDetail({ sessionId, focus, processing = false, onMetaChanged, onDeleted, onOpenProviders }: SessionDetailProps) {
  const tags = useTags();
  const expert = useExpertMode();
  const provider = useProviderStatus();
  const phase = useSessionStatus();
  const inProcessing = useIsProcessing(sessionId);
  useObservable(suggestionsVersion);
  const offered = tabsOffered();
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  // A page still loading shows no finish; a finished session has none.
  const { state: finish, known: finishKnown } = useFinishState(
    sessionId,
    !loaded || typeof (loaded.view.manifest_json as Manifest).finalized_at_unix_seconds === 'number',
  );
  const [loadError, setLoadError] = useState<string | null>(null);
  const [tab, setTab] = useState<DetailTab>(focus?.tab && offered.includes(focus.tab) ? focus.tab : offered.includes('summary') ? 'summary' : 'transcript');
  const chosen = useRef(focus?.tab !== undefined);
  const [message, setMessage] = useState<string | null>(null);
  const [editingSummary, setEditingSummary] = useState(false);
  const [editText, setEditText] = useState('');
  // The text as typed last: a save reads it once it is back.
  const editTextNow = useRef('');
  editTextNow.current = editText;
  const [savingSummary, setSavingSummary] = useState(false);
  const [editingTitle, setEditingTitle] = useState(false);
  const [titleText, setTitleText] = useState('');
  const [editingWhen, setEditingWhen] = useState(false);
  const [whenText, setWhenText] = useState({ date: '', time: '' });
  const [deleting, setDeleting] = useState(false);
  const [promptTag, setPromptTag] = useState<string | null>(null);
  const [audio, setAudio] = useState<PlaybackAudio | null>(null);
  // Whether the session has audio to play, once the core has said: the page
  // is first drawn then, with the player's place held from the start, so
  // nothing comes in above the tabs under a user's pointer.
  const [audioPresent, setAudioPresent] = useState<boolean | null>(has(PLAYBACK) ? null : false);
  const [playError, setPlayError] = useState<string | null>(null);
  const [audioKey, setAudioKey] = useState(0);
  const [chatExists, setChatExists] = useState(false);
  const [prompts, setPrompts] = useState<{ id: string; name: string }[]>([]);
  const [chatKey, setChatKey] = useState(0);
  const [destinations, setDestinations] = useState<IntegrationView[]>([]);
  // The tags as last changed here, shown until the reload after the last
  // change: the next change builds on them, not on the reading before.
  const [changedTags, setChangedTags] = useState<string[] | null>(null);
  // The title as last renamed here, likewise.
  const [changedTitle, setChangedTitle] = useState<string | null>(null);
  const edits = useRef({ tagSeq: 0, titleSeq: 0, chain: Promise.resolve() });
  const aiJobs = aiJobsStore.use();
  const loadSeq = useRef(0);
  const playSeq = useRef(0);
  const mounted = useMounted();
  const audioRef = useRef<PlaybackAudio | null>(null);
  const player = useRef<HTMLAudioElement>(null);
  const notes = useSessionNotes(sessionId, tab === 'notes', setMessage, message);
  const titleHeading = useRef<HTMLHeadingElement>(null);
  const refocusTitle = useRef(false);
  useEffect(() => {
    if (editingTitle || !refocusTitle.current) return;
    refocusTitle.current = false;
    titleHeading.current?.focus();
  }, [editingTitle]);
  const seekOnLoad = useRef<number | null>(focus?.seekMs !== undefined ? focus.seekMs / 1000 : null);

  const load = useCallback(async () => {
    const mine = ++loadSeq.current;
    try {
      const [view, meta, summary, chapters, speakers] = await Promise.all([
        api.readSession(sessionId),
        api.sessionMetaGet(sessionId),
        has(SUMMARY_TAB) ? (api.summaryLoad(sessionId) as Promise<Summary | null>) : Promise.resolve(null),
        has(CHAPTERS_LOAD) ? api.loadSessionChapters(sessionId).then((file) => file?.chapters ?? null, () => null) : Promise.resolve(null),
        has(SPEAKERS_TAB) ? (api.listSessionSpeakers(sessionId) as Promise<Speaker[]>).catch(() => [] as Speaker[]) : Promise.resolve([] as Speaker[]),
      ]);
      if (mine !== loadSeq.current || !mounted.current) return;
      setLoaded({ view, meta, summary: summary ?? null, chapters: chapters ?? null, speakers: Array.isArray(speakers) ? speakers : [] });
      setLoadError(null);
    } catch (e) {
      if (mine === loadSeq.current && mounted.current) setLoadError(errorText(e));
    }
  }, [sessionId]);

  // Playback: a copy not used is released at once; the one shown is
  // released when replaced or when the screen goes.
  const setShownAudio = useCallback((next: PlaybackAudio | null) => {
    const previous = audioRef.current;
    audioRef.current = next;
    setAudio(next);
    setAudioKey((k) => k + 1);
    if (previous && previous !== next) void previous.release().catch(() => false);
  }, []);

  const loadAudio = useCallback(
    async (reportErrors: boolean) => {
      if (!has(PLAYBACK)) return;
      const mine = ++playSeq.current;
      try {
        const present = await api.sessionHasPlaybackAudio(sessionId);
        // A newer request or another session: no copy is made for it, as a
        // new copy would end the one the shown session plays or fetches.
        if (mine !== playSeq.current || !mounted.current) return;
        setAudioPresent(present);
        if (!present) {
          setShownAudio(null);
          return;
        }
        const copy = await playbackUrl(sessionId);
        if (mine !== playSeq.current || !mounted.current) {
          // The core keeps one live copy: when this stale one was it, the
          // copy the screen waits for is gone too, so it is asked again.
          const stillHeld = await copy.release().catch(() => false);
          if (stillHeld && mounted.current) void loadAudioRef.current(true);
          return;
        }
        setShownAudio(copy);
        setPlayError(null);
        if (seekOnLoad.current !== null && player.current) player.current.currentTime = seekOnLoad.current;
      } catch (e) {
        console.warn('playback audio could not be loaded', technicalErrorText(e));
        if (mine !== playSeq.current || !mounted.current) return;
        // A failed first answer still lets the page be drawn, with the error.
        setAudioPresent((known) => known ?? false);
        if (reportErrors) setPlayError(errorText(e));
      }
    },
    [sessionId, setShownAudio],
  );
  const loadAudioRef = useRef(loadAudio);
  loadAudioRef.current = loadAudio;

  useEffect(() => {
    void load();
    void loadAudio(true);
    void loadSuggestions(sessionId);
    if (has(PROMPTS)) {
      api
        .listPrompts()
        .then((list) => mounted.current && setPrompts(list.map((p) => ({ id: p.id, name: p.name }))))
        .catch(() => {});
    }
    if (has(CHAT_TAB)) {
      (api.liveChatLoad(sessionId) as Promise<{ messages?: unknown[] } | null>)
        .then((chat) => mounted.current && setChatExists((chat?.messages?.length ?? 0) > 0))
        .catch((e) => mounted.current && setChatExists(unreadableChat(e)));
    }
    return () => {
      loadSeq.current += 1;
      playSeq.current += 1;
      const shown = audioRef.current;
      audioRef.current = null;
      if (shown) void shown.release().catch(() => false);
    };
  }, [sessionId, load, loadAudio]);

  useEffect(
    () =>
      subscribeLibrary((change) => {
        if (change.session_id === '' || change.session_id === sessionId) {
          if (change.session_id === sessionId) forgetSuggestions(sessionId);
          void load();
          void loadSuggestions(sessionId);
          // Audio that came after the page opened (an imported session's
          // meeting.opus, made once it arrived) is offered without a reopen.
          if (!audioRef.current) void loadAudio(false);
        }
      }),
    [sessionId, load, loadAudio],
  );

  useEffect(() => {
    let stop: (() => void) | null = null;
    let live = true;
    listen(`tamsu://session/${sessionId}/progress`, (m) => {
      const stage = (m.payload as { stage?: string } | null)?.stage;
      if (stage === 'done') {
        void load();
        void loadAudio(false);
      }
    })
      .then((unlisten) => (live ? (stop = unlisten) : unlisten()))
      .catch(() => {});
    const onShowSummary = (e: Event) => {
      if ((e as CustomEvent<{ sessionId?: string }>).detail?.sessionId !== sessionId) return;
      chosen.current = true;
      if (offered.includes('summary')) setTab('summary');
    };
    window.addEventListener('tamsu:show-summary', onShowSummary);
    return () => {
      live = false;
      stop?.();
      window.removeEventListener('tamsu:show-summary', onShowSummary);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId, load, loadAudio]);

  // A summary or chapters job of this session that ends brings its result.
  const ownJobs = aiJobs.filter((j) => j.session_id === sessionId).length;
  const lastOwnJobs = useRef(ownJobs);
  useEffect(() => {
    if (ownJobs < lastOwnJobs.current) void load();
    lastOwnJobs.current = ownJobs;
  }, [ownJobs, load]);

  // The tab a session opens on, once it is known what there is to show.
  useEffect(() => {
    if (chosen.current || !loaded) return;
    // The provider matters only to a summary there is to show.
    if (provider.state === 'loading' && loaded.summary !== null && offered.includes('summary')) return;
    chosen.current = true;
    setTab(automaticTab({ speakers: loaded.speakers, summaryMarkdown: loaded.summary?.markdown ?? null, providerState: provider.state, offered }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [loaded, provider.state]);

  // The side of each named speaker, for the transcript's badges; the same
  // object while the sides are the same, so that a reload keeps the drawn
  // turns.
  const sidesKey = JSON.stringify((loaded?.speakers ?? []).filter((s) => typeof s.side === 'string' && s.display_name !== '').map((s) => [s.display_name, s.side]));
  const sides = useMemo(() => Object.fromEntries(JSON.parse(sidesKey) as [string, string][]), [sidesKey]);

  // Rebuilds what the core can rebuild; a damaged file it renders again is
  // kept aside by the core, so a meeting that failed to open may open now.
  const repair = async () => {
    setMessage(null);
    try {
      const fixed = await api.repairSession(sessionId);
      await load();
      if (fixed === 0) setMessage('Nothing to repair — all files present.');
    } catch (e) {
      // Files rebuilt before the one that failed are shown too.
      setMessage(errorText(e));
      await load().catch(() => undefined);
    }
  };

  // On the page itself: inside the detail pane the dialog would sit in a box that clips.
  const deleteDialog = deleting
    ? createPortal(
        <ConfirmDialog
          request={{
            title: 'Delete this recording?',
            body: (
              <>
                <p>
                  The audio, transcript, summary, notes, and tags for <strong>{loaded?.meta.title || sessionId}</strong> will be permanently deleted.
                </p>
                <p>This can&apos;t be undone.</p>
              </>
            ),
            confirmLabel: 'Delete',
            danger: true,
            typedConfirm: 'DELETE',
          }}
          onCancel={() => setDeleting(false)}
          onConfirm={async () => {
            await api.deleteSession(sessionId);
            setDeleting(false);
            onDeleted(sessionId);
          }}
        />,
        document.body,
      )
    : null;

  // A meeting that cannot be read still offers what can be done without
  // reading it: a repair, which may mend a damaged file, and deleting it.
  if (loadError !== null)
    return (
      <div className="detail detail--error" data-session={sessionId}>
        Failed to load: {loadError}
        {has(REPAIR) || has(DELETE) ? (
          <div className="detail__recover">
            {has(REPAIR) ? (
              <button type="button" className="btn btn--primary" onClick={() => void repair()}>
                ✚ Repair missing files
              </button>
            ) : null}
            {has(DELETE) ? (
              <button type="button" className="btn" onClick={() => setDeleting(true)}>
                ✕ Delete recording…
              </button>
            ) : null}
          </div>
        ) : null}
        {message !== null ? <p className="meta meta--danger">{message}</p> : null}
        {deleteDialog}
      </div>
    );
  // Drawn once what stands above the tabs is known: the player's place and
  // the finish's notice.
  if (!loaded || audioPresent === null || !finishKnown) return <div className="detail detail--loading meta">Loading…</div>;

  const manifest = loaded.view.manifest_json as Manifest;
  const created = typeof manifest.created_at_unix_seconds === 'number' ? manifest.created_at_unix_seconds : null;
  const whenShown = created !== null ? formatDate(created, 'yearMonthDayTime') : '—';
  const title = changedTitle ?? loaded.meta.title ?? '';
  const shownTitle = title || whenShown;
  const summary = loaded.summary;
  const transcript = loaded.view.transcript_md;
  const finalizing =
    ((phase.kind === 'finalizing' || phase.kind === 'needs-labels' || phase.kind === 'interrupted') && 'sessionId' in phase && phase.sessionId === sessionId) ||
    inProcessing ||
    finish.kind === 'running';
  const summaryJob = aiJobs.some((j) => j.session_id === sessionId && j.kind === 'summary');
  const anyJob = aiJobs.length > 0;
  const summaryGated = anyJob && !summaryJob;
  const busy = savingSummary || processing || inProcessing || summaryJob || finish.kind === 'running';
  const unusable = ['Missing', 'Installing', 'Unreachable', 'None', 'Unsupported'].includes(provider.state);
  const kind = kindText(manifest.recording_kind ?? loaded.meta.recording_kind);
  const seek = audio
    ? (seconds: number) => {
        const el = player.current;
        if (!el) return;
        el.currentTime = seconds;
        void el.play().catch(() => {});
      }
    : undefined;

  const afterEdit = async () => {
    await load();
    onMetaChanged();
  };

  const startRename = () => {
    if (!has(EDIT_META)) return;
    setTitleText(title);
    setEditingTitle(true);
  };

  const saveTitle = async () => {
    setEditingTitle(false);
    const next = titleText.trim();
    // Left as it was: nothing to send. A save of the same text would still
    // date the title now, and a rename made on a paired phone meanwhile
    // would lose to it.
    if (next === title) return;
    // After the changes made before it: the core would run them side by
    // side, and the older could be written last.
    const mine = ++edits.current.titleSeq;
    setChangedTitle(next);
    const run = async () => {
      if (mounted.current) setMessage(null);
      try {
        // A cleared title is sent as the empty title: null would keep the old one.
        await api.sessionMetaUpdate({ session_id: sessionId, title: next });
        await afterEdit();
      } catch (e) {
        setMessage(errorText(e));
      }
      if (mine === edits.current.titleSeq && mounted.current) setChangedTitle(null);
    };
    edits.current.chain = edits.current.chain.then(run);
    await edits.current.chain;
  };

  const saveWhen = async () => {
    setEditingWhen(false);
    if (whenText.date === '') return;
    // The fields show whole minutes of local time: texts left as they were
    // filled in are no change, though read back they may name another
    // instant (the seconds dropped, or the other pass through an hour that
    // the change of clocks repeats).
    if (created !== null) {
      const shown = localDateTime(created);
      if (whenText.date === shown.date && whenText.time === shown.time) return;
    }
    const next = parseLocalDateTime(whenText.date, whenText.time);
    if (!Number.isFinite(next) || next === created) return;
    setMessage(null);
    try {
      await api.sessionMetaUpdate({ session_id: sessionId, created_at_unix_seconds: next });
      await afterEdit();
    } catch (e) {
      setMessage(errorText(e));
    }
  };

  // One change after another, so the core applies them in the order made;
  // `send` writes the whole set `ids`.
  const changeTags = (ids: string[], send: () => Promise<unknown>) => {
    const mine = ++edits.current.tagSeq;
    setChangedTags(ids);
    const run = async () => {
      // Each change answers for itself: the line of one that failed before
      // does not stay over its success.
      if (mounted.current) setMessage(null);
      try {
        await send();
        await afterEdit();
      } catch (e) {
        setMessage(errorText(e));
        await load();
      }
      if (mine === edits.current.tagSeq && mounted.current) setChangedTags(null);
    };
    edits.current.chain = edits.current.chain.then(run);
    return edits.current.chain;
  };
  const assign = (ids: string[]) => changeTags(ids, () => api.sessionAssignTags(sessionId, ids));

  const startJob = (mode: JobMode, promptId?: string | null) => {
    setMessage(null);
    followSession(sessionId, title || sessionId);
    void runSessionJob(sessionId, mode, true, promptId ?? null);
  };

  const exportMd = async () => {
    try {
      const text = await api.sessionExportMd(sessionId);
      await api.saveTextFile(
        { title: 'Export meeting', defaultFileName: exportFileName(title || sessionId, 'md'), filterName: 'Markdown', extensions: ['md'] },
        text,
      );
    } catch (e) {
      console.warn('export failed', technicalErrorText(e));
      void showAlert({ title: "Couldn't save", body: errorText(e) });
    }
  };

  const exportAudio = async (format: 'opus' | 'wav') => {
    try {
      await api.exportSessionAudio(sessionId, format, exportFileName(title || sessionId, format));
    } catch (e) {
      console.warn('export failed', technicalErrorText(e));
      void showAlert({ title: "Couldn't save", body: errorText(e) });
    }
  };

  const suggestions = has(TAG_SUGGESTIONS) ? cachedSuggestions(sessionId) ?? null : null;
  const assigned = changedTags ?? loaded.meta.tag_ids;
  const others = loaded.meta.attendees.filter((a) => a.role === 'other').map((a) => a.display_name);

  const menu: MenuItem[] = [];
  if (has(SUMMARY_TAB)) {
    menu.push({
      label: '✎ Edit summary',
      disabled: !summary,
      run: () => {
        setEditText(summary?.markdown ?? '');
        setEditingSummary(true);
        chosen.current = true;
        setTab('summary');
      },
    });
  }
  if (has(JOB_NEEDS['regen-summary']) && has(PROMPTS)) {
    const regenOff = !summary || summaryGated || unusable;
    menu.push({
      label: '↻ Regen. Summary ◂',
      disabled: regenOff,
      title: summaryGated ? 'Another AI task is still running' : undefined,
      sub: prompts.map((prompt) => ({
        label: prompt.name,
        run: async () => {
          if (summary?.user_edited) {
            const ok = await askConfirm({ title: 'Regenerate summary?', body: 'This will overwrite your hand-edited summary.', confirmLabel: 'Regenerate', danger: true });
            if (!ok) return;
          }
          startJob('regen-summary', prompt.id);
        },
      })),
      run: () => {},
    });
  }
  if (has(JOB_NEEDS['regen-transcript'])) {
    menu.push({
      label: '↻ Regen. Transcript',
      run: async () => {
        const ok = await askConfirm({
          title: 'Regenerate transcript?',
          body: 'This will overwrite the existing transcript and re-run dedup.',
          confirmLabel: 'Regenerate',
          danger: true,
        });
        if (ok) startJob('regen-transcript');
      },
    });
  }
  if (expert && has(JOB_NEEDS['polish-transcript'])) {
    menu.push({
      label: '✦ Polish Transcript',
      disabled: unusable,
      title: 'Clean up punctuation/casing and redact secrets via the AI provider. Sends the transcript to your configured provider.',
      run: async () => {
        const ok = await askConfirm({
          title: 'Polish transcript?',
          body: 'Sends the transcript to your AI provider to clean up punctuation/casing and redact secrets, then overwrites the transcript text.',
          confirmLabel: 'Polish',
        });
        if (ok) startJob('polish-transcript');
      },
    });
  }
  if (expert && has(REPAIR)) {
    menu.push({
      label: '✚ Repair missing files',
      title: "Rebuild any missing files (transcript, audio, summary, chapters) without re-running what's already there.",
      run: repair,
    });
  }
  if (expert && has(CUTS)) {
    const point = (what: string, how: string) =>
      `Open the Transcript tab, scroll to where the meeting should ${what}, then right-click that line and choose ${how}.\n\nThat line and everything before it is kept.`;
    menu.push({
      label: '⤨ Split into new meeting',
      separated: true,
      title: 'Move everything after a point in the transcript into its own recording.',
      run: () => void showAlert({ title: 'Split into a new meeting', body: point('split', '“Split into new meeting”') }),
    });
    menu.push({
      label: '✂ Delete from a point…',
      title: 'Trim a recording that was left running after the meeting ended.',
      run: () => void showAlert({ title: 'Delete from a point', body: point('end', '“Delete from here”') }),
    });
  }
  if (has(SEND_TO)) {
    const sent = loaded.meta.sent_integration_ids;
    const enabled = destinations.filter((d) => d.enabled);
    menu.push({
      label: '↗ Send To… ◂',
      separated: true,
      note: enabled.length === 0 ? 'Define in Settings > Integrations' : undefined,
      sub: enabled.map((d) => ({
        label: d.name,
        checked: sent.includes(d.id),
        run: async () => {
          setMessage(null);
          try {
            await api.integrationPush(sessionId, d.id);
          } catch (e) {
            setMessage(errorText(e));
          }
          await load().catch(() => undefined);
        },
      })),
      run: () => {},
    });
  }
  if (has(EXPORT_MD)) menu.push({ label: '⇩ Export .md', separated: !has(SEND_TO), run: () => void exportMd() });
  if (has(EXPORT_AUDIO)) {
    menu.push({ label: '⇩ Export audio (.opus)', disabled: !audio, run: () => void exportAudio('opus') });
    menu.push({ label: '⇩ Export audio (.wav)', disabled: !audio, run: () => void exportAudio('wav') });
  }
  if (has(DELETE)) menu.push({ label: '✕ Delete recording…', danger: true, separated: true, run: () => setDeleting(true) });
  if (chatExists && has(CHAT_TAB)) {
    menu.push({
      label: '✕ Delete chat…',
      danger: true,
      run: async () => {
        const ok = await askConfirm({
          title: 'Delete this chat?',
          body: 'The in-call chat for this meeting will be permanently deleted. The recording, transcript, and summary are kept.',
          confirmLabel: 'Delete',
          danger: true,
        });
        if (!ok) return;
        setMessage(null);
        try {
          await api.liveChatDelete(sessionId);
          setChatExists(false);
          setChatKey((k) => k + 1);
        } catch (e) {
          setMessage(errorText(e));
        }
      },
    });
  }

  const copyText = tab === 'summary' && summary ? { kind: 'summary' as const, text: summary.markdown } : tab === 'transcript' && transcript ? { kind: 'transcript' as const, text: transcript } : null;

  return (
    <div className="detail summary-pane" data-session={sessionId}>
      <div className="summary-pane__eyebrow">
        {created !== null && has(EDIT_META) && editingWhen ? (
          <span className="detail__when-edit">
            <input
              type="date"
              aria-label="Date"
              value={whenText.date}
              onChange={(e) => setWhenText({ ...whenText, date: e.target.value })}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void saveWhen();
                if (e.key === 'Escape') setEditingWhen(false);
              }}
            />
            <input
              type="time"
              aria-label="Time"
              value={whenText.time}
              onChange={(e) => setWhenText({ ...whenText, time: e.target.value })}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void saveWhen();
                if (e.key === 'Escape') setEditingWhen(false);
              }}
            />
            <button type="button" className="btn" onClick={() => void saveWhen()}>
              Save
            </button>
            <button type="button" className="btn" onClick={() => setEditingWhen(false)}>
              Cancel
            </button>
          </span>
        ) : created !== null && has(EDIT_META) ? (
          <button
            type="button"
            className="detail__when"
            title="Click to change the recording date & time"
            onClick={() => {
              setWhenText(localDateTime(created));
              setEditingWhen(true);
            }}
          >
            {whenShown}
          </button>
        ) : (
          <span>{whenShown}</span>
        )}
        {' · '}
        {manifestDuration(manifest)}
        {summary ? null : ' · not summarized yet'}
        {kind ? ` · ${kind}` : null}
      </div>
      <div className="summary-pane__title-row">
        {editingTitle ? (
          <input
            className="summary-pane__title summary-pane__title--edit"
            aria-label="Title"
            autoFocus
            value={titleText}
            onChange={(e) => setTitleText(e.target.value)}
            onBlur={() => void saveTitle()}
            onKeyDown={(e) => {
              if (e.key !== 'Enter' && e.key !== 'Escape') return;
              // The field goes with the key: the focus returns to the title.
              refocusTitle.current = true;
              if (e.key === 'Enter') e.currentTarget.blur();
              else setEditingTitle(false);
            }}
          />
        ) : (
          <h2
            ref={titleHeading}
            className="summary-pane__title"
            title={has(EDIT_META) ? 'Click to rename' : undefined}
            // Reached and opened from the keyboard too.
            tabIndex={has(EDIT_META) ? 0 : undefined}
            onClick={startRename}
            onKeyDown={(e) => {
              if (e.key !== 'Enter' && e.key !== ' ') return;
              e.preventDefault();
              startRename();
            }}
          >
            {shownTitle}
          </h2>
        )}
        <span className="detail__spacer" />
        {copyText ? <CopyButton kind={copyText.kind} text={copyText.text} configured={provider.state === 'Configured'} /> : null}
        <ActionsMenu
          items={menu}
          disabled={busy}
          onOpen={() => {
            // Read afresh on each opening; a failure offers none.
            if (!has(SEND_TO)) return;
            api.listIntegrations().then(
              (list) => mounted.current && setDestinations(list),
              () => mounted.current && setDestinations([]),
            );
          }}
        />
      </div>
      {sleepGaps(manifest).map(([from, to]) => (
        <p key={`${from}-${to}`} className="meta detail__slept">
          Recording paused while the computer slept ({formatDate(from, 'time')}–{formatDate(to, 'time')})
        </p>
      ))}
      <div className="detail__tags">
        {assigned
          .map((id) => tags.find((t) => t.id === id))
          .filter((t): t is NonNullable<typeof t> => t !== undefined)
          .map((tag) => (
            <TagChip
              key={tag.id}
              tag={tag}
              onEdit={has(TAG_EDIT) ? () => setPromptTag(tag.id) : undefined}
              onRemove={has(TAGS_EDIT) ? () => void assign(assigned.filter((id) => id !== tag.id)) : undefined}
            />
          ))}
        {assigned.length === 0 && suggestions?.last_time && has(TAGS_APPLY) ? (
          <LastTimeChip
            suggestion={suggestions.last_time}
            tags={tags}
            onApply={(kept, removed) => {
              // In the same line as the other tag changes, and shown until
              // the reload: a tag picked meanwhile builds on these.
              const ids = [...assigned, ...kept];
              void changeTags(ids, () => api.sessionApplyTagSuggestions(sessionId, ids, removed));
            }}
          />
        ) : null}
        {assigned.length === 0 && suggestions && has(TAGS_EDIT) ? (
          <GhostTagSuggestions suggestions={suggestions.vocab} tags={tags} onAccept={(id) => void assign([...assigned, id])} />
        ) : null}
        {has(TAG_PICKER) && has(TAGS_EDIT) ? (
          <TagCombobox
            excludeIds={assigned}
            suggested={buildSuggestedEntries(suggestions, tags, assigned)}
            onPick={(tag) => void assign([...assigned, tag.id])}
            onDismissSuggestion={
              has(TAGS_DISMISS)
                ? (tagId) => {
                    const name = tags.find((t) => t.id === tagId)?.name ?? 'tag';
                    api
                      .sessionDismissTagSuggestions(sessionId, [tagId])
                      .then(() => {
                        forgetSuggestions(sessionId);
                        void loadSuggestions(sessionId);
                        showToast({
                          id: `tag-suggest-undo-${sessionId}-${tagId}`,
                          severity: 'info',
                          title: `Dismissed suggestion “${name}”`,
                          autoDismissMs: 6000,
                          actions: [
                            {
                              label: 'Undo',
                              primary: true,
                              onClick: () => {
                                api
                                  .sessionUndismissTagSuggestions(sessionId, [tagId])
                                  .then(() => {
                                    forgetSuggestions(sessionId);
                                    void loadSuggestions(sessionId);
                                  })
                                  .catch((e) => setMessage(errorText(e)));
                              },
                            },
                          ],
                        });
                      })
                      .catch((e) => setMessage(errorText(e)));
                  }
                : undefined
            }
          />
        ) : null}
        {others.length > 0 ? <span className="meta detail__with">w/ {others.join(', ')}</span> : null}
      </div>
      {audio || audioPresent ? (
        <div className="playback">
          {audio ? (
            <audio
              key={audioKey}
              ref={player}
              className="playback__audio"
              controls
              preload="auto"
              src={audio.url}
              onLoadedMetadata={(e) => {
                if (seekOnLoad.current !== null) e.currentTarget.currentTime = seekOnLoad.current;
              }}
              onError={(e) => {
                const err = e.currentTarget.error;
                if (err) setPlayError(mediaErrorText(err.code, err.message));
              }}
            />
          ) : (
            // The player's place while its audio is read: an empty player,
            // as tall as the one that takes its place.
            <audio className="playback__held" controls preload="none" aria-label="Loading the audio…" title="Loading the audio…" />
          )}
        </div>
      ) : null}
      {playError !== null ? <p className="playback__err">{playError}</p> : null}
      <FinishNotice sessionId={sessionId} title={title} state={finish} />
      <div className="detail-tabs" role="tablist">
        {offered.map((name) => (
          <button
            key={name}
            type="button"
            role="tab"
            aria-selected={tab === name}
            className={`detail-tabs__tab${tab === name ? ' detail-tabs__tab--on' : ''}`}
            data-tab={name}
            onClick={() => {
              chosen.current = true;
              setTab(name);
            }}
          >
            {name}
          </button>
        ))}
      </div>
      <div className="detail__pane" role="tabpanel" data-pane={tab}>
        {tab === 'summary' && offered.includes('summary') ? (
          <SummaryPane
            sessionId={sessionId}
            title={title || sessionId}
            summary={summary}
            provider={provider}
            editing={editingSummary}
            editText={editText}
            onEditText={setEditText}
            onEdit={(text) => {
              setEditText(text);
              setEditingSummary(true);
            }}
            onCancelEdit={() => setEditingSummary(false)}
            busy={busy}
            gated={summaryGated}
            message={message}
            onGenerate={() => startJob('regen-summary')}
            onSave={async () => {
              setSavingSummary(true);
              setMessage(null);
              const text = editText;
              try {
                await api.summarySaveEdit(sessionId, text);
                await load();
                // Words typed while the save was out are not in it: the
                // editor stays (or opens) with them for the next save.
                setEditingSummary(editTextNow.current !== text);
              } catch (e) {
                setMessage(errorText(e));
              } finally {
                setSavingSummary(false);
              }
            }}
            onOpenProviders={onOpenProviders}
            query={focus?.query}
          />
        ) : null}
        {tab === 'notes' ? <NotesTab notes={notes} message={message} /> : null}
        {tab === 'transcript' ? (
          <TranscriptTab
            sessionId={sessionId}
            transcript={transcript}
            finalizing={finalizing}
            seek={seek}
            seekMs={focus?.seekMs}
            query={focus?.query}
            chapters={loaded.chapters}
            chaptersBusy={busy}
            providerUnusable={unusable}
            aiJobs={aiJobs}
            onReload={load}
            onCut={async () => {
              // The cut took the chat with it (its thread held what went).
              setChatExists(false);
              await load();
              onMetaChanged();
              void loadAudio(true);
            }}
            onOpenProviders={onOpenProviders}
            sides={sides}
          />
        ) : null}
        {tab === 'participants' && offered.includes('participants') ? (
          <SpeakersPanel
            sessionId={sessionId}
            title={title}
            diarizationUnavailable={manifest.diarization_unavailable === true}
            recordingKind={manifest.recording_kind ?? loaded.meta.recording_kind ?? null}
            attendees={loaded.meta.attendees}
            onChanged={afterEdit}
          />
        ) : null}
        {tab === 'chat' && offered.includes('chat') ? <ChatPanel key={chatKey} sessionId={sessionId} live={false} onHasMessages={setChatExists} /> : null}
        {tab !== 'summary' && tab !== 'notes' && message !== null ? <p className="meta meta--danger">{message}</p> : null}
      </div>
      {expert ? <p className="summary-pane__sid">{sessionId}</p> : null}
      {deleteDialog}
      {promptTag !== null ? (
        <TagPromptDialog
          tag={tags.find((t) => t.id === promptTag)!}
          onClose={() => setPromptTag(null)}
          onSaved={() => {
            setPromptTag(null);
            void load();
          }}
        />
      ) : null}
    </div>
  );
}

const CHAPTERS_LOAD = needs('session detail: chapters', ['load_session_chapters']);
const CUTS = needs('session detail: cuts', ['split_session_at', 'truncate_session_after']);

interface MenuItem {
  label: string;
  // A submenu, opened on hover or click.
  sub?: { label: string; checked?: boolean; run: () => void | Promise<void> }[];
  // Shown in an empty submenu.
  note?: string;
  run: () => void | Promise<void>;
  disabled?: boolean;
  danger?: boolean;
  separated?: boolean;
  title?: string;
}

function ActionsMenu({ items, disabled, onOpen }: { items: MenuItem[]; disabled: boolean; onOpen?: () => void }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return undefined;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);
  if (items.length === 0) return null;
  return (
    <div className="action-menu" ref={box}>
      <button type="button" className="btn" aria-haspopup="menu" aria-expanded={open}
        disabled={disabled}
        onClick={() => {
          if (!open) onOpen?.();
          setOpen(!open);
        }}
      >
        Action<span className="action-menu__caret">▾</span>
      </button>
      {open ? (
        <div className="action-menu__pop" role="menu">
          {items.map((item, i) => (
            <div key={item.label}>
              {item.separated && i > 0 ? <hr className="menu__sep" /> : null}
              {item.sub ? (
                <SubMenu item={item} onDone={() => setOpen(false)} />
              ) : (
                <button
                  type="button"
                  role="menuitem"
                  className={`menu__item${item.danger ? ' menu__item--danger' : ''}`}
                  disabled={item.disabled}
                  title={item.title}
                  onClick={() => {
                    setOpen(false);
                    void item.run();
                  }}
                >
                  {item.label}
                </button>
              )}
            </div>
          ))}
        </div>
      ) : null}
    </div>
  );
}

function SubMenu({ item, onDone }: { item: MenuItem; onDone: () => void }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="action-menu__subwrap" onMouseEnter={() => !item.disabled && setOpen(true)} onMouseLeave={() => setOpen(false)}>
      <button
        type="button"
        role="menuitem"
        aria-haspopup="menu"
        aria-expanded={open}
        className="menu__item"
        disabled={item.disabled}
        title={item.title}
        // The pointer that presses the heading has already opened the list
        // by coming over it: a click that toggled would close it again.
        onClick={() => setOpen(true)}
      >
        {item.label}
      </button>
      {open && item.sub ? (
        <div className="action-menu__pop action-menu__pop--sub" role="menu">
          {item.sub.map((entry) => (
            <button
              key={entry.label}
              type="button"
              role="menuitem"
              className="menu__item"
              onClick={() => {
                onDone();
                void entry.run();
              }}
            >
              {entry.label}
              {entry.checked ? (
                <span className="menu__check" role="img" aria-label="already sent">
                  {' ✓'}
                </span>
              ) : null}
            </button>
          ))}
          {item.sub.length === 0 && item.note ? <p className="meta menu__note">{item.note}</p> : null}
        </div>
      ) : null}
    </div>
  );
}
