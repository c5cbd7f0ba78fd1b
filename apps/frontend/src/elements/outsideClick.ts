// The outside-click rule: while an element is open, a mouse press outside
// all of its parts closes it, and so does Escape unless the element handles
// Escape itself.
import { useEffect, useRef, type RefObject } from 'react';

export function useOutsideClick(
  open: boolean,
  parts: RefObject<HTMLElement | null>[],
  close: () => void,
  escape = true,
): void {
  const latest = useRef({ parts, close });
  latest.current = { parts, close };
  useEffect(() => {
    if (!open) return undefined;
    const onPress = (e: MouseEvent) => {
      const target = e.target as Node | null;
      const inside = latest.current.parts.some((ref) => ref.current && target && ref.current.contains(target));
      if (!inside) latest.current.close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      // Taken here, the key closes no dialog around the element.
      e.preventDefault();
      latest.current.close();
    };
    document.addEventListener('mousedown', onPress);
    if (escape) document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPress);
      if (escape) document.removeEventListener('keydown', onKey);
    };
  }, [open, escape]);
}
