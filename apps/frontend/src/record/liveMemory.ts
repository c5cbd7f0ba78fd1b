// What this window set on a running recording (its title and tags), so
// the live view shows them again when the screen is opened anew: the
// core's session record, when it answers, has the last word.
export interface LiveFacts {
  title: string;
  tagIds: string[];
}

const known = new Map<string, LiveFacts>();

export function rememberLive(sessionId: string, facts: Partial<LiveFacts>): void {
  const was = known.get(sessionId) ?? { title: '', tagIds: [] };
  known.set(sessionId, { ...was, ...facts });
}

export function recalledLive(sessionId: string): LiveFacts | null {
  return known.get(sessionId) ?? null;
}
