// The confirm dialog, and the one global host through which any code asks
// the user to confirm, choose or acknowledge.
import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { errorText } from '../bridge/errors';
import { Observable, useObservable } from '../bridge/observable';
import { useDialogEscape } from './escape';

// A cancel label that removes the cancel button.
export const NO_CANCEL = '\u0000';

export interface ConfirmRequest {
  title: string;
  body?: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
  typedConfirm?: string;
  // The confirm button's label while the confirmation runs.
  busyLabel?: string;
  alternateLabel?: string;
  elevated?: boolean;
}

export interface ConfirmDialogProps {
  request: ConfirmRequest;
  onCancel: () => void;
  onAlternate?: () => void;
  onConfirm: () => void | Promise<void>;
}

export function ConfirmDialog({ request, onCancel, onAlternate, onConfirm }: ConfirmDialogProps) {
  const id = useId();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [typed, setTyped] = useState('');
  const confirmRef = useRef<HTMLButtonElement>(null);
  const typedRef = useRef<HTMLInputElement>(null);
  const busyRef = useRef(false);

  const confirmLabel = request.confirmLabel ?? 'OK';
  const cancelLabel = request.cancelLabel ?? 'Cancel';
  const showCancel = cancelLabel !== '' && cancelLabel !== NO_CANCEL;

  useEffect(() => {
    if (request.typedConfirm !== undefined) typedRef.current?.focus();
    else confirmRef.current?.focus();
  }, [request.typedConfirm]);

  useDialogEscape(() => {
    if (!busyRef.current) onCancel();
  });

  // Closing gives the focus back to what had it when the dialog opened.
  const [opener] = useState(() => document.activeElement);
  useEffect(
    () => () => {
      if (opener instanceof HTMLElement && opener.isConnected) opener.focus();
    },
    [opener],
  );

  const confirm = async () => {
    setError(null);
    setBusy(true);
    busyRef.current = true;
    try {
      await onConfirm();
    } catch (e) {
      setError(errorText(e));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const confirmEnabled = request.typedConfirm === undefined || typed === request.typedConfirm;
  const titleId = `${id}-title`;

  return (
    <div
      className={`modal-backdrop${request.elevated ? ' modal-backdrop--elevated' : ''}`}
      onClick={(e) => {
        if (e.target === e.currentTarget && !busyRef.current) onCancel();
      }}
    >
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <h2 className="modal__title" id={titleId}>
          {request.title}
        </h2>
        {request.body !== undefined ? <div className="modal__body">{request.body}</div> : null}
        {request.typedConfirm !== undefined ? (
          <label className="modal__typed">
            <span>
              Type <code>{request.typedConfirm}</code> to confirm:
            </span>
            <input
              ref={typedRef}
              type="text"
              value={typed}
              placeholder={request.typedConfirm}
              onChange={(e) => setTyped(e.target.value)}
              disabled={busy}
            />
          </label>
        ) : null}
        {error !== null ? <div className="modal__error">{error}</div> : null}
        <div className="modal__actions">
          <button
            ref={confirmRef}
            type="button"
            className={`btn ${request.danger ? 'btn--danger-solid' : 'btn--primary'}`}
            disabled={busy || !confirmEnabled}
            onClick={() => void confirm()}
          >
            {busy ? (request.busyLabel ?? 'Working…') : confirmLabel}
          </button>
          {request.alternateLabel ? (
            <button type="button" className="btn" disabled={busy} onClick={onAlternate}>
              {request.alternateLabel}
            </button>
          ) : null}
          {showCancel ? (
            <button type="button" className="btn" disabled={busy} onClick={onCancel}>
              {cancelLabel}
            </button>
          ) : null}
        </div>
      </div>
    </div>
  );
}

export type ConfirmAnswer = 'confirm' | 'alternate' | 'cancel';

interface Pending {
  serial: number;
  request: ConfirmRequest;
  resolve: (answer: ConfirmAnswer) => void;
}

const pending = new Observable<Pending | null>(null);
let serial = 0;

// A new request ends the one still open as cancelled.
export function askChoice(request: ConfirmRequest): Promise<ConfirmAnswer> {
  pending.get()?.resolve('cancel');
  return new Promise<ConfirmAnswer>((resolve) => {
    serial += 1;
    const entry: Pending = {
      serial,
      request,
      resolve: (answer) => {
        if (pending.get() === entry) pending.set(null);
        resolve(answer);
      },
    };
    pending.set(entry);
  });
}

export function askConfirm(request: ConfirmRequest): Promise<boolean> {
  return askChoice(request).then((answer) => answer === 'confirm');
}

export function showAlert(request: ConfirmRequest & { okLabel?: string }): Promise<void> {
  return askChoice({ ...request, confirmLabel: request.okLabel ?? 'OK', cancelLabel: NO_CANCEL }).then(() => {});
}

export function ConfirmHost() {
  const current = useObservable(pending);
  if (!current) return null;
  return (
    <ConfirmDialog
      key={current.serial}
      request={{ ...current.request, elevated: true }}
      onCancel={() => current.resolve('cancel')}
      onAlternate={() => current.resolve('alternate')}
      onConfirm={() => current.resolve('confirm')}
    />
  );
}
