import { describe, expect, it } from 'vitest';
import { downloadProblemLine, downloadStatusLine, explainDownloadError } from './downloads';
import { CALL_BROKEN_TEXT, CALL_REFUSED_TEXT, errorText, technicalErrorText } from './errors';
import {
  effectiveSummaryProvider,
  formatBytes,
  formatClock,
  formatDate,
  formatHms,
  formatMinutes,
  providerLabel,
} from './format';
import type { DownloadItem } from './types';

describe('formatters', () => {
  it.each([
    [65, '1:05'],
    [3725, '1:02:05'],
    [59.6, '1:00'],
    [3600, '1:00:00'],
    [0, '—'],
    [-5, '—'],
    [Number.NaN, '—'],
    [Number.POSITIVE_INFINITY, '—'],
    [null, '—'],
    [undefined, '—'],
  ])('formatClock(%s) = %s', (value, expected) => {
    expect(formatClock(value)).toBe(expected);
  });

  it.each([
    [20, '1m'],
    [29, '1m'],
    [89, '1m'],
    [91, '2m'],
    [300, '5m'],
    [3900, '1h 5m'],
    [7200, '2h'],
    [3599, '1h'],
    [0, '—'],
    [null, '—'],
  ])('formatMinutes(%s) = %s', (value, expected) => {
    expect(formatMinutes(value)).toBe(expected);
  });

  it.each([
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10240, '10 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
    [3 * 1024 ** 4, '3.0 TB'],
    [2048 * 1024 ** 4, '2048 TB'],
    [0, '0 B'],
    [-1, '0 B'],
    [Number.NaN, '0 B'],
    [undefined, '0 B'],
  ])('formatBytes(%s) = %s', (value, expected) => {
    expect(formatBytes(value)).toBe(expected);
  });

  it.each([
    [3725, '01:02:05'],
    [0, '00:00:00'],
    [-3, '00:00:00'],
    [59.9, '00:00:59'],
    [360000, '100:00:00'],
  ])('formatHms(%s) = %s', (value, expected) => {
    expect(formatHms(value)).toBe(expected);
  });

  it('formats the six date forms with the fields they name', () => {
    const t = Date.UTC(2024, 2, 5, 14, 7) / 1000;
    expect(formatDate(t, 'monthDayYear')).toMatch(/2024/);
    expect(formatDate(t, 'time')).toMatch(/:07/);
    expect(formatDate(t, 'monthDay')).not.toMatch(/2024|:/);
    for (const form of ['monthDayTime', 'yearMonthDayTime', 'weekdayMonthDayTime'] as const) {
      expect(formatDate(t, form)).toMatch(/:07/);
    }
  });

  it.each([
    ['groq', 'Groq'],
    ['openai', 'OpenAI'],
    ['anthropic', 'Anthropic'],
    ['lm_studio', 'LM Studio'],
    ['ollama', 'Ollama'],
    ['tamsu_gateway', 'Tamsu Cloud (Internal use only)'],
    ['local', 'On this computer'],
    ['mistral', 'mistral'],
    ['constructor', 'constructor'],
  ])('providerLabel(%s) = %s', (kind, expected) => {
    expect(providerLabel(kind)).toBe(expected);
  });

  it('takes the machine provider whenever the machine names one, even null', () => {
    expect(effectiveSummaryProvider({ ai_provider: 'local' }, { default_summary_provider: 'openai' })).toBe('local');
    expect(effectiveSummaryProvider({ ai_provider: null }, { default_summary_provider: 'openai' })).toBeNull();
    expect(effectiveSummaryProvider({}, { default_summary_provider: 'openai' })).toBe('openai');
    expect(effectiveSummaryProvider(null, null)).toBeUndefined();
  });
});

