// A settings section whose commands the core's table lacks yet, shown in
// the frame as it will show once its rows land (the gallery pretends they
// have, test/gallery/rows.mjs): the browser harness checks and pictures it
// under the shipped policy.
import { ConfirmHost } from '../../src/elements/Confirm';
import { ToastStack } from '../../src/elements/ToastStack';
import { fillSettingsSections } from '../../src/settings/provided';
import { SettingsPage } from '../../src/settings/SettingsPage';

export function SettingsPreview({ section }: { section: string }) {
  fillSettingsSections();
  return (
    <div className="app">
      {/* The rail's column, empty: the section sits where the frame puts it. */}
      <nav className="rail" aria-hidden="true" />
      <main className="main">
        <div className="main__body" data-route="settings">
          <SettingsPage section={section} onVaultLocked={() => {}} onLaunchWizard={() => {}} onCalendarsChanged={() => {}} />
        </div>
      </main>
      <ToastStack />
      <ConfirmHost />
    </div>
  );
}
