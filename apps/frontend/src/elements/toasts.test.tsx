import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

async function fresh() {
  vi.resetModules();
  const toasts = await import('./toasts');
  const { ToastStack } = await import('./ToastStack');
  return { ...toasts, ToastStack };
}

beforeEach(() => {
  vi.useRealTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('toasts', () => {
  it('the same id replaces a toast in place', async () => {
    const { showToast, toastList } = await fresh();
    showToast({ id: 'a', severity: 'info', title: 'A' });
    showToast({ id: 'b', severity: 'info', title: 'B' });
    showToast({ id: 'a', severity: 'done', title: 'A2' });
    expect(toastList.get().map((t) => [t.id, t.title])).toEqual([
      ['a', 'A2'],
      ['b', 'B'],
    ]);
  });

  it('a user dismissal holds until the content changes', async () => {
    const { showToast, dismissToast, toastList } = await fresh();
    const onDismiss = vi.fn();
    showToast({ id: 'x', severity: 'warning', title: 'Low disk', body: '2 GB left', onDismiss });
    dismissToast('x', true);
    expect(onDismiss).toHaveBeenCalledOnce();
    showToast({ id: 'x', severity: 'warning', title: 'Low disk', body: '2 GB left' });
    expect(toastList.get()).toEqual([]);
    showToast({ id: 'x', severity: 'warning', title: 'Low disk', body: '1 GB left' });
    expect(toastList.get()).toHaveLength(1);
  });

  it('a programmatic dismissal of a toast not shown forgets the user dismissal', async () => {
    const { showToast, dismissToast, toastList } = await fresh();
    showToast({ id: 'x', severity: 'error', title: 'Failed' });
    dismissToast('x', true);
    dismissToast('x', true);
    showToast({ id: 'x', severity: 'error', title: 'Failed' });
    expect(toastList.get()).toEqual([]);
    dismissToast('x', false);
    showToast({ id: 'x', severity: 'error', title: 'Failed' });
    expect(toastList.get()).toHaveLength(1);
  });

  it('auto-dismisses all but working toasts; a new show restarts the delay', async () => {
    vi.useFakeTimers();
    const { showToast, toastList } = await fresh();
    showToast({ id: 'w', severity: 'working', title: 'Saving', autoDismissMs: 1000 });
    showToast({ id: 'd', severity: 'done', title: 'Saved', autoDismissMs: 1000 });
    vi.advanceTimersByTime(800);
    showToast({ id: 'd', severity: 'done', title: 'Saved again', autoDismissMs: 1000 });
    vi.advanceTimersByTime(800);
    expect(toastList.get().map((t) => t.id)).toEqual(['w', 'd']);
    vi.advanceTimersByTime(200);
    expect(toastList.get().map((t) => t.id)).toEqual(['w']);
    vi.advanceTimersByTime(60_000);
    expect(toastList.get().map((t) => t.id)).toEqual(['w']);
    // After an auto-dismissal the same toast shows again.
    showToast({ id: 'd', severity: 'done', title: 'Saved again' });
    expect(toastList.get().map((t) => t.id)).toEqual(['w', 'd']);
  });

  it('renders progress, actions and the dismiss button; buttons do not click the toast', async () => {
    const { showToast, ToastStack } = await fresh();
    const onClick = vi.fn();
    const action = vi.fn();
    render(<ToastStack />);
    act(() => {
      showToast({ id: 'p', severity: 'working', title: 'Copying', body: 'a.wav', progress: 1.7, onClick, actions: [{ label: 'Stop', onClick: action, primary: true }] });
      showToast({ id: 'q', severity: 'working', title: 'Thinking' });
    });
    expect(screen.getByRole('status')).toBeTruthy();
    const bars = document.querySelectorAll('.bgfin-toast__bar');
    expect((bars[0] as HTMLElement).style.width).toBe('100%');
    expect(bars[1].classList.contains('bgfin-toast__bar--indeterminate')).toBe(true);
    await userEvent.click(screen.getByText('Stop'));
    expect(action).toHaveBeenCalledOnce();
    expect(onClick).not.toHaveBeenCalled();
    await userEvent.click(screen.getByText('Copying'));
    expect(onClick).toHaveBeenCalledOnce();
    await userEvent.click(screen.getAllByRole('button', { name: 'Dismiss' })[0]);
    expect(screen.queryByText('Copying')).toBeNull();
  });
});
