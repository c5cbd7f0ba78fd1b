// Core answers that take the start gate straight to the frame, for tests
// that need the frame; each can be replaced.
import type { Handler } from './core.mjs';

export const MACHINE = 'desk-1';

export function machineSettings(over: Record<string, unknown> = {}) {
  return {
    machine: MACHINE,
    settings: { nerd_mode: false, appearance: 'system', css_theme: null, ui_zoom: 1, show_tray_icon: true, minimize_on_close: null, ...over },
  };
}

export function passingGate(over: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    eula_status: () => true,
    consent_status: () => true,
    bootstrap_status: () => ({ has_bootstrap: true, profile_dir: '/p', env_override: null }),
    vault_status: () => ({ vault_exists: true, unlocked: true }),
    encryption_status: () => ({ content_key: 'ok', words_pending: false, migration: { done: 0, total: 0 } }),
    set_clock_hour12: () => null,
    resolve_close_prompt: () => null,
    recording_snapshot: () => null,
    read_settings: () => ({ nav_order: null, auto_update_check: false, reminder_lead_seconds: 60 }),
    machine_settings: () => machineSettings(),
    reduce_transparency: () => false,
    download_queue_status: () => [],
    'plugin:window|theme': () => 'light',
    'plugin:window|set_theme': () => null,
    'plugin:webview|set_webview_zoom': () => null,
    ...over,
  };
}
