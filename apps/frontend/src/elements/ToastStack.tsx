import { useLayoutEffect, useRef } from 'react';
import { dismissToast, useToasts, type Toast } from './toasts';

const LOOK: Record<Toast['severity'], string> = {
  working: 'bgfin-toast--working',
  info: 'bgfin-toast--working',
  warning: 'bgfin-toast--stuck',
  error: 'bgfin-toast--stuck',
  done: 'bgfin-toast--done',
};

function ToastView({ toast }: { toast: Toast }) {
  const clickable = toast.onClick !== undefined;
  const hasProgress = typeof toast.progress === 'number';
  const indeterminate = !hasProgress && toast.severity === 'working';
  const width = hasProgress ? Math.min(1, Math.max(0, toast.progress as number)) * 100 : 0;
  return (
    <div
      className={`bgfin-toast ${LOOK[toast.severity]}${clickable ? ' bgfin-toast--clickable' : ''}`}
      data-toast-id={toast.id}
      onClick={toast.onClick}
    >
      <div className="bgfin-head">
        <span className="bgfin-dot" aria-hidden="true" />
        <div className="bgfin-text">
          {toast.title}
          {toast.body ? <div className="bgfin-detail">{toast.body}</div> : null}
        </div>
        <button
          type="button"
          className="toast-dismiss"
          aria-label="Dismiss"
          onClick={(e) => {
            e.stopPropagation();
            dismissToast(toast.id, true);
          }}
        >
          ×
        </button>
      </div>
      {hasProgress || indeterminate ? (
        <div className="bgfin-toast__track">
          <div
            className={`bgfin-toast__bar${indeterminate ? ' bgfin-toast__bar--indeterminate' : ''}`}
            style={hasProgress ? { width: `${width}%` } : undefined}
          />
        </div>
      ) : null}
      {toast.actions && toast.actions.length > 0 ? (
        <div className="bgfin-actions">
          {toast.actions.map((action, i) => (
            <button
              key={i}
              type="button"
              className={`bgfin-action${action.primary ? ' bgfin-action--primary' : ''}`}
              onClick={(e) => {
                e.stopPropagation();
                action.onClick();
              }}
            >
              {action.label}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

// The height the stack takes from the window's foot, with a gap above it,
// as --toast-room on the document: the frame's main column and its dialogs
// end above it, so that a toast never lies over a control of the page.
function useToastRoom(count: number) {
  const stack = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = stack.current;
    const root = document.documentElement;
    if (!el) return undefined;
    const apply = () => {
      const box = el.getBoundingClientRect();
      const room = count === 0 || box.height < 1 ? 0 : Math.ceil(window.innerHeight - box.top) + 8;
      root.style.setProperty('--toast-room', `${room}px`);
    };
    apply();
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(apply) : null;
    observer?.observe(el);
    window.addEventListener('resize', apply);
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', apply);
      root.style.removeProperty('--toast-room');
    };
  }, [count]);
  return stack;
}

// The first toast sits at the bottom, later ones above it.
export function ToastStack() {
  const toasts = useToasts();
  const stack = useToastRoom(toasts.length);
  return (
    <div className="bgfin-stack" role="status" aria-live="polite" ref={stack}>
      {toasts.map((toast) => (
        <ToastView key={toast.id} toast={toast} />
      ))}
    </div>
  );
}