describe('error texts', () => {
  it.each([
    [{ kind: 'Io', code: 'TAMSU-E003', message: 'io: disk', friendly: 'Could not save.' }, 'Could not save. (TAMSU-E003)'],
    [{ kind: 'Io', code: '', message: 'io: disk', friendly: 'Could not save.' }, 'Could not save.'],
    [{ kind: 'Io', code: 'TAMSU-E003', message: 'io: disk', friendly: '' }, 'io: disk'],
    ['unknown reminder choice: Open', 'unknown reminder choice: Open'],
    [new Error('boom'), 'boom'],
    [{ other: 1 }, '{"other":1}'],
    [null, 'null'],
  ])('errorText(%j)', (error, expected) => {
    expect(errorText(error)).toBe(expected);
  });

  // The call's own refusals read as a sentence; the technical text keeps them.
  it.each([
    'Command no_such not found',
    'Command Read_Session not found',
    'Command aaaaaaaaaa… (1048576 bytes) not found',
    'Command vault_status not allowed by ACL',
    'Command plugin:event|emit is not available',
    'invalid args `sessionId` for command `read_session`: command read_session missing required key sessionId',
    'invalid args `muted` for command `set_mic_muted`: invalid type: string "yes", expected a boolean',
    'state not managed for field `AppState` on command `read_session`. Register the state object at start-up before using this command',
    'the core is not ready for calls yet',
    "the call's body is not JSON",
    'event tamsu://close/ask is reserved for the core',
  ])('errorText(%j) is a sentence', (refusal) => {
    expect(errorText(refusal)).toBe(CALL_REFUSED_TEXT);
    expect(technicalErrorText(refusal)).toBe(refusal);
  });

  // A call the engine broke off or an answer it could not read: a sentence
  // for the user, the engine's text for the technical line.
  it.each([new TypeError('Load failed'), new SyntaxError('JSON Parse error: Unexpected EOF'), new RangeError('Maximum call stack size exceeded.')])(
    'errorText(%s) is a sentence',
    (failure) => {
      expect(errorText(failure)).toBe(CALL_BROKEN_TEXT);
      expect(technicalErrorText(failure)).toBe(failure.message);
    },
  );

  it.each([
    [{ code: 'TAMSU-E003', message: 'io: disk', friendly: 'Could not save.' }, 'io: disk'],
    ['plain text', 'plain text'],
    [{ friendly: 'only friendly' }, '{"friendly":"only friendly"}'],
  ])('technicalErrorText(%j)', (error, expected) => {
    expect(technicalErrorText(error)).toBe(expected);
  });
});

describe('download failures', () => {
  const SPACE = 'There is not enough free space for this model';
  const WRITE = 'Tamsu could not write to its models folder';
  const ENGINE = "Tamsu's model engine is missing from this install";
  const SUM = 'The downloaded file did not match the checksum Tamsu has for it';
  const SIZE = 'The download server sent a file of another size than Tamsu expects';
  const NET = 'Tamsu could not reach the download server';
  const OTHER = 'The download did not finish';
  it.each([
    ['No space left on device', SPACE],
    ['Disk quota exceeded', SPACE],
    ['Permission denied (os error 13)', WRITE],
    ['Read-only file system', WRITE],
    ['worker missing', ENGINE],
    ['sha256 mismatch after timeout', SUM],
    ['size mismatch', SIZE],
    ['HTTP error status 503', NET],
    ['got 504 from upstream', NET],
    ['operation timed out', NET],
    ['DNS error', NET],
    ['failed to lookup address information', NET],
    ['error sending request for url', NET],
    ['Connection reset', NET],
    ['GET https://huggingface.co: Could not resolve host: huggingface.co', NET],
    ["GET https://127.0.0.1:1: Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server", NET],
    ["Couldn't resolve proxy name", NET],
    ['item 5030 not found', OTHER],
    ['dnssec oddity', OTHER],
    ['', OTHER],
  ])('%j', (text, cause) => {
    expect(explainDownloadError(text).cause).toBe(cause);
  });

  it('orders the checksum case before the network case', () => {
    expect(explainDownloadError('sha256 mismatch … timeout')).toEqual({
      cause: SUM,
      advice: 'Tamsu discarded it. Try again on a different network.',
    });
  });

  const item = (state: DownloadItem['state'], indeterminate = false): DownloadItem => ({
    id: 'm',
    kind: 'asr',
    indeterminate,
    state,
  });
  it.each([
    [item({ state: 'queued' }), 'Waiting to start', null],
    [item({ state: 'downloading', pct: 0.426 }), '43%', null],
    [item({ state: 'downloading' }, true), 'Downloading…', null],
    [
      item({ state: 'retrying', attempt: 2, of: 5, error: 'connection refused' }),
      `Trying again — attempt 2 of 5. ${NET}.`,
      `Attempt 1 failed: ${NET}.`,
    ],
    [
      item({ state: 'failed', error: 'No space left' }),
      `${SPACE}. Free up some space, then try again.`,
      `${SPACE}. Free up some space, then try again.`,
    ],
  ])('status and problem lines %#', (it_, status, problem) => {
    expect(downloadStatusLine(it_)).toBe(status);
    expect(downloadProblemLine(it_)).toBe(problem);
  });

  // Rows exactly as the core's "download-queue:changed" sends them.
  it.each([
    ['{"kind":"asr","id":"m","indeterminate":false,"state":{"state":"downloading","pct":0.125}}', '13%'],
    ['{"kind":"asr","id":"m","indeterminate":false,"state":{"state":"downloading","pct":null}}', '0%'],
    [
      '{"kind":"asr","id":"m","indeterminate":false,"state":{"state":"retrying","attempt":3,"of":5,"error":"GET x returned 503 Service Unavailable"}}',
      'Trying again — attempt 3 of 5.',
    ],
    ['{"kind":"sa-assets","id":"m","indeterminate":true,"state":{"state":"downloading","pct":0.5}}', 'Downloading…'],
  ])('status line of the core row %#', (row, start) => {
    expect(downloadStatusLine(JSON.parse(row) as DownloadItem).startsWith(start)).toBe(true);
  });
});
