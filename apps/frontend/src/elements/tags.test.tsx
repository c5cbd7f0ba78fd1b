import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError } from '../../test/fake-core/core.mjs';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import type { Tag } from '../bridge/types';
import { popupPlace } from './TagCombobox';
import { buildSuggestedEntries, GhostTagSuggestions, LastTimeChip, TagChip, TagPromptDialog } from './tags';

const tag = (id: string, name: string, color = '#3664E2', uses = 1): Tag => ({
  id,
  name,
  color_hex: color,
  prompt_md: null,
  vocab_md: null,
  created_at_unix_seconds: 1,
  use_count: uses,
});
const TAGS = [tag('a', 'Alpha'), tag('b', 'Beta'), tag('c', 'Gamma'), tag('d', 'Delta'), tag('e', 'Epsilon')];


// The tag elements over the core's tag rows, less those in `without`.
const install = (commands: Parameters<typeof installFakeCore>[0], without: string[] = []) => installFakeCore(commands, { without });

afterEach(() => removeFakeCore());

describe('tag chip and suggestions', () => {
  it('a tag without a colour leaves the chip on the default', () => {
    const { container } = render(<TagChip tag={tag('x', 'Plain', '')} />);
    expect((container.firstElementChild as HTMLElement).style.getPropertyValue('--tag-color')).toBe('');
  });

  it('edit and remove controls do not click the chip', async () => {
    const chip = vi.fn();
    const edit = vi.fn();
    const remove = vi.fn();
    render(
      <div onClick={chip}>
        <TagChip tag={TAGS[0]} onEdit={edit} onRemove={remove} />
      </div>,
    );
    await userEvent.click(screen.getByTitle('Edit Alpha prompt'));
    await userEvent.click(screen.getByTitle('Remove Alpha'));
    expect(edit).toHaveBeenCalledOnce();
    expect(remove).toHaveBeenCalledOnce();
    expect(chip).not.toHaveBeenCalled();
  });

  it('the tags-from-last-time chip names two tags and counts the rest', async () => {
    const apply = vi.fn();
    render(<LastTimeChip suggestion={{ tag_ids: ['a', 'b', 'zz', 'c', 'd', 'e'] }} tags={TAGS} onApply={apply} />);
    const chip = screen.getByRole('button', { name: '✦ Tags from last time: Alpha, Beta +3' });
    await userEvent.click(chip);
    await userEvent.click(screen.getByRole('button', { name: 'Gamma', pressed: true }));
    await userEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect(apply).toHaveBeenCalledWith(['a', 'b', 'd', 'e'], ['c']);
  });

  it('shows no last-time chip when none of its tags exists', () => {
    const { container } = render(<LastTimeChip suggestion={{ tag_ids: ['zz'] }} tags={TAGS} onApply={() => {}} />);
    expect(container.textContent).toBe('');
  });

  it('ghost suggestions skip missing tags and explain themselves', async () => {
    const accept = vi.fn();
    render(
      <GhostTagSuggestions
        suggestions={[
          { tag_id: 'b', evidence: [{ term: 'sprint', count: 3 }, { term: 'jira', count: 1 }] },
          { tag_id: 'gone', evidence: [] },
        ]}
        tags={TAGS}
        onAccept={accept}
      />,
    );
    const button = screen.getByRole('button', { name: 'Suggested tag: Beta' });
    expect(button.title).toBe('sprint ×3; jira ×1');
    expect(screen.getAllByRole('button')).toHaveLength(1);
    await userEvent.click(button);
    expect(accept).toHaveBeenCalledWith('b');
  });

  it('builds suggested entries: last time first, vocabulary evidence wins', () => {
    const entries = buildSuggestedEntries(
      {
        last_time: { source_session_id: 's', tag_ids: ['a', 'b', 'gone', 'c'] },
        vocab: [
          { tag_id: 'd', total_hits: 2, evidence: [{ term: 'kpi', count: 2 }] },
          { tag_id: 'b', total_hits: 4, evidence: [{ term: 'beta', count: 4 }] },
          { tag_id: 'c', total_hits: 1, evidence: [{ term: 'x', count: 1 }] },
        ],
      },
      TAGS,
      ['c'],
    );
    expect(entries.map((e) => [e.tag.id, e.evidence])).toEqual([
      ['a', 'from last time'],
      ['b', 'beta ×4'],
      ['d', 'kpi ×2'],
    ]);
  });
});

