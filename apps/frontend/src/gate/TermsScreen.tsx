// The terms screen: the two legal documents and one agreement box.
import { useState } from 'react';
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { MarkdownView } from '../elements/MarkdownView';
import { LEGAL_DOCS, LEGAL_UPDATED, type LegalKey } from './legal';

export function TermsScreen({ onAccepted }: { onAccepted: () => void }) {
  const [doc, setDoc] = useState<LegalKey>('tos');
  const [agreed, setAgreed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const accept = async () => {
    if (!agreed || saving) return;
    setSaving(true);
    setError(null);
    try {
      await api.acceptEula();
    } catch (e) {
      setError(errorText(e));
      setSaving(false);
      return;
    }
    onAccepted();
  };

  const shown = LEGAL_DOCS.find((d) => d.key === doc) ?? LEGAL_DOCS[0];
  return (
    <div className="gate-page gate-page--fit" data-gate="eula">
      <div className="gate-page__column">
        <h1 className="h1">Terms &amp; Privacy</h1>
        <p>Please review and accept to use Tamsu. Last updated {LEGAL_UPDATED}.</p>
        <div className="gate-page__tabs" role="tablist">
          {LEGAL_DOCS.map((d) => (
            <button
              key={d.key}
              type="button"
              role="tab"
              aria-selected={d.key === doc}
              className={`doc-tab${d.key === doc ? ' is-on' : ''}`}
              disabled={saving}
              onClick={() => setDoc(d.key)}
            >
              {d.label}
            </button>
          ))}
        </div>
        <div className="doc-pane">
          <MarkdownView markdown={shown.markdown} mono />
        </div>
        <label className={`consent-box${agreed ? ' is-on' : ''}`}>
          <input type="checkbox" checked={agreed} disabled={saving} onChange={(e) => setAgreed(e.target.checked)} />
          <span>I have read and agree to the Terms of Service and Privacy Policy.</span>
        </label>
        {error !== null ? <div className="gate-error">{error}</div> : null}
        <button type="button" className="btn btn--primary gate-page__go" disabled={!agreed || saving} onClick={() => void accept()}>
          {saving ? 'Saving…' : agreed ? 'I agree — continue' : 'Check the box to continue'}
        </button>
      </div>
    </div>
  );
}
