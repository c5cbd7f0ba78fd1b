// Toasts for recordings arriving from paired phones: per phone, the
// sessions on their way and those that arrived, folded into one toast, and
// a stall timer that turns a phone gone quiet into a "waiting" notice.
import { formatDate } from '../bridge/format';
import type { SyncGated, SyncImport, SyncRefused, SyncWithdrawn } from '../bridge/types';
import { dismissToast, showToast } from '../elements/toasts';
import { openSessionSummary } from '../app/route';

export const STALL_MS = 300_000;

interface Active {
  stage: string;
  received: number | null;
  total: number | null;
}

interface Arrived {
  session: string;
  librarySession: string | null;
  title: string | null;
}

interface Phone {
  name: string;
  active: Map<string, Active>;
  arrived: Arrived[];
  latest: string | null;
  stall: ReturnType<typeof setTimeout> | null;
}

const phones = new Map<string, Phone>();

const toastId = (deviceId: string) => `sync-import-${deviceId}`;
const phoneName = (phone: Phone) => phone.name.trim() || 'your device';

export function stageText(stage: string, received: number | null, total: number | null): string {
  switch (stage) {
    case 'receiving':
      if (received === null || total === null) return 'Receiving files';
      if (total > 0 && received >= total) return 'All audio received — waiting for the rest';
      return `Receiving audio — ${received} of ${total} pieces`;
    case 'importing':
      return 'Adding it to your library';
    case 'audio':
      return 'Building the playback audio';
    case 'transcript':
      return 'Writing the transcript';
    case 'summary':
      return 'Writing the summary';
    case 'chapters':
      return 'Writing chapters';
    default:
      return 'Ready';
  }
}

function stopStall(phone: Phone): void {
  if (phone.stall !== null) clearTimeout(phone.stall);
  phone.stall = null;
}

function forget(deviceId: string): void {
  const phone = phones.get(deviceId);
  if (phone) stopStall(phone);
  phones.delete(deviceId);
  dismissToast(toastId(deviceId), false);
}

function showImport(deviceId: string): void {
  const phone = phones.get(deviceId);
  if (!phone) return;
  const name = phoneName(phone);
  const id = toastId(deviceId);
  if (phone.active.size > 0) {
    const count = phone.active.size + phone.arrived.length;
    const latestKey = phone.latest !== null && phone.active.has(phone.latest) ? phone.latest : [...phone.active.keys()][0];
    const latest = phone.active.get(latestKey) as Active;
    const text = stageText(latest.stage, latest.received, latest.total);
    if (count === 1) {
      const known = latest.stage === 'receiving' && latest.total !== null && latest.total > 0 && latest.received !== null;
      showToast({
        id,
        severity: 'working',
        title: `Importing a recording from ${name}`,
        body: text,
        progress: known ? (latest.received as number) / (latest.total as number) : undefined,
      });
    } else {
      showToast({
        id,
        severity: 'working',
        title: `Importing ${count} recordings from ${name}`,
        body: `${phone.arrived.length} of ${count} done · ${text}`,
        progress: phone.arrived.length / count,
      });
    }
    return;
  }
  stopStall(phone);
  if (phone.arrived.length === 0) return;
  const last = phone.arrived[phone.arrived.length - 1];
  const title = (last.title ?? '').trim();
  showToast({
    id,
    severity: 'done',
    title:
      phone.arrived.length > 1
        ? `${phone.arrived.length} recordings arrived from ${name}`
        : title !== ''
          ? `"${title}" arrived from ${name}`
          : `A recording arrived from ${name}`,
    onClick: () => openSessionSummary(last.librarySession ?? last.session),
    autoDismissMs: 8000,
  });
}

function drop(deviceId: string, session: string): void {
  const phone = phones.get(deviceId);
  if (!phone) return;
  phone.active.delete(session);
  phone.arrived = phone.arrived.filter((a) => a.session !== session);
  if (phone.active.size === 0 && phone.arrived.length === 0) forget(deviceId);
  else showImport(deviceId);
}

function onStall(deviceId: string): void {
  const phone = phones.get(deviceId);
  if (!phone) return;
  phone.stall = null;
  const stalled = [...phone.active.entries()].filter(([, a]) => a.stage === 'receiving');
  if (stalled.length === 0) return;
  for (const [session] of stalled) phone.active.delete(session);
  if (phone.active.size > 0) {
    showImport(deviceId);
    return;
  }
  const name = phoneName(phone);
  if (phone.arrived.length === 0) {
    phones.delete(deviceId);
  }
  const allHere = stalled.every(([, a]) => a.total !== null && a.total > 0 && a.received !== null && a.received >= a.total);
  showToast({
    id: toastId(deviceId),
    severity: 'info',
    title: `Waiting for ${name}`,
    body: allHere ? 'All the audio is here. Tamsu adds the recording when the rest arrives.' : 'Tamsu picks the recording up again when the device is back.',
    autoDismissMs: 10000,
  });
}

