// The download a screen offers when the model it needs is not installed:
// the button, then the queue's progress, a failure with its retry, and a
// call back once the model is in place, so the screen turns ready without a
// restart.
import { useState } from 'react';
import { errorText } from '../bridge/errors';
import { downloadProblemLine } from '../bridge/downloads';
import { downloads, useDownloadFinished, useDownloadItem } from '../bridge/stores';
import type { DownloadKind } from '../bridge/types';
import { DOWNLOADING, progressText } from '../settings/SpeechModels';

export interface DownloadableModel {
  kind: DownloadKind;
  id: string;
  // The button's words, before the size.
  action: string;
  bytes: number;
}

// The catalogue's sets: the bytes are the pinned files' sizes.
export const VOICE_MODELS: DownloadableModel = {
  kind: 'voice',
  id: 'voice-models',
  action: 'Download voice models',
  bytes: 5992913 + 26530309,
};
export const SEARCH_MODEL: DownloadableModel = {
  kind: 'search',
  id: 'search-model',
  action: 'Download search model',
  bytes: 98247878 + 25301672,
};

// The voice models' download as the core names it, with its size.
export function voiceModelsOffer(download: { id: string; size_bytes: number } | null | undefined): DownloadableModel | null {
  if (!download) return null;
  return { ...VOICE_MODELS, id: download.id, bytes: download.size_bytes };
}

export const modelSizeText = (bytes: number) => `${Math.floor(bytes / 1_000_000)} MB`;

export function ModelDownload({ model, onReady }: { model: DownloadableModel; onReady: () => void }) {
  const item = useDownloadItem(model.id);
  const [error, setError] = useState<string | null>(null);
  useDownloadFinished((finished) => {
    if (finished.id === model.id && finished.outcome === 'installed') onReady();
  });
  const run = async (action: () => Promise<unknown>) => {
    setError(null);
    try {
      await action();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const failed = item?.state.state === 'failed';
  return (
    <div className="model-download" data-download={model.id} data-state={item ? item.state.state : 'none'}>
      {error !== null ? <p className="meta meta--danger">{error}</p> : null}
      {item && !failed ? (
        <>
          <span className="meta" data-testid="model-download-progress">
            {progressText(item) === DOWNLOADING ? 'Downloading…' : `Downloading — ${progressText(item)}`}
          </span>
          <button type="button" className="btn" onClick={() => void run(() => downloads.cancel(model.id))}>
            Cancel
          </button>
        </>
      ) : item ? (
        <>
          <p className="meta meta--danger" data-testid="model-download-failed">
            {downloadProblemLine(item) ?? 'The download failed.'}
          </p>
          <button type="button" className="btn" onClick={() => void run(() => downloads.retry(model.id))}>
            Retry download
          </button>
          <button type="button" className="btn" onClick={() => void run(() => downloads.cancel(model.id))}>
            Cancel
          </button>
        </>
      ) : (
        <button type="button" className="btn btn--primary" onClick={() => void run(() => downloads.enqueue(model.kind, model.id))}>
          {`${model.action} (${modelSizeText(model.bytes)})`}
        </button>
      )}
    </div>
  );
}
