// Settings → Display: text size, appearance, theme file and the expert
// switches.
import { useEffect, useState } from 'react';
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import type { MachineSettings } from '../bridge/types';
import { Select } from '../elements/Select';
import { applyThemeFile, normaliseZoom, saveZoom, ZOOM_MAX, ZOOM_MIN, ZOOM_STEP } from './display';
import { Group, Row, saveMachineSetting, Switch } from './layout';

const THEMES = [
  { mode: 'light', name: 'Light' },
  { mode: 'dark', name: 'Dark' },
  { mode: 'system', name: 'Match system' },
] as const;

const isMac = () => /mac/i.test(navigator.platform);

export function DisplaySection({ settings, machine }: { settings: MachineSettings; machine: string }) {
  const expert = settings.nerd_mode === true;
  const zoom = normaliseZoom(settings.ui_zoom ?? 1);
  const appearance = settings.appearance === 'light' || settings.appearance === 'dark' ? settings.appearance : 'system';
  const [themes, setThemes] = useState<string[] | null>(null);
  const [themeError, setThemeError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    api
      .listCssThemes()
      .then((list) => live && setThemes(list))
      .catch((e) => live && setThemeError(errorText(e)));
    return () => {
      live = false;
    };
  }, []);

  const step = (delta: number) => void saveZoom(zoom + delta).catch(() => {});

  const chooseTheme = async (value: string) => {
    const name = value === '' ? null : value;
    setThemeError(null);
    const failure = await applyThemeFile(name);
    if (failure !== null) setThemeError(failure);
    void saveMachineSetting({ css_theme: name });
  };

  return (
    <div data-section="Display">
      <Group title="Appearance" scope={machine}>
        <Row label="Text size">
          <div style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
            <div className="stepper">
              <button type="button" className="stepper__btn" aria-label="Decrease text size" disabled={zoom <= ZOOM_MIN} onClick={() => step(-ZOOM_STEP)}>
                A−
              </button>
              <span className="stepper__value" aria-live="polite" data-testid="zoom-value">
                {Math.round(zoom * 100)}%
              </span>
              <button type="button" className="stepper__btn" aria-label="Increase text size" disabled={zoom >= ZOOM_MAX} onClick={() => step(ZOOM_STEP)}>
                A+
              </button>
            </div>
            <button type="button" className="btn-link" disabled={zoom === 1} onClick={() => void saveZoom(1).catch(() => {})}>
              Reset
            </button>
          </div>
        </Row>
        <Row label="Theme" stack>
          <div className="theme-cards">
            {THEMES.map((t) => (
              <button
                key={t.mode}
                type="button"
                className="theme-card"
                aria-pressed={appearance === t.mode}
                onClick={() => void saveMachineSetting({ appearance: t.mode })}
              >
                <span className={`theme-card__prev theme-card__prev--${t.mode}`}>
                  <i />
                </span>
                <span className="theme-card__name">{t.name}</span>
              </button>
            ))}
          </div>
        </Row>
        {expert ? (
          <Row
            label="Theme file"
            help={
              <>
                Optional CSS from the profile's <code>css/</code> folder, loaded on top of the theme above. Edit <code>default.css</code> for a
                commented reference.
              </>
            }
          >
            <Select
              className="set-select"
              label="Theme file"
              value={settings.css_theme ?? ''}
              disabled={themes === null}
              onChange={(value) => void chooseTheme(value)}
              options={[{ value: '', label: 'None' }, ...(themes ?? []).map((name) => ({ value: name, label: name }))]}
            />
            {themeError !== null ? <span className="set-row__help meta--danger">{themeError} — using the built-in look.</span> : null}
          </Row>
        ) : null}
      </Group>
      <Group title="Advanced" scope={machine}>
        <Row label="Nerd Mode" help="Shows every screen and setting. Off hides the ones most people never need.">
          <Switch label="Nerd Mode" checked={expert} onChange={(next) => void saveMachineSetting({ nerd_mode: next })} />
        </Row>
        {expert ? (
          <>
            <Row label={isMac() ? 'Show Tamsu in the menu bar' : 'Show Tamsu in the system tray'}>
              <Switch label="Show Tamsu in the system tray" checked={settings.show_tray_icon !== false} onChange={(next) => void saveMachineSetting({ show_tray_icon: next })} />
            </Row>
            <Row label="Minimize on close?">
              <Switch label="Minimize on close?" checked={settings.minimize_on_close === true} onChange={(next) => void saveMachineSetting({ minimize_on_close: next })} />
            </Row>
          </>
        ) : null}
      </Group>
    </div>
  );
}
