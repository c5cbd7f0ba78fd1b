// The consent screen: four statements the user acknowledges one by one.
import { useState } from 'react';
import { api } from '../bridge/api';
import { errorText } from '../bridge/errors';

export const CONSENT_ITEMS = [
  {
    key: 'laws',
    title: 'Recording laws are my responsibility',
    body: 'Recording-consent laws vary by country, state, and province — some require all parties to consent. I understand it is solely my responsibility to know and follow the laws that apply to me and the people I record.',
  },
  {
    key: 'consent',
    title: 'I will obtain the consent I need',
    body: 'Before recording a meeting, I will get whatever permission the law and my participants require, and I accept full responsibility for any consequences of recording without proper consent.',
  },
  {
    key: 'diarization',
    title: 'I understand voice identification (diarization & voiceprints)',
    body: 'Tamsu can separate speakers and, if I enroll them, store voice embeddings ("voiceprints") to recognize people across meetings. Voiceprints are biometric data. I will only identify or enroll people I have permission to, and I understand diarization is automatic and can make mistakes.',
  },
  {
    key: 'data',
    title: 'I am responsible for the recordings and how they are used',
    body: 'Recordings, transcripts, and summaries are stored where I configure (which may include cloud-synced folders that are NOT end-to-end encrypted). I am responsible for securing this data and for anything I do with it, including any AI summaries I share.',
  },
] as const;

export function ConsentScreen({ onAccepted }: { onAccepted: () => void }) {
  const [checked, setChecked] = useState<Record<string, boolean>>({});
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const all = CONSENT_ITEMS.every((item) => checked[item.key] === true);

  const accept = async () => {
    if (!all || saving) return;
    setSaving(true);
    setError(null);
    try {
      await api.acceptConsent();
    } catch (e) {
      setError(errorText(e));
      setSaving(false);
      return;
    }
    onAccepted();
  };

  return (
    <div className="gate-page" data-gate="consent">
      <div className="gate-page__column">
        <h1 className="h1">Before you start</h1>
        <p>Tamsu records and transcribes meetings. Please read and acknowledge each item. All are required to use the app.</p>
        <div className="consent-list">
          {CONSENT_ITEMS.map((item) => (
            <label key={item.key} className={`consent-box${checked[item.key] ? ' is-on' : ''}`}>
              <input
                type="checkbox"
                checked={checked[item.key] === true}
                disabled={saving}
                onChange={(e) => setChecked((c) => ({ ...c, [item.key]: e.target.checked }))}
              />
              <span className="consent-box__text">
                <strong>{item.title}</strong>
                <span className="meta">{item.body}</span>
              </span>
            </label>
          ))}
        </div>
        {error !== null ? <div className="gate-error">{error}</div> : null}
        <button type="button" className="btn btn--primary gate-page__go" disabled={!all || saving} onClick={() => void accept()}>
          {saving ? 'Saving…' : all ? 'I acknowledge — continue' : 'Check every item to continue'}
        </button>
      </div>
    </div>
  );
}
