// First: React's act is wrapped before the testing library takes it.
import { asCase, endCase, outsideCases } from './caseActs';
import { cleanup, configure } from '@testing-library/react';
import { afterEach, aroundEach } from 'vitest';
import { takeStrays } from './fake-core/inProcess';

// findBy and waitFor give up after this long. The default second is too
// little on a busy machine (CI runs the suite beside other work), and a
// passing wait returns as soon as its condition holds, so a longer limit
// costs nothing when all is well.
configure({ asyncUtilTimeout: 5000 });

// The finalization status polls a test started (src/status/sessionStatus.ts
// keeps them page-wide): a module copy the next test no longer sees would
// go on calling that test's core once a second.
const FINALIZE_STATUS_POLLS = Symbol.for('tamsu.finalize-status-polls');

// Each case in a scope of its own, which its afterEach ends before the
// clean-up: what a case past its time limit leaves running cannot act on
// the cases after it (test/caseActs.ts).
aroundEach((runTest) => asCase(runTest));

afterEach(async () => {
  await endCase();
  outsideCases(cleanup);
  const polls = (globalThis as { [FINALIZE_STATUS_POLLS]?: Set<ReturnType<typeof setInterval>> })[FINALIZE_STATUS_POLLS];
  for (const poll of polls ?? []) clearInterval(poll);
  polls?.clear();
  // A screen that calls a command the core's table lacks would show the
  // user the shell's "Command … not found".
  const strays = takeStrays({ forget: true });
  if (strays.length > 0) throw new Error(`called outside the core's table: ${[...new Set(strays)].join(', ')}`);
});
