// What the script does once per window before anything shows: no context
// menu and no developer keys, the window's class on the root element, and
// the appearance and transparency that every window follows.
import { windowLabel } from '../bridge/shell';
import { startAppearance, startTransparency } from '../settings/display';

export function isDeveloperKey(e: KeyboardEvent): boolean {
  if (e.key === 'F12') return true;
  const key = e.key.toLowerCase();
  if (e.ctrlKey && e.shiftKey && (key === 'i' || key === 'j' || key === 'c')) return true;
  return e.ctrlKey && !e.shiftKey && key === 'u';
}

export function lockDeveloperAccess(target: Window = window): void {
  target.addEventListener('contextmenu', (e) => e.preventDefault(), true);
  target.addEventListener(
    'keydown',
    (e) => {
      if (!isDeveloperKey(e)) return;
      e.preventDefault();
      e.stopPropagation();
    },
    true,
  );
}

export type View = 'mini' | 'reminder' | 'main';

export function viewFor(label: string): View {
  return label === 'mini' || label === 'reminder' ? label : 'main';
}

export function startWindow(): View {
  lockDeveloperAccess();
  const view = viewFor(windowLabel());
  if (view === 'mini') document.documentElement.classList.add('is-mini');
  if (view === 'reminder') document.documentElement.classList.add('is-reminder');
  startAppearance();
  startTransparency();
  return view;
}
