// Settings → Calendars: the subscribed ICS feeds, added, switched, coloured,
// given an automatic tag, refreshed and deleted.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import type { CalendarSubscription } from '../bridge/contract.gen';
import { errorText } from '../bridge/errors';
import { needs } from '../bridge/needs';
import { refreshTags, useTags } from '../bridge/stores';
import { loadedNote, shortUrl } from '../calendar/calendar';
import { ColorPicker } from '../elements/ColorPicker';
import { askConfirm } from '../elements/Confirm';
import { RowMenu } from '../elements/RowMenu';
import { Select, withMissing } from '../elements/Select';
import { Advanced, Switch } from './layout';
import type { SectionProps } from './SettingsPage';
import { useMounted } from '../elements/mounted';

export const CALENDARS_SECTION = needs('settings: Calendars', [
  'list_calendar_subscriptions',
  'add_calendar_subscription',
  'update_calendar_subscription',
  'delete_calendar_subscription',
  'refresh_calendars',
]);

type Change = { enabled: boolean } | { color_hex: string } | { tag_id: string };

export function CalendarsSection({ onCalendarsChanged }: SectionProps) {
  const tags = useTags();
  const [subs, setSubs] = useState<CalendarSubscription[] | null>(null);
  const [name, setName] = useState('');
  const [url, setUrl] = useState('');
  const [adding, setAdding] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [picking, setPicking] = useState<string | null>(null);
  // A colour typed into the open picker is saved on Enter or when the picker
  // closes, never at a prefix on the way to a longer one; nothing is saved
  // while the field reads no colour.
  const [typedColor, setTypedColor] = useState<string | null>(null);
  const [typedValid, setTypedValid] = useState(true);
  // Whether the tag list was read since the section opened: until then an
  // auto-tag it lacks is not known to be deleted.
  const [tagsRead, setTagsRead] = useState(false);
  const live = useMounted();
  useEffect(() => {
    void refreshTags().then((read) => live.current && setTagsRead(read));
  }, []);

  // Readings overlap when changes come quickly: only the newest is applied.
  const loadSeq = useRef(0);
  const load = useCallback(async () => {
    const asked = ++loadSeq.current;
    setError(null);
    try {
      const list = await api.listCalendarSubscriptions();
      if (live.current && asked === loadSeq.current) setSubs(list);
    } catch (e) {
      if (live.current && asked === loadSeq.current) setError(errorText(e));
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  const blank = name.trim() === '' || url.trim() === '';
  const add = async () => {
    if (blank) return;
    setAdding(true);
    setError(null);
    try {
      await api.addCalendarSubscription(name.trim(), url.trim());
      setName('');
      setUrl('');
      await load();
      onCalendarsChanged();
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      if (live.current) setAdding(false);
    }
  };

  const change = async (id: string, what: Change) => {
    try {
      await api.updateCalendarSubscription({ id, ...what });
      await load();
    } catch (e) {
      if (live.current) setError(errorText(e));
    }
  };

  const remove = async (sub: CalendarSubscription) => {
    const confirmed = await askConfirm({
      title: `Delete subscription "${sub.name}"?`,
      body: 'Cached events for this calendar will be cleared immediately. Recordings you already made from its events keep their calendar link — the orphaned reference is harmless.',
      confirmLabel: 'Delete',
      danger: true,
    });
    if (!confirmed) return;
    try {
      await api.deleteCalendarSubscription(sub.id);
      await load();
      onCalendarsChanged();
    } catch (e) {
      if (live.current) setError(errorText(e));
    }
  };

  const refresh = async () => {
    setRefreshing(true);
    setNote(null);
    setError(null);
    try {
      const summary = await api.refreshCalendars();
      if (!live.current) return;
      setNote(loadedNote(summary));
      if (summary.errors.length > 0) setError(summary.errors.join('\n'));
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      if (live.current) setRefreshing(false);
    }
  };

  const openPicker = (id: string | null) => {
    setPicking(id);
    setTypedColor(null);
    setTypedValid(true);
  };
  const closePicker = () => {
    const sub = subs?.find((s) => s.id === picking);
    if (sub && typedColor !== null && typedValid && typedColor.toLowerCase() !== sub.color_hex.toLowerCase()) {
      void change(sub.id, { color_hex: typedColor });
    }
    openPicker(null);
  };

  const tagOptions = [{ value: '', label: '(no auto-tag)' }, ...tags.map((tag) => ({ value: tag.id, label: tag.name }))];
  return (
    <div data-section="Calendars">
      <p className="set-group__hint">
        Paste a read-only ICS URL. Tamsu fetches it on demand and suggests the next event's attendees when you start recording.
      </p>
      <Advanced summary="Where do I find this URL?">
        <p>Google Calendar: Settings → “Secret address in iCal format”.</p>
        <p>Microsoft 365 Outlook: Share → Publish → ICS link.</p>
        <p>Apple Calendar: the share link of its web (public) calendar.</p>
        <p>Yearly repeats and extra dates (RDATE) show only their first date.</p>
        <p>URLs are stored locally; the only network call is the fetch to your calendar provider.</p>
      </Advanced>
      {error ? (
        <p role="alert" style={{ color: 'var(--danger)', whiteSpace: 'pre-wrap' }}>
          {error}
        </p>
      ) : null}
      {note ? <p className="meta">{note}</p> : null}
      <div className="inset-box inset-box--dashed">
        <label>
          Name
          <input
            type="text"
            style={{ width: 320 }}
            placeholder="e.g. Work, Personal"
            value={name}
            disabled={adding}
            onChange={(e) => setName(e.target.value)}
          />
        </label>
        <label>
          ICS URL
          <input
            type="url"
            style={{ width: '100%', maxWidth: 720 }}
            placeholder="https://calendar.example.com/ical/…/basic.ics"
            value={url}
            disabled={adding}
            onChange={(e) => setUrl(e.target.value)}
          />
        </label>
        <button type="button" className="btn btn--primary" disabled={adding || blank} onClick={() => void add()}>
          {adding ? 'Adding…' : 'Add subscription'}
        </button>
      </div>
      {subs && subs.length > 0 ? (
        <button type="button" className="btn" disabled={refreshing} onClick={() => void refresh()}>
          {refreshing ? 'Refreshing…' : '↻ Refresh now'}
        </button>
      ) : null}
      {subs === null ? (
        // Feeds that could not be read are told in the line above.
        error === null ? (
          <p className="meta">Loading…</p>
        ) : null
      ) : subs.length === 0 ? (
        <p className="meta">
          No calendars yet. Add one above — Tamsu will suggest attendees when you record and remind you just before meetings start.
        </p>
      ) : (
        <table className="data-table data-table--top cal-table">
          <thead>
            <tr>
              <th style={{ width: 60 }}>Enabled</th>
              <th style={{ width: 36 }}>Color</th>
              <th>Name</th>
              <th style={{ width: 160 }}>Auto-tag</th>
              <th>URL</th>
              <th style={{ width: 70 }} />
            </tr>
          </thead>
          <tbody>
            {subs.map((sub) => (
              <tr key={sub.id}>
                <td>
                  <Switch label={`Sync ${sub.name}`} checked={sub.enabled} onChange={(next) => void change(sub.id, { enabled: next })} />
                </td>
                <td style={{ position: 'relative' }}>
                  <button
                    type="button"
                    className="color-swatch"
                    aria-label="Pick color"
                    title="Pick color"
                    style={{ ['--swatch' as string]: sub.color_hex }}
                    onClick={() => {
                      const again = picking === sub.id;
                      closePicker();
                      if (!again) openPicker(sub.id);
                    }}
                  />
                  {picking === sub.id ? (
                    <div
                      className="swatch-pop"
                      onKeyDown={(e) => {
                        if (e.key !== 'Enter' || typedColor === null) return;
                        e.preventDefault();
                        if (typedValid) closePicker();
                      }}
                    >
                      <ColorPicker
                        value={typedColor ?? sub.color_hex}
                        onValidity={setTypedValid}
                        onChange={(color, typed) => {
                          if (typed) {
                            setTypedColor(color);
                            return;
                          }
                          openPicker(null);
                          void change(sub.id, { color_hex: color });
                        }}
                      />
                    </div>
                  ) : null}
                </td>
                <td>{sub.name}</td>
                <td>
                  <Select<string>
                    className="cal-tag-select"
                    label={`Auto-tag for ${sub.name}`}
                    value={sub.tag_id ?? ''}
                    options={withMissing(tagOptions, sub.tag_id, 'missing tag', tagsRead)}
                    onChange={(tag) => void change(sub.id, { tag_id: tag })}
                  />
                </td>
                {/* A feed's whole address can hold its key (a private path, a
                    password before the host): the tooltip shows no more of it
                    than the cell does. */}
                <td className="data-table__url" title={shortUrl(sub.url)} style={{ fontFamily: 'var(--font-mono)', opacity: 0.7 }}>
                  {shortUrl(sub.url)}
                </td>
                <td className="data-table__actions">
                  <RowMenu label={`Actions for ${sub.name}`} items={[{ label: 'Delete', danger: true, onSelect: () => void remove(sub) }]} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}
