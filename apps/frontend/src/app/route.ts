// The frame's current screen and the ways to change it. Module state, so the
// listeners and toasts that open screens reach it without the frame's
// render tree.
import { Observable, useObservable } from '../bridge/observable';
import { activeRecording } from '../bridge/stores';
import type { OpenRequest } from '../session/detail';

export interface EventSeed {
  title?: string | null;
  tag?: string | null;
  [key: string]: unknown;
}

export type Route =
  | { name: 'library'; sessionId?: string; focus?: OpenRequest }
  | { name: 'recording'; eventSeed?: EventSeed }
  | { name: 'calendar' }
  | { name: 'search'; query?: string }
  | { name: 'history' }
  | { name: 'workflows' }
  | { name: 'analyzer' }
  | { name: 'settings'; section?: string }
  | { name: 'wizard' };

export type RouteName = Route['name'];

export const INITIAL_ROUTE: Route = { name: 'library' };

const current = new Observable<Route>(INITIAL_ROUTE);

export const routeStore = { get: current.get, subscribe: current.subscribe };

export function setRoute(route: Route): void {
  current.set(route);
}

export function useRoute(): Route {
  return useObservable(routeStore);
}

// One screen at a time may ask before the rail takes the user elsewhere.
type LeaveGuard = () => Promise<boolean>;
let leaveGuard: LeaveGuard | null = null;

// Returns the function that removes the guard (only while it is still the
// registered one).
export function setLeaveGuard(guard: LeaveGuard): () => void {
  leaveGuard = guard;
  return () => {
    if (leaveGuard === guard) leaveGuard = null;
  };
}

export async function mayLeave(): Promise<boolean> {
  if (!leaveGuard) return true;
  try {
    return await leaveGuard();
  } catch {
    return false;
  }
}

// The rail's way: asks the guard first.
export async function navigate(route: Route): Promise<void> {
  if (await mayLeave()) setRoute(route);
}

// A recording's own session opens on the record screen; any other in the
// library.
export function openSession(sessionId: string, focus?: OpenRequest): void {
  const active = activeRecording();
  if (active && (active.state === 'recording' || active.state === 'paused') && active.session_id === sessionId) {
    setRoute({ name: 'recording' });
    return;
  }
  setRoute(focus === undefined ? { name: 'library', sessionId } : { name: 'library', sessionId, focus });
}

// Opens a session from a toast: the session detail then shows its summary.
// A detail that is not on screen yet (the library loads its list first)
// takes the tab from the route; one already showing the session hears the
// event.
export function openSessionSummary(sessionId: string): void {
  openSession(sessionId, { tab: 'summary' });
  window.dispatchEvent(new CustomEvent('tamsu:show-summary', { detail: { sessionId } }));
}
