// Toasts: the list shown at the bottom right of the main window. A toast
// with an id already shown replaces it in place; a toast the user dismissed
// stays away until its content changes.
import { Observable, useObservable } from '../bridge/observable';

export type ToastSeverity = 'working' | 'done' | 'warning' | 'error' | 'info';

export interface ToastAction {
  label: string;
  onClick: () => void;
  primary?: boolean;
}

export interface Toast {
  id: string;
  severity: ToastSeverity;
  title: string;
  body?: string;
  progress?: number;
  actions?: ToastAction[];
  onClick?: () => void;
  onDismiss?: () => void;
  autoDismissMs?: number;
}

const shown = new Observable<Toast[]>([]);
const timers = new Map<string, ReturnType<typeof setTimeout>>();
const userDismissed = new Map<string, string>();

function signature(toast: Toast): string {
  return JSON.stringify([toast.severity, toast.title, toast.body ?? '']);
}

function cancelTimer(id: string): void {
  const timer = timers.get(id);
  if (timer !== undefined) clearTimeout(timer);
  timers.delete(id);
}

export function showToast(toast: Toast): void {
  if (userDismissed.get(toast.id) === signature(toast)) return;
  userDismissed.delete(toast.id);
  const list = shown.get();
  const at = list.findIndex((t) => t.id === toast.id);
  shown.set(at >= 0 ? list.map((t, i) => (i === at ? toast : t)) : [...list, toast]);
  cancelTimer(toast.id);
  if (toast.severity !== 'working' && toast.autoDismissMs !== undefined && toast.autoDismissMs > 0) {
    timers.set(
      toast.id,
      setTimeout(() => {
        timers.delete(toast.id);
        dismissToast(toast.id, false);
      }, toast.autoDismissMs),
    );
  }
}

export function dismissToast(id: string, byUser: boolean): void {
  const toast = shown.get().find((t) => t.id === id);
  if (!toast) {
    if (!byUser) userDismissed.delete(id);
    return;
  }
  shown.set(shown.get().filter((t) => t.id !== id));
  cancelTimer(id);
  if (byUser) {
    userDismissed.set(id, signature(toast));
    toast.onDismiss?.();
  } else {
    userDismissed.delete(id);
  }
}

export const toastList = { get: shown.get, subscribe: shown.subscribe };

export function useToasts(): Toast[] {
  return useObservable(toastList);
}
