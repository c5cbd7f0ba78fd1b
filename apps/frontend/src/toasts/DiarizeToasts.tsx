// Toasts for on-device re-diarization, fed by the session detail's window
// events "tamsu:diarize-start" and "tamsu:diarize-done".
import { useEffect, useRef, useState } from 'react';
import { dismissToast, showToast } from '../elements/toasts';
import { openSessionSummary } from '../app/route';

interface Running {
  id: string;
  title: string;
}

interface Finished extends Running {
  ok: boolean;
  at: number;
}

const SHOWN_MS = 6000;

const nameOf = (title: string) => title.trim() || 'this meeting';

export function DiarizeToasts() {
  const [running, setRunning] = useState<Running[]>([]);
  const [finished, setFinished] = useState<Finished[]>([]);
  const runningRef = useRef(running);
  runningRef.current = running;

  useEffect(() => {
    const start = (e: Event) => {
      const { sessionId, title } = ((e as CustomEvent).detail ?? {}) as { sessionId?: string; title?: string };
      if (typeof sessionId !== 'string') return;
      setRunning((list) => (list.some((r) => r.id === sessionId) ? list : [...list, { id: sessionId, title: title ?? '' }]));
    };
    const done = (e: Event) => {
      const { sessionId, ok } = ((e as CustomEvent).detail ?? {}) as { sessionId?: string; ok?: boolean };
      const entry = runningRef.current.find((r) => r.id === sessionId);
      if (!entry) return;
      setRunning((list) => list.filter((r) => r.id !== entry.id));
      setFinished((list) => [...list.filter((f) => f.id !== entry.id), { ...entry, ok: ok === true, at: Date.now() }]);
    };
    window.addEventListener('tamsu:diarize-start', start);
    window.addEventListener('tamsu:diarize-done', done);
    return () => {
      window.removeEventListener('tamsu:diarize-start', start);
      window.removeEventListener('tamsu:diarize-done', done);
    };
  }, []);

  useEffect(() => {
    for (const r of running) showToast({ id: `diarizing:${r.id}`, severity: 'working', title: `Re-diarizing "${nameOf(r.title)}"…` });
  }, [running]);

  // Each ending is told once: the list changes again with every other
  // session's ending, and telling the older ones again would bring back a
  // result that had gone and take away the running toast of a session
  // grouped again since.
  const told = useRef(new Map<string, number>());
  useEffect(() => {
    for (const f of finished) {
      if (told.current.get(f.id) === f.at) continue;
      told.current.set(f.id, f.at);
      dismissToast(`diarizing:${f.id}`, false);
      showToast({
        id: `diarized:${f.id}`,
        severity: f.ok ? 'done' : 'error',
        title: f.ok ? `Grouped voices — "${nameOf(f.title)}"` : `Voice grouping failed — "${nameOf(f.title)}"`,
        onClick: () => openSessionSummary(f.id),
        autoDismissMs: SHOWN_MS,
      });
    }
    if (finished.length === 0) return undefined;
    const timer = setTimeout(() => {
      const now = Date.now();
      setFinished((list) => list.filter((f) => now - f.at <= SHOWN_MS));
    }, 6500);
    return () => clearTimeout(timer);
  }, [finished]);

  return null;
}
