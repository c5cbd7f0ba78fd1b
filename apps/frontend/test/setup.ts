import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// findBy and waitFor give up after this long. The default second is too
// little on a busy machine (CI runs the suite beside other work), and a
// passing wait returns as soon as its condition holds, so a longer limit
// costs nothing when all is well.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
});
