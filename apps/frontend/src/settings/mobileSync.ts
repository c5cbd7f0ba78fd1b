// The Mobile Sync section's reckoning: which offer state shows, the lines
// of refused recordings, the reachability sentence and the QR drawing.
import QRCode from 'qrcode';
import type { PairingOffer, SyncStatus } from '../bridge/contract.gen';
import { REFUSAL_REASONS } from '../toasts/sync';

export const NAME_MAX_CHARS = 80;

export type OfferState = { kind: 'none' } | { kind: 'active'; offer: PairingOffer } | { kind: 'expired' };

// An offer whose end second has come counts as expired.
export function offerState(offer: PairingOffer | null | undefined, nowSeconds: number): OfferState {
  if (!offer) return { kind: 'none' };
  return offer.expires_unix <= nowSeconds ? { kind: 'expired' } : { kind: 'active', offer };
}

// One line per (device, reason), counted, in the order of each pair's first
// refusal; a phone no longer paired is "a device".
export function refusalLines(status: SyncStatus): string[] {
  const groups: { device: string; reason: string; count: number }[] = [];
  for (const refused of status.refused) {
    const group = groups.find((g) => g.device === refused.device_id && g.reason === refused.reason);
    if (group) group.count += 1;
    else groups.push({ device: refused.device_id, reason: refused.reason, count: 1 });
  }
  return groups.map(({ device, reason, count }) => {
    const name = status.paired.find((p) => p.device_id === device)?.name ?? 'a device';
    const [description, advice] = REFUSAL_REASONS[reason] ?? [reason, () => ''];
    const one = count === 1;
    return [one ? 'One recording' : `${count} recordings`, 'from', name, one ? 'is' : 'are', `${description}.`, advice(one ? 'it' : 'them')].join(' ');
  });
}

const BLUETOOTH: Record<string, string> = {
  on: ' Bluetooth is on, so a device syncs even when its app is closed.',
  off: ' Bluetooth is off, so a device syncs when you open Tamsu on it. Turn Bluetooth on to sync in the background.',
  denied:
    ' Waking a device in the background needs Bluetooth permission: grant it under System Settings, Privacy & Security, Bluetooth. Until then a device syncs when you open Tamsu on it.',
  unsupported: ' A device syncs when you open Tamsu on it: waking a device in the background needs a Mac.',
};

// Nerd Mode's line; none without a paired phone.
export function reachabilityText(status: SyncStatus): string | null {
  if (status.paired.length === 0) return null;
  const where = !status.listening
    ? 'This computer is not accepting device connections right now.'
    : status.host
      ? `Devices reach this computer at ${status.host} on port ${status.port}.`
      : 'Connect this computer to Wi-Fi or a network so devices can reach it.';
  return where + (BLUETOOTH[status.bluetooth] ?? '');
}

// The name as typed, kept to 80 characters (scalars, as the core counts).
export function keepNameChars(text: string): string {
  const chars = [...text];
  return chars.length <= NAME_MAX_CHARS ? text : chars.slice(0, NAME_MAX_CHARS).join('');
}

export interface QrDrawing {
  size: number;
  path: string;
}

// The symbol at level M as one path of 1×1 squares, with the symbol's size
// for a viewBox that keeps a 4-module quiet zone.
export function qrDrawing(text: string): QrDrawing {
  const symbol = QRCode.create(text, { errorCorrectionLevel: 'M' });
  const { size, data } = symbol.modules;
  let path = '';
  for (let y = 0; y < size; y += 1) {
    for (let x = 0; x < size; x += 1) {
      if (data[y * size + x]) path += `M${x} ${y}h1v1h-1z`;
    }
  }
  return { size, path };
}
