// Which calendar event the reminder scheduler announces next.
import type { CalendarEvent } from '../bridge/contract.gen';

// Events start within the lead time, or at most 30 s ago. A recurring event
// shares its uid across occurrences, so an occurrence is known by its uid
// and start together.
export function reminderKey(event: CalendarEvent): string {
  return `${event.uid}\u0000${event.start_unix_seconds}`;
}

export function pickReminder(
  events: readonly CalendarEvent[],
  nowSeconds: number,
  leadSeconds: number,
  reminded: ReadonlySet<string>,
): CalendarEvent | null {
  let best: CalendarEvent | null = null;
  for (const event of events) {
    if (reminded.has(reminderKey(event))) continue;
    const delta = event.start_unix_seconds - Math.floor(nowSeconds);
    if (delta > leadSeconds || delta <= -30) continue;
    if (best === null || event.start_unix_seconds < best.start_unix_seconds) best = event;
  }
  return best;
}

// What the scheduler announced, kept for the page's life rather than the
// frame's: the frame is built again at every lock and unlock of the vault,
// and an event announced before it must neither be announced again nor
// be lost to the reminder's "Open".
export const announced: { keys: Set<string>; last: CalendarEvent | null } = { keys: new Set(), last: null };

export function leadTime(setting: number | null | undefined): number {
  return typeof setting === 'number' && Number.isFinite(setting) ? setting : 60;
}
