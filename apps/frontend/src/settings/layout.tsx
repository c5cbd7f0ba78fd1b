// The layout elements every settings section is built from, and the two
// routines through which sections save a single setting.
import type { ReactNode } from 'react';
import { errorText } from '../bridge/errors';
import { saveMachineSettings, saveSettings, useExpertMode } from '../bridge/stores';
import type { MachinePatch, SettingsPatch } from '../bridge/types';
import { showToast } from '../elements/toasts';

export function Group({
  title,
  scope,
  hint,
  children,
}: {
  title?: ReactNode;
  scope?: string;
  hint?: ReactNode;
  children: ReactNode;
}) {
  const expert = useExpertMode();
  return (
    <section className="set-group">
      {title !== undefined ? (
        <h2 className="set-group__title">
          {title}
          {expert && scope ? <span className="set-group__scope"> {scope}</span> : null}
        </h2>
      ) : null}
      {hint !== undefined ? <p className="set-group__hint">{hint}</p> : null}
      {children}
    </section>
  );
}

export function Row({ label, help, stack, children }: { label: ReactNode; help?: ReactNode; stack?: boolean; children: ReactNode }) {
  return (
    <div className={`set-row${stack ? ' set-row--stack' : ''}`}>
      <div className="set-row__label">
        {label}
        {help !== undefined ? <span className="set-row__help">{help}</span> : null}
      </div>
      <div>{children}</div>
    </div>
  );
}

export function Switch({
  label,
  checked,
  disabled,
  onChange,
}: {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (next: boolean) => void;
}) {
  return (
    <button
      type="button"
      role="switch"
      className="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    />
  );
}

export function Advanced({ summary, children }: { summary: ReactNode; children: ReactNode }) {
  return (
    <details className="set-group__details">
      <summary className="set-group__summary">{summary}</summary>
      {children}
    </details>
  );
}

function saveFailed(e: unknown): void {
  showToast({ id: 'settings-save', severity: 'error', title: "That setting didn't save", body: errorText(e), autoDismissMs: 8000 });
}

export function saveMachineSetting(patch: MachinePatch): Promise<void> {
  return saveMachineSettings(patch).catch(saveFailed);
}

export function saveProfileSetting(patch: SettingsPatch): Promise<void> {
  return saveSettings(patch).catch(saveFailed);
}
