// The record hot-key as the settings page captures it: a key event becomes
// an accelerator text ("Control+Shift+R") of the core's grammar, and an
// accelerator becomes the keycaps shown for it. Only keys whose names the
// core's parser reads are taken (app/testdata/record_hotkeys.json holds the
// list, and both sides' tests read it).

const MODIFIERS = ['Control', 'Alt', 'Shift', 'Super'] as const;

const NAMED = [
  'ArrowUp',
  'ArrowDown',
  'ArrowLeft',
  'ArrowRight',
  'Space',
  'Tab',
  'Enter',
  'Backspace',
  'Delete',
  'Insert',
  'Home',
  'End',
  'PageUp',
  'PageDown',
];

// Physical key code → the key's name in an accelerator.
export const HOTKEY_KEYS: ReadonlyMap<string, string> = new Map<string, string>([
  ...[...'ABCDEFGHIJKLMNOPQRSTUVWXYZ'].map((c): [string, string] => [`Key${c}`, c]),
  ...[...'0123456789'].map((d): [string, string] => [`Digit${d}`, d]),
  ...Array.from({ length: 24 }, (_, i): [string, string] => [`F${i + 1}`, `F${i + 1}`]),
  ...NAMED.map((name): [string, string] => [name, name]),
]);

export interface HotkeyKeyEvent {
  code?: string;
  key?: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

// The accelerator a key press makes, or null when it makes none (no
// modifier held, a lone modifier, a key outside the table).
export function acceleratorOf(e: HotkeyKeyEvent): string | null {
  let code = e.code ?? '';
  if (code === '' && typeof e.key === 'string' && /^[A-Za-z]$/.test(e.key)) code = `Key${e.key.toUpperCase()}`;
  const name = HOTKEY_KEYS.get(code);
  if (name === undefined) return null;
  const held = [e.ctrlKey, e.altKey, e.shiftKey, e.metaKey];
  const parts = MODIFIERS.filter((_, i) => held[i]);
  if (parts.length === 0) return null;
  return [...parts, name].join('+');
}

export type Platform = 'mac' | 'win' | 'linux';

export function platformOf(platform: string, userAgent: string): Platform {
  if (/mac/i.test(platform !== '' ? platform : userAgent)) return 'mac';
  if (/win/i.test(userAgent)) return 'win';
  return 'linux';
}

export function currentPlatform(): Platform {
  return platformOf(navigator.platform ?? '', navigator.userAgent ?? '');
}

const SHOWN: Record<Platform, Record<string, string>> = {
  mac: { Control: '⌃', Alt: '⌥', Shift: '⇧', Super: '⌘' },
  win: { Control: 'Ctrl', Alt: 'Alt', Shift: 'Shift', Super: 'Win' },
  linux: { Control: 'Ctrl', Alt: 'Alt', Shift: 'Shift', Super: 'Super' },
};
const ARROWS: Record<string, string> = { ArrowUp: '↑', ArrowDown: '↓', ArrowLeft: '←', ArrowRight: '→' };

// The keycaps of an accelerator, in its order.
export function displayParts(accelerator: string, platform: Platform): string[] {
  return accelerator.split('+').map((part) => SHOWN[platform][part] ?? ARROWS[part] ?? part);
}
