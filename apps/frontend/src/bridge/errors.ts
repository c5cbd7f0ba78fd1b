// The two ways a failure becomes text for the user. A failure is never shown
// as a raw record.

function field(error: unknown, key: string): unknown {
  if (error === null || typeof error !== 'object') return undefined;
  return (error as Record<string, unknown>)[key];
}

function asText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === 'object') {
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

// The refusals of the call itself, before any command ran: a name the core
// lacks, arguments it could not read, a window not allowed the command, a
// core that is not taking calls. They speak of the page's own wiring, which
// the user can do nothing about; technicalErrorText keeps them whole.
const CALL_REFUSALS: readonly RegExp[] = [
  /^Command .+ not (found|allowed by ACL)$/s,
  /^Command plugin:event\|.+ is not available$/s,
  /^invalid args `[^`]*` for command `[^`]*`: /,
  /^state not managed for field `[^`]*` on command `[^`]*`/,
  /^the core is not ready for calls yet$/,
  /^the call names no command$/,
  /^the call's body is not JSON$/,
  /^invalid event name$/,
  /^event .+ is reserved for the core$/s,
];

export const CALL_REFUSED_TEXT =
  "Tamsu's window asked for something the program couldn't do, so nothing was changed. Restart Tamsu; if this keeps happening, please report it.";

// The engine's own failures on the way to or from the core: a call whose
// request never left or whose answer did not arrive ("Load failed"), an
// answer that does not parse ("JSON Parse error: …"), arguments that do not
// serialize. Their text is the engine's, not one for the user.
const ENGINE_FAILURES = [TypeError, SyntaxError, RangeError];

export const CALL_BROKEN_TEXT =
  "Tamsu's window didn't get an answer it could read from the program, so this may not have been done. Try again; if this keeps happening, restart Tamsu.";

// The user-facing text: the friendly sentence with the code in brackets.
export function errorText(error: unknown): string {
  const friendly = field(error, 'friendly');
  if (typeof friendly === 'string' && friendly !== '') {
    const code = field(error, 'code');
    return typeof code === 'string' && code !== '' ? `${friendly} (${code})` : friendly;
  }
  if (ENGINE_FAILURES.some((kind) => error instanceof kind)) return CALL_BROKEN_TEXT;
  const message = field(error, 'message');
  if (typeof message === 'string' && message !== '') return message;
  if (typeof error === 'string' && CALL_REFUSALS.some((refusal) => refusal.test(error))) return CALL_REFUSED_TEXT;
  return asText(error);
}

// A command refused because its meeting is not in the library any more
// (deleted meanwhile): doing it again can never succeed.
export function sessionNotFound(error: unknown): boolean {
  return field(error, 'code') === 'TAMSU-E003';
}

// The technical text, for the places that show what went wrong in detail.
export function technicalErrorText(error: unknown): string {
  const message = field(error, 'message');
  if (typeof message === 'string' && message !== '') return message;
  return asText(error);
}
