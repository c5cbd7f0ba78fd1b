// The two legal documents the terms screen and the About section show, and
// the date they last changed.
export const LEGAL_UPDATED = 'December 1, 2026';

export type LegalKey = 'tos' | 'privacy';

export const LEGAL_DOCS: { key: LegalKey; label: string; markdown: string }[] = [
  {
    key: 'tos',
    label: 'Terms of Service',
    markdown: `## Terms of Service

These terms cover your use of Tamsu, a meeting recorder that runs on your own computer. By choosing "I agree" you accept them.

### What Tamsu does

Tamsu records the audio of your meetings, turns it into a transcript and, when you ask it to, writes summaries and answers questions about them. It does this on this computer. Nothing joins your calls, and nothing is sent anywhere unless you set up a service that needs it (see the Privacy Policy).

### Your responsibilities

- **Consent.** Many places require the consent of everyone you record, and some require that you tell them before you start. Knowing and following the rules that apply to you and to the people you record is your responsibility.
- **Your data.** Recordings, transcripts, notes and summaries are yours. You decide where they are kept, who sees them and what you do with them, and you are responsible for keeping them safe: for example by protecting your computer account and the folder you choose for Tamsu's data.
- **Voices of others.** Tamsu can learn to recognise voices. Only name or enrol people who agree to it.
- **Lawful use.** Do not use Tamsu to record people secretly where that is not allowed, or for anything else the law forbids.

### AI output

Transcripts, speaker names, summaries and answers are produced automatically and can be wrong or incomplete. Check them before you rely on them or pass them on.

### Services you connect

If you connect an AI provider, a calendar, an integration or a phone, that service's own terms apply to what you send it. Tamsu is not responsible for those services.

### No warranty

Tamsu is provided **as is**, without warranty of any kind. To the extent the law allows, we are not liable for lost recordings, lost data or any damage that comes from using Tamsu. Keep copies of recordings that matter to you.

### Changes

We may change these terms. When we do, Tamsu shows them again and asks you to accept them before you carry on.`,
  },
  {
    key: 'privacy',
    label: 'Privacy Policy',
    markdown: `## Privacy Policy

Tamsu is a private recorder: it is built so that your meetings stay on your computer.

### What stays on this computer

- Audio, transcripts, notes, summaries, tags and speaker names are stored in the profile folder you choose, and the profile's secrets are kept encrypted in its vault.
- Speech recognition and speaker separation run on this computer.
- Voiceprints (the voice features Tamsu uses to recognise people) are stored only in your profile.

If you choose a folder that a cloud service syncs, that service receives a copy of what is in it. Many such services are not end-to-end encrypted.

### What leaves this computer, and only when you set it up

- **AI provider.** Summaries, answers and other AI features use Tamsu's built-in model on this computer. If you configure a cloud provider with your own key instead, the text of the meetings you process is sent to that provider, and its privacy policy applies.
- **Model downloads.** Tamsu downloads speech and AI models from their publishers. These requests carry no meeting data.
- **Update checks.** When allowed, Tamsu asks whether a newer version exists. The check carries no meeting data.
- **Calendars and integrations.** Calendars you subscribe to are fetched from their addresses; integrations you add receive what you choose to send them.
- **Phone sync.** A paired phone exchanges recordings with this computer directly over your local network.

### What we collect

Nothing. Tamsu has no account, no analytics and no advertising, and we do not receive your recordings, transcripts or usage.

### Removing your data

Delete a recording in Tamsu, or delete the profile folder to remove everything. Uninstalling Tamsu does not delete the profile folder.`,
  },
];
