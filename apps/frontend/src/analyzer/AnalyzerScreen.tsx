// The Analyzer: one prompt over one transcribed meeting, the answer shown
// as Markdown; the core keeps the latest result of each meeting and prompt.
import { useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { formatDate } from '../bridge/format';
import { needs } from '../bridge/needs';
import { Observable, useObservable } from '../bridge/observable';
import { useProviderStatus } from '../bridge/stores';
import type { AnalysisResult, LibraryRow, Prompt } from '../bridge/types';
import { setLeaveGuard } from '../app/route';
import type { ScreenProps } from '../app/slots';
import { AiProviderDialog } from '../elements/AiProviderDialog';
import { EmptyState, PageHeader } from '../elements/blocks';
import { askConfirm } from '../elements/Confirm';
import { MarkdownView } from '../elements/MarkdownView';
import { Select } from '../elements/Select';
import { CopyButton } from '../session/CopyButton';
import { ADHOC, analyzableMeetings, LAST_PROMPT_KEY, startTopic, topicOrder } from './analyzer';
import { CopyNameRow } from '../elements/CopyNameRow';
import { useMounted } from '../elements/mounted';

export const ANALYZER_SCREEN = needs('analyzer', ['list_sessions', 'list_prompts', 'analysis_load', 'run_analysis', 'save_prompt']);

// A run outlives the page that started it: the page may be left and opened
// again while the model writes. The run is kept here, and the page shown
// while it is under way follows it: its meeting, its Topic and the
// instruction it was given, then its result or its failure.
interface AnalyzerRun {
  meeting: string;
  topic: string;
  text: string;
  ended?: { result: AnalysisResult } | { error: string };
}
const lastRun = new Observable<AnalyzerRun | null>(null);
const underway = (run: AnalyzerRun | null): boolean => run !== null && run.ended === undefined;

function storedTopic(): string | null {
  try {
    return localStorage.getItem(LAST_PROMPT_KEY);
  } catch {
    return null;
  }
}

export function AnalyzerScreen({ onOpenSession, onGoToProviders, onStartRecording }: ScreenProps) {
  const run = useObservable(lastRun);
  const running = underway(run);
  // The run under way when the page opened, whose pair and instruction the
  // page starts on; and the run whose end the page has shown.
  const [resumed] = useState(() => (running ? run : null));
  const shownEnd = useRef<AnalyzerRun | null>(running ? null : run);
  const [meetings, setMeetings] = useState<LibraryRow[]>([]);
  const [prompts, setPrompts] = useState<Prompt[]>([]);
  const [meeting, setMeeting] = useState(resumed?.meeting ?? '');
  const [topic, setTopic] = useState(resumed?.topic ?? '');
  const [text, setText] = useState(resumed?.text ?? '');
  const [result, setResult] = useState<AnalysisResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copyOpen, setCopyOpen] = useState(false);
  const [copyName, setCopyName] = useState('');
  const [providerDialog, setProviderDialog] = useState(false);
  const provider = useProviderStatus();
  const keptText = useRef(resumed === null ? null : { topic: resumed.topic, text: resumed.text });
  // The stored result of a pair and a run each take a number: a stored
  // result read more slowly than a run answered never replaces the run.
  const resultSeq = useRef(0);
  const live = useMounted();

  useEffect(() => {
    Promise.all([api.listSessions(), api.listPrompts()]).then(
      ([rows, list]) => {
        if (!live.current) return;
        const shown = analyzableMeetings(rows);
        const ordered = topicOrder(list);
        setMeetings(shown);
        setPrompts(ordered);
        setMeeting((current) => current || (shown[0]?.session_id ?? ''));
        setTopic((current) => startTopic(current, storedTopic(), ordered));
      },
      (e) => live.current && setError(errorText(e)),
    );
  }, []);

  const selected = topic === ADHOC ? undefined : prompts.find((p) => p.id === topic);
  const shownTopic = useRef(topic);
  shownTopic.current = topic;
  // What the instruction box holds now: a save that answers after the user
  // typed on leaves the newer text in place.
  const shownText = useRef(text);
  shownText.current = text;

  // The instruction follows the Topic (and the prompts, once read).
  useEffect(() => {
    if (topic !== '') {
      try {
        localStorage.setItem(LAST_PROMPT_KEY, topic);
      } catch {
        // the last Topic is only a convenience
      }
    }
    // The instruction a run under way was given stays while its Topic does.
    const kept = keptText.current;
    if (kept !== null && kept.topic === topic) {
      setText(kept.text);
      return;
    }
    keptText.current = null;
    setText(topic === ADHOC ? '' : (prompts.find((p) => p.id === topic)?.directive_md ?? ''));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [topic, prompts.length]);

  useEffect(() => {
    const mine = ++resultSeq.current;
    setResult(null);
    if (meeting === '' || topic === '') return undefined;
    api.analysisLoad(meeting, topic).then(
      (stored) => mine === resultSeq.current && live.current && setResult(stored ?? null),
      () => {},
    );
    return () => {
      resultSeq.current += 1;
    };
  }, [meeting, topic]);

  // A run that ends while the page is shown: its result, when the page still
  // shows its pair, or its failure.
  useEffect(() => {
    if (run === null || run.ended === undefined || shownEnd.current === run) return;
    shownEnd.current = run;
    if ('error' in run.ended) {
      setError(run.ended.error);
    } else if (run.meeting === meeting && run.topic === topic) {
      resultSeq.current += 1;
      setResult(run.ended.result);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [run]);

  const adhoc = topic === ADHOC;
  const dirty = adhoc ? text.trim() !== '' : selected !== undefined && selected.directive_md !== text;
  const savedEdits = !adhoc && dirty;

  useEffect(() => {
    if (!savedEdits) return undefined;
    return setLeaveGuard(() =>
      askConfirm({
        title: 'Discard unsaved prompt edits?',
        body: 'You edited this prompt but did not save it.',
        confirmLabel: 'Discard',
        danger: true,
      }),
    );
  }, [savedEdits]);

  const chooseTopic = async (next: string) => {
    if (next === topic) return;
    if (savedEdits) {
      const ok = await askConfirm({ title: 'Discard unsaved changes?', body: 'This prompt has unsaved edits.', confirmLabel: 'Discard', danger: true });
      if (!ok || !live.current) return;
    }
    setTopic(next);
    setCopyOpen(false);
    setError(null);
  };

  const start = async () => {
    if (underway(lastRun.get())) return;
    if (!provider.configured) {
      if (provider.state === 'Installing') setError(provider.hint ?? "Tamsu's model is still downloading.");
      else setProviderDialog(true);
      return;
    }
    if (meeting === '') {
      setError('Pick a meeting first.');
      return;
    }
    if (adhoc && text.trim() === '') {
      setError('Describe what this analysis should produce.');
      return;
    }
    setError(null);
    const job: AnalyzerRun = { meeting, topic, text };
    lastRun.set(job);
    // A stored result read more slowly than the run answered never replaces it.
    resultSeq.current += 1;
    try {
      const req = dirty || adhoc ? { session_id: meeting, directive_md: text } : { session_id: meeting, prompt_id: topic };
      lastRun.set({ ...job, ended: { result: await api.runAnalysis(req) } });
    } catch (e) {
      lastRun.set({ ...job, ended: { error: errorText(e) } });
    }
  };

  const saveChanges = async () => {
    if (!selected) return;
    const typed = text;
    const directive = text.trim();
    setError(null);
    try {
      await api.savePrompt({ id: selected.id, name: selected.name, directive_md: directive, output: selected.output });
    } catch (e) {
      if (live.current) setError(errorText(e));
      return;
    }
    if (!live.current) return;
    setPrompts((list) => list.map((p) => (p.id === selected.id ? { ...p, directive_md: directive } : p)));
    // Another Topic chosen while the save was out keeps its own text, and
    // so does one typed on meanwhile.
    if (shownTopic.current === selected.id && shownText.current === typed) setText(directive);
  };

  // A copy is a new prompt at each save: a name confirmed again while one
  // is out would store it twice.
  const copying = useRef(false);
  const saveCopy = async () => {
    const name = copyName.trim();
    const typed = text;
    const directive = text.trim();
    if (name === '' || directive === '' || copying.current) return;
    setError(null);
    copying.current = true;
    try {
      const saved = await api.savePrompt({ id: null, name, directive_md: directive, output: selected?.output ?? 'sectioned' });
      const list = topicOrder(await api.listPrompts());
      if (!live.current) return;
      setCopyOpen(false);
      setCopyName('');
      // The copy becomes the Topic; what was typed while it saved stays in
      // the box as an edit of it.
      const stored = list.find((p) => p.id === saved.id)?.directive_md ?? directive;
      const shown = shownText.current === typed ? stored : shownText.current;
      if (shown !== stored) keptText.current = { topic: saved.id, text: shown };
      setPrompts(list);
      setTopic(saved.id);
      setText(shown);
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      copying.current = false;
    }
  };

  return (
    <div className="page" data-page="analyzer">
      <PageHeader title="Analyzer" subtitle="Run any prompt over a meeting — pick a saved one, edit it, or type one here." />
      <div className="page__body">
        <div className="page__measure" style={{ display: 'grid', gap: 14 }}>
          <div className="field">
            <span className="field-label">Meeting</span>
            {meetings.length === 0 ? (
              <EmptyState
                inset
                title="No meetings to analyze yet"
                body="The Analyzer runs a prompt over one meeting's transcript, so it opens once a recording has been transcribed."
                action={
                  <button type="button" className="btn btn--primary" onClick={() => onStartRecording()}>
                    Record a meeting
                  </button>
                }
              />
            ) : (
              <>
                <Select
                  className="field__control"
                  label="Meeting"
                  value={meeting}
                  disabled={running}
                  options={meetings.map((m) => ({
                    value: m.session_id,
                    label: `${m.title ? m.title : m.session_id} — ${formatDate(m.created_at_unix_seconds, 'monthDayTime')}`,
                  }))}
                  onChange={setMeeting}
                />
                <button type="button" className="btn-link" style={{ alignSelf: 'flex-start' }} onClick={() => onOpenSession(meeting)}>
                  Open in Library →
                </button>
              </>
            )}
          </div>
          <div className="field">
            <span className="field-label">Topic</span>
            <Select
              className="field__control"
              label="Topic"
              value={topic}
              disabled={running}
              options={[...prompts.map((p) => ({ value: p.id, label: p.name })), { value: ADHOC, label: 'Ad Hoc…' }]}
              onChange={(v) => void chooseTopic(v)}
            />
          </div>
          <label className="field">
            <span className="field-label">Describe what this analysis should produce</span>
            <textarea
              className="field__control"
              rows={8}
              value={text}
              disabled={running}
              placeholder={adhoc ? 'e.g. Did I hit my goals for this meeting: close the pilot scope, agree a ship date?' : undefined}
              onChange={(e) => setText(e.target.value)}
            />
          </label>
          <div style={{ display: 'flex', gap: 8 }}>
            <button type="button" className="btn btn--primary" disabled={running || meeting === ''} onClick={() => void start()}>
              {running ? 'Analyzing…' : 'Run Analysis'}
            </button>
            <button
              type="button"
              className="btn"
              disabled={running || text.trim() === ''}
              onClick={() => {
                setCopyName('');
                setCopyOpen(true);
              }}
            >
              Save as…
            </button>
            {selected && !selected.builtin ? (
              <button type="button" className="btn" disabled={running || !dirty} onClick={() => void saveChanges()}>
                Save changes
              </button>
            ) : null}
          </div>
          {copyOpen ? (
            <CopyNameRow value={copyName} onChange={setCopyName} onSave={() => void saveCopy()} onCancel={() => setCopyOpen(false)} />
          ) : null}
          {error !== null ? <p className="meta meta--danger">{error}</p> : null}
          {result ? (
            <div style={{ display: 'grid', gap: 8 }} data-result="analysis">
              <div style={{ display: 'flex', alignItems: 'baseline', gap: 10 }}>
                <h2 className="h2">Result</h2>
                <span className="meta">
                  {result.prompt_name} · {formatDate(result.generated_at_unix_seconds, 'monthDayTime')}
                </span>
                <span className="row-trail" style={{ marginLeft: 'auto' }} />
                <CopyButton kind="summary" text={result.markdown} configured={provider.configured} />
              </div>
              <div className="inset-box">
                <MarkdownView markdown={result.markdown} />
              </div>
            </div>
          ) : null}
        </div>
      </div>
      <AiProviderDialog open={providerDialog} feature="Analysis" onClose={() => setProviderDialog(false)} onOpenProviders={onGoToProviders} />
    </div>
  );
}
