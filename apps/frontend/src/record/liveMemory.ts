// What this window set on a running recording (its title and tags, and
// whether it muted the microphone), so the live view shows them again when
// the screen is opened anew: the core's session record, when it answers,
// has the last word on title and tags; the mute the core keeps until it is
// undone, and no answer of the core tells it.
export interface LiveFacts {
  title: string;
  tagIds: string[];
  muted?: boolean;
}

const known = new Map<string, LiveFacts>();

export function rememberLive(sessionId: string, facts: Partial<LiveFacts>): void {
  const was = known.get(sessionId) ?? { title: '', tagIds: [] };
  known.set(sessionId, { ...was, ...facts });
}

export function recalledLive(sessionId: string): LiveFacts | null {
  return known.get(sessionId) ?? null;
}
