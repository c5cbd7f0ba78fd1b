import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError } from '../../test/fake-core/core.mjs';
import { installFakeCore, removeFakeCore } from '../../test/fake-core/inProcess';
import { ConsentScreen } from './ConsentScreen';
import { TermsScreen } from './TermsScreen';

// The first render of a file loads the whole interface, slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  removeFakeCore();
});

const button = (name: RegExp | string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('the terms screen', () => {
  it('asks for the box, keeps it across tabs, and records the acceptance', async () => {
    const core = installFakeCore({ accept_eula: () => null });
    const accepted = vi.fn();
    render(<TermsScreen onAccepted={accepted} />);
    expect(button('Check the box to continue').disabled).toBe(true);
    const box = screen.getByRole('checkbox');
    await userEvent.click(box);
    await userEvent.click(screen.getByRole('tab', { name: 'Privacy Policy' }));
    expect((box as HTMLInputElement).checked).toBe(true);
    await userEvent.click(box);
    expect(button('Check the box to continue').disabled).toBe(true);
    await userEvent.click(box);
    await userEvent.click(button('I agree — continue'));
    // The acceptance is written by the core first: the screen moves on once it answers.
    await vi.waitFor(() => expect(accepted).toHaveBeenCalledOnce());
    expect(core.calls.map((c) => c.command)).toEqual(['accept_eula']);
  });

  it('shows the sentence of a failure, not its technical text, and lets the user try again', async () => {
    installFakeCore({ accept_eula: () => { throw appError('TAMSU-E009', 'Tamsu could not save a file', 'io: eula.json: disk full'); } });
    const accepted = vi.fn();
    render(<TermsScreen onAccepted={accepted} />);
    await userEvent.click(screen.getByRole('checkbox'));
    await userEvent.click(button('I agree — continue'));
    expect(await screen.findByText('Tamsu could not save a file (TAMSU-E009)')).toBeTruthy();
    expect(screen.queryByText(/eula\.json/)).toBeNull();
    expect(button('I agree — continue').disabled).toBe(false);
    expect(accepted).not.toHaveBeenCalled();
  });
});

describe('the consent screen', () => {
  it('does nothing with three of four items checked', async () => {
    const core = installFakeCore({ accept_consent: () => null });
    render(<ConsentScreen onAccepted={() => {}} />);
    const boxes = screen.getAllByRole('checkbox');
    expect(boxes).toHaveLength(4);
    for (const box of boxes.slice(0, 3)) await userEvent.click(box);
    expect(button('Check every item to continue').disabled).toBe(true);
    await userEvent.click(button('Check every item to continue'));
    expect(core.calls).toEqual([]);
  });

  it('keeps every box after a failed save and shows the message', async () => {
    let fail = true;
    installFakeCore({
      accept_consent: () => {
        if (fail) throw appError('TAMSU-E009', 'Tamsu could not save a file', 'io: consent.json: read-only');
        return null;
      },
    });
    const accepted = vi.fn();
    render(<ConsentScreen onAccepted={accepted} />);
    for (const box of screen.getAllByRole('checkbox')) await userEvent.click(box);
    await userEvent.click(button('I acknowledge — continue'));
    expect(await screen.findByText('Tamsu could not save a file (TAMSU-E009)')).toBeTruthy();
    expect(screen.getAllByRole('checkbox').every((b) => (b as HTMLInputElement).checked)).toBe(true);
    fail = false;
    await userEvent.click(button('I acknowledge — continue'));
    await vi.waitFor(() => expect(accepted).toHaveBeenCalledOnce());
  });
});
