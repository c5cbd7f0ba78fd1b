// Settings → Mobile Sync: pairing a phone by a short-lived offer (a QR code
// and a typed key), the firewall line for Linux, where phones reach this
// computer, and the paired phones with rename and unpair. Every phone text
// is rendered as text.
import { useEffect, useMemo, useRef, useState } from 'react';
import { api } from '../bridge/api';
import type { FirewallHint, PairedPhoneRow, SyncStatus } from '../bridge/contract.gen';
import { errorText } from '../bridge/errors';
import { useEvent } from '../bridge/events';
import { formatDate } from '../bridge/format';
import { has, needs } from '../bridge/needs';
import { copyText } from '../bridge/shell';
import { useExpertMode } from '../bridge/stores';
import { askConfirm } from '../elements/Confirm';
import { RowMenu } from '../elements/RowMenu';
import { coalesce, useVisibleInterval } from '../live/timing';
import { outOfDateText } from '../toasts/sync';
import { Group } from './layout';
import { keepNameChars, offerState, qrDrawing, reachabilityText, refusalLines } from './mobileSync';
import { runWhileShown, useMounted } from '../elements/mounted';
import { useDialogEscape } from '../elements/escape';

export const MOBILE_SYNC_SECTION = needs('settings: Mobile Sync', [
  'sync_status',
  'sync_pairing_begin',
  'sync_pairing_cancel',
  'sync_unpair',
  'sync_rename_device',
]);

const INTRO =
  'Pair a device running Tamsu to sync its recordings to this computer. Recordings and notes move over your own network, encrypted with keys that stay on your devices. On the device, open Settings, Desktop Sync, and scan the QR, or type the key if the camera can’t scan it. A device pairs with one computer; each computer has its own key.';

const nowSeconds = () => Math.floor(Date.now() / 1000);

function PairingQr({ text }: { text: string }) {
  const drawing = useMemo(() => qrDrawing(text), [text]);
  const box = drawing.size + 8;
  return (
    <svg
      role="img"
      aria-label="Pairing code"
      width={270}
      height={270}
      viewBox={`-4 -4 ${box} ${box}`}
      shapeRendering="crispEdges"
      className="pairing-qr"
    >
      <rect x={-4} y={-4} width={box} height={box} fill="#fff" />
      <path d={drawing.path} fill="#000" />
    </svg>
  );
}

function RenameDialog({ phone, onClose, onSaved }: { phone: PairedPhoneRow; onClose: () => void; onSaved: (s: SyncStatus) => void }) {
  const [name, setName] = useState(phone.name);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const save = async () => {
    if (saving) return;
    setSaving(true);
    setError(null);
    try {
      onSaved(await api.syncRenameDevice(phone.device_id, name));
      onClose();
    } catch (e) {
      setError(errorText(e));
      setSaving(false);
    }
  };
  useDialogEscape(() => {
    if (!saving) onClose();
  });

  return (
    <div className="modal-backdrop" onClick={() => !saving && onClose()}>
      <div className="modal" role="dialog" aria-modal="true" aria-label="Rename device" style={{ maxWidth: 420 }} onClick={(e) => e.stopPropagation()}>
        <h2 className="modal__title">Rename device</h2>
        <label className="field">
          <span className="field__label">Name on this computer</span>
          <input
            ref={field}
            type="text"
            aria-label="Name on this computer"
            value={name}
            placeholder={phone.phone_name}
            disabled={saving}
            onChange={(e) => setName(keepNameChars(e.target.value))}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void save();
            }}
          />
        </label>
        <p className="meta">It paired as {phone.phone_name}. Leave the name blank to use that.</p>
        {error ? (
          <p className="meta meta--danger" role="alert">
            {error}
          </p>
        ) : null}
        <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8 }}>
          <button type="button" className="btn" disabled={saving} onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn--primary" disabled={saving} onClick={() => void save()}>
            {saving ? 'Saving…' : 'Save'}
          </button>
        </div>
      </div>
    </div>
  );
}

