// What this window set on a running recording (its title and tags, and
// whether it muted the microphone), so the live view shows them again when
// the screen is opened anew: the core's session record, when it answers,
// has the last word on title and tags; the mute the core keeps until it is
// undone, and no answer of the core tells it, so it is also kept in the
// window's storage for a page loaded again during the recording.
export interface LiveFacts {
  title: string;
  tagIds: string[];
  muted?: boolean;
}

const known = new Map<string, LiveFacts>();

// The last recording's mute, as { session, muted }.
const MUTED_KEY = 'tamsu.live.muted';

function storedMute(sessionId: string): boolean | undefined {
  try {
    const kept = JSON.parse(localStorage.getItem(MUTED_KEY) ?? 'null') as { session?: unknown; muted?: unknown } | null;
    return kept && kept.session === sessionId && typeof kept.muted === 'boolean' ? kept.muted : undefined;
  } catch {
    return undefined;
  }
}

export function rememberLive(sessionId: string, facts: Partial<LiveFacts>): void {
  const was = known.get(sessionId) ?? { title: '', tagIds: [] };
  known.set(sessionId, { ...was, ...facts });
  if (facts.muted === undefined) return;
  try {
    localStorage.setItem(MUTED_KEY, JSON.stringify({ session: sessionId, muted: facts.muted }));
  } catch {
    // A storage that refuses only loses the mute at the next load.
  }
}

export function recalledLive(sessionId: string): LiveFacts | null {
  const facts = known.get(sessionId);
  if (facts) return facts;
  const muted = storedMute(sessionId);
  return muted === undefined ? null : { title: '', tagIds: [], muted };
}
