import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appError, type Handler } from '../../test/fake-core/core.mjs';
import { machineSettings } from '../../test/fake-core/gate';
import { installFakeCore, removeFakeCore, settle } from '../../test/fake-core/inProcess';
import { syncStatus } from '../../test/fake-core/syncStatus.mjs';
import type { SyncStatus } from '../bridge/contract.gen';
import { keepNameChars, qrDrawing, reachabilityText } from './mobileSync';

vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  cleanup();
  removeFakeCore();
});

const now = () => Math.floor(Date.now() / 1000);
const A = 'a'.repeat(32);
const B = 'b'.repeat(32);

function phone(over: Record<string, unknown> = {}) {
  return {
    device_id: A,
    name: 'Pixel',
    phone_name: 'Pixel',
    platform: 'android',
    paired_at_unix: 1_700_000_000,
    last_hello_unix: null,
    out_of_date: null,
    ...over,
  };
}

function offer(expires = now() + 600) {
  return { qr_text: 'tamsu-pair:2:0123456789ABCDEF@desk.local:7845', key_text: '0123-4567-89AB-CDEF', expires_unix: expires };
}

async function section(over: Record<string, Handler> = {}, nerd = false) {
  const core = installFakeCore({
    machine_settings: () => machineSettings({ nerd_mode: nerd }),
    sync_status: () => syncStatus(),
    linux_firewall_hint: () => null,
    sync_pairing_begin: () => offer(),
    sync_pairing_cancel: () => null,
    ...over,
  });
  vi.resetModules();
  const { MobileSyncSection } = await import('./MobileSyncSection');
  const { ConfirmHost } = await import('../elements/Confirm');
  const view = render(
    <>
      <MobileSyncSection />
      <ConfirmHost />
    </>,
  );
  await act(async () => {
    await settle(30);
  });
  const calls = (name: string) => core.calls.filter((c) => c.command === name);
  return { core, view, calls, clipboard: (core as unknown as { clipboard: string[] }).clipboard };
}

async function click(name: string | RegExp) {
  await act(async () => {
    fireEvent.click(screen.getByRole('button', { name }));
    await settle(30);
  });
}