export function MobileSyncSection() {
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [renaming, setRenaming] = useState<PairedPhoneRow | null>(null);
  const [now, setNow] = useState(nowSeconds);
  const [hint, setHint] = useState<FirewallHint | null>(null);
  const [copied, setCopied] = useState(false);
  const expert = useExpertMode();
  const live = useMounted();
  const seq = useRef(0);

  // Each load and each change takes a number; only the latest applies.
  // The clock is read again with each answer, so an offer that ended while
  // it was asked for reads as expired at once, not at the next tick.
  const apply = (next: SyncStatus, mine = ++seq.current) => {
    if (live.current && mine === seq.current) {
      setStatus(next);
      setNow(nowSeconds());
      setError(null);
    }
  };
  const reload = useMemo(
    () =>
      coalesce(async () => {
        const mine = ++seq.current;
        try {
          apply(await api.syncStatus(), mine);
        } catch (e) {
          if (live.current && mine === seq.current) setError(errorText(e));
        }
      }),
    [],
  );

  useEffect(() => {
    void reload();
    if (has(['linux_firewall_hint'])) {
      api.linuxFirewallHint().then(
        (h) => live.current && setHint(h),
        () => live.current && setHint(null),
      );
    }
  }, [reload]);
  useEvent('sync:changed', () => void reload());

  const offer = offerState(status?.window, now);
  useVisibleInterval(() => setNow(nowSeconds()), 1000, offer.kind === 'active');

  // Leaving with an active offer cancels it, without waiting.
  const activeRef = useRef(false);
  activeRef.current = offer.kind === 'active';
  useEffect(
    () => () => {
      if (activeRef.current) void api.syncPairingCancel().catch(() => {});
    },
    [],
  );

  const run = (work: () => Promise<void>) => runWhileShown(live, setBusy, setError, work);

  // Each asks afresh: the line of one that failed before does not stay over
  // its success.
  const begin = () =>
    run(async () => {
      setError(null);
      const made = await api.syncPairingBegin();
      // Left while it was asked for: nobody is shown this key, so the core
      // does not keep it open.
      if (!live.current) {
        void api.syncPairingCancel().catch(() => {});
        return;
      }
      ++seq.current;
      setNow(nowSeconds());
      setStatus((s) => (s ? { ...s, window: made } : s));
    });
  const cancel = () =>
    run(async () => {
      setError(null);
      await api.syncPairingCancel();
      ++seq.current;
      setStatus((s) => (s ? { ...s, window: null } : s));
    });
  const unpair = (phone: PairedPhoneRow) =>
    run(async () => {
      const ok = await askConfirm({
        title: `Unpair ${phone.name}?`,
        body: 'It stops syncing until it pairs again.',
        confirmLabel: 'Unpair',
        danger: true,
      });
      if (ok) apply(await api.syncUnpair(phone.device_id));
    });
  const copy = () => {
    if (!hint) return;
    copyText(hint.command).then(
      () => {
        setCopied(true);
        setTimeout(() => live.current && setCopied(false), 1500);
      },
      (e) => setError(errorText(e)),
    );
  };

  const reach = status && expert ? reachabilityText(status) : null;
  const refusals = status ? refusalLines(status) : [];
  return (
    <>
      <Group title="Mobile Sync">
        <p className="meta" style={{ maxWidth: 560 }}>
          {INTRO}
        </p>
        {error ? (
          <p className="meta meta--danger" role="alert">
            {error}
          </p>
        ) : null}
        {status ? (
          offer.kind === 'active' ? (
            <div style={{ display: 'flex', gap: 20, marginTop: 16 }}>
              <PairingQr text={offer.offer.qr_text} />
              <div>
                <pre className="command-block">{offer.offer.key_text}</pre>
                <p className="meta meta--danger" style={{ maxWidth: 320 }}>
                  Anyone who can see this key while it is showing can pair a device.
                </p>
                <button type="button" className="btn" disabled={busy} onClick={() => void cancel()}>
                  Cancel
                </button>
              </div>
            </div>
          ) : offer.kind === 'expired' ? (
            <div style={{ marginTop: 16 }}>
              <p className="meta">This key expired. Show a new one?</p>
              <button type="button" className="btn btn--primary" disabled={busy} onClick={() => void begin()}>
                Show a new key
              </button>
            </div>
          ) : (
            <div style={{ marginTop: 16 }}>
              <button type="button" className="btn btn--primary" disabled={busy} onClick={() => void begin()}>
                Pair a device
              </button>
            </div>
          )
        ) : error === null ? (
          // A status that could not be read is told in the line above.
          <p className="meta" style={{ marginTop: 16 }}>
            Loading…
          </p>
        ) : null}
        {status && hint ? (
          <div style={{ marginTop: 12, maxWidth: 560 }}>
            <p className="meta">Tamsu requires ports {status.port} and 5353 to sync with local devices. Run the following command:</p>
            <pre className="command-block">{hint.command}</pre>
            <button type="button" className="btn" style={{ marginTop: 8 }} onClick={copy}>
              {copied ? 'Copied ✓' : 'Copy command'}
            </button>
          </div>
        ) : null}
        {reach ? (
          <p className="meta" style={{ marginTop: 16, maxWidth: 560 }} data-testid="sync-reach">
            {reach}
          </p>
        ) : null}
      </Group>
      {status ? (
        <Group title="Paired devices">
          {status.paired.length === 0 ? (
            <p className="meta">No device is paired with this computer.</p>
          ) : (
            <ul className="sync-phones" style={{ display: 'flex', flexDirection: 'column', gap: 12, listStyle: 'none', padding: 0 }}>
              {status.paired.map((phone) => (
                <li key={phone.device_id} style={{ display: 'flex', alignItems: 'flex-start', padding: '8px 0' }}>
                  <div className="sync-phone__text">
                    <div className="sync-phone__name">{phone.name}</div>
                    {phone.phone_name !== phone.name ? <div className="meta">{phone.phone_name}</div> : null}
                    {phone.out_of_date ? (
                      <p className="meta meta--danger" style={{ maxWidth: 320 }}>
                        {outOfDateText(phone.out_of_date, phone.platform)}
                      </p>
                    ) : (
                      <div className="meta">
                        {'paired ' + formatDate(phone.paired_at_unix, 'monthDay')}
                        {phone.last_hello_unix !== null ? ' · last seen ' + formatDate(phone.last_hello_unix, 'monthDayTime') : ''}
                      </div>
                    )}
                  </div>
                  <RowMenu
                    label={`Actions for ${phone.name}`}
                    disabled={busy}
                    items={[
                      { label: 'Rename', onSelect: () => setRenaming(phone) },
                      { label: 'Unpair', danger: true, onSelect: () => void unpair(phone) },
                    ]}
                  />
                </li>
              ))}
            </ul>
          )}
          {refusals.length > 0 ? (
            <div style={{ marginTop: 16, maxWidth: 560 }}>
              {refusals.map((line) => (
                <p key={line} className="meta meta--danger">
                  {line}
                </p>
              ))}
            </div>
          ) : null}
        </Group>
      ) : null}
      {renaming ? <RenameDialog phone={renaming} onClose={() => setRenaming(null)} onSaved={(s) => apply(s)} /> : null}
    </>
  );
}
