import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { ConfirmDialog, ConfirmHost, askChoice, askConfirm, showAlert } from './Confirm';

describe('confirm dialog', () => {
  it('gives the focus back to what opened it, however it closes', async () => {
    render(
      <>
        <button type="button">Delete meeting</button>
        <ConfirmHost />
      </>,
    );
    const opener = screen.getByRole('button', { name: 'Delete meeting' });
    for (const close of [() => userEvent.keyboard('{Escape}'), () => userEvent.click(screen.getByRole('button', { name: 'OK' }))]) {
      opener.focus();
      let answer: Promise<boolean> = Promise.resolve(false);
      act(() => {
        answer = askConfirm({ title: 'Delete?' });
      });
      expect(document.activeElement).toBe(screen.getByRole('button', { name: 'OK' }));
      await close();
      await answer;
      expect(screen.queryByRole('dialog')).toBeNull();
      expect(document.activeElement).toBe(opener);
    }
  });

  it('Escape closes only the top-most of two open dialogs', async () => {
    const first = vi.fn();
    const second = vi.fn();
    render(
      <>
        <ConfirmDialog request={{ title: 'First' }} onCancel={first} onConfirm={() => {}} />
        <ConfirmDialog request={{ title: 'Second' }} onCancel={second} onConfirm={() => {}} />
      </>,
    );
    await userEvent.keyboard('{Escape}');
    expect(second).toHaveBeenCalledOnce();
    expect(first).not.toHaveBeenCalled();
  });

  it('a typed confirmation enables the button only for the exact text', async () => {
    const onConfirm = vi.fn();
    render(<ConfirmDialog request={{ title: 'Delete all', typedConfirm: 'DELETE', danger: true, confirmLabel: 'Delete' }} onCancel={() => {}} onConfirm={onConfirm} />);
    const field = screen.getByPlaceholderText('DELETE');
    expect(document.activeElement).toBe(field);
    const button = screen.getByRole('button', { name: 'Delete' }) as HTMLButtonElement;
    await userEvent.type(field, 'delete');
    expect(button.disabled).toBe(true);
    await userEvent.clear(field);
    await userEvent.type(field, 'DELETE');
    expect(button.disabled).toBe(false);
    await userEvent.click(button);
    expect(onConfirm).toHaveBeenCalledOnce();
  });

  it('a running confirm cannot be cancelled; a failure shows its sentence for the user', async () => {
    let fail!: (e: unknown) => void;
    const onCancel = vi.fn();
    render(
      <ConfirmDialog
        request={{ title: 'Reset', confirmLabel: 'Reset' }}
        onCancel={onCancel}
        onConfirm={() => new Promise<void>((_, reject) => (fail = reject))}
      />,
    );
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Reset' }));
    await userEvent.click(screen.getByRole('button', { name: 'Reset' }));
    expect(screen.getByRole('button', { name: 'Working…' })).toBeTruthy();
    await userEvent.keyboard('{Escape}');
    await userEvent.click(document.querySelector('.modal-backdrop') as Element);
    expect(onCancel).not.toHaveBeenCalled();
    await act(async () => fail({ code: 'TAMSU-E003', friendly: 'Could not reset.', message: 'io: locked' }));
    expect(screen.getByText('Could not reset. (TAMSU-E003)')).toBeTruthy();
    expect(screen.queryByText(/io: locked/)).toBeNull();
    expect((screen.getByRole('button', { name: 'Reset' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('clicks inside the dialog do not reach the backdrop; a backdrop click cancels', async () => {
    const onCancel = vi.fn();
    render(<ConfirmDialog request={{ title: 'Leave?', body: 'Unsaved notes.' }} onCancel={onCancel} onConfirm={() => {}} />);
    await userEvent.click(screen.getByText('Unsaved notes.'));
    expect(onCancel).not.toHaveBeenCalled();
    await userEvent.click(document.querySelector('.modal-backdrop') as Element);
    expect(onCancel).toHaveBeenCalledOnce();
  });
});

describe('global confirmations', () => {
  it('a second request ends the first as cancelled', async () => {
    render(<ConfirmHost />);
    let first!: Promise<boolean>;
    let second!: Promise<string>;
    act(() => {
      first = askConfirm({ title: 'One' });
    });
    act(() => {
      second = askChoice({ title: 'Two', alternateLabel: 'Keep both' });
    });
    expect(await first).toBe(false);
    expect(screen.queryByText('One')).toBeNull();
    expect(document.querySelector('.modal-backdrop--elevated')).toBeTruthy();
    await userEvent.click(screen.getByRole('button', { name: 'Keep both' }));
    expect(await second).toBe('alternate');
    expect(screen.queryByText('Two')).toBeNull();
  });

  it('an alert has one button', async () => {
    render(<ConfirmHost />);
    let done!: Promise<void>;
    act(() => {
      done = showAlert({ title: 'Saved', okLabel: 'Fine' });
    });
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Fine']);
    await userEvent.click(screen.getByRole('button', { name: 'Fine' }));
    await done;
  });
});
