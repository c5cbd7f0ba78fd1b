import { useEffect, useRef } from 'react';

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
