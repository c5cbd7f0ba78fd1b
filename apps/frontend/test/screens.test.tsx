// The screen rule on the whole interface: with a fake core that answers
// exactly the commands of the core's table (each with a value of its reply
// type), every route, every settings section in Nerd Mode and the two small
// windows show without calling a command outside the table, so no screen
// can put the shell's "Command … not found" before the user. Also: every
// declared need names a real command, and a screen appears by itself once
// the rows it needs land.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useEffect } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { sampleValue, typesOf } from '../contract/contract.mjs';
import { api } from '../src/bridge/api';
import { needs } from '../src/bridge/needs';
import type { RouteName } from '../src/app/route';
import { loadTable, sentByWrappers, type Wrapper } from './contract/check';
import type { Handler } from './fake-core/core.mjs';
import { machineSettings, passingGate } from './fake-core/gate';
import { installFakeCore, removeFakeCore, settle, takeStrays } from './fake-core/inProcess';

vi.setConfig({ testTimeout: 60_000 });

afterEach(() => removeFakeCore());

const ROUTES: RouteName[] = ['library', 'recording', 'calendar', 'search', 'history', 'workflows', 'analyzer', 'settings', 'wizard'];
const RECORDING = {
  state: 'recording',
  session_id: 'tamsu-1',
  session_root: '/p/sessions/tamsu-1',
  started_at_unix_seconds: 1_800_000_000,
  recorded_ms: 5000,
  clock_running_since_unix_ms: null,
  live_mode_label: 'Local',
  single_local_speaker: true,
};

// Every command of the table answered with a value of its reply type, the
// start gate passed and Nerd Mode on.
function tableAnswers(over: Record<string, Handler> = {}, without: string[] = []): Record<string, Handler> {
  const table = loadTable();
  const types = typesOf(table);
  const answers: Record<string, Handler> = {};
  for (const row of table.commands) {
    if (!without.includes(row.name)) answers[row.name] = () => sampleValue(row.reply, types);
  }
  return { ...answers, ...passingGate({ machine_settings: () => machineSettings({ nerd_mode: true }) }), ...over };
}

const notFound = () => (document.body.textContent ?? '').match(/Command \S+ not found/g) ?? [];

type Slots = (typeof import('../src/app/slots'))['slots'];

// Walks the window through every route and settings section; returns what
// it looked at and where a stray call or a not-found text turned up.
// `fill` changes the screens after the interface has put its own in.
// `without`: rows taken from the table.
async function walk(label: string, over: Record<string, Handler> = {}, fill: (slots: Slots) => void = () => {}, without: string[] = []) {
  vi.resetModules();
  installFakeCore(tableAnswers(over, without), { without });
  const { fillViews } = await import('../src/app/views');
  const { slots } = await import('../src/app/slots');
  const { Entry } = await import('../src/app/Entry');
  const route = await import('../src/app/route');
  fillViews();
  fill(slots);
  const found: string[] = [];
  const seen: string[] = [];
  const look = async (where: string) => {
    await act(() => settle(30));
    seen.push(where);
    for (const stray of takeStrays()) found.push(`${where}: called ${stray}`);
    for (const text of notFound()) found.push(`${where}: shows "${text}"`);
  };
  if (label !== 'main') {
    render(<Entry view={label as 'mini' | 'reminder'} />);
    await look(label);
    return { found, seen };
  }
  render(<Entry view="main" />);
  await screen.findByRole('navigation', { name: 'Main' });
  await look('start');
  for (const name of ROUTES) {
    act(() => route.setRoute({ name } as never));
    await look(`route ${name}`);
    if (name !== 'settings') continue;
    await screen.findByRole('navigation', { name: 'Settings sections' });
    for (const tab of [...document.querySelectorAll<HTMLButtonElement>('.settings-tab')]) {
      const section = tab.textContent ?? '';
      fireEvent.click(tab);
      await look(`settings ${section}`);
    }
  }
  return { found, seen };
}

describe('the screen rule', () => {
  it.each([
    ['the main window, idle', 'main', {}],
    ['the main window, recording', 'main', { recording_snapshot: () => RECORDING }],
    ['the mini bar', 'mini', { recording_snapshot: () => RECORDING }],
    ['the reminder window', 'reminder', { reminder_payload: () => ({ kind: 'meeting' }) }],
  ])('%s calls nothing outside the core table', async (_name, label, over) => {
    const { found, seen } = await walk(label, over as Record<string, Handler>);
    expect(found).toEqual([]);
    // Every route, and all thirteen sections in Nerd Mode.
    if (label === 'main') expect(seen.length).toBe(1 + ROUTES.length + 13);
  });

  it('finds a screen that calls a command the core lacks', async () => {
    // A screen that does not declare the command it calls, on a core that
    // lacks it.
    function Careless() {
      useEffect(() => {
        api.listAsrModels().catch(() => {});
      }, []);
      return <p>careless</p>;
    }
    const fill = (slots: Slots) => {
      slots.screens.analyzer = { view: Careless, needs: needs('careless screen', []) };
    };
    const { found } = await walk('main', {}, fill, ['list_asr_models']);
    expect(found).toEqual(['route analyzer: called list_asr_models']);
  });

  it('shows a screen only while the core has the rows it needs', async () => {
    const { slots } = await import('../src/app/slots');
    const { setRoute } = await import('../src/app/route');
    const { MainApp } = await import('../src/app/MainApp');
    slots.screens.search = { view: () => <p>searching</p>, needs: needs('search screen', ['qa_ask_stream']) };
    for (const [without, shown] of [
      [['qa_ask_stream'], 'Not available in this version.'],
      [[], 'searching'],
    ] as const) {
      installFakeCore(passingGate(), { without: [...without] });
      render(<MainApp />);
      await screen.findByRole('navigation', { name: 'Main' });
      act(() => setRoute({ name: 'search' }));
      expect(await screen.findByText(shown)).toBeTruthy();
      cleanup();
      removeFakeCore();
    }
    delete slots.screens.search;
  });

  it('the workflow routes show their pages now that the core has their rows', async () => {
    vi.resetModules();
    const core = installFakeCore(tableAnswers());
    const { fillViews } = await import('../src/app/views');
    const { screenFor } = await import('../src/app/slots');
    const { NOT_AVAILABLE } = await import('../src/bridge/needs');
    fillViews();
    for (const name of ['history', 'workflows'] as const) {
      const Screen = screenFor(name);
      const before = core.calls.length;
      const view = render(<Screen {...({ route: { name } } as unknown as import('../src/app/slots').ScreenProps)} />);
      await act(() => settle(20));
      expect([name, view.container.textContent]).not.toEqual([name, NOT_AVAILABLE]);
      expect(core.calls.slice(before).length).toBeGreaterThan(0);
      view.unmount();
    }
  });

  it('every declared need names a command of the core or of a wrapper', async () => {
    // Loads every screen, so that all of them have declared what they need.
    vi.resetModules();
    await import('../src/app/views');
    await import('../src/app/MainApp');
    const { declaredNeeds } = await import('../src/bridge/needs');
    const table = loadTable();
    const sent = await sentByWrappers(table, api as unknown as Record<string, Wrapper>, {});
    const known = new Set([...table.commands.map((c) => c.name), ...[...sent.values()].map((s) => s.command)]);
    const unknown = declaredNeeds().flatMap((n) => n.commands.filter((c) => !known.has(c)).map((c) => `${n.what}: ${c}`));
    expect(declaredNeeds().length).toBeGreaterThan(10);
    expect(unknown).toEqual([]);
  });
});
