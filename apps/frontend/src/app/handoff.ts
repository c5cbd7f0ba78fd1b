// What happens when a recording's processing starts: the session leaves the
// active recording at once, its background job takes over and the library
// shows it.
import { handOffSession } from '../bridge/stores';
import { setRoute } from './route';
import { slots } from './slots';

// The record screen's own finish handler, when it has one.
let finishHandler: ((sessionId: string) => void) | null = null;

// Registers the one finish handler; `null` with the handler to remove
// removes it only while it is still the registered one.
export function setFinishHandler(
  handler: ((sessionId: string) => void) | null,
  removing?: (sessionId: string) => void,
): void {
  if (handler === null && removing !== undefined && finishHandler !== removing) return;
  finishHandler = handler;
}

export function handOff(sessionId: string, title: string): void {
  handOffSession(sessionId);
  slots.startCascadeJob(sessionId, title);
  setRoute({ name: 'library', sessionId });
}

// The core asks to finish the current recording (the tray, the mini bar).
export function finishRequested(sessionId: string | null | undefined): void {
  if (!sessionId) return;
  if (finishHandler) finishHandler(sessionId);
  else handOff(sessionId, sessionId);
}
