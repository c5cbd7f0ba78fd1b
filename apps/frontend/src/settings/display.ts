// The display mechanisms behind the Display section: appearance (every
// window), the profile's theme file and the text size (main window), and
// reduced transparency (every window). Each follows the machine-settings
// store, so a change made anywhere reaches every window.
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { subscribeEvent } from '../bridge/events';
import { invoke, listen } from '../bridge/shell';
import { machineSettingsStore } from '../bridge/stores';
import { saveMachineSetting } from './layout';

export const ZOOM_MIN = 0.5;
export const ZOOM_MAX = 2;
export const ZOOM_STEP = 0.1;

export function normaliseZoom(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 1;
  const rounded = Math.round(value * 10) / 10;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, rounded));
}

export type Appearance = 'light' | 'dark' | 'system';

function appearanceOf(value: unknown): Appearance {
  return value === 'light' || value === 'dark' ? value : 'system';
}

function mediaDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches;
}

async function systemDark(): Promise<boolean> {
  try {
    const theme = await invoke<string>('plugin:window|theme');
    if (theme === 'dark') return true;
    if (theme === 'light') return false;
  } catch {
    // the web view's preference decides
  }
  return mediaDark();
}

function setDataTheme(dark: boolean): void {
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
}

let appliedAppearance: Appearance | null = null;
let followingSystem = false;

export async function applyAppearance(mode: Appearance): Promise<void> {
  appliedAppearance = mode;
  const dark = mode === 'dark' || (mode === 'system' && (await systemDark()));
  if (appliedAppearance !== mode) return;
  setDataTheme(dark);
  invoke('plugin:window|set_theme', { value: mode === 'system' ? null : mode }).catch(() => {});
  if (followingSystem) return;
  followingSystem = true;
  if (typeof window.matchMedia === 'function') {
    window.matchMedia('(prefers-color-scheme: dark)').addEventListener?.('change', (e) => {
      if (appliedAppearance === 'system') setDataTheme(e.matches);
    });
  }
  listen('tamsu://theme-changed', (message) => {
    if (appliedAppearance === 'system') setDataTheme(message.payload === 'dark');
  }).catch(() => {});
}

// Calls `listener` whenever the page's colours may have changed: the
// appearance (the root's data-theme), a theme file (a style element in the
// head) or the system's contrast or colour-scheme preference. For code
// that reads colours once and keeps them (a canvas); the style sheets
// follow by themselves.
export function onThemeChange(listener: () => void): () => void {
  const observer = typeof MutationObserver === 'function' ? new MutationObserver(() => listener()) : null;
  observer?.observe(document.documentElement, { attributes: true });
  observer?.observe(document.head, { childList: true, subtree: true, characterData: true });
  const queries =
    typeof window.matchMedia === 'function'
      ? ['(prefers-contrast: more)', '(prefers-color-scheme: dark)'].map((q) => window.matchMedia(q))
      : [];
  for (const query of queries) query.addEventListener?.('change', listener);
  return () => {
    observer?.disconnect();
    for (const query of queries) query.removeEventListener?.('change', listener);
  };
}

function followStore(apply: () => void): () => void {
  apply();
  return machineSettingsStore.subscribe(apply);
}

export function startAppearance(): () => void {
  return followStore(() => {
    const settings = machineSettingsStore.get()?.settings;
    if (!settings) return;
    const mode = appearanceOf(settings.appearance);
    if (mode !== appliedAppearance) void applyAppearance(mode);
  });
}

export async function refreshTransparency(): Promise<void> {
  try {
    const reduce = await api.reduceTransparency();
    if (reduce) document.documentElement.setAttribute('data-reduce-transparency', '1');
    else document.documentElement.removeAttribute('data-reduce-transparency');
  } catch {
    // nothing visible changes
  }
}

export function startTransparency(): () => void {
  void refreshTransparency();
  return subscribeEvent('tamsu://focus', () => {
    void refreshTransparency();
  });
}

// Theme file: one style element after the built-in sheet.
let appliedTheme: string | null | undefined;

function themeElement(): HTMLStyleElement {
  let el = document.getElementById('profile-theme') as HTMLStyleElement | null;
  if (!el) {
    el = document.createElement('style');
    el.id = 'profile-theme';
    document.head.appendChild(el);
  }
  return el;
}

// Resolves with the failure's text when the file could not be read; the
// built-in look stays then.
export async function applyThemeFile(name: string | null): Promise<string | null> {
  appliedTheme = name;
  if (!name) {
    // Without a theme the element is not made at all: the page keeps only
    // its own style sheets.
    const existing = document.getElementById('profile-theme');
    if (existing) existing.textContent = '';
    return null;
  }
  const el = themeElement();
  try {
    const css = await api.readCssTheme(name);
    if (appliedTheme === name) el.textContent = css;
    return null;
  } catch (e) {
    if (appliedTheme === name) el.textContent = '';
    return errorText(e);
  }
}

export function startThemeFile(): () => void {
  return followStore(() => {
    const settings = machineSettingsStore.get()?.settings;
    if (!settings) return;
    const name = settings.css_theme ?? null;
    if (name !== appliedTheme) void applyThemeFile(name);
  });
}

// Text size.
let appliedZoom: number | null = null;
let zoomInstalled = false;

export function currentZoom(): number {
  return normaliseZoom(machineSettingsStore.get()?.settings.ui_zoom ?? 1);
}

function setWebviewZoom(factor: number): void {
  invoke('plugin:webview|set_webview_zoom', { value: factor }).catch((e) => {
    console.warn('applyZoom: setZoom failed (check webview zoom capability):', e);
  });
}

// A size the core refused goes back to the stored one and raises the
// settings toast.
export function saveZoom(factor: number): Promise<void> {
  return saveMachineSetting({ ui_zoom: normaliseZoom(factor) });
}

const isMac = () => /mac/i.test(navigator.platform);

export function zoomKey(e: KeyboardEvent): 'in' | 'out' | 'reset' | null {
  if (!(isMac() ? e.metaKey : e.ctrlKey)) return null;
  if (e.key === '=' || e.key === '+') return 'in';
  if (e.key === '-' || e.key === '_') return 'out';
  if (e.key === '0') return 'reset';
  return null;
}

export function startZoom(): () => void {
  const stop = followStore(() => {
    const settings = machineSettingsStore.get()?.settings;
    if (!settings) return;
    const factor = normaliseZoom(settings.ui_zoom ?? 1);
    if (factor === appliedZoom) return;
    appliedZoom = factor;
    setWebviewZoom(factor);
  });
  if (zoomInstalled) return stop;
  zoomInstalled = true;
  const onKey = (e: KeyboardEvent) => {
    const action = zoomKey(e);
    if (!action) return;
    e.preventDefault();
    const now = currentZoom();
    const next = action === 'reset' ? 1 : normaliseZoom(now + (action === 'in' ? ZOOM_STEP : -ZOOM_STEP));
    saveZoom(next).catch(() => {});
  };
  window.addEventListener('keydown', onKey);
  return () => {
    stop();
    window.removeEventListener('keydown', onKey);
    zoomInstalled = false;
  };
}
