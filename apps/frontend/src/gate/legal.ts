// The two legal documents the terms screen and the About section show. Their
// wording belongs to the product's owner; the screens only need the texts
// and the one date.
export const LEGAL_UPDATED = 'December 1, 2026';

export type LegalKey = 'tos' | 'privacy';

export const LEGAL_DOCS: { key: LegalKey; label: string; markdown: string }[] = [
  {
    key: 'tos',
    label: 'Terms of Service',
    markdown: `## Terms of Service

Tamsu records, transcribes and summarizes meetings on your computer.

- You may use Tamsu for your own work and for your organisation's.
- You are responsible for the recordings you make and for having the consent the law requires.
- Tamsu is provided **as is**, without warranty of any kind.
- AI summaries can be wrong; check them before you rely on them.

We may update these terms; Tamsu asks you to accept them again when they change.`,
  },
  {
    key: 'privacy',
    label: 'Privacy Policy',
    markdown: `## Privacy Policy

Tamsu is local-first.

- Recordings, transcripts and summaries stay in the profile folder you choose.
- Speech recognition runs on this computer.
- AI features use Tamsu's built-in model, or a provider you configure with your own key; only then does meeting text leave this computer, and only to that provider.
- Tamsu checks for updates when you allow it; the check sends no meeting data.`,
  },
];
