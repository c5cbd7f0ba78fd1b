import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { ColorPicker, DEFAULT_TAG_COLOR, isValidColor } from './ColorPicker';

function Harness({ onChange }: { onChange: (c: string) => void }) {
  const [color, setColor] = useState('#1E81C8');
  return (
    <ColorPicker
      value={color}
      onChange={(c) => {
        setColor(c);
        onChange(c);
      }}
    />
  );
}

describe('colour picker', () => {
  it.each([
    ['#abc', true],
    ['#AABBCC', true],
    ['#abcd', false],
    ['abc', false],
    ['#ggg', false],
    ['#abcdef0', false],
  ])('isValidColor(%j) = %s', (text, expected) => {
    expect(isValidColor(text)).toBe(expected);
  });

  it('sets a three-digit colour; four digits stay in the field as "invalid hex"', async () => {
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    const field = screen.getByPlaceholderText('#RRGGBB');
    await userEvent.clear(field);
    await userEvent.type(field, '#0a0');
    expect(onChange).toHaveBeenLastCalledWith('#0a0');
    expect(screen.queryByText('invalid hex')).toBeNull();
    expect((screen.getByLabelText('Pick a color') as HTMLInputElement).value).toBe('#00aa00');
    onChange.mockClear();
    await userEvent.type(field, 'b');
    expect((field as HTMLInputElement).value).toBe('#0a0b');
    expect(screen.getByText('invalid hex')).toBeTruthy();
    expect(onChange).not.toHaveBeenCalled();
  });

  it('marks the swatch of the current colour, ignoring case', async () => {
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    expect(screen.getByRole('button', { name: '#1E81C8' }).getAttribute('aria-pressed')).toBe('true');
    await userEvent.click(screen.getByRole('button', { name: DEFAULT_TAG_COLOR }));
    expect(onChange).toHaveBeenCalledWith(DEFAULT_TAG_COLOR);
    expect((screen.getByPlaceholderText('#RRGGBB') as HTMLInputElement).value).toBe(DEFAULT_TAG_COLOR);
    expect(screen.getByRole('button', { name: DEFAULT_TAG_COLOR }).getAttribute('aria-pressed')).toBe('true');
  });

  it('the system chooser shows the default colour while the colour is not valid', () => {
    render(<ColorPicker value="#12" onChange={() => {}} />);
    expect((screen.getByLabelText('Pick a color') as HTMLInputElement).value).toBe(DEFAULT_TAG_COLOR.toLowerCase());
  });
});
