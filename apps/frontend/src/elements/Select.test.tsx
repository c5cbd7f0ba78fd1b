import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Select, TYPE_AHEAD_MS, type SelectOption } from './Select';

const OPTIONS: SelectOption[] = [
  { value: 'apple', label: 'Apple' },
  { value: 'mango', label: 'Mango' },
  { value: 'maple', label: 'Maple', disabled: true },
  { value: 'marble', label: 'Marble' },
  { value: 'melon', label: 'Melon' },
];

function Harness({ onChange = () => {}, onOpen }: { onChange?: (v: string) => void; onOpen?: () => void }) {
  const [value, setValue] = useState('apple');
  return (
    <Select
      label="Fruit"
      value={value}
      options={OPTIONS}
      onOpen={onOpen}
      onChange={(v) => {
        setValue(v);
        onChange(v);
      }}
    />
  );
}

const trigger = () => screen.getByRole('button', { name: 'Fruit' });
const active = () => document.querySelector('[data-active="true"]')?.textContent;

afterEach(() => {
  vi.useRealTimers();
});

describe('select', () => {
  it('type-ahead joins keys within 900 ms and starts over after a longer pause', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(10_000);
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    trigger().focus();
    await userEvent.keyboard('{ArrowDown}');
    expect(active()).toBe('Apple');
    await userEvent.keyboard('m');
    expect(active()).toBe('Mango');
    vi.setSystemTime(10_000 + TYPE_AHEAD_MS - 1);
    await userEvent.keyboard('a');
    // "ma" from after Mango: Maple is disabled, Marble matches.
    expect(active()).toBe('Marble');
    vi.setSystemTime(10_000 + 2 * TYPE_AHEAD_MS + 5);
    await userEvent.keyboard('a');
    expect(active()).toBe('Apple');
    expect(onChange).not.toHaveBeenCalled();
  });

  it('type-ahead while closed chooses at once', async () => {
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    trigger().focus();
    await userEvent.keyboard('e');
    expect(onChange).not.toHaveBeenCalled();
    await userEvent.keyboard('{Control>}m{/Control}');
    expect(onChange).not.toHaveBeenCalled();
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(Date.now() + 5000);
    await userEvent.keyboard('m');
    expect(onChange).toHaveBeenCalledWith('mango');
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('moves over disabled options, stops at the ends and chooses with Enter', async () => {
    const onChange = vi.fn();
    const onOpen = vi.fn();
    render(<Harness onChange={onChange} onOpen={onOpen} />);
    trigger().focus();
    await userEvent.keyboard('{Enter}');
    expect(onOpen).toHaveBeenCalledOnce();
    await userEvent.keyboard('{ArrowUp}');
    expect(active()).toBe('Apple');
    await userEvent.keyboard('{ArrowDown}{ArrowDown}');
    expect(active()).toBe('Marble');
    await userEvent.keyboard('{End}{ArrowDown}');
    expect(active()).toBe('Melon');
    await userEvent.keyboard('{Home}');
    expect(active()).toBe('Apple');
    await userEvent.keyboard('{ArrowDown}{Enter}');
    expect(onChange).toHaveBeenCalledWith('mango');
    expect(document.activeElement).toBe(trigger());
  });

  it('choosing the current value, or a disabled option, changes nothing', async () => {
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    await userEvent.click(trigger());
    await userEvent.click(screen.getByRole('option', { name: 'Apple' }));
    await userEvent.click(trigger());
    await userEvent.click(screen.getByRole('option', { name: 'Maple' }));
    expect(onChange).not.toHaveBeenCalled();
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('Escape and an outside press close the list', async () => {
    render(
      <div>
        <Harness />
        <p>outside</p>
      </div>,
    );
    await userEvent.click(trigger());
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('listbox')).toBeNull();
    await userEvent.click(trigger());
    await userEvent.click(screen.getByText('outside'));
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('is disabled without options', () => {
    render(<Select label="Empty" value={null} options={[]} onChange={() => {}} />);
    expect((screen.getByRole('button', { name: 'Empty' }) as HTMLButtonElement).disabled).toBe(true);
  });
});
