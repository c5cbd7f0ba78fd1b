// The settings frame's profile folder actions, which the Profile section's
// buttons call: move the profile to another folder, or switch to another
// profile. Both end with the program restarting into the other folder; a
// failure is said through `say` (the frame's line under the section).
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { askConfirm } from '../elements/Confirm';

type Say = (text: string | null) => void;

const oldText = (old: string | null) => old ?? '(unknown)';

export async function moveProfile(old: string | null, say: Say, setMoving: (moving: boolean) => void): Promise<void> {
  say(null);
  let path: string | null;
  try {
    path = await api.pickDirectory('profile-move');
  } catch (e) {
    say(errorText(e));
    return;
  }
  if (!path) return;
  const confirmed = await askConfirm({
    title: `Move all data to ${path}?`,
    body: `Tamsu will restart into the new location. Old data at ${oldText(old)} will remain in place until you delete it manually.`,
    confirmLabel: 'Move profile',
    danger: true,
  });
  if (!confirmed) return;
  setMoving(true);
  try {
    // The program restarts into the new folder; the flag stays until then.
    await api.moveProfile(path);
  } catch (e) {
    say(errorText(e));
    setMoving(false);
  }
}

export async function switchProfile(old: string | null, say: Say): Promise<void> {
  say(null);
  try {
    const path = await api.pickDirectory('profile-switch');
    if (!path) return;
    const probe = await api.probeProfileDir(path);
    if (probe.is_current) {
      say('That is already the current profile directory.');
      return;
    }
    const confirmed = await askConfirm(
      probe.has_profile
        ? {
            title: 'Switch to this profile?',
            body: `Tamsu will restart into ${path}. If its vault uses a passphrase, you'll need it to unlock. Your current profile stays intact at ${oldText(old)}.`,
            confirmLabel: 'Switch & restart',
          }
        : {
            title: probe.empty ? 'Create a new profile here?' : 'Folder is not a Tamsu profile — create one here?',
            body: `Tamsu will restart and set up a fresh profile in ${path}. Your current profile stays intact at ${oldText(old)}.`,
            confirmLabel: 'Create & restart',
          },
    );
    if (!confirmed) return;
    await api.switchProfile(path);
  } catch (e) {
    say(errorText(e));
  }
}
