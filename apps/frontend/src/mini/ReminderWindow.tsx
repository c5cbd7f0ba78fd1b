// The reminder window: asks whether to record a meeting that starts, or to
// stop one whose call has ended.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import { useEvent } from '../bridge/events';
import { dragWindow } from '../bridge/shell';

export interface ReminderPayload {
  kind: string;
  title?: string | null;
  app?: string | null;
}

export function ReminderWindow() {
  const [payload, setPayload] = useState<ReminderPayload | null>(null);
  // One choice a showing: a second press of "Start recording" before the
  // window hides would send a second start, whose refusal tells the user
  // the recording did not start while it runs.
  const [chosen, setChosen] = useState(false);
  const sent = useRef(false);
  // Showings can follow closely: only the newest reading is shown, so the
  // choice made answers the reminder the core is showing.
  const readSeq = useRef(0);
  const read = useCallback(() => {
    sent.current = false;
    setChosen(false);
    const asked = ++readSeq.current;
    api
      .reminderPayload()
      .then((answer) => asked === readSeq.current && setPayload((answer as ReminderPayload | null) ?? null))
      .catch(() => {});
  }, []);
  useEffect(read, [read]);
  useEvent('reminder:show', read);

  if (!payload) return null;
  const choose = (choice: string) => {
    if (sent.current) return;
    sent.current = true;
    setChosen(true);
    api.reminderAction(choice).catch(() => {
      sent.current = false;
      setChosen(false);
    });
  };
  const drag = { onMouseDown: dragWindow };
  let bar: string;
  let main;
  let buttons;
  if (payload.kind === 'meeting_ended') {
    bar = `${payload.app ?? ''} left the call`;
    main = <div className="reminder__title">Stop recording?</div>;
    buttons = (
      <div className="reminder__row">
        <button type="button" className="btn reminder__btn--primary" disabled={chosen} onClick={() => choose('stop')}>
          Stop
        </button>
        <button type="button" className="btn" disabled={chosen} onClick={() => choose('dismiss')}>
          Keep recording
        </button>
      </div>
    );
  } else if (payload.kind === 'meeting') {
    bar = 'It seems a meeting has started.';
    main = <div className="reminder__title">Start recording?</div>;
    buttons = (
      <>
        <div className="reminder__row">
          <button type="button" className="btn reminder__btn--primary" disabled={chosen} onClick={() => choose('start')}>
            Start recording
          </button>
          <button type="button" className="btn" disabled={chosen} onClick={() => choose('dismiss')}>
            Not now
          </button>
          <button type="button" className="btn" disabled={chosen} onClick={() => choose('never')}>
            Never ask
          </button>
        </div>
        <div className="reminder__row" role="group" aria-label="Don't remind me for:">
          <span className="meta">Don't remind me for:</span>
          <button type="button" className="btn" disabled={chosen} onClick={() => choose('snooze_30m')}>
            30 min
          </button>
          <button type="button" className="btn" disabled={chosen} onClick={() => choose('snooze_1h')}>
            1 hour
          </button>
          <button type="button" className="btn" disabled={chosen} onClick={() => choose('snooze_today')}>
            Today
          </button>
        </div>
      </>
    );
  } else {
    const title = payload.kind === 'calendar' && payload.title ? payload.title : 'A meeting';
    bar = 'Meeting starting';
    main = (
      <div className="reminder__title" title={title} style={{ fontWeight: 700, WebkitLineClamp: 2, display: '-webkit-box', WebkitBoxOrient: 'vertical', overflow: 'hidden' }}>
        {title}
      </div>
    );
    buttons = (
      <div className="reminder__row">
        <button type="button" className="btn reminder__btn--primary" disabled={chosen} onClick={() => choose('open')}>
          Open
        </button>
        <button type="button" className="btn" disabled={chosen} onClick={() => choose('dismiss')}>
          Dismiss
        </button>
      </div>
    );
  }
  return (
    <div className="reminder" data-reminder={payload.kind}>
      <div className="reminder__bar" title={bar} {...drag}>
        <span className="reminder__dot" aria-hidden="true" />
        {bar.toUpperCase()}
      </div>
      <div className="reminder__body" {...drag}>
        <div {...drag}>{main}</div>
        {buttons}
      </div>
    </div>
  );
}
