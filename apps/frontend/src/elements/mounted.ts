import { useEffect, useRef } from 'react';

import { errorText } from '../bridge/errors';

// True while the component is on screen: an answer that arrives after the
// user has moved on must not set the state of a component that is gone.
export function useMounted(): { readonly current: boolean } {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

// Runs `work` with the busy flag up; what it throws becomes the error line.
// Neither is set once the component is gone.
export async function runWhileShown(
  shown: { readonly current: boolean },
  setBusy: (busy: boolean) => void,
  setError: (text: string) => void,
  work: () => Promise<void>,
): Promise<void> {
  setBusy(true);
  try {
    await work();
  } catch (e) {
    if (shown.current) setError(errorText(e));
  } finally {
    if (shown.current) setBusy(false);
  }
}
