// Toasts about model downloads. A download's progress shows in the status
// area and on the screen that offers it, not in a toast that stays: a toast
// comes only when a download has failed for good (one message, with the
// cause and where to retry) and when a model is ready.
import { useEffect, useRef } from 'react';
import { explainDownloadError } from '../bridge/downloads';
import { errorText } from '../bridge/errors';
import { builtinModelStore, downloadQueueStore, downloads, useDownloadFinished } from '../bridge/stores';
import { navigate } from '../app/route';
import { dismissToast, showToast, toastList } from '../elements/toasts';
import { DOWNLOAD_GROUPS, failedGroups, groupOf, LLM_DOWNLOAD, type DownloadGroup } from '../status/downloadJobs';

const showReady = (group: DownloadGroup) => showToast({ id: group.id, severity: 'done', title: group.ready, autoDismissMs: 6000 });

function showFailed(group: DownloadGroup, id: string) {
  const item = downloadQueueStore.get().find((i) => i.id === id);
  const error = item?.state.state === 'failed' ? (item.state.error ?? '') : '';
  const { cause, advice } = explainDownloadError(error);
  // Each failure is news, even when the user put away the last one.
  dismissToast(group.id, false);
  showFailure(group, id, `${cause}. ${advice} Retry it here or ${group.retryPlace}.`);
}

// A retry the core would not start brings the message back with its reason.
function showFailure(group: DownloadGroup, id: string, body: string) {
  showToast({
    id: group.id,
    severity: 'error',
    title: group.failed,
    body,
    actions: [
      {
        label: 'Retry',
        primary: true,
        onClick: () => {
          dismissToast(group.id, false);
          void downloads.retry(id).catch((e) => showFailure(group, id, errorText(e)));
        },
      },
      {
        label: group.opens.label,
        onClick: () => {
          dismissToast(group.id, false);
          void navigate(group.opens.route);
        },
      },
    ],
  });
}

export function DownloadToasts() {
  const queue = downloadQueueStore.use();
  const builtin = builtinModelStore.use();
  const pendingReady = useRef(false);
  const warming = builtin?.model.warming === true;
  const installed = builtin?.model.installed === true;

  // A failure retried, or taken off the queue, is no longer news.
  useEffect(() => {
    const failedNow = failedGroups(queue);
    for (const toast of toastList.get()) {
      if (DOWNLOAD_GROUPS.some((g) => g.id === toast.id) && toast.severity === 'error' && !failedNow.has(toast.id)) {
        dismissToast(toast.id, false);
      }
    }
  }, [queue]);

  const wasWarming = useRef(false);
  useEffect(() => {
    if (warming) {
      pendingReady.current = true;
      showToast({ id: LLM_DOWNLOAD.id, severity: 'working', title: LLM_DOWNLOAD.title, body: 'Getting it ready…' });
    } else if (wasWarming.current && pendingReady.current) {
      pendingReady.current = false;
      if (installed) showReady(LLM_DOWNLOAD);
      else dismissToast(LLM_DOWNLOAD.id, false);
    }
    wasWarming.current = warming;
  }, [warming, installed]);

  useDownloadFinished((finished) => {
    const group = groupOf(finished.kind);
    if (!group) return;
    if (finished.outcome === 'failed') {
      console.warn('download failed', finished.id);
      showFailed(group, finished.id);
      return;
    }
    if (finished.outcome === 'cancelled') {
      dismissToast(group.id, false);
      if (group === LLM_DOWNLOAD) pendingReady.current = false;
      return;
    }
    if (group !== LLM_DOWNLOAD) {
      showReady(group);
      return;
    }
    const model = builtinModelStore.get()?.model;
    if (model?.installed && !model.warming) showReady(LLM_DOWNLOAD);
    else pendingReady.current = true;
  });

  return null;
}
