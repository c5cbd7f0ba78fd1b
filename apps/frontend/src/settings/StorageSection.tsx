// Settings → Storage: how much disk the recordings take, and the clearing of
// the raw audio that finished recordings no longer need.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import type { RecordingsStats } from '../bridge/contract.gen';
import { formatBytes } from '../bridge/format';
import { needs } from '../bridge/needs';
import { askConfirm } from '../elements/Confirm';
import { plural, startClearing, useClearing } from './clearing';
import { Group } from './layout';
import { useMounted } from '../elements/mounted';

export const STORAGE_SECTION = needs('settings: Storage', ['recordings_stats', 'recordings_delete_all']);

export function StorageSection() {
  const operation = useClearing();
  const [stats, setStats] = useState<RecordingsStats | null>(null);
  const live = useMounted();

  // A failed read keeps the figures there are. Reads overlap when a
  // clearing ends quickly: only the newest is applied, so the figures from
  // before the clearing do not come back after it.
  const readSeq = useRef(0);
  const read = useCallback(() => {
    const asked = ++readSeq.current;
    api.recordingsStats().then(
      (answer) => live.current && asked === readSeq.current && setStats(answer),
      () => {},
    );
  }, []);
  // On showing, and whenever an operation starts or ends.
  const running = operation.kind !== null;
  useEffect(() => {
    read();
  }, [read, running]);

  const n = stats?.deletable_session_count ?? 0;
  const clear = async () => {
    const confirmed = await askConfirm({
      title: `Clear ${plural(n, 'recording')}?`,
      body: (
        <>
          This permanently deletes the raw WAV audio for <strong>{n}</strong> session{n === 1 ? '' : 's'} and frees about{' '}
          <strong>{formatBytes(stats?.deletable_bytes ?? 0)}</strong>. Playback (meeting.opus), transcripts and summaries are kept.
        </>
      ),
      confirmLabel: 'Delete the audio',
      danger: true,
      typedConfirm: 'DELETE',
    });
    if (confirmed) void startClearing();
  };

  const progress = operation.progress;
  const pct = progress && progress.total > 0 ? Math.round((progress.done / progress.total) * 100) : 0;
  return (
    <div data-section="Storage">
      {stats ? (
        <p data-testid="storage-figures">
          <strong>{stats.session_count}</strong> recording{stats.session_count === 1 ? '' : 's'} · <strong>{formatBytes(stats.wav_bytes)}</strong> of WAVs
          {stats.opus_bytes > 0 ? ` · ${formatBytes(stats.opus_bytes)} of Opus` : ''} · <strong>{stats.deletable_session_count}</strong> eligible to
          clear ({formatBytes(stats.deletable_bytes)})
        </p>
      ) : null}
      {progress ? (
        <div data-testid="clearing-progress">
          <div className="progress" role="progressbar" aria-label="Clearing recordings" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
            <div className="progress__fill" style={{ width: `${pct}%` }} />
          </div>
          <p className="meta">
            Clearing {progress.done}/{progress.total}
            {progress.current !== '' ? ` — ${progress.current}` : ''}
          </p>
        </div>
      ) : null}
      {operation.message !== null ? (
        <p data-testid="clearing-message" className={operation.failed ? 'meta meta--danger' : undefined} role={operation.failed ? 'alert' : undefined}>
          {operation.message}
        </p>
      ) : null}
      <Group
        title="Clear transcribed / orphaned recordings"
        hint="Deletes only the bulky raw WAV chunks of finished recordings whose compact meeting.opus archive is in place. The meeting.opus archive, transcripts, summaries, notes and the session record are always kept — so you can still play back and re-transcribe. This can’t be undone."
      >
        <button type="button" className="btn btn--danger" disabled={running || n === 0} onClick={() => void clear()}>
          Clear {plural(n, 'recording')}…
        </button>
      </Group>
    </div>
  );
}
