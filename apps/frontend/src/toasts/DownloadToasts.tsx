// Toasts that follow model downloads: one for Tamsu's AI model, one for
// speech models, each showing the first queued item of its kinds.
import { useEffect, useRef } from 'react';
import { downloadStatusLine } from '../bridge/downloads';
import { builtinModelStore, downloadQueueStore, downloads, useDownloadFinished } from '../bridge/stores';
import { dismissToast, showToast } from '../elements/toasts';

interface Group {
  id: string;
  kinds: string[];
  title: string;
  ready: string;
}

const LLM: Group = { id: 'download-llm', kinds: ['llm'], title: 'Downloading Tamsu’s AI model', ready: 'Tamsu’s AI model is ready' };
const ASR: Group = { id: 'download-asr', kinds: ['asr', 'sa-assets'], title: 'Downloading speech model', ready: 'Speech model is ready' };
const GROUPS = [LLM, ASR];

const showReady = (group: Group) => showToast({ id: group.id, severity: 'done', title: group.ready, autoDismissMs: 6000 });

export function DownloadToasts() {
  const queue = downloadQueueStore.use();
  const builtin = builtinModelStore.use();
  const pendingReady = useRef(false);
  const warming = builtin?.model.warming === true;
  const installed = builtin?.model.installed === true;

  useEffect(() => {
    for (const group of GROUPS) {
      const item = queue.find((i) => group.kinds.includes(i.kind));
      if (!item) continue;
      if (item.phase.state === 'failed') {
        showToast({
          id: group.id,
          severity: 'error',
          title: group.title,
          body: downloadStatusLine(item),
          actions: [{ label: 'Retry', onClick: () => void downloads.retry(item.id).catch(() => {}) }],
        });
      } else {
        const known = item.phase.state === 'downloading' && !item.indeterminate && typeof item.phase.pct === 'number';
        showToast({ id: group.id, severity: 'working', title: group.title, body: downloadStatusLine(item), progress: known ? item.phase.pct : undefined });
      }
    }
  }, [queue]);

  const wasWarming = useRef(false);
  useEffect(() => {
    if (warming) {
      pendingReady.current = true;
      showToast({ id: LLM.id, severity: 'working', title: LLM.title, body: 'Getting it ready…' });
    } else if (wasWarming.current && pendingReady.current) {
      pendingReady.current = false;
      if (installed) showReady(LLM);
      else dismissToast(LLM.id, false);
    }
    wasWarming.current = warming;
  }, [warming, installed]);

  useDownloadFinished((finished) => {
    const group = GROUPS.find((g) => g.kinds.includes(finished.kind));
    if (!group) return;
    if (finished.outcome === 'failed') {
      console.warn('download failed', finished.id);
      return;
    }
    if (finished.outcome === 'cancelled') {
      dismissToast(group.id, false);
      if (group === LLM) pendingReady.current = false;
      return;
    }
    if (group === ASR) {
      showReady(ASR);
      return;
    }
    const model = builtinModelStore.get()?.model;
    if (model?.installed && !model.warming) showReady(LLM);
    else pendingReady.current = true;
  });

  return null;
}
