// Mounts the view of the window the script runs in.
import { ConfirmHost } from '../elements/Confirm';
import { BuildStamp } from './BuildStamp';
import type { View } from './entry';
import { MainApp } from './MainApp';
import { slots } from './slots';

export function Entry({ view }: { view: View }) {
  if (view === 'mini') {
    const Mini = slots.MiniBar;
    return (
      <>
        <Mini />
        <ConfirmHost />
        <BuildStamp />
      </>
    );
  }
  if (view === 'reminder') {
    const Reminder = slots.ReminderWindow;
    return (
      <>
        <Reminder />
        <BuildStamp />
      </>
    );
  }
  return <MainApp />;
}
