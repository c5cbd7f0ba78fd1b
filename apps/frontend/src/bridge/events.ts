// Listening to core events from components and long-lived code.
import { useEffect, useRef } from 'react';
import { listen, type EventMessage, type EventName, type EventPayload } from './shell';

// Registers a handler and returns the function that removes it, also when
// the registration only completes after removal was asked for.
export function subscribeEvent<E extends EventName>(
  event: E,
  handler: (payload: EventPayload<E>, message: EventMessage<EventPayload<E>>) => void,
): () => void {
  let gone = false;
  let remove: (() => void) | null = null;
  listen(event, (message) => {
    if (!gone) handler(message.payload, message);
  })
    .then((unlisten) => {
      if (gone) unlisten();
      else remove = unlisten;
    })
    .catch(() => {});
  return () => {
    gone = true;
    remove?.();
  };
}

// Registers on mount and removes on unmount. The handler of the latest
// render is the one called.
export function useEvent<E extends EventName>(
  event: E,
  handler: (payload: EventPayload<E>, message: EventMessage<EventPayload<E>>) => void,
): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => subscribeEvent(event, (payload, message) => latest.current(payload, message)), [event]);
}
