// Settings files the core found damaged and moved aside: the defaults are in
// use until the user sets things again. A toast the user closed stays closed
// (the toast list remembers it).
import { api } from '../bridge/api';
import type { SetAsideSettingsFile } from '../bridge/contract.gen';
import { showToast, type Toast } from '../elements/toasts';

export function setAsideSettingsToast(file: SetAsideSettingsFile): Toast {
  return {
    id: `settings-set-aside:${file.kept_as}`,
    severity: 'warning',
    title: 'Settings',
    body: `${file.file} was damaged and set aside as ${file.kept_as}. Default settings are in use; set again what you had changed.`,
  };
}

// Asks the core which files it moved aside. The first read happens before
// the window opens, so this runs at start and again whenever settings
// change.
export async function tellSetAsideSettings(): Promise<void> {
  let files: SetAsideSettingsFile[];
  try {
    files = await api.settingsSetAside();
  } catch {
    return;
  }
  for (const file of files) showToast(setAsideSettingsToast(file));
}
