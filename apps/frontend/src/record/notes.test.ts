import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError } from '../../test/fake-core/core.mjs';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';

afterEach(() => {
  vi.useRealTimers();
  removeFakeCore();
});

interface Held {
  markdown: string;
  answer: (ok: boolean) => Promise<void>;
}

// A core whose notes saves wait until the test answers them; the text on
// disk is that of the last save the core finished.
function holdingCore() {
  const held: Held[] = [];
  const disk = { text: '' };
  installFakeCore({
    session_notes_save: ({ markdown }: { markdown: string }) =>
      new Promise((resolve, reject) => {
        held.push({
          markdown,
          answer: async (ok) => {
            if (ok) {
              disk.text = markdown;
              resolve(null);
            } else reject(appError('TAMSU-E013', 'The disk is full', 'io: disk full', 'Io'));
            await settle(10);
          },
        });
      }),
  } as never);
  return { held, disk };
}

const savers: [string, () => Promise<{ change(text: string): void; flush(): Promise<void> }>][] = [
  ['the live notes', async () => new (await import('./notes')).NotesSaver('s1')],
  ['a session page', async () => new (await import('../session/NotesTab')).SessionNotes('s1', () => {})],
];

describe('notes saves', () => {
  it.each(savers)('%s: a save is not sent while an older one is out, and a failed older text never comes back over newer', async (_name, make) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    vi.resetModules();
    const { held, disk } = holdingCore();
    const notes = await make();
    notes.change('first');
    vi.advanceTimersByTime(500);
    await settle(10);
    notes.change('first and more');
    vi.advanceTimersByTime(500);
    await settle(10);
    // The newer text waits for the core's answer to the older one.
    expect(held.map((h) => h.markdown)).toEqual(['first']);
    await held[0].answer(false);
    expect(held.map((h) => h.markdown)).toEqual(['first', 'first and more']);
    await held[1].answer(true);
    const flushed = notes.flush();
    await settle(10);
    expect(held).toHaveLength(2);
    await flushed;
    expect(disk.text).toBe('first and more');
  });

  it.each(savers)('%s: a timed save that fails raises the toast, whose Try again saves the text once the core can write it', async (_name, make) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    vi.resetModules();
    let refuse = true;
    const disk = { text: '' };
    installFakeCore({
      session_notes_save: ({ markdown }: { markdown: string }) => {
        if (refuse) throw appError('TAMSU-E013', 'Operation not permitted', 'io: write notes.md', 'Io');
        disk.text = markdown;
        return null;
      },
    } as never);
    const notes = await make();
    const { toastList } = await import('../elements/toasts');
    const toast = () => toastList.get().find((t) => t.id === 'notes-save-s1');
    const tryAgain = () => toast()!.actions!.find((a) => a.label === 'Try again')!.onClick();
    notes.change('typed and then left');
    vi.advanceTimersByTime(500);
    await settle(10);
    expect(toast()).toMatchObject({ severity: 'error', title: 'Notes could not be saved' });
    // Still refused: the toast stays, and so does the text.
    tryAgain();
    await settle(10);
    expect(toast()).toBeDefined();
    refuse = false;
    tryAgain();
    await settle(10);
    expect(disk.text).toBe('typed and then left');
    expect(toast()).toBeUndefined();
    // A failure that a later timed save mends takes its toast away.
    refuse = true;
    notes.change('more');
    vi.advanceTimersByTime(500);
    await settle(10);
    expect(toast()).toBeDefined();
    refuse = false;
    notes.change('more and more');
    vi.advanceTimersByTime(500);
    await settle(10);
    expect(disk.text).toBe('more and more');
    expect(toast()).toBeUndefined();
  });

  it.each(savers)('%s: a save refused because the meeting was deleted says so, and offers no Try again', async (_name, make) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    vi.resetModules();
    const gone = "That meeting couldn't be found — it may have been deleted.";
    installFakeCore({
      session_notes_save: () => {
        throw appError('TAMSU-E003', gone, 'session not found: s1', 'SessionNotFound');
      },
    } as never);
    const notes = await make();
    const { toastList } = await import('../elements/toasts');
    const toast = () => toastList.get().find((t) => t.id === 'notes-save-s1');
    notes.change('typed as it was deleted');
    vi.advanceTimersByTime(500);
    await settle(10);
    expect(toast()).toMatchObject({ severity: 'error', title: 'Notes could not be saved', body: `${gone} (TAMSU-E003)` });
    expect(toast()!.actions ?? []).toEqual([]);
    await notes.flush();
    expect(toast()!.actions ?? []).toEqual([]);
  });

  it('two flushes in a row reach the core one after the other, the newest last', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    vi.resetModules();
    const { held, disk } = holdingCore();
    const { NotesSaver } = await import('./notes');
    const notes = new NotesSaver('s1');
    notes.change('one');
    const first = notes.flush();
    notes.change('one two');
    const second = notes.flush();
    await settle(10);
    expect(held).toHaveLength(1);
    await held[0].answer(true);
    expect(held).toHaveLength(2);
    await held[1].answer(true);
    await Promise.all([first, second]);
    expect(disk.text).toBe('one two');
  });
});
