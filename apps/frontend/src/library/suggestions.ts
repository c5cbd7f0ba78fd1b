// Tag suggestions per session, shared by the library's rows and the session
// detail: one answer a session until the library says it changed. A failed
// ask is not kept, so the next look asks again.
import { api } from '../bridge/api';
import { has, needs } from '../bridge/needs';
import { Observable } from '../bridge/observable';
import { subscribeLibrary, tagCache } from '../bridge/stores';
import type { TagSuggestions } from '../bridge/types';

export const TAG_SUGGESTIONS = needs('tag suggestions of a session', ['tag_suggest_for_session']);

const cache = new Map<string, TagSuggestions>();
const asking = new Map<string, Promise<TagSuggestions | null>>();
// Bumped by each change of a session: an ask from before it is neither
// joined nor kept.
const changes = new Map<string, number>();
const stamp = (sessionId: string) => changes.get(sessionId) ?? 0;
// An ask dropped so tells the views, which ask again.
function changed(sessionId: string): void {
  changes.set(sessionId, (changes.get(sessionId) ?? 0) + 1);
  if (asking.delete(sessionId)) suggestionsVersion.set(suggestionsVersion.get() + 1);
}
// Bumped on every change of the cache, for the views that show it.
export const suggestionsVersion = new Observable(0);
let watching = false;

function watch(): void {
  if (watching) return;
  watching = true;
  subscribeLibrary((change) => {
    if (change.session_id === '') return;
    changed(change.session_id);
    if (cache.delete(change.session_id)) suggestionsVersion.set(suggestionsVersion.get() + 1);
  });
  let tags = tagCache.get();
  tagCache.subscribe(() => {
    if (tagCache.get() === tags) return;
    tags = tagCache.get();
    cache.clear();
    suggestionsVersion.set(suggestionsVersion.get() + 1);
  });
}

export function cachedSuggestions(sessionId: string): TagSuggestions | undefined {
  return cache.get(sessionId);
}

export function forgetSuggestions(sessionId: string): void {
  changed(sessionId);
  if (cache.delete(sessionId)) suggestionsVersion.set(suggestionsVersion.get() + 1);
}

export function loadSuggestions(sessionId: string): Promise<TagSuggestions | null> {
  watch();
  const known = cache.get(sessionId);
  if (known) return Promise.resolve(known);
  if (!has(TAG_SUGGESTIONS)) return Promise.resolve(null);
  let running = asking.get(sessionId);
  if (!running) {
    const asked = stamp(sessionId);
    const mine: Promise<TagSuggestions | null> = api
      .tagSuggestForSession(sessionId)
      .then((answer) => {
        if (stamp(sessionId) === asked) {
          cache.set(sessionId, answer);
          suggestionsVersion.set(suggestionsVersion.get() + 1);
        }
        return answer;
      })
      .catch(() => null)
      .finally(() => {
        if (asking.get(sessionId) === mine) asking.delete(sessionId);
      });
    running = mine;
    asking.set(sessionId, running);
  }
  return running;
}
