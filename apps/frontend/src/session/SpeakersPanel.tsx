// Who spoke in a session: the voice clusters by review state, grouping
// voices on the machine, labelling a speaker (sample, match, voiceprint),
// removing a cluster, adding people by hand or from the invitation. The
// participants tab and the "Label speakers" dialog show it.
import { useCallback, useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { has, needs } from '../bridge/needs';
import { mediaAddress, type MediaAddress } from '../bridge/playback';
import { subscribeLibrary, useExpertMode } from '../bridge/stores';
import { Banner } from '../elements/Banner';
import { askConfirm } from '../elements/Confirm';
import { RowMenu } from '../elements/RowMenu';
import { Select } from '../elements/Select';
import { showToast } from '../elements/toasts';
import { ModelDownload, VOICE_MODELS, voiceModelsOffer } from '../status/ModelDownload';
import type { Speaker } from './detail';
import {
  TRACKS,
  clipBytes,
  countOf,
  countSourceLine,
  effectiveTrack,
  groupedMessage,
  groupsOf,
  inviteesNotHeard,
  isDiarizing,
  labelMatchChoices,
  runDiarization,
  sortedVoiceprints,
  trackArg,
  voiceModelText,
  voiceprintLabel,
  zeroVoicesMessage,
  speakerMeta,
  type Attendee,
  type CountSource,
  type Section,
  type Track,
  type VoiceModelStatus,
  type Voiceprint,
} from './speakers';
import { useDialogEscape } from '../elements/escape';

export const SPEAKERS_PANEL = needs('speakers panel', ['list_session_speakers', 'set_session_speaker_label', 'remove_speaker_cluster', 'add_session_speaker']);
const DIARIZE = needs('speakers panel: group voices', ['diarize_session']);
const COUNT_SOURCE = needs('speakers panel: count source', ['diarize_count']);
const ATTENDEE_COUNT = needs('speakers panel: count suggestion', ['diarize_attendee_count']);
const MODEL_STATUS = needs('speakers panel: voice model status', ['voice_model_status']);
const DETACH = needs('speakers panel: wrong match', ['detach_speaker_voiceprint']);
const VOICEPRINTS = needs('speakers panel: match to a saved voice', ['list_voiceprints']);
const SAMPLE_TEXT = needs('speakers panel: sample sentence', ['session_speaker_sample_text']);
const SAMPLE_AUDIO = needs('speakers panel: sample clip', ['session_speaker_sample_audio_bytes']);
const ENROLL = needs('speakers panel: save a voiceprint', ['enroll_voiceprint_from_speaker']);
const REMATCH = needs('speakers panel: check past meetings', ['rematch_all_sessions']);

const COUNT_TIPS: Record<Track, string> = {
  others: 'Number of speakers besides you (your mic is a separate track). Setting this greatly increases accuracy. Leave blank to auto-detect.',
  auto: 'How many voices to find. For a regular call: people besides you. For an in-person recording: everyone, including you. Setting this greatly increases accuracy. Leave blank to auto-detect.',
  both: 'How many voices to find. When the call has a remote side: the people on it, and the room is estimated. When only the mic has speech: everyone in the room, including you. Setting this greatly increases accuracy. Leave blank to auto-detect.',
  mic: 'Total number of voices on the selected audio — include yourself if you spoke on it. Setting this greatly increases accuracy. Leave blank to auto-detect.',
};
const EMPTY_TRACK_TIP =
  'Which audio to scan for voices. Auto matches how the meeting was recorded. Others (Attendees) = the remote/system side of a call. Local mic = in-person/room-mic. Both = a group on both ends.';
const TRACK_TIP =
  'Which audio to diarize. Auto matches how the meeting was recorded. Others (Attendees) = the remote/system track. Local mic = an in-person/room-mic recording where the people are on your mic. Both = a group on both ends.';
const SECTION_TITLES: Record<Section['kind'], string> = { review: 'Needs review', matched: 'Voice Matched', manual: 'Manually Added' };
const NAME_EXAMPLE = 'e.g. Dana Whitfield';
const EMAIL_EXAMPLE = 'dana@example.com';

export interface SpeakersPanelProps {
  sessionId: string;
  title: string;
  diarizationUnavailable?: boolean;
  recordingKind?: string | null;
  attendees?: readonly Attendee[];
  onChanged?: () => Promise<void> | void;
}

function bannerText(status: VoiceModelStatus | null): string {
  const said = voiceModelText(status, 'group the voices below');
  if (said === null) {
    return 'Voice grouping unavailable — the on-device voice model could not be loaded when this recording was processed. Group the voices below to try again.';
  }
  return status?.state === 'ready' ? `Voices weren't grouped when this recording was processed. ${said}` : said;
}

export function SpeakersPanel({ sessionId, title, diarizationUnavailable = false, recordingKind = null, attendees = [], onChanged }: SpeakersPanelProps) {
  const expert = useExpertMode();
  const [speakers, setSpeakers] = useState<Speaker[] | null>(null);
  const [countSource, setCountSource] = useState<CountSource | null>(null);
  const [suggestion, setSuggestion] = useState<number | null>(null);
  const [modelStatus, setModelStatus] = useState<VoiceModelStatus | null>(null);
  const [modelsInstalled, setModelsInstalled] = useState(0);
  const [chosenTrack, setChosenTrack] = useState<Track>('auto');
  const [countText, setCountText] = useState('');
  const [diarizing, setDiarizing] = useState(() => isDiarizing(sessionId));
  const [diarizeMessage, setDiarizeMessage] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const [detaching, setDetaching] = useState<number | null>(null);
  const [detachError, setDetachError] = useState<string | null>(null);
  const [removing, setRemoving] = useState<number | null>(null);
  const [removeError, setRemoveError] = useState<string | null>(null);
  const [labelling, setLabelling] = useState<Speaker | null>(null);
  const [adding, setAdding] = useState<{ name: string } | null>(null);
  const shown = useRef(sessionId);
  shown.current = sessionId;
  // Counts the groupings of this session begun or ended since the panel
  // opened: a grouping numbers its voices afresh, so a name or a removal
  // chosen under one numbering must not be sent under the next.
  const grouping = useRef(0);
  const track = effectiveTrack(recordingKind, chosenTrack);
  const phoneRoom = recordingKind === 'phone_room';

  // Readings overlap when changes come in a burst: only the newest is shown.
  // A failed reading gives no speakers the first time and keeps those shown
  // after that: an empty list would offer a first grouping over the labels.
  const loadSeq = useRef(0);
  const load = useCallback(async () => {
    const mine = sessionId;
    const asked = ++loadSeq.current;
    const [list, source] = await Promise.all([
      api.listSessionSpeakers(mine).catch(() => null),
      has(COUNT_SOURCE) ? (api.diarizeCount(mine) as Promise<CountSource | null>).catch(() => null) : Promise.resolve(null),
    ]);
    if (shown.current !== mine || asked !== loadSeq.current) return;
    if (list === null) setSpeakers((kept) => kept ?? []);
    else setSpeakers(Array.isArray(list) ? (list as Speaker[]) : []);
    setCountSource(source && typeof source === 'object' ? source : null);
  }, [sessionId]);

  const changed = useCallback(async () => {
    await onChanged?.();
    await load();
  }, [onChanged, load]);

  useEffect(() => {
    setSpeakers(null);
    setDiarizing(isDiarizing(sessionId));
    void load();
    const stop = subscribeLibrary((change) => {
      if (change.session_id === '' || change.session_id === sessionId) void load();
    });
    const onStart = (e: Event) => {
      if ((e as CustomEvent<{ sessionId?: string }>).detail?.sessionId !== sessionId) return;
      grouping.current += 1;
      setDiarizing(true);
      setLabelling(null);
    };
    const onDone = (e: Event) => {
      if ((e as CustomEvent<{ sessionId?: string }>).detail?.sessionId !== sessionId) return;
      grouping.current += 1;
      setDiarizing(false);
      void load();
    };
    window.addEventListener('tamsu:diarize-start', onStart);
    window.addEventListener('tamsu:diarize-done', onDone);
    return () => {
      stop();
      window.removeEventListener('tamsu:diarize-start', onStart);
      window.removeEventListener('tamsu:diarize-done', onDone);
    };
  }, [sessionId, load]);

  const attendeeKey = JSON.stringify(attendees);
  useEffect(() => {
    if (!has(ATTENDEE_COUNT)) return undefined;
    let live = true;
    setSuggestion(null);
    (api.diarizeAttendeeCount(sessionId, trackArg(track)) as Promise<number>)
      .then((n) => live && setSuggestion(typeof n === 'number' ? n : null))
      .catch(() => live && setSuggestion(null));
    return () => {
      live = false;
    };
  }, [sessionId, track, attendeeKey]);

  useEffect(() => {
    if (!diarizationUnavailable || !has(MODEL_STATUS)) return undefined;
    let live = true;
    (api.voiceModelStatus() as Promise<VoiceModelStatus>)
      .then((s) => live && setModelStatus(s && typeof s === 'object' ? s : null))
      .catch(() => live && setModelStatus(null));
    return () => {
      live = false;
    };
  }, [sessionId, diarizationUnavailable, modelsInstalled]);

  useEffect(() => {
    if (success === null) return undefined;
    const timer = setTimeout(() => setSuccess(null), 6000);
    return () => clearTimeout(timer);
  }, [success]);

  const diarize = async () => {
    setDiarizing(true);
    setDiarizeMessage(null);
    setSuccess(null);
    const count = countOf(countText);
    const mine = sessionId;
    try {
      const result = await runDiarization(mine, title, count, track);
      await changed();
      if (shown.current !== mine) return;
      if (result.speakers === 0) setDiarizeMessage(zeroVoicesMessage(result, recordingKind, track));
      else setSuccess(groupedMessage(result, count));
    } catch (e) {
      if (shown.current === mine) setDiarizeMessage(errorText(e));
    } finally {
      if (shown.current === mine) setDiarizing(false);
    }
  };

  const detach = async (s: Speaker) => {
    setDetaching(s.cluster_id);
    setDetachError(null);
    try {
      await api.detachSpeakerVoiceprint(sessionId, s.cluster_id);
      await changed();
    } catch (e) {
      setDetachError(errorText(e));
    } finally {
      setDetaching(null);
    }
  };

  const remove = async (s: Speaker) => {
    const asked = grouping.current;
    const ok = await askConfirm({
      title: `Remove ${s.display_name}?`,
      body: 'Their segments stay in the transcript but lose this label.',
      confirmLabel: 'Remove',
      danger: true,
    });
    if (!ok || grouping.current !== asked || isDiarizing(sessionId)) return;
    setRemoving(s.cluster_id);
    setRemoveError(null);
    try {
      await api.removeSpeakerCluster(sessionId, s.cluster_id);
      await changed();
    } catch (e) {
      setRemoveError(errorText(e));
    } finally {
      setRemoving(null);
    }
  };

  if (speakers === null) return null;

  const countField = (
    <label className="speakers__count">
      <span className="field-label field-label--small">{track === 'others' ? 'Other speakers' : 'Speakers'}</span>
      <input
        type="number"
        min={1}
        style={{ width: 64 }}
        title={COUNT_TIPS[track]}
        placeholder={suggestion !== null && suggestion > 0 ? String(suggestion) : 'auto'}
        value={countText}
        disabled={diarizing}
        onChange={(e) => setCountText(e.target.value)}
      />
    </label>
  );
  const trackChoice = (tip: string) =>
    phoneRoom ? null : (
      <span className="speakers__track" title={tip}>
        <span className="field-label field-label--small">Voices on</span>
        <Select<Track> label="Voices on" value={chosenTrack} options={TRACKS} disabled={diarizing} onChange={setChosenTrack} />
      </span>
    );
  const messages = (
    <>
      {success !== null ? <p className="meta meta--success">{success}</p> : null}
      {diarizeMessage !== null ? <p className="meta meta--danger">{diarizeMessage}</p> : null}
      {detachError !== null ? <p className="meta meta--danger">{detachError}</p> : null}
      {removeError !== null ? <p className="meta meta--danger">{removeError}</p> : null}
    </>
  );
  const sourceLine = countSourceLine(countSource, expert);
  const invitees = attendees.length > 0 ? inviteesNotHeard(attendees, speakers) : [];
  const groups = groupsOf(speakers);

  return (
    <div className="speakers" data-panel="speakers">
      {diarizationUnavailable ? <Banner kind="warning">{bannerText(modelStatus)}</Banner> : null}
      {modelStatus?.state === 'missing' || (diarizeMessage ?? '').includes('download the voice models') ? (
        <ModelDownload
          model={voiceModelsOffer(modelStatus?.download) ?? VOICE_MODELS}
          onReady={() => {
            setDiarizeMessage(null);
            setModelsInstalled((n) => n + 1);
          }}
        />
      ) : null}
      {speakers.length === 0 ? (
        <div className="speakers__empty">
          <p>No participants matched yet. Group voices on-device.</p>
          {has(DIARIZE) ? (
            <div className="speakers__controls">
              {countField}
              {trackChoice(EMPTY_TRACK_TIP)}
              <button type="button" className="btn btn--primary" disabled={diarizing} onClick={() => void diarize()}>
                {diarizing ? 'Diarizing…' : 'Diarize voices'}
              </button>
            </div>
          ) : null}
          {diarizeMessage !== null ? <p className="meta meta--danger">{diarizeMessage}</p> : null}
        </div>
      ) : (
        <>
          {groups.map((group) => (
            <div className="speakers__group" key={group.title ?? 'all'}>
              {group.title ? <h3 className="speakers__group-title">{group.title}</h3> : null}
              {group.sections.map((section) => (
                <div className="speakers__section" key={section.kind} data-section={section.kind}>
                  <h4 className="speakers__section-title">{SECTION_TITLES[section.kind]}</h4>
                  {section.kind === 'review' ? <p className="meta">Unlabeled or matched with low confidence. Click to label.</p> : null}
                  <ul className="speakers__list">
                    {section.speakers.map((s) => (
                      <li className="speaker-row" key={s.cluster_id}>
                        <button
                          type="button"
                          className={`speaker-row__name${s.is_user_labeled ? ' speaker-row__name--labelled' : ''}`}
                          title={s.sample_text ? `Sample: "${s.sample_text}"` : undefined}
                          disabled={diarizing}
                          onClick={() => setLabelling(s)}
                        >
                          {s.display_name}
                        </button>
                        <span className="meta speaker-row__meta">{speakerMeta(s, expert)}</span>
                        <RowMenu
                          label={`Actions for ${s.display_name}`}
                          disabled={diarizing}
                          busy={detaching === s.cluster_id || removing === s.cluster_id}
                          items={[
                            ...(section.kind === 'matched' && s.voiceprint_id && has(DETACH) ? [{ label: 'Wrong match', onSelect: () => void detach(s) }] : []),
                            { label: 'Remove', danger: true, onSelect: () => void remove(s) },
                          ]}
                        />
                      </li>
                    ))}
                  </ul>
                </div>
              ))}
            </div>
          ))}
          {invitees.length > 0 ? (
            <div className="speakers__invitees">
              <h4 className="speakers__section-title">From Invite</h4>
              <p className="meta">Calendar attendees not yet detected. Click + to add as a manual participant.</p>
              <ul className="speakers__list">
                {invitees.map((name) => (
                  <li className="speaker-row" key={name}>
                    <span>{name}</span>
                    <button type="button" className="btn" title="Add this invitee as a manual participant" onClick={() => setAdding({ name })}>
                      + Add
                    </button>
                  </li>
                ))}
              </ul>
            </div>
          ) : null}
          <div className="speakers__controls">
            {expert && has(DIARIZE) ? (
              <>
                {countField}
                {trackChoice(TRACK_TIP)}
                <button
                  type="button"
                  className="btn"
                  disabled={diarizing}
                  title="Re-cluster the selected track's voices locally (on-device). Resets auto labels; your manual names are re-applied by voiceprint match."
                  onClick={() => void diarize()}
                >
                  {diarizing ? 'Diarizing…' : 'Re-diarize'}
                </button>
              </>
            ) : null}
            <button type="button" className="btn" onClick={() => setAdding({ name: '' })}>
              + Add participant
            </button>
          </div>
          {messages}
          {sourceLine !== null ? <p className="meta speakers__source">{sourceLine}</p> : null}
        </>
      )}
      {/* The dialogs go on the page itself: the panel sits in a box that clips. */}
      {labelling ? (
        <LabelDialog
          sessionId={sessionId}
          speaker={labelling}
          grouping={grouping}
          expert={expert}
          onClose={() => setLabelling(null)}
          onSaved={async () => {
            setLabelling(null);
            await changed();
          }}
        />
      ) : null}
      {adding ? (
        <AddDialog
          sessionId={sessionId}
          initialName={adding.name}
          onClose={() => setAdding(null)}
          onSaved={async () => {
            setAdding(null);
            await changed();
          }}
        />
      ) : null}
    </div>
  );
}

function useVoiceprints(): Voiceprint[] | null {
  const [list, setList] = useState<Voiceprint[] | null>(null);
  useEffect(() => {
    if (!has(VOICEPRINTS)) return undefined;
    let live = true;
    (api.listVoiceprints() as Promise<Voiceprint[]>)
      .then((l) => live && setList(Array.isArray(l) ? l : []))
      .catch(() => live && setList([]));
    return () => {
      live = false;
    };
  }, []);
  return list;
}

interface LabelDialogProps {
  sessionId: string;
  speaker: Speaker;
  // The panel's count of groupings begun or ended.
  grouping: { readonly current: number };
  expert: boolean;
  onClose: () => void;
  onSaved: () => Promise<void>;
}

function LabelDialog({ sessionId, speaker, grouping, expert, onClose, onSaved }: LabelDialogProps) {
  const voiceprints = useVoiceprints();
  const canEnroll = has(ENROLL);
  const [name, setName] = useState(speaker.is_user_labeled ? speaker.display_name : '');
  const [email, setEmail] = useState(speaker.email ?? '');
  const [save, setSave] = useState(canEnroll && !speaker.mixed_voices);
  const [pastMeetings, setPastMeetings] = useState(false);
  const [match, setMatch] = useState('');
  const [sample, setSample] = useState(speaker.sample_text ?? '');
  const [saving, setSaving] = useState(false);
  const [scanning, setScanning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [clip, setClip] = useState<MediaAddress | null>(null);
  const [clipLoading, setClipLoading] = useState(false);
  const [clipError, setClipError] = useState<string | null>(null);
  const player = useRef<HTMLAudioElement>(null);
  const clipRef = useRef(clip);
  clipRef.current = clip;
  // The numbering the speaker was picked under is still the session's.
  const openedAt = useRef(grouping.current);
  const sameGrouping = () => grouping.current === openedAt.current && !isDiarizing(sessionId);

  useEffect(() => {
    if (!has(SAMPLE_TEXT)) return undefined;
    let live = true;
    (api.sessionSpeakerSampleText(sessionId, speaker.cluster_id) as Promise<string | null>)
      .then((text) => {
        if (live && typeof text === 'string' && text.trim() !== '') setSample(text);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [sessionId, speaker.cluster_id]);

  useEffect(
    () => () => {
      const c = clipRef.current;
      c?.revoke();
    },
    [],
  );

  // A clip that has just come plays at once (the element was started by
  // the click that asked for it).
  useEffect(() => {
    if (clip) void player.current?.play().catch(() => {});
  }, [clip]);

  const playSample = async () => {
    const el = player.current;
    if (clip) {
      if (el) {
        el.currentTime = 0;
        void el.play().catch(() => {});
      }
      return;
    }
    // The web engine lets audio with sound start only within the user's
    // click, and the clip comes later: the player, still empty, is started
    // here, which lets it play the clip once it has it.
    if (el) void el.play().catch(() => {});
    setClipLoading(true);
    setClipError(null);
    try {
      const bytes = clipBytes(await api.sessionSpeakerSampleAudioBytes(sessionId, speaker.cluster_id));
      setClip(await mediaAddress(new Blob([bytes], { type: 'audio/wav' })));
    } catch (e) {
      setClipError(errorText(e));
    } finally {
      setClipLoading(false);
    }
  };

  const pick = (value: string) => {
    setMatch(value);
    if (value === '') return;
    if (value === '__me__') {
      setName('Me');
      setEmail('');
    } else {
      const v = voiceprints?.find((p) => p.id === value);
      if (!v) return;
      setName(v.display_name);
      setEmail(v.email ?? '');
    }
    if (canEnroll) setSave(true);
  };

  const submit = async () => {
    setSaving(true);
    setError(null);
    const trimmedName = name.trim();
    const mail = email.trim() === '' ? null : email.trim();
    let warning: string | null = null;
    try {
      if (save && canEnroll) {
        let enrolled = false;
        try {
          const outcome = await api.enrollVoiceprintFromSpeaker(
            sessionId,
            speaker.cluster_id,
            trimmedName,
            mail,
            speaker.mixed_voices === true,
          );
          enrolled = true;
          // Saved, with what could not be brought up to date beside it.
          const missed = outcome.not_updated ?? [];
          if (missed.length > 0) warning = `Voiceprint saved. ${missed.join(' ')}`;
        } catch (e) {
          await api.setSessionSpeakerLabel(sessionId, speaker.cluster_id, trimmedName, mail);
          warning = `Saved name. Voiceprint enrollment skipped: ${errorText(e)}`;
        }
        if (enrolled && pastMeetings && has(REMATCH)) {
          setScanning(true);
          try {
            await api.rematchAllSessions();
          } catch (e) {
            warning = `${warning ?? 'Voiceprint saved.'} Past-meeting scan failed: ${errorText(e)}`;
          } finally {
            setScanning(false);
          }
        }
      } else {
        await api.setSessionSpeakerLabel(sessionId, speaker.cluster_id, trimmedName, mail);
      }
    } catch (e) {
      setError(errorText(e));
      setSaving(false);
      return;
    }
    // The dialog closes on save, so what went half-wrong stays as a toast.
    if (warning !== null) {
      showToast({ id: `label-${sessionId}-${speaker.cluster_id}`, severity: 'warning', title: warning });
    }
    await onSaved();
  };

  // A change under way keeps the dialog, as a naming does: its answer
  // closes the panel's dialog, which by then may be another speaker's.
  const clearLabel = async () => {
    setSaving(true);
    setError(null);
    try {
      await api.setSessionSpeakerLabel(sessionId, speaker.cluster_id, '', null);
    } catch (e) {
      setError(errorText(e));
      setSaving(false);
      return;
    }
    await onSaved();
  };

  const removeCluster = async () => {
    const ok = await askConfirm({
      title: 'Remove this voice cluster?',
      body: 'The segments revert to no-speaker. You can re-cluster later via Re-diarize.',
      confirmLabel: 'Remove',
      danger: true,
    });
    if (!ok || !sameGrouping()) return;
    setSaving(true);
    setError(null);
    try {
      await api.removeSpeakerCluster(sessionId, speaker.cluster_id);
    } catch (e) {
      setError(errorText(e));
      setSaving(false);
      return;
    }
    await onSaved();
  };

  const matchOptions = voiceprints
    ? [{ value: '', label: '— New voice —' }, { value: '__me__', label: 'Me' }, ...labelMatchChoices(voiceprints).map((v) => ({ value: v.id, label: voiceprintLabel(v) }))]
    : null;

  useDialogEscape(() => {
    if (!saving) onClose();
  });

  return createPortal(
    <div className="modal-backdrop" data-dialog="label-speaker" onClick={() => !saving && onClose()}>
      <div className="modal" role="dialog" aria-modal="true" aria-label="Label speaker" style={{ maxWidth: 460, maxHeight: '90vh', overflowY: 'auto' }} onClick={(e) => e.stopPropagation()}>
        <h2 className="modal__title">Label speaker</h2>
        <div className="modal__body speakers__dialog">
          {sample.trim() !== '' ? (
            <p className="meta">
              Sample: <em>“{sample}”</em>
            </p>
          ) : null}
          {has(SAMPLE_AUDIO) ? (
            <div>
              <button
                type="button"
                className="btn"
                title="Play a ~5s clip of this speaker so you can ID the voice before naming them."
                disabled={saving || clipLoading}
                onClick={() => void playSample()}
              >
                {clipLoading ? 'Loading…' : clip ? '▶ Play again' : '▶ Play sample audio'}
              </button>
              <audio ref={player} controls hidden={!clip} src={clip?.url} className="speakers__clip" />
              {clipError !== null ? <p className="meta meta--danger">{clipError}</p> : null}
            </div>
          ) : null}
          {matchOptions ? (
            <div className="field">
              <span className="field-label field-label--small">Match to existing voice</span>
              <Select label="Match to existing voice" value={match} options={matchOptions} onChange={pick} />
            </div>
          ) : null}
          <NameEmailFields name={name} email={email} onName={setName} onEmail={setEmail} />
          {canEnroll ? (
            <>
              <label className="check">
                <input type="checkbox" checked={save} onChange={(e) => setSave(e.target.checked)} />
                <span>
                  Save voiceprint for future meetings
                  <span className="meta check__note">
                    Stores an encrypted voice embedding in the vault so Tamsu can recognize this person automatically.{' '}
                    {expert
                      ? 'You can delete it any time in Settings → Voiceprints.'
                      : 'You can delete it any time: turn on Nerd Mode in Settings → Display, then open Voiceprints.'}
                  </span>
                </span>
              </label>
              {speaker.mixed_voices ? (
                <p className="meta meta--danger">
                  This group does not read as one clear voice, so a saved voiceprint could match more than one person. Save it anyway if you know it is one
                  speaker.
                </p>
              ) : null}
              {has(REMATCH) ? (
                <label className={`check${save ? '' : ' check--muted'}`}>
                  <input type="checkbox" checked={pastMeetings && save} disabled={!save} onChange={(e) => setPastMeetings(e.target.checked)} />
                  <span>
                    Also check past meetings for this person
                    <span className="meta check__note">
                      Scans every past recording for unlabeled speakers that match this voiceprint and labels them. Diarization isn&apos;t perfect, so mistakes are
                      always possible — review the results. Can take a few minutes if you have many meetings.
                    </span>
                  </span>
                </label>
              ) : null}
              {scanning ? <p className="meta">Scanning past meetings… this can take a few minutes.</p> : null}
            </>
          ) : null}
          {error !== null ? <p className="modal__error">{error}</p> : null}
        </div>
        <div className="modal__actions">
          <button
            type="button"
            className="btn btn--danger"
            title="Drop this cluster from the session — segments revert to no-speaker. Re-diarize re-clusters."
            disabled={saving}
            onClick={() => void removeCluster()}
          >
            Remove cluster
          </button>
          {speaker.is_user_labeled ? (
            <button type="button" className="btn" disabled={saving} onClick={() => void clearLabel()}>
              Clear label
            </button>
          ) : null}
          <button type="button" className="btn" disabled={saving} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn--primary" disabled={saving || name.trim() === ''} onClick={() => void submit()}>
            {scanning ? 'Scanning…' : saving ? 'Saving…' : 'Save'}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}

interface AddDialogProps {
  sessionId: string;
  initialName: string;
  onClose: () => void;
  onSaved: () => Promise<void>;
}

function AddDialog({ sessionId, initialName, onClose, onSaved }: AddDialogProps) {
  const voiceprints = useVoiceprints();
  const [name, setName] = useState(initialName);
  const [email, setEmail] = useState('');
  const [voiceprint, setVoiceprint] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const pick = (id: string) => {
    setVoiceprint(id);
    const v = voiceprints?.find((p) => p.id === id);
    if (!v) return;
    if (name.trim() === '') setName(v.display_name);
    if (email.trim() === '' && v.email) setEmail(v.email);
  };

  const add = async () => {
    if (name.trim() === '') {
      setError('Name is required.');
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await api.addSessionSpeaker(sessionId, name.trim(), email.trim() === '' ? null : email.trim(), voiceprint === '' ? null : voiceprint);
    } catch (e) {
      setError(errorText(e));
      setBusy(false);
      return;
    }
    await onSaved();
  };

  return createPortal(
    <div className="modal-backdrop" data-dialog="add-participant">
      <div className="modal" role="dialog" aria-modal="true" aria-label="Add participant" style={{ width: 360 }}>
        <h2 className="modal__title">Add participant</h2>
        <div className="modal__body speakers__dialog">
          {voiceprints ? (
            <div className="field">
              <span className="field-label field-label--small">Match to existing voice (optional)</span>
              <Select
                label="Match to existing voice (optional)"
                value={voiceprint}
                options={[{ value: '', label: '— none —' }, ...sortedVoiceprints(voiceprints).map((v) => ({ value: v.id, label: voiceprintLabel(v) }))]}
                onChange={pick}
              />
            </div>
          ) : null}
          <NameEmailFields name={name} email={email} onName={setName} onEmail={setEmail} />
          {error !== null ? <p className="modal__error">{error}</p> : null}
        </div>
        <div className="modal__actions">
          <button type="button" className="btn" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn--primary" disabled={busy || name.trim() === ''} onClick={() => void add()}>
            {busy ? 'Adding…' : 'Add'}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}

// A person's name (focused as the dialog opens) and optional e-mail, as
// the label and add-participant dialogs ask for them.
function NameEmailFields({
  name,
  email,
  onName,
  onEmail,
}: {
  name: string;
  email: string;
  onName: (name: string) => void;
  onEmail: (email: string) => void;
}) {
  return (
    <>
      <label className="field">
        <span className="field-label field-label--small">Name</span>
        <input type="text" autoFocus value={name} placeholder={NAME_EXAMPLE} onChange={(e) => onName(e.target.value)} />
      </label>
      <label className="field">
        <span className="field-label field-label--small">Email (optional)</span>
        <input type="email" value={email} placeholder={EMAIL_EXAMPLE} onChange={(e) => onEmail(e.target.value)} />
      </label>
    </>
  );
}
