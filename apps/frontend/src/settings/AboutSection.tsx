// Settings → About: the build, its release notes, the update check, the
// accepted documents, the model credits and the open-source licences.
import { useEffect, useState } from 'react';
import { SITE } from '../app/nav';
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { needs } from '../bridge/needs';
import { useProfileSettings } from '../bridge/stores';
import type { BuildInfo, UpdateCheck } from '../bridge/types';
import { showAlert } from '../elements/Confirm';
import { openLink } from '../elements/links';
import { MarkdownView } from '../elements/MarkdownView';
import { LEGAL_DOCS, LEGAL_UPDATED, type LegalKey } from '../gate/legal';
import { Group, saveProfileSetting, Switch } from './layout';
import { CORE_LICENSES, INTERFACE_PACKAGES } from './licenses.gen';
import { useDialogEscape } from '../elements/escape';

export const ABOUT_SECTION = needs('settings: About', ['build_info', 'check_for_update', 'open_external', 'update_settings']);

const SITE_DOMAIN = new URL(SITE).host;
// Where the package installs the licence list (program/packaging).
export const LICENCES_FILE = '/usr/share/doc/tamsu/THIRD-PARTY-LICENSES.txt';

// The changelog, at the version's anchor when it starts with three numbers.
export function releaseNotesUrl(version: string): string {
  const m = /^v?(\d+\.\d+\.\d+)/.exec(version.trim());
  return m ? `${SITE}/changelog#${m[1]}` : `${SITE}/changelog`;
}

// The alert an update check ends with.
export function updateAlert(result: UpdateCheck): { title: string; body: string } {
  if (!result.update_available) {
    return { title: 'Tamsu is up to date', body: `You are on ${result.current}, the newest release.` };
  }
  const first = `You are on ${result.current}. Download the new version from ${result.url ?? SITE_DOMAIN}.`;
  const notes = result.notes ?? '';
  return { title: `Version ${result.latest} is available`, body: notes.trim() !== '' ? `${first}\n\n${notes}` : first };
}

export interface ModelLicence {
  model: string;
  licence: string;
  url?: string;
}

export const MODEL_LICENCES: ModelLicence[] = [
  {
    model: 'Nemotron Speech Streaming 0.6B (int8)',
    licence: 'NVIDIA Open Model License',
    url: 'https://www.nvidia.com/en-us/agreements/enterprise-software/nvidia-open-model-license/',
  },
  { model: 'NVIDIA Nemotron 3 Diarization (fast32)', licence: 'OpenMDW-1.1' },
  { model: 'pyannote segmentation-3.0', licence: 'MIT' },
  { model: 'sherpa-onnx (segmentation runner)', licence: 'Apache-2.0' },
  { model: 'WeSpeaker VoxCeleb ResNet34-LM', licence: 'CC-BY-4.0', url: 'https://creativecommons.org/licenses/by/4.0/' },
  { model: 'Granite Embedding 97M multilingual r2', licence: 'Apache-2.0' },
  { model: 'Gemma 4 E4B (Q4_K_XL, text-only)', licence: 'Apache-2.0', url: 'https://www.apache.org/licenses/LICENSE-2.0' },
];

export const CORE_PACKAGE_COUNT = CORE_LICENSES.reduce((n, group) => n + group.packages.length, 0);

// Every link of the section opens in the user's browser: a link the web
// view followed itself would load an outside page into a window that holds
// the bridge.
function Link({ url, children }: { url: string; children: string }) {
  return (
    <button type="button" className="btn-link" onClick={() => void openLink(url)}>
      {children}
    </button>
  );
}

