import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CalendarSubscription } from '../bridge/contract.gen';
import { appError } from '../../test/fake-core/core.mjs';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import type { SectionProps } from './SettingsPage';

vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  cleanup();
  removeFakeCore();
});

const feed = (id: string, name: string): CalendarSubscription => ({
  id,
  name,
  url: `https://cal.example/${id}.ics`,
  enabled: true,
  color_hex: '#336699',
  tag_id: null,
  dismissed_event_uids: [],
});

// The section loaded afresh over the fake core installed and drawn; it
// uses no other page state.
async function renderSection(): Promise<void> {
  vi.resetModules();
  const { CalendarsSection } = await import('./CalendarsSection');
  render(<CalendarsSection {...({ onCalendarsChanged: () => {} } as unknown as SectionProps)} />);
}

describe('Settings → Calendars', () => {
  it("shows no part of a feed's address that holds its key, not even in a tooltip", async () => {
    const secret = {
      ...feed('c1', 'Work'),
      url: 'https://ana:s3cret-pw@calendar.google.com/calendar/ical/ana%40example.org/private-0123456789abcdef/basic.ics',
    };
    installFakeCore({ list_calendar_subscriptions: () => [secret], list_tags: () => [] } as never);
    await renderSection();
    await act(() => settle(20));
    expect(screen.getByText('https://calendar.google.com/calendar/…')).toBeTruthy();
    const page = document.body.innerHTML;
    expect(page).not.toContain('s3cret-pw');
    expect(page).not.toContain('private-0123456789abcdef');
  });

  it('a typed colour is saved whole, on Enter, and not while the field reads no colour', async () => {
    let subs = [feed('c1', 'Work'), feed('c2', 'Home')];
    const saved: string[] = [];
    installFakeCore({
      list_calendar_subscriptions: () => subs.map((sub) => ({ ...sub })),
      update_calendar_subscription: ({ req }: { req: { id: string; color_hex?: string } }) => {
        if (req.color_hex !== undefined) saved.push(`${req.id} ${req.color_hex}`);
        subs = subs.map((sub) => (sub.id === req.id && req.color_hex !== undefined ? { ...sub, color_hex: req.color_hex } : sub));
        return null;
      },
      list_tags: () => [],
    } as never);
    await renderSection();
    await act(() => settle(20));
    const swatch = (at: number) => screen.getAllByRole('button', { name: 'Pick color' })[at];
    fireEvent.click(swatch(0));
    const hex = screen.getByPlaceholderText('#RRGGBB');
    for (const typed of ['#1', '#1E', '#1E8', '#1E8F', '#1E8F2', '#1E8F2A']) fireEvent.change(hex, { target: { value: typed } });
    await act(() => settle(10));
    // Still open, nothing saved at the prefix #1E8.
    expect(screen.getByPlaceholderText('#RRGGBB')).toBe(hex);
    expect(saved).toEqual([]);
    fireEvent.keyDown(hex, { key: 'Enter' });
    await act(() => settle(10));
    expect(saved).toEqual(['c1 #1E8F2A']);
    expect(screen.queryByPlaceholderText('#RRGGBB')).toBeNull();

    // A half-typed colour is not saved, neither on Enter nor on closing.
    fireEvent.click(swatch(0));
    fireEvent.change(screen.getByPlaceholderText('#RRGGBB'), { target: { value: '#abc' } });
    fireEvent.change(screen.getByPlaceholderText('#RRGGBB'), { target: { value: '#abcd' } });
    fireEvent.keyDown(screen.getByPlaceholderText('#RRGGBB'), { key: 'Enter' });
    await act(() => settle(10));
    expect(screen.getByText('invalid hex')).toBeTruthy();
    fireEvent.click(swatch(0));
    await act(() => settle(10));
    expect(saved).toEqual(['c1 #1E8F2A']);

    // A swatch is chosen at once.
    fireEvent.click(swatch(0));
    fireEvent.click(screen.getByRole('button', { name: '#2BA13B' }));
    await act(() => settle(10));
    expect(saved).toEqual(['c1 #1E8F2A', 'c1 #2BA13B']);
    expect(screen.queryByPlaceholderText('#RRGGBB')).toBeNull();

    // Opening another feed's picker saves the colour typed in the open one.
    fireEvent.click(swatch(0));
    fireEvent.change(screen.getByPlaceholderText('#RRGGBB'), { target: { value: '#445566' } });
    fireEvent.click(swatch(1));
    await act(() => settle(10));
    expect(saved).toEqual(['c1 #1E8F2A', 'c1 #2BA13B', 'c1 #445566']);
    expect((screen.getByPlaceholderText('#RRGGBB') as HTMLInputElement).value).toBe('#336699');
  });

  it('a slow reading asked after the first change never replaces the one asked after the second', async () => {
    let subs = [feed('c1', 'Work'), feed('c2', 'Home')];
    let hold = false;
    const held: (() => void)[] = [];
    installFakeCore({
      list_calendar_subscriptions: () => {
        const now = subs.map((sub) => ({ ...sub }));
        if (!hold) return now;
        return new Promise((resolve) => held.push(() => resolve(now)));
      },
      update_calendar_subscription: ({ req }: { req: { id: string; enabled?: boolean } }) => {
        subs = subs.map((sub) => (sub.id === req.id && req.enabled !== undefined ? { ...sub, enabled: req.enabled } : sub));
        return null;
      },
      list_tags: () => [],
    } as never);
    await renderSection();
    await act(() => settle(20));
    const on = (name: string) => screen.getByRole('switch', { name: `Sync ${name}` }).getAttribute('aria-checked');
    expect([on('Work'), on('Home')]).toEqual(['true', 'true']);

    hold = true;
    fireEvent.click(screen.getByRole('switch', { name: 'Sync Work' }));
    await act(() => settle(10));
    hold = false;
    fireEvent.click(screen.getByRole('switch', { name: 'Sync Home' }));
    await act(() => settle(10));
    expect([on('Work'), on('Home')]).toEqual(['false', 'false']);
    await act(async () => {
      held.forEach((release) => release());
      await settle(10);
    });
    expect([on('Work'), on('Home')]).toEqual(['false', 'false']);
  });

  it('feeds that could not be read are told without Loading… beside them for good', async () => {
    installFakeCore({
      list_calendar_subscriptions: () => {
        throw appError('TAMSU-E017', 'Unlock the vault first.', 'vault is locked', 'VaultLocked');
      },
      list_tags: () => [],
    } as never);
    await renderSection();
    await act(() => settle(20));
    expect(screen.getByRole('alert').textContent).toBe('Unlock the vault first. (TAMSU-E017)');
    expect(screen.queryByText('Loading…')).toBeNull();
  });

  it('an auto-tag deleted since it was chosen reads as missing once the tags are read, not blank', async () => {
    const tagged = (id: string, name: string, tag: string) => ({ ...feed(id, name), tag_id: tag });
    let answerTags = true;
    installFakeCore({
      list_calendar_subscriptions: () => [tagged('c1', 'Work', 't-gone'), tagged('c2', 'Home', 't1')],
      list_tags: () => {
        if (!answerTags) throw appError('TAMSU-E017', 'Unlock the vault first.', 'vault is locked', 'VaultLocked');
        return [{ id: 't1', name: 'Family', color_hex: '#112233', use_count: 0, prompt_md: null, vocab_md: null }];
      },
    } as never);
    const shown = (name: string) => screen.getByRole('button', { name: `Auto-tag for ${name}` }).textContent;
    await renderSection();
    await act(() => settle(20));
    expect([shown('Work'), shown('Home')]).toEqual(['missing tag▾', 'Family▾']);
    // A tag list that could not be read says nothing is missing.
    cleanup();
    answerTags = false;
    await renderSection();
    await act(() => settle(20));
    expect(shown('Work')).toBe('▾');
  });
});
