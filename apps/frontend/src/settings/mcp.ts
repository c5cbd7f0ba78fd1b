// The rules of Settings → MCP, apart from the view so they are tested on
// their own.
import { errorText, technicalErrorText } from '../bridge/errors';

export const PORT_RULE = 'Port must be a whole number from 1024 to 65535.';
export const LOCKED_NOTE =
  'Unlock the vault to reveal the connect command — the token is stored encrypted and is only available while Tamsu is unlocked.';
export const NOT_RUNNING = 'Not running — check the log (port conflict?).';

export function portInUse(port: number): string {
  return `Port ${port} is already in use — pick another.`;
}

// A failed start of the server: a port another program holds is said as
// such (the core reports it as a failed file operation); any other failure
// with its own text.
export function applyErrorText(error: unknown): string {
  const held = /mcp: bind 127\.0\.0\.1:(\d+): .*in use/i.exec(technicalErrorText(error));
  return held ? portInUse(Number(held[1])) : errorText(error);
}

// What typing a port ends in: refused with the rule, unchanged (nothing to
// do), or a port to probe and save.
export type PortEntry = { kind: 'invalid' } | { kind: 'same' } | { kind: 'probe'; port: number };

export function readPortEntry(text: string, stored: number): PortEntry {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return { kind: 'invalid' };
  const port = Number(trimmed);
  if (port < 1024 || port > 65535) return { kind: 'invalid' };
  if (port === stored) return { kind: 'same' };
  return { kind: 'probe', port };
}

// The command as shown: every occurrence of the token in bullets.
export function maskedCommand(command: string, token: string): string {
  if (token === '') return command;
  return command.split(token).join('•'.repeat(token.length));
}

export function statusLine(running: boolean, endpoint: string): string {
  return running ? `Running at ${endpoint}` : NOT_RUNNING;
}