export function onSyncImport(event: SyncImport): void {
  let phone = phones.get(event.device_id);
  if (!phone) {
    phone = { name: '', active: new Map(), arrived: [], latest: null, stall: null };
    phones.set(event.device_id, phone);
  }
  const tracked = phone;
  if (event.stage === 'waiting') {
    tracked.name = event.device_name ?? '';
    onWaiting(event.device_id, event.session);
    return;
  }
  if (event.stage === 'receiving') {
    stopStall(tracked);
    tracked.stall = setTimeout(() => onStall(event.device_id), STALL_MS);
  }
  tracked.name = event.device_name ?? '';
  tracked.latest = event.session;
  const aboutArrived = tracked.arrived.some((a) => a.session === event.session);
  if (tracked.active.size === 0 && tracked.arrived.length > 0 && event.stage !== 'done' && !aboutArrived) tracked.arrived = [];
  if (event.stage === 'done') {
    tracked.active.delete(event.session);
    tracked.arrived = [
      ...tracked.arrived.filter((a) => a.session !== event.session),
      { session: event.session, librarySession: event.library_session ?? null, title: event.title ?? null },
    ];
  } else {
    tracked.arrived = tracked.arrived.filter((a) => a.session !== event.session);
    tracked.active.set(event.session, { stage: event.stage, received: event.received ?? null, total: event.total ?? null });
  }
  showImport(event.device_id);
}

// A session that waits (for a profile move, or after the user edited it in
// the library as it was being added) is not on its way any more: it leaves
// the toast, and once nothing else is, the toast says it waits.
function onWaiting(deviceId: string, session: string): void {
  const phone = phones.get(deviceId);
  if (!phone) return;
  phone.active.delete(session);
  phone.arrived = phone.arrived.filter((a) => a.session !== session);
  if (phone.active.size > 0) {
    showImport(deviceId);
    return;
  }
  stopStall(phone);
  const name = phoneName(phone);
  if (phone.arrived.length === 0) phones.delete(deviceId);
  showToast({
    id: toastId(deviceId),
    severity: 'info',
    title: 'Waiting for the library',
    body: `The library was being moved or edited. Tamsu adds the recording from ${name} when the device syncs again.`,
    autoDismissMs: 10000,
  });
}

export function onSyncWithdrawn(event: SyncWithdrawn): void {
  if (phones.get(event.device_id)?.active.has(event.session)) drop(event.device_id, event.session);
}

// Each refusal reason's description and its advice, for one recording
// ("it") or several ("them"); the Mobile Sync section uses them too.
export const REFUSAL_REASONS: Record<string, [string, (it: string) => string]> = {
  sealed: ['sealed to a key this computer does not hold', (it) => `Unpair the device and pair it again to sync ${it}.`],
  unsupported: ['made with a newer Tamsu than this one', (it) => `Update Tamsu on this computer to sync ${it}.`],
  undecodable: ['missing playable audio', (it) => `Delete ${it} on the phone to clear ${it}.`],
};

export function refusedBody(event: SyncRefused): string {
  const title = (event.title ?? '').trim();
  const at = event.recorded_at_unix_seconds;
  const date = typeof at === 'number' ? formatDate(at, 'yearMonthDayTime') : '';
  let what: string;
  if (title !== '' && date !== '') what = `“${title}” from ${date}`;
  else if (title !== '') what = `“${title}”`;
  else if (date !== '') what = `The recording from ${date}`;
  else what = 'It';
  const [reason, advice] = REFUSAL_REASONS[event.reason] ?? [event.reason, () => ''];
  return `${what} is ${reason}. ${advice('it')} Settings → Mobile Sync lists it.`.replace('.  ', '. ');
}

export function onSyncRefused(event: SyncRefused): void {
  drop(event.device_id, event.session);
  showToast({ id: `sync-refused-${event.session}`, severity: 'warning', title: 'A recording could not be opened', body: refusedBody(event) });
}

// Which side must be updated before a phone and this computer can sync.
export function outOfDateText(outOfDate: string, platform: string): string {
  const device = outOfDate === 'desktop' ? 'desktop' : platform === 'android' ? 'Android device' : 'iOS device';
  return `Your ${device} is out of date. Please update it to complete the sync. Sync has NOT been done.`;
}

export function onSyncGated(event: SyncGated): void {
  showToast({
    id: `sync-gated-${event.device_id}`,
    severity: 'warning',
    title: 'Sync has not been done',
    body: outOfDateText(event.out_of_date, event.platform),
  });
}

// The frame is going: no stall timer outlives it.
export function stopSyncTracking(): void {
  for (const phone of phones.values()) stopStall(phone);
  phones.clear();
}
