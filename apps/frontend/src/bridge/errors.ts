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

// The user-facing text: the friendly sentence with the code in brackets.
export function errorText(error: unknown): string {
  const friendly = field(error, 'friendly');
  if (typeof friendly === 'string' && friendly !== '') {
    const code = field(error, 'code');
    return typeof code === 'string' && code !== '' ? `${friendly} (${code})` : friendly;
  }
  const message = field(error, 'message');
  if (typeof message === 'string' && message !== '') return message;
  return asText(error);
}

// The technical text, for the places that show what went wrong in detail.
export function technicalErrorText(error: unknown): string {
  const message = field(error, 'message');
  if (typeof message === 'string' && message !== '') return message;
  return asText(error);
}