describe('Mobile Sync section', () => {
  it('shows the offer states: none, active, and expired at its end second', async () => {
    const { calls } = await section();
    expect(screen.getByRole('button', { name: 'Pair a device' })).toBeTruthy();
    expect(screen.getByText('No device is paired with this computer.')).toBeTruthy();
    await click('Pair a device');
    expect(screen.getByRole('img', { name: 'Pairing code' })).toBeTruthy();
    expect(screen.getByText('0123-4567-89AB-CDEF')).toBeTruthy();
    expect(screen.getByText('Anyone who can see this key while it is showing can pair a device.')).toBeTruthy();
    await click('Cancel');
    expect(calls('sync_pairing_cancel')).toHaveLength(1);
    expect(screen.getByRole('button', { name: 'Pair a device' })).toBeTruthy();
    cleanup();
    removeFakeCore();

    await section({ sync_status: () => syncStatus({ window: offer(now()) }) });
    expect(screen.queryByRole('img', { name: 'Pairing code' })).toBeNull();
    expect(screen.getByText('This key expired. Show a new one?')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Show a new key' })).toBeTruthy();
  });

  it('shows Loading… until the status answers, and a failed read as its error', async () => {
    await section({
      sync_status: () => {
        throw appError('TAMSU-E014', 'The sync listener is not running.', 'config: sync listener down');
      },
    });
    expect(screen.getByRole('alert').textContent).toContain('The sync listener is not running.');
    expect(screen.queryByText('Loading…')).toBeNull();
    cleanup();
    let answer: (s: SyncStatus) => void = () => {};
    await section({ sync_status: () => new Promise<SyncStatus>((resolve) => (answer = resolve)) });
    expect(screen.getByText('Loading…')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Pair a device' })).toBeNull();
    await act(async () => {
      answer(syncStatus() as SyncStatus);
      await settle(20);
    });
    expect(screen.queryByText('Loading…')).toBeNull();
    expect(screen.getByRole('button', { name: 'Pair a device' })).toBeTruthy();
  });

  it('an offer that failed and then came leaves no failure on the section', async () => {
    let fail = true;
    await section({
      sync_pairing_begin: () => {
        if (fail) throw appError('TAMSU-E014', 'The sync listener is not running.', 'config: sync listener down');
        return offer();
      },
    });
    await click('Pair a device');
    expect(screen.getByRole('alert').textContent).toBe('The sync listener is not running. (TAMSU-E014)');
    fail = false;
    await click('Pair a device');
    expect(screen.getByRole('img', { name: 'Pairing code' })).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('draws the QR at level M in one path with a 4-module quiet zone', async () => {
    await section({ sync_status: () => syncStatus({ window: offer() }) });
    const svg = screen.getByRole('img', { name: 'Pairing code' });
    const { size, path } = qrDrawing(offer().qr_text);
    expect(svg.getAttribute('viewBox')).toBe(`-4 -4 ${size + 8} ${size + 8}`);
    expect(svg.getAttribute('width')).toBe('270');
    expect(svg.getAttribute('shape-rendering')).toBe('crispEdges');
    expect(svg.querySelectorAll('path')).toHaveLength(1);
    expect(svg.querySelector('path')?.getAttribute('d')).toBe(path);
    // A standard symbol: 17 + 4 × version modules a side.
    expect((size - 17) % 4).toBe(0);
  });

  it('groups refusals per device and reason and names unknown phones "a device"', async () => {
    await section({
      sync_status: () =>
        syncStatus({
          paired: [phone()],
          refused: [
            { session: 's1', device_id: A, reason: 'sealed' },
            { session: 's2', device_id: B, reason: 'undecodable' },
            { session: 's3', device_id: A, reason: 'sealed' },
          ],
        } as Partial<SyncStatus>),
    });
    expect(
      screen.getByText('2 recordings from Pixel are sealed to a key this computer does not hold. Unpair the device and pair it again to sync them.'),
    ).toBeTruthy();
    expect(screen.getByText('One recording from a device is missing playable audio. Delete it on the phone to clear it.')).toBeTruthy();
    // Nerd Mode is off: no reach line, though a phone is paired.
    expect(screen.queryByTestId('sync-reach')).toBeNull();
  });

  it('says where phones reach this computer in Nerd Mode only', () => {
    const one = [phone()] as SyncStatus['paired'];
    const cases: [Partial<SyncStatus>, string | null][] = [
      [
        { paired: one },
        'Devices reach this computer at desk.local on port 7845. A device syncs when you open Tamsu on it: waking a device in the background needs a Mac.',
      ],
      [{ paired: one, host: null }, 'Connect this computer to Wi-Fi or a network so devices can reach it. A device syncs when you open Tamsu on it: waking a device in the background needs a Mac.'],
      [{ paired: one, listening: false }, 'This computer is not accepting device connections right now. A device syncs when you open Tamsu on it: waking a device in the background needs a Mac.'],
      [{ paired: [] }, null],
    ];
    for (const [over, text] of cases) expect(reachabilityText(syncStatus(over))).toBe(text);
  });

  it('shows the reach line with Nerd Mode on, and each phone text as text', async () => {
    await section(
      {
        sync_status: () =>
          syncStatus({
            paired: [
              phone({ name: '<img src=x onerror=alert(1)>', phone_name: 'Pixel', last_hello_unix: 1_700_000_500 }),
              phone({ device_id: B, name: 'Old', phone_name: 'Old', out_of_date: 'desktop' }),
              phone({ device_id: 'c'.repeat(32), name: 'Droid', phone_name: 'Droid', out_of_date: 'phone' }),
              phone({ device_id: 'e'.repeat(32), name: 'Fruit', phone_name: 'Fruit', platform: 'ios', out_of_date: 'phone' }),
            ],
          } as Partial<SyncStatus>),
      },
      true,
    );
    expect(screen.getByTestId('sync-reach').textContent).toContain('Devices reach this computer at desk.local on port 7845.');
    expect(screen.getByText('<img src=x onerror=alert(1)>')).toBeTruthy();
    expect(document.querySelector('img')).toBeNull();
    expect(screen.getByText(/· last seen /)).toBeTruthy();
    for (const device of ['desktop', 'Android device', 'iOS device']) {
      expect(screen.getByText(`Your ${device} is out of date. Please update it to complete the sync. Sync has NOT been done.`)).toBeTruthy();
    }
  });

  it('renames in its dialog: Enter saves, blank is sent, the 81st character is not taken, a failure stays', async () => {
    let fail = false;
    const { calls } = await section({
      sync_status: () => syncStatus({ paired: [phone({ name: 'Work', phone_name: 'Pixel' })] } as Partial<SyncStatus>),
      sync_rename_device: ({ name }: { name: string }) => {
        if (fail) throw appError('TAMSU-E014', 'That phone is no longer paired with this computer.', 'config: gone');
        return syncStatus({ paired: [phone({ name: name === '' ? 'Pixel' : name, phone_name: 'Pixel' })] } as Partial<SyncStatus>);
      },
    });
    const open = async () => {
      await click(/Actions for/);
      await act(async () => {
        fireEvent.click(screen.getByRole('menuitem', { name: 'Rename' }));
        await settle(10);
      });
      return screen.getByLabelText('Name on this computer') as HTMLInputElement;
    };
    let field = await open();
    expect(field.value).toBe('Work');
    expect(field.placeholder).toBe('Pixel');
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: '' } });
    await act(async () => {
      fireEvent.keyDown(field, { key: 'Enter' });
      await settle(30);
    });
    expect(calls('sync_rename_device').at(-1)?.args).toEqual({ deviceId: A, name: '' });
    expect(screen.queryByRole('dialog', { name: 'Rename device' })).toBeNull();

    field = await open();
    const emoji = '😀'.repeat(81);
    fireEvent.change(field, { target: { value: emoji } });
    expect([...field.value]).toHaveLength(80);
    expect(keepNameChars(emoji)).toBe('😀'.repeat(80));
    fail = true;
    await click('Save');
    expect(screen.getByRole('dialog', { name: 'Rename device' })).toBeTruthy();
    expect(screen.getByText(/That phone is no longer paired with this computer\./)).toBeTruthy();
  });

  it('unpairs only when confirmed, and copies the firewall line', async () => {
    const { calls, clipboard } = await section({
      sync_status: () => syncStatus({ paired: [phone()] } as Partial<SyncStatus>),
      sync_unpair: () => syncStatus(),
      linux_firewall_hint: () => ({ firewall: 'ufw', command: 'sudo ufw allow 7845' }),
    });
    const unpair = async (answer: 'Unpair' | 'Cancel') => {
      await click('Actions for Pixel');
      await act(async () => {
        fireEvent.click(screen.getByRole('menuitem', { name: 'Unpair' }));
        await settle(10);
      });
      expect(screen.getByText('Unpair Pixel?')).toBeTruthy();
      expect(screen.getByText('It stops syncing until it pairs again.')).toBeTruthy();
      const dialog = screen.getByRole('dialog');
      await act(async () => {
        fireEvent.click([...dialog.querySelectorAll('button')].find((b) => b.textContent === answer)!);
        await settle(30);
      });
    };
    await unpair('Cancel');
    expect(calls('sync_unpair')).toHaveLength(0);
    await unpair('Unpair');
    expect(calls('sync_unpair').at(-1)?.args).toEqual({ deviceId: A });
    expect(screen.getByText('No device is paired with this computer.')).toBeTruthy();

    expect(screen.getByText('Tamsu requires ports 7845 and 5353 to sync with local devices. Run the following command:')).toBeTruthy();
    // Shown for 1500 ms, then the button reads as before: on the page's
    // own clock, which a busy machine's late timers cannot run past.
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      await click('Copy command');
      expect(clipboard).toEqual(['sudo ufw allow 7845']);
      expect(screen.getByRole('button', { name: 'Copied ✓' })).toBeTruthy();
      await act(async () => {
        vi.advanceTimersByTime(1400);
        await settle(10);
      });
      expect(screen.getByRole('button', { name: 'Copied ✓' })).toBeTruthy();
      await act(async () => {
        vi.advanceTimersByTime(200);
        await settle(10);
      });
      expect(screen.getByRole('button', { name: 'Copy command' })).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it('cancels an active offer once when left, and nothing for an expired one', async () => {
    const first = await section({ sync_status: () => syncStatus({ window: offer() }) });
    first.view.unmount();
    await act(async () => {
      await settle(10);
    });
    expect(first.calls('sync_pairing_cancel')).toHaveLength(1);
    removeFakeCore();
    const second = await section({ sync_status: () => syncStatus({ window: offer(now()) }) });
    second.view.unmount();
    await act(async () => {
      await settle(10);
    });
    expect(second.calls('sync_pairing_cancel')).toHaveLength(0);
  });

  it('cancels an offer that arrives after the section was left', async () => {
    let answer: () => void = () => {};
    const { view, calls } = await section({ sync_pairing_begin: () => new Promise((resolve) => (answer = () => resolve(offer()))) });
    await click('Pair a device');
    view.unmount();
    await act(async () => {
      answer();
      await settle(20);
    });
    expect(calls('sync_pairing_cancel')).toHaveLength(1);
  });

  it('keeps the newer status when reloads overlap, one in flight and one queued', async () => {
    let n = 0;
    const releases: (() => void)[] = [];
    const { core, calls } = await section({
      sync_status: () => {
        n += 1;
        const mine = n;
        const shown = syncStatus({ paired: [phone({ name: `Phone ${mine}`, phone_name: `Phone ${mine}` })] } as Partial<SyncStatus>);
        if (mine === 1) return shown;
        return new Promise((resolve) => releases.push(() => resolve(shown)));
      },
    });
    expect(screen.getByText('Phone 1')).toBeTruthy();
    await act(async () => {
      await core.emit('sync:changed');
      await core.emit('sync:changed');
      await core.emit('sync:changed');
      await settle(10);
    });
    expect(calls('sync_status')).toHaveLength(2);
    await act(async () => {
      releases.shift()!();
      await settle(20);
    });
    expect(calls('sync_status')).toHaveLength(3);
    await act(async () => {
      releases.shift()!();
      await settle(20);
    });
    expect(screen.getByText('Phone 3')).toBeTruthy();
    expect(screen.queryByText('Phone 2')).toBeNull();
  });
});
