// Keeps a case that ran out of time from taking the cases after it down.
//
// A case past its time limit is failed, but its function is not stopped: it
// goes on beside the cases that follow, in the same worker (the files share
// their workers, vite.config.ts). React counts the act() scopes open in the
// whole worker in one number, and an act of the late case that ends inside
// another case's act leaves that number off for good: from then on every
// update waits in a queue no act flushes, and each later case fails with
// "overlapping act() calls" and "not configured to support act(...)".
//
// So each case runs in a scope of its own (test/setup.ts), and React's act
// is wrapped before the testing library takes it: when a case ends, an act
// it left open is ended with an error, and an act it starts afterwards
// throws without touching React. Acts outside any case pass unchanged.
import { AsyncLocalStorage } from 'node:async_hooks';
import { createRequire } from 'node:module';
import { setImmediate } from 'node:timers';

interface CaseScope {
  over: boolean;
  // Rejects when the case ends; an act still open then ends with it.
  ended: Promise<never>;
  end: () => void;
}

type Act = (callback: () => unknown) => unknown;

// One store and one wrapper for the worker: the setup file runs again for
// every file the worker takes.
const KEY = Symbol.for('tamsu.case-acts');
const shared = globalThis as { [KEY]?: AsyncLocalStorage<CaseScope> };
const cases = (shared[KEY] ??= new AsyncLocalStorage<CaseScope>());

const react = createRequire(import.meta.url)('react') as { act: Act & { [KEY]?: true } };
if (!react.act[KEY]) {
  const realAct = react.act;
  const act = (callback: () => unknown) => {
    const scope = cases.getStore();
    if (scope === undefined) return realAct(callback);
    if (scope.over) throw new Error('act() called after its case ended (past its time limit?)');
    return realAct(() => {
      const result = callback();
      if (result === null || typeof result !== 'object' || typeof (result as PromiseLike<unknown>).then !== 'function') return result;
      const raced = Promise.race([result as PromiseLike<unknown>, scope.ended]);
      // An act nobody awaits, still open when its case ends, ends quietly.
      raced.catch(() => {});
      return raced;
    });
  };
  react.act = Object.assign(act, { [KEY]: true as const });
}

// Runs `run` (the case, with its beforeEach and afterEach hooks) as one
// case.
export function asCase<T>(run: () => Promise<T>): Promise<T> {
  let reject: (error: Error) => void = () => {};
  const ended = new Promise<never>((_, no) => {
    reject = no;
  });
  // Only an act still open when the case ends takes this up.
  ended.catch(() => {});
  const scope: CaseScope = {
    over: false,
    ended,
    end: () => {
      scope.over = true;
      reject(new Error('the case ended with this act() still open (past its time limit?)'));
    },
  };
  return cases.run(scope, run);
}

// Ends the current case: what it left running can no longer act, and an
// act it left open has given React its scope back once this resolves (a
// turn of the event loop, on the real clock whatever the case faked).
export async function endCase(): Promise<void> {
  cases.getStore()?.end();
  await new Promise<void>((resolve) => setImmediate(resolve));
}

// Runs `fn` outside any case, as the clean-up after a case does.
export function outsideCases<T>(fn: () => T): T {
  return cases.exit(fn);
}
