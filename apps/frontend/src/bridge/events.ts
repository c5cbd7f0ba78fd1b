// Listening to core events from components.
import { useEffect, useRef } from 'react';
import { listen, type EventMessage, type EventName, type EventPayload, type Unlisten } from './shell';

// Registers on mount and removes on unmount, also when the registration
// only completes after the component has gone. The handler of the latest
// render is the one called.
export function useEvent<E extends EventName>(
  event: E,
  handler: (payload: EventPayload<E>, message: EventMessage<EventPayload<E>>) => void,
): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let gone = false;
    let remove: Unlisten | null = null;
    listen(event, (message) => {
      if (!gone) latest.current(message.payload, message);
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
  }, [event]);
}
