import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';
import { takeStrays } from './fake-core/inProcess';

// findBy and waitFor give up after this long. The default second is too
// little on a busy machine (CI runs the suite beside other work), and a
// passing wait returns as soon as its condition holds, so a longer limit
// costs nothing when all is well.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
  // A screen that calls a command the core's table lacks would show the
  // user the shell's "Command … not found".
  const strays = takeStrays({ forget: true });
  if (strays.length > 0) throw new Error(`called outside the core's table: ${[...new Set(strays)].join(', ')}`);
});
