// The rules of Settings → Integrations, apart from the view so they are
// tested on their own.
import type { IntegrationView, PayloadSelection, UpsertIntegration } from '../bridge/contract.gen';

export const INTEGRATIONS_HINT =
  'Outbound destinations for a meeting’s summary, notes and/or transcript. A webhook receives a single JSON POST — the platform on the other end (Zapier, n8n, your own endpoint…) decides what to do with it. Add as many as you like. Secrets are write-only — once saved, they’re never shown again.';
export const NO_DESTINATIONS = 'No destinations yet.';
export const DELETE_BODY = "This removes the destination from your integrations. The key and URL are wiped from the vault. This can't be undone.";

export type AuthChoice = 'keep' | 'none' | 'header' | 'bearer';

const PAYLOAD_NAMES = ['summary', 'notes', 'transcript'] as const;

export function payloadList(payloads: PayloadSelection): string {
  const on = PAYLOAD_NAMES.filter((name) => payloads[name]);
  return on.length === 0 ? 'nothing' : on.join(', ');
}

// "webhook · https://h.example/x · auth: header X-Api-Key · sends: summary, transcript"
export function detailLine(row: IntegrationView): string {
  const auth = row.auth_kind === 'header' ? `header ${row.auth_header_name ?? ''}` : row.auth_kind;
  return `${row.kind} · ${row.webhook_url ?? ''} · auth: ${auth} · sends: ${payloadList(row.payloads)}`;
}

// What the editor holds, secrets included, for as long as it is open.
export interface Draft {
  id: string | null;
  name: string;
  url: string;
  enabled: boolean;
  auth: AuthChoice;
  headerName: string;
  headerValue: string;
  token: string;
  payloads: PayloadSelection;
}

export function newDraft(): Draft {
  return {
    id: null,
    name: '',
    url: '',
    enabled: true,
    auth: 'none',
    headerName: '',
    headerValue: '',
    token: '',
    payloads: { summary: true, notes: false, transcript: false },
  };
}

// Secrets are never part of a row, so their fields start empty.
export function draftOf(row: IntegrationView): Draft {
  return {
    id: row.id,
    name: row.name,
    url: row.webhook_url ?? '',
    enabled: row.enabled,
    auth: 'keep',
    headerName: row.auth_header_name ?? '',
    headerValue: '',
    token: '',
    payloads: { ...row.payloads },
  };
}

export function canSave(draft: Draft): boolean {
  return draft.name.trim() !== '' && draft.url.trim() !== '';
}

export function requestOf(draft: Draft): UpsertIntegration {
  const auth =
    draft.auth === 'header'
      ? { type: 'header', name: draft.headerName, value: draft.headerValue }
      : draft.auth === 'bearer'
        ? { type: 'bearer', token: draft.token }
        : { type: draft.auth };
  return { id: draft.id, name: draft.name, enabled: draft.enabled, webhook_url: draft.url, auth, payloads: { ...draft.payloads } };
}

// The note under " keep current" naming what is kept; none when nothing is.
export function keepHint(row: IntegrationView): string | null {
  if (row.auth_kind === 'header') {
    return `Currently using header “${row.auth_header_name ?? ''}” — leave this to keep it, or pick another option to replace it.`;
  }
  if (row.auth_kind === 'bearer') return 'Currently using a bearer token — leave this to keep it, or pick another option to replace it.';
  return null;
}
