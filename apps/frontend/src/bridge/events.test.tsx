import { act, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import { useEvent } from './events';
import { copyText, invoke, NO_BRIDGE, windowLabel } from './shell';

afterEach(() => removeFakeCore());

function Listener({ tag, seen }: { tag: string; seen: string[] }) {
  useEvent('library:changed', (payload) => seen.push(`${tag}${payload.session_id}`));
  return null;
}

describe('bridge', () => {
  it('calls the latest handler and removes the listener on unmount', async () => {
    const core = installFakeCore();
    const seen: string[] = [];
    const { rerender, unmount } = render(<Listener tag="a" seen={seen} />);
    await act(() => settle(10));
    await act(() => core.emit('library:changed', { kind: 'added', session_id: '1' }));
    rerender(<Listener tag="b" seen={seen} />);
    await act(() => core.emit('library:changed', { kind: 'added', session_id: '2' }));
    unmount();
    await settle(10);
    expect(core.listens('library:changed')).toBe(false);
    expect(seen).toEqual(['a1', 'b2']);
  });

  it('removes a registration that completes after unmount', async () => {
    const core = installFakeCore();
    const { unmount } = render(<Listener tag="a" seen={[]} />);
    unmount();
    await settle(20);
    expect(core.calls.map((c) => c.command)).toEqual(['plugin:event|listen', 'plugin:event|unlisten']);
  });

  it('passes the window label, failures and the clipboard through', async () => {
    expect(windowLabel()).toBe('');
    await expect(invoke('build_info')).rejects.toBe(NO_BRIDGE);
    const core = installFakeCore({}, 'mini');
    expect(windowLabel()).toBe('mini');
    await expect(invoke('no_such')).rejects.toBe('Command no_such not found');
    // Kept for the harness, which fails a test that makes such a call.
    expect(core.strays.splice(0)).toEqual(['no_such']);
    await copyText('hello');
    expect(core.clipboard).toEqual(['hello']);
    const spy = vi.fn();
    await invoke('build_info').then(spy);
    expect(spy).toHaveBeenCalledWith({ version: '1.3.7', sha: 'f00dfee', tagged: false });
  });
});
