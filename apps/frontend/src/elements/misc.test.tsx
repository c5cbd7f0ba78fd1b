import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { Banner } from './Banner';
import { EmptyState, Field, PageHeader } from './blocks';
import { FindBar } from './FindBar';
import { RowMenu } from './RowMenu';

describe('row menu', () => {
  it('leaves out items without a label, separates and runs the chosen one', async () => {
    const rename = vi.fn();
    const remove = vi.fn();
    render(
      <RowMenu
        items={[
          { label: '', onSelect: () => {}, separated: true },
          { label: 'Rename', onSelect: rename, separated: true },
          { label: 'Locked', onSelect: () => {}, disabled: true },
          { label: 'Delete', onSelect: remove, danger: true, separated: true },
        ]}
      />,
    );
    await userEvent.click(screen.getByRole('button', { name: 'Row actions' }));
    const menu = screen.getByRole('menu');
    expect(menu.querySelectorAll('hr')).toHaveLength(1);
    expect((screen.getByRole('menuitem', { name: 'Locked' }) as HTMLButtonElement).disabled).toBe(true);
    await userEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
    expect(remove).toHaveBeenCalledOnce();
    expect(screen.queryByRole('menu')).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: 'Row actions' }));
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('has no menu without items and is disabled while busy', () => {
    const { container } = render(<RowMenu items={[{ onSelect: () => {} }]} />);
    expect(container.textContent).toBe('');
    render(<RowMenu label="Session actions" busy items={[{ label: 'A', onSelect: () => {} }]} />);
    const button = screen.getByRole('button', { name: 'Session actions' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.textContent).toBe('…');
  });
});

describe('find bar', () => {
  it('opens on Ctrl+F, searches with Enter and Shift+Enter, closes with Escape', async () => {
    const find = vi.fn(() => true);
    (window as unknown as { find: typeof find }).find = find;
    render(<FindBar />);
    expect(screen.queryByPlaceholderText('Find in page…')).toBeNull();
    await userEvent.keyboard('{Control>}{Shift>}f{/Shift}{/Control}');
    expect(screen.queryByPlaceholderText('Find in page…')).toBeNull();
    await userEvent.keyboard('{Control>}f{/Control}');
    const field = screen.getByPlaceholderText('Find in page…');
    await userEvent.click(field);
    await userEvent.keyboard('{Enter}');
    expect(find).not.toHaveBeenCalled();
    await userEvent.type(field, 'budget{Enter}');
    expect(find).toHaveBeenLastCalledWith('budget', false, false, true);
    await userEvent.keyboard('{Shift>}{Enter}{/Shift}');
    expect(find).toHaveBeenLastCalledWith('budget', false, true, true);
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByPlaceholderText('Find in page…')).toBeNull();
    // The text typed earlier is kept.
    await userEvent.keyboard('{Control>}f{/Control}');
    expect((screen.getByPlaceholderText('Find in page…') as HTMLInputElement).value).toBe('budget');
  });
});

describe('small blocks', () => {
  it('banners of warning and danger kind are alerts with a dismiss button', async () => {
    const dismiss = vi.fn();
    render(
      <>
        <Banner>Info</Banner>
        <Banner kind="danger" onDismiss={dismiss}>
          Disk full
        </Banner>
      </>,
    );
    expect(screen.getAllByRole('alert')).toHaveLength(1);
    await userEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(dismiss).toHaveBeenCalledOnce();
  });

  it('the page header publishes its height on its parent', async () => {
    const observers: ResizeObserverCallback[] = [];
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(cb: ResizeObserverCallback) {
          observers.push(cb);
        }
        observe() {}
        disconnect() {}
      },
    );
    const rect = vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({ height: 72.6 } as DOMRect);
    const { container } = render(
      <div className="page">
        <PageHeader title="Library" subtitle="12 meetings" actions={<button type="button">Import</button>} />
      </div>,
    );
    const page = container.firstElementChild as HTMLElement;
    expect(page.style.getPropertyValue('--page-header-h')).toBe('73px');
    rect.mockReturnValue({ height: 90 } as DOMRect);
    act(() => observers[0]([], {} as ResizeObserver));
    expect(page.style.getPropertyValue('--page-header-h')).toBe('90px');
    expect(screen.getByRole('heading', { level: 1, name: 'Library' })).toBeTruthy();
    vi.unstubAllGlobals();
  });

  it('empty state and labelled field', () => {
    render(
      <>
        <EmptyState title="No meetings yet" body="Record one." inset />
        <Field label="Title" htmlFor="t" tooltip="Shown in the library">
          <input id="t" />
        </Field>
      </>,
    );
    expect(document.querySelector('.empty--inset .empty__title')?.textContent).toBe('No meetings yet');
    expect(screen.getByLabelText('Title').id).toBe('t');
    expect(screen.getByText('Title').title).toBe('Shown in the library');
  });
});