function DocumentsDialog({ onClose }: { onClose: () => void }) {
  const [doc, setDoc] = useState<LegalKey>('tos');
  const shown = LEGAL_DOCS.find((d) => d.key === doc) ?? LEGAL_DOCS[0];
  useDialogEscape(() => onClose());

  return (
    <div
      className="modal-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        className="modal"
        role="dialog"
        aria-modal="true"
        aria-labelledby="documents-title"
        data-dialog="documents"
        style={{ width: 720, maxWidth: '94vw', maxHeight: '86vh', display: 'flex', flexDirection: 'column' }}
      >
        <h2 className="modal__title" id="documents-title">
          Terms &amp; Privacy
        </h2>
        <p className="meta">The version you accepted. Last updated {LEGAL_UPDATED}.</p>
        <div style={{ display: 'flex', gap: 8, margin: '8px 0' }}>
          {LEGAL_DOCS.map((d) => (
            <button key={d.key} type="button" className={`doc-tab${d.key === doc ? ' is-on' : ''}`} onClick={() => setDoc(d.key)}>
              {d.label}
            </button>
          ))}
        </div>
        <div className="doc-pane" style={{ overflowY: 'auto', padding: 16, flex: 1 }}>
          <MarkdownView markdown={shown.markdown} />
        </div>
        <div className="modal__actions">
          <button type="button" className="btn" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}

export function AboutSection() {
  const settings = useProfileSettings();
  const [build, setBuild] = useState<BuildInfo | null>(null);
  const [checking, setChecking] = useState(false);
  const [documents, setDocuments] = useState(false);
  const [licences, setLicences] = useState(false);

  useEffect(() => {
    let live = true;
    api.buildInfo().then(
      (info) => live && setBuild(info),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const check = async () => {
    setChecking(true);
    let alert: { title: string; body: string };
    try {
      alert = updateAlert(await api.checkForUpdate());
    } catch (e) {
      alert = { title: 'Could not check for updates', body: errorText(e) };
    }
    await showAlert({ title: alert.title, body: <div style={{ whiteSpace: 'pre-wrap' }}>{alert.body}</div> });
    setChecking(false);
  };

  const ui = INTERFACE_PACKAGES.length;
  return (
    <div data-section="About">
      <div style={{ textAlign: 'center', display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 8 }}>
        <div className="about-mark" role="img" aria-label="Tamsu" />
        <p>
          <strong>Tamsu</strong> — a private meeting recorder for your desktop.
        </p>
        <p className="meta" data-testid="version-line">
          Version {build ? build.version : '…'}
          {build && build.sha !== '' ? ` · build ${build.sha}` : ''}
          {build ? (
            <>
              {' · '}
              <Link url={releaseNotesUrl(build.version)}>Release notes ↗</Link>
            </>
          ) : null}
        </p>
        <button
          type="button"
          className="btn"
          disabled={checking}
          title="Asks Tamsu's update service whether a newer release exists. Nothing is downloaded or installed."
          onClick={() => void check()}
        >
          {checking ? 'Checking…' : 'Check for new version now'}
        </button>
        <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
          <Switch
            label="Check for new versions automatically"
            checked={settings?.auto_update_check === true}
            onChange={(on) => void saveProfileSetting({ auto_update_check: on })}
          />
          <span>Check automatically</span>
        </div>
        <p className="meta">Tells you when an update exists. Never downloads or installs on its own.</p>
        <button type="button" className="btn" onClick={() => setDocuments(true)}>
          View Terms &amp; Privacy
        </button>
        {build && !build.tagged ? <p className="build-warning">For testing purposes only — do not distribute</p> : null}
      </div>
      {documents ? <DocumentsDialog onClose={() => setDocuments(false)} /> : null}
      <div className="about-footer">
        <p>Made by the Tamsu developers.</p>
        <details className="set-group__details">
          <summary className="set-group__summary">Legal &amp; credits</summary>
          <p>
            <Link url={SITE}>{SITE_DOMAIN}</Link> · <Link url="https://github.com/tamsu-app/tamsu">Source code</Link>
          </p>
          <p>
            Tamsu stands on open-source work: whisper.cpp and ggml for speech recognition, onnxruntime for the on-device voice and
            embedding models, WebKitGTK and GTK for its windows, PipeWire for audio, OpenSSL for encryption, and React for this
            interface, among the packages listed under Open-source licenses.
          </p>
        </details>
      </div>
      <Group title="Open-source models" hint="Tamsu uses these on-device models for transcription and speaker labeling. All audio stays on your machine when you use them.">
        <ul className="model-credits" data-testid="model-credits">
          <li>
            <strong>Nemotron Speech Streaming 0.6B</strong> — © NVIDIA ·{' '}
            <Link url="https://www.nvidia.com/en-us/agreements/enterprise-software/nvidia-open-model-license/">NVIDIA Open Model License</Link>
            <br />
            Licensed by NVIDIA Corporation under the NVIDIA Open Model License. ONNX export adapted from the sherpa-onnx export script (Apache-2.0).
          </li>
          <li>
            <strong>Whisper (GGML)</strong> — OpenAI Whisper · MIT.
            <br />
            Downloaded from <Link url="https://huggingface.co/ggerganov/whisper.cpp">huggingface.co/ggerganov/whisper.cpp</Link>
          </li>
          <li>
            <strong>WeSpeaker ResNet34 (VoxCeleb)</strong> — by the Wespeaker authors · CC-BY-4.0.
            <br />
            Source: <Link url="https://huggingface.co/Wespeaker/wespeaker-voxceleb-resnet34-LM">huggingface.co/Wespeaker/wespeaker-voxceleb-resnet34-LM</Link>
          </li>
        </ul>
      </Group>
      <Group>
        <button
          type="button"
          className="btn"
          // Its counts wrap in a narrow window rather than being cut off.
          style={{ width: '100%', height: 'auto', minHeight: 'var(--control-h)', padding: '8px 18px', whiteSpace: 'normal' }}
          aria-expanded={licences}
          onClick={() => setLicences(!licences)}
        >
          Open-source licenses · {CORE_PACKAGE_COUNT} core packages · {ui} interface packages · {MODEL_LICENCES.length} models {licences ? '▴' : '▾'}
        </button>
        {licences ? (
          <div data-testid="licences">
            <p className="meta">
              Tamsu is built on these open-source dependencies. The full licence texts and the complete per-package list come with the program in{' '}
              <code>{LICENCES_FILE}</code> (for a copy installed elsewhere, in <code>share/doc/tamsu/</code> under its folder); they are also on{' '}
              <Link url={`${SITE}/licenses`}>{`${SITE_DOMAIN}/licenses`}</Link>.
            </p>
            <ul data-testid="model-licences">
              {MODEL_LICENCES.map((row) => (
                <li key={row.model}>
                  {row.model} · {row.url ? <Link url={row.url}>{row.licence}</Link> : row.licence}
                </li>
              ))}
            </ul>
          </div>
        ) : null}
      </Group>
    </div>
  );
}
