// Destroys the vault after the user types RESET.
import { api } from '../bridge/api';
import { ConfirmDialog } from '../elements/Confirm';

export function ResetVaultDialog({
  machine,
  onCancel,
  onReset,
}: {
  machine: string | null;
  onCancel: () => void;
  onReset: () => void;
}) {
  return (
    <ConfirmDialog
      request={{
        title: 'Reset the vault?',
        body: (
          <div style={{ display: 'flex', flexDirection: 'column', gap: 12, marginTop: 8 }} data-dialog="reset-vault">
            <p style={{ margin: 0 }}>
              Your encrypted API keys and webhook tokens are protected by your passphrase. We can't reset it — only destroy the vault and
              start over.
            </p>
            <p style={{ margin: 0 }}>
              Your meetings — recordings, transcripts, summaries, notes, tags — stay on disk. They open again once you enter your recovery
              key. The speaker names already written into them stay too.
            </p>
            <p style={{ margin: 0 }}>
              <strong>Enrolled voices are destroyed.</strong> Voiceprints are stored inside the vault, so a reset erases every one. New
              recordings will stop recognising anyone until you enroll each person again from a recording they speak in.
            </p>
            <p style={{ margin: 0 }}>You'll re-enter your provider keys after the reset.</p>
            {machine ? (
              <p style={{ margin: 0 }}>
                The reset applies to this profile folder, so {machine} loses the same keys and voices when it next opens the profile.
              </p>
            ) : null}
          </div>
        ),
        typedConfirm: 'RESET',
        confirmLabel: 'Reset vault and start over',
        busyLabel: 'Resetting…',
      }}
      onCancel={onCancel}
      onConfirm={async () => {
        // A locked vault is reset without its passphrase: the user is here
        // because they do not have it.
        await api.resetVault(null);
        onReset();
      }}
    />
  );
}
