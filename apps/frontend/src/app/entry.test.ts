import { describe, expect, it } from 'vitest';
import { isDeveloperKey, viewFor } from './entry';

const key = (init: KeyboardEventInit) => new KeyboardEvent('keydown', init);

describe('the entry', () => {
  it.each([
    [{ key: 'F12' }, true],
    [{ key: 'I', ctrlKey: true, shiftKey: true }, true],
    [{ key: 'j', ctrlKey: true, shiftKey: true }, true],
    [{ key: 'C', ctrlKey: true, shiftKey: true }, true],
    [{ key: 'U', ctrlKey: true }, true],
    [{ key: 'c', ctrlKey: true }, false],
    [{ key: 'i', shiftKey: true }, false],
    [{ key: '=', ctrlKey: true }, false],
  ])('%j is a developer key: %s', (init, expected) => {
    expect(isDeveloperKey(key(init))).toBe(expected);
  });

  it('mounts the small views by label and the main application otherwise', () => {
    expect(['mini', 'reminder', 'main', ''].map(viewFor)).toEqual(['mini', 'reminder', 'main', 'main']);
  });
});
