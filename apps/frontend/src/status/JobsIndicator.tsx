// The status area at the rail's foot: the downloads running in the
// background, each with its state and progress, and a failed one until it
// is retried or cancelled. A click opens where the download is managed.
import { downloadStatusLine } from '../bridge/downloads';
import { downloadQueueStore } from '../bridge/stores';
import { navigate } from '../app/route';
import { downloadFraction, downloadJobState, groupDownloads } from './downloadJobs';

export function JobsIndicator() {
  const queue = downloadQueueStore.use();
  const jobs = groupDownloads(queue);
  if (jobs.length === 0) return null;
  return (
    <div className="jobs" role="status" aria-label="Background work" data-testid="jobs-indicator">
      {jobs.map(({ group, item }) => {
        const failed = item.state.state === 'failed';
        const fraction = downloadFraction(item);
        return (
          <button
            key={group.id}
            type="button"
            className={`jobs__item${failed ? ' jobs__item--failed' : ''}`}
            data-job={group.id}
            data-state={item.state.state}
            title={downloadStatusLine(item)}
            onClick={() => void navigate(group.opens.route)}
          >
            <span className="jobs__what">{group.what}</span>
            <span className="jobs__state">{downloadJobState(item)}</span>
            {failed ? null : (
              <span className="jobs__track" aria-hidden="true">
                <span
                  className={`jobs__bar${fraction === null ? ' jobs__bar--indeterminate' : ''}`}
                  style={fraction === null ? undefined : { width: `${fraction * 100}%` }}
                />
              </span>
            )}
          </button>
        );
      })}
    </div>
  );
}
