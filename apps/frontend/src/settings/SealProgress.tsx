// The card at the top of Recordings while recordings made before sealing
// are being sealed.
import { useEffect, useState } from 'react';
import { api } from '../bridge/api';
import { useEvent } from '../bridge/events';
import type { SealProgress as Progress } from '../bridge/types';
import { Group } from './layout';

export function SealProgress() {
  const [progress, setProgress] = useState<Progress | null>(null);
  useEffect(() => {
    let live = true;
    api
      .encryptionStatus()
      .then((status) => live && status.migration && setProgress(status.migration))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);
  useEvent('encryption:progress', (payload) => setProgress(payload));
  if (!progress || progress.total <= 0 || progress.done >= progress.total) return null;
  const pct = Math.round((progress.done / progress.total) * 100);
  return (
    <Group title="Encrypting your recordings" hint="Tamsu is encrypting recordings made before this update. You can keep working.">
      <div className="mic-level" role="progressbar" aria-label="Encrypting your recordings" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
        <div className="mic-level__fill" style={{ width: `${pct}%` }} />
      </div>
      <p className="meta">
        {progress.done} of {progress.total} recordings encrypted
      </p>
    </Group>
  );
}
