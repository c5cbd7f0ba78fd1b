// Core answers shared by the browser harness and the interface benchmark.

export const SNAPSHOT_NONE = () => null;

// The answers that take the start gate to the frame, with `over` on top.
export function gateCommands(over = {}) {
  const machine = { nerd_mode: false, appearance: 'light', css_theme: null, ui_zoom: 1, show_tray_icon: true, minimize_on_close: null };
  return {
    eula_status: () => true,
    consent_status: () => true,
    bootstrap_status: () => ({ has_bootstrap: true, profile_dir: '/home/ana/Tamsu', env_override: null }),
    vault_status: () => ({ vault_exists: true, unlocked: true }),
    encryption_status: () => ({ content_key: 'ok', words_pending: false, migration: { done: 0, total: 0 } }),
    set_clock_hour12: () => null,
    resolve_close_prompt: () => null,
    recording_snapshot: SNAPSHOT_NONE,
    read_settings: () => ({ nav_order: null, auto_update_check: true, reminder_lead_seconds: 60 }),
    machine_settings: () => ({ machine: 'desk-1', settings: { ...machine } }),
    update_machine_settings: ({ patch }) => {
      Object.assign(machine, patch);
      return null;
    },
    reduce_transparency: () => true,
    download_queue_status: () => [],
    'plugin:window|theme': () => 'light',
    'plugin:window|set_theme': () => null,
    'plugin:webview|set_webview_zoom': () => null,
    ...over,
  };
}
