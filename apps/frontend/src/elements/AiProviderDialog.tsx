// Offered when a screen needs a language model and none is configured: the
// built-in model, the Providers settings, or the help page on API keys.
import { useState } from 'react';
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { formatBytes } from '../bridge/format';
import { has, needs } from '../bridge/needs';
import { builtinModelStore, downloads, useExpertMode } from '../bridge/stores';
import { SITE } from '../app/nav';
import { LLM_DOWNLOAD } from '../status/downloadJobs';
import { openLink } from './links';
import { showToast } from './toasts';
import { useDialogEscape } from './escape';

export const USE_BUILTIN = needs('AI provider dialog: use the built-in model', ['set_ai_provider']);

export interface AiProviderDialogProps {
  open: boolean;
  feature: string;
  onClose: () => void;
  onOpenProviders: () => void;
}

// Each opening mounts the card afresh, so no error of an earlier opening
// shows.
export function AiProviderDialog({ open, ...props }: AiProviderDialogProps) {
  return open ? <AiProviderCard {...props} /> : null;
}

function AiProviderCard({ feature, onClose, onOpenProviders }: Omit<AiProviderDialogProps, 'open'>) {
  const status = builtinModelStore.use();
  const expert = useExpertMode();
  const [error, setError] = useState<string | null>(null);
  const model = status?.model;
  const offered = model !== undefined && model.capability !== 'unsupported';

  const useBuiltin = async () => {
    setError(null);
    try {
      await api.setAiProvider('local');
    } catch (e) {
      setError(errorText(e));
      return;
    }
    onClose();
  };

  const download = () => {
    // The dialog gives way to Providers at once; a download that would not
    // start says why there.
    void downloads.enqueue('llm', model?.id ?? '').catch((e) =>
      showToast({ id: 'builtin-download-start', severity: 'error', title: LLM_DOWNLOAD.failed, body: errorText(e), autoDismissMs: 8000 }),
    );
    onOpenProviders();
    onClose();
  };

  useDialogEscape(() => onClose());

  return (
    <div
      className="modal-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby="ai-provider-title" style={{ width: 460 }} data-dialog="ai-provider">
        <h2 className="modal__title" id="ai-provider-title">
          {feature} needs an AI provider
        </h2>
        <p>
          Tamsu is local-first. AI features like summaries, analysis, and Q&amp;A run on Tamsu's built-in model on this computer, or through your
          own API key.
        </p>
        {!expert ? <p className="meta">To use a cloud provider, turn on Nerd Mode in Settings → Display.</p> : null}
        {error !== null ? <p className="meta meta--danger">{error}</p> : null}
        <div className="modal__actions" style={{ justifyContent: 'flex-end', flexWrap: 'wrap' }}>
          {offered && model.installed && has(USE_BUILTIN) ? (
            <button type="button" className="btn btn--primary" onClick={() => void useBuiltin()}>
              Use Tamsu's built-in model
            </button>
          ) : null}
          {offered && !model.installed ? (
            <button type="button" className="btn btn--primary" onClick={download}>
              Use Tamsu's built-in model ({formatBytes(model.bytes ?? 0)} download)
            </button>
          ) : null}
          <button type="button" className="btn" onClick={onClose}>
            Close
          </button>
          <button
            type="button"
            className="btn"
            onClick={() => {
              onOpenProviders();
              onClose();
            }}
          >
            Open Providers
          </button>
          <button
            type="button"
            className={`btn${offered ? '' : ' btn--primary'}`}
            onClick={() => void openLink(`${SITE}/help/getting-an-api-key`)}
          >
            Get an API key ↗
          </button>
        </div>
      </div>
    </div>
  );
}
