// The shell's bootstrap script (shell/bootstrap/bridge.js) as the page runs
// it: a raw answer of the shared vectors resolves with its bytes, a JSON
// answer with its value.
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { CALL_BROKEN_TEXT, errorText } from '../src/bridge/errors';

const here = dirname(fileURLToPath(import.meta.url));
const source = readFileSync(resolve(here, '../../../shell/bootstrap/bridge.js'), 'utf8');
const vectors = JSON.parse(readFileSync(resolve(here, '../../../docs/bridge-protocol.vectors.json'), 'utf8')) as {
  raw_answers: { title: string; content_type: string; bytes_base64: string }[];
};

type Bridged = { invoke(command: string, args?: object): Promise<unknown> };

// The script in a window of its own, its fetches answered by `answer`.
function bootWith(answer: () => Response): Bridged {
  const page: { __TAMSU__?: Bridged } & Record<string, unknown> = { __TAMSU_METADATA__: { label: 'main' } };
  new Function('window', 'fetch', source)(page, async () => answer());
  return page.__TAMSU__ as Bridged;
}

describe('the bootstrap script', () => {
  it('resolves a raw answer with its bytes', async () => {
    expect(vectors.raw_answers.length).toBeGreaterThan(0);
    for (const vector of vectors.raw_answers) {
      const bytes = Uint8Array.from(atob(vector.bytes_base64), (c) => c.charCodeAt(0));
      const bridged = bootWith(
        () => new Response(bytes, { status: 200, headers: { 'Content-Type': vector.content_type } }),
      );
      const value = await bridged.invoke('session_speaker_sample_audio_bytes', { sessionId: 's', clusterId: 1 });
      expect(Object.prototype.toString.call(value), vector.title).toBe('[object ArrayBuffer]');
      expect(Array.from(new Uint8Array(value as ArrayBuffer)), vector.title).toEqual(Array.from(bytes));
    }
  });

  it('still reads JSON answers and JSON failures', async () => {
    const json = (status: number, body: string) => () =>
      new Response(body, { status, headers: { 'Content-Type': 'application/json' } });
    await expect(bootWith(json(200, '{"a":1}')).invoke('x')).resolves.toEqual({ a: 1 });
    await expect(bootWith(json(400, '"Command x not found"')).invoke('x')).rejects.toBe('Command x not found');
  });

  it.each<[string, () => Response]>([
    ['a call that never got its answer', () => {
      throw new TypeError('Load failed');
    }],
    ['an answer that is not JSON', () => new Response('<html>Bad Gateway</html>', { status: 502 })],
  ])('%s reaches the user as a sentence, not the engine\'s text', async (_name, answer) => {
    const failure = await bootWith(answer)
      .invoke('read_session', { sessionId: 's' })
      .then(() => null, (e: unknown) => e);
    expect(failure).not.toBeNull();
    expect(errorText(failure)).toBe(CALL_BROKEN_TEXT);
  });
});
