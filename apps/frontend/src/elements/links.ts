// Links open in the user's browser. Where none could be started, a toast
// says so and gives the address, with a button that copies it.
import { api } from '../bridge/api';
import { copyText } from '../bridge/shell';
import { showToast } from './toasts';

export const NO_BROWSER = 'No web browser could be opened.';

// The toast for a link no browser opened; `id` lets a caller replace its
// own toast in place, `place` is the sentence that gives the address.
export function tellNotOpened(url: string, id = 'link-not-opened', place = `The page is at ${url}`): void {
  showToast({
    id,
    severity: 'warning',
    title: NO_BROWSER,
    body: place,
    actions: [{ label: 'Copy address', onClick: () => void copyText(url).catch(() => {}) }],
  });
}

export function openLink(url: string): Promise<void> {
  return api.openExternal(url).then(
    () => {},
    () => tellNotOpened(url),
  );
}