describe('tag combobox', () => {
  it('places the popup below when there is room, else above', () => {
    expect(popupPlace({ top: 100, bottom: 130, left: 10, width: 200 }, 800)).toMatchObject({
      down: true,
      style: { top: 134, maxHeight: 240, left: 10, width: 200 },
    });
    expect(popupPlace({ top: 600, bottom: 630, left: 0, width: 100 }, 760)).toMatchObject({
      down: false,
      style: { bottom: 164, maxHeight: 240 },
    });
    // 150 px below but less above: still below, as high as the room allows.
    expect(popupPlace({ top: 100, bottom: 130, left: 0, width: 100 }, 292)).toMatchObject({
      down: true,
      style: { maxHeight: 150 },
    });
  });

  async function renderCombobox(excludeIds: string[] = []) {
    // A fresh tag cache for each case.
    vi.resetModules();
    const { TagCombobox } = await import('./TagCombobox');
    const onPick = vi.fn();
    render(<TagCombobox excludeIds={excludeIds} onPick={onPick} />);
    await settle(10);
    return { onPick, field: screen.getByPlaceholderText('+ add tag') };
  }

  it('lists the cached tags on focus and picks one', async () => {
    install({ list_tags: () => TAGS.slice(0, 2) });
    const { onPick, field } = await renderCombobox(['b']);
    await userEvent.click(field);
    const list = screen.getByRole('listbox');
    expect(within(list).getAllByRole('option').map((o) => o.textContent)).toEqual(['Alpha1×']);
    await userEvent.click(within(list).getByRole('option'));
    expect(onPick).toHaveBeenCalledWith(TAGS[0]);
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('offers no create entry for a name that is listed, ignoring case', async () => {
    install({ list_tags: () => TAGS, search_tags: ({ query }: { query: string }) => TAGS.filter((t) => t.name.toLowerCase().includes(query.toLowerCase())) });
    const { field } = await renderCombobox();
    await userEvent.type(field, 'ALPHA');
    await act(() => settle(10));
    expect(screen.queryByText(/\+ create/)).toBeNull();
  });

  it('a search that failed says so in the list, and the next one that answers clears it', async () => {
    let fail = true;
    install({
      list_tags: () => TAGS,
      search_tags: ({ query }: { query: string }) => {
        if (fail) throw appError('TAMSU-E009', 'Tamsu could not read the tags', 'io: tags.json: permission denied', 'Io');
        return TAGS.filter((t) => t.name.toLowerCase().includes(query.toLowerCase()));
      },
    });
    const { field } = await renderCombobox();
    await userEvent.type(field, 'alph');
    await act(() => settle(10));
    expect(within(screen.getByRole('listbox')).getByText('Tamsu could not read the tags (TAMSU-E009)')).toBeTruthy();
    fail = false;
    await userEvent.type(field, 'a');
    await act(() => settle(10));
    expect(screen.queryByText('Tamsu could not read the tags (TAMSU-E009)')).toBeNull();
    expect(within(screen.getByRole('listbox')).getByText('Alpha')).toBeTruthy();
  });

  it('creates an excluded duplicate and shows the refusal in the form', async () => {
    install({
      list_tags: () => TAGS,
      search_tags: () => [TAGS[0]],
      create_tag: () => {
        throw appError('TAMSU-E020', 'A tag with this name exists.', 'conflict: tag exists', 'Conflict');
      },
    });
    const { field } = await renderCombobox(['a']);
    await userEvent.type(field, ' alpha ');
    await act(() => settle(10));
    await userEvent.click(screen.getByText('+ create "alpha"'));
    expect(screen.getByText('Color for "alpha"')).toBeTruthy();
    await userEvent.click(screen.getByRole('button', { name: 'Create & add' }));
    await act(() => settle(10));
    expect(screen.getByText('A tag with this name exists. (TAMSU-E020)')).toBeTruthy();
  });

  it('creates a tag with the chosen colour and picks it', async () => {
    const created = tag('n', 'Roadmap', '#2BA13B');
    const core = install({ list_tags: () => TAGS, search_tags: () => [], create_tag: () => created });
    const { onPick, field } = await renderCombobox();
    await userEvent.type(field, 'Roadmap');
    await act(() => settle(10));
    await userEvent.click(screen.getByText('+ create "Roadmap"'));
    await userEvent.click(screen.getByRole('button', { name: '#2BA13B' }));
    await userEvent.click(screen.getByRole('button', { name: 'Create & add' }));
    await act(() => settle(10));
    expect(core.calls.find((c) => c.command === 'create_tag')?.args).toEqual({ req: { name: 'Roadmap', color_hex: '#2BA13B' } });
    expect(onPick).toHaveBeenCalledWith(created);
    expect((field as HTMLInputElement).value).toBe('');
  });

  it('creates nothing while the colour field holds a half-typed colour, then the typed one', async () => {
    const core = install({ list_tags: () => TAGS, search_tags: () => [], create_tag: () => tag('n', 'Roadmap', '#1E8F2A') });
    const { field } = await renderCombobox();
    await userEvent.type(field, 'Roadmap');
    await act(() => settle(10));
    await userEvent.click(screen.getByText('+ create "Roadmap"'));
    const hex = screen.getByPlaceholderText('#RRGGBB');
    await userEvent.clear(hex);
    await userEvent.type(hex, '#1E8F');
    const button = screen.getByRole('button', { name: 'Create & add' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    // Enter in the tag field does not create with the last whole colour either.
    field.focus();
    await userEvent.keyboard('{Enter}');
    await act(() => settle(10));
    expect(core.calls.some((c) => c.command === 'create_tag')).toBe(false);
    await userEvent.type(hex, '2A');
    expect(button.disabled).toBe(false);
    await userEvent.click(button);
    await act(() => settle(10));
    expect(core.calls.find((c) => c.command === 'create_tag')?.args).toEqual({ req: { name: 'Roadmap', color_hex: '#1E8F2A' } });
  });

  it('Enter takes the tag of that name, or opens the new tag form and then creates it', async () => {
    const created = tag('n', 'Roadmap', '#DD3131');
    const core = install({
      list_tags: () => TAGS,
      search_tags: ({ query }: { query: string }) => TAGS.filter((t) => t.name.toLowerCase().startsWith(query.toLowerCase())),
      create_tag: () => created,
    });
    const { onPick, field } = await renderCombobox();
    await userEvent.type(field, 'beta');
    await act(() => settle(10));
    await userEvent.keyboard('{Enter}');
    expect(onPick).toHaveBeenLastCalledWith(TAGS[1]);

    await userEvent.type(field, 'Roadmap');
    await act(() => settle(10));
    await userEvent.keyboard('{Enter}');
    expect(screen.getByText('Color for "Roadmap"')).toBeTruthy();
    await userEvent.keyboard('{Enter}');
    await act(() => settle(10));
    expect(core.calls.filter((c) => c.command === 'create_tag').map((c) => c.args)).toEqual([{ req: { name: 'Roadmap', color_hex: '#DD3131' } }]);
    expect(onPick).toHaveBeenLastCalledWith(created);
    await userEvent.type(field, 'x');
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('offers no create entry while the core cannot create tags', async () => {
    install({ list_tags: () => TAGS, search_tags: () => [] }, ['create_tag']);
    const { field } = await renderCombobox();
    await userEvent.type(field, 'Roadmap');
    await act(() => settle(10));
    expect(screen.queryByText('+ create "Roadmap"')).toBeNull();
    expect(screen.getByText('no tag of that name')).toBeTruthy();
  });

  it('an older search answer is discarded', async () => {
    const answers = new Map<string, (v: Tag[]) => void>();
    install({
      list_tags: () => [],
      search_tags: ({ query }: { query: string }) => new Promise<Tag[]>((r) => answers.set(query, r)),
    });
    const { field } = await renderCombobox();
    await userEvent.type(field, 'be');
    await act(async () => {
      answers.get('be')?.([TAGS[1]]);
      answers.get('b')?.([TAGS[0]]);
      await settle(10);
    });
    const names = within(screen.getByRole('listbox')).getAllByRole('option').map((o) => o.textContent);
    expect(names).toEqual(['Beta1×', '+ create "be"']);
  });

  it('says how to start when there are no tags', async () => {
    install({ list_tags: () => [] });
    const { field } = await renderCombobox();
    await userEvent.click(field);
    expect(screen.getByText('no tags yet — type a name to create one')).toBeTruthy();
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('listbox')).toBeNull();
  });
});

describe('tag prompt dialog', () => {
  it('saves trimmed texts and hands back the updated tag', async () => {
    const updated = { ...TAGS[0], prompt_md: 'Be brief.' };
    const core = install({ list_tags: () => TAGS, update_tag: () => updated });
    const onSaved = vi.fn();
    const onClose = vi.fn();
    render(<TagPromptDialog tag={TAGS[0]} onClose={onClose} onSaved={onSaved} />);
    expect(screen.getByText('Tag settings — Alpha')).toBeTruthy();
    await userEvent.type(screen.getByLabelText('Prompt'), '  Be brief.  ');
    await userEvent.type(screen.getByLabelText('Vocabulary'), ' Kafka ');
    await userEvent.click(screen.getByRole('button', { name: 'Save' }));
    await act(() => settle(10));
    expect(core.calls.find((c) => c.command === 'update_tag')?.args).toEqual({
      req: { id: 'a', prompt_md: 'Be brief.', vocab_md: 'Kafka' },
    });
    expect(onSaved).toHaveBeenCalledWith(updated);
    expect(onClose).toHaveBeenCalled();
  });

  // The parents show one dialog at a time and close whichever is open: a
  // save's late answer must not close another tag's dialog opened after.
  it.each([
    ['Escape', () => userEvent.keyboard('{Escape}')],
    ['a click beside it', () => userEvent.click(document.querySelector('.modal-backdrop') as HTMLElement)],
  ])('stays open while it saves: %s does not close it', async (_name, leave) => {
    let answer: () => void = () => {};
    const core = install({
      list_tags: () => TAGS,
      update_tag: ({ req }: { req: { id: string } }) => new Promise((resolve) => (answer = () => resolve({ ...TAGS[0], ...req }))),
    });
    function Host() {
      const [open, setOpen] = useState<Tag | null>(TAGS[0]);
      return (
        <>
          <button type="button" onClick={() => setOpen(TAGS[1])}>
            Beta settings
          </button>
          {open ? <TagPromptDialog key={open.id} tag={open} onClose={() => setOpen(null)} onSaved={() => setOpen(null)} /> : null}
        </>
      );
    }
    render(<Host />);
    await userEvent.type(screen.getByLabelText('Prompt'), 'Be brief.');
    await userEvent.click(screen.getByRole('button', { name: 'Save' }));
    await leave();
    expect(screen.getByText('Tag settings — Alpha')).toBeTruthy();
    await act(async () => {
      answer();
      await settle(10);
    });
    expect(screen.queryByText('Tag settings — Alpha')).toBeNull();
    expect(core.calls.filter((c) => c.command === 'update_tag')).toHaveLength(1);
    // The next dialog opened is not closed by anything left of the first.
    await userEvent.click(screen.getByRole('button', { name: 'Beta settings' }));
    expect(screen.getByText('Tag settings — Beta')).toBeTruthy();
  });

  it('shows a failure above the buttons and stays open', async () => {
    install({ update_tag: () => { throw appError('TAMSU-E001', 'Vault is locked.', 'vault: locked'); } });
    const onClose = vi.fn();
    render(<TagPromptDialog tag={TAGS[0]} onClose={onClose} onSaved={() => {}} />);
    await userEvent.click(screen.getByRole('button', { name: 'Save' }));
    await act(() => settle(10));
    expect(screen.getByText('Vault is locked. (TAMSU-E001)')).toBeTruthy();
    expect(onClose).not.toHaveBeenCalled();
  });
});
