// What happens when a recording's processing starts: the session leaves the
// active recording at once, its background job takes over and the library
// shows it.
import { handOffSession } from '../bridge/stores';
import { setRoute } from './route';
import { slots } from './slots';

// The record screen's own finish handler, when it has one.
let finishHandler: ((sessionId: string) => void) | null = null;

export function setFinishHandler(handler: ((sessionId: string) => void) | null): void {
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
