// Escape closes the top-most open dialog only: open dialogs form a stack by
// opening order, whatever kind they are. A key an element inside the dialog
// already took (a popup or menu that closed, a field that handles Escape)
// comes here with its default prevented and closes nothing more; the watch
// sits on the window so it hears the key after the document's listeners.
import { useEffect, useRef } from 'react';

const openDialogs: { current: () => void }[] = [];
let watching = false;

function watchEscape(): void {
  if (watching) return;
  watching = true;
  window.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || e.defaultPrevented || openDialogs.length === 0) return;
    e.preventDefault();
    openDialogs[openDialogs.length - 1].current();
  });
}

// While mounted and `open`, the dialog sits on the stack; `onEscape` decides
// itself whether it may close (a dialog that is busy ignores the key).
export function useDialogEscape(onEscape: () => void, open = true): void {
  const handler = useRef(onEscape);
  handler.current = onEscape;
  useEffect(() => {
    if (!open) return undefined;
    watchEscape();
    const entry = { current: () => handler.current() };
    openDialogs.push(entry);
    return () => {
      const at = openDialogs.indexOf(entry);
      if (at >= 0) openDialogs.splice(at, 1);
    };
  }, [open]);
}
