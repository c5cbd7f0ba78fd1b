import { useEffect, useState } from 'react';
import { api } from '../bridge/api';
import type { BuildInfo } from '../bridge/types';

// The version and revision of the running core: at the rail's foot in the
// frame, in the corner of the start screens. The window tests take it as
// the sign that a page has started and reached the core.
export function BuildStamp() {
  const [info, setInfo] = useState<BuildInfo | null>(null);
  useEffect(() => {
    let current = true;
    api
      .buildInfo()
      .then((value) => {
        if (current) setInfo(value);
      })
      .catch(() => {});
    return () => {
      current = false;
    };
  }, []);
  if (!info) return null;
  return (
    <div className="build-stamp" data-testid="build-stamp">
      v{info.version} · {info.sha}
      {info.tagged ? '' : ' (dev)'}
    </div>
  );
}
