// The contract between the interface and the core: every command of the
// core's table (commands.json, written by the C++ build) has a wrapper, and
// every wrapper sends exactly the argument keys of its command, in order.
import { existsSync, readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { api, envProfileDir } from '../src/bridge/api';
import { FakeCore } from './fake-core/core.mjs';
import { installFakeCore, removeFakeCore } from './fake-core/inProcess';

interface CommandRow {
  name: string;
  mode: string;
  args: { key: string; type: string }[];
}

const here = dirname(fileURLToPath(import.meta.url));
const explicit = process.env.TAMSU_COMMANDS_JSON;
const tablePath = explicit ?? resolve(here, '../../../build/release/app/commands.json');

const snake = (name: string) => name.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
const RENAMED: Record<string, string> = { workflowHistory: 'workflow_history_read' };

// What a wrapper sends when called with `args`.
async function sent(core: FakeCore, call: () => Promise<unknown>): Promise<{ command: string; keys: string[] }> {
  const before = core.calls.length;
  await call().catch(() => {});
  expect(core.calls.length).toBe(before + 1);
  const { command, args } = core.calls[core.calls.length - 1];
  return { command, keys: Object.keys(args) };
}

function sampleArgs(name: string, count: number): unknown[] {
  if (name === 'saveTextFile') {
    return [{ title: 'Save', defaultFileName: 'a.md', filterName: 'Markdown', extensions: ['md'] }, '# a'];
  }
  const args: unknown[] = [];
  for (let i = 0; i < count; i += 1) args.push(`arg${i}`);
  // The streaming wrappers take the fragment callback last.
  if (name.endsWith('Stream')) args[count - 1] = () => {};
  return args;
}

const wrappers = Object.entries(api) as [string, (...a: unknown[]) => Promise<unknown>][];

describe('API wrappers', () => {
  let core: FakeCore;
  const full = new Map<string, { command: string; keys: string[] }>();

  beforeAll(async () => {
    core = installFakeCore();
    for (const [name, fn] of wrappers) full.set(name, await sent(core, () => fn(...sampleArgs(name, fn.length))));
  });
  afterAll(() => removeFakeCore());

  it('name their commands by the rule, one wrapper each', () => {
    expect(wrappers).toHaveLength(182);
    const commands = new Set<string>();
    for (const [name] of wrappers) {
      const command = full.get(name)?.command;
      expect(command, name).toBe(RENAMED[name] ?? snake(name));
      commands.add(command as string);
    }
    expect(commands.size).toBe(182);
    expect(commands.has('env_profile_dir')).toBe(false);
  });

  const table: CommandRow[] | null = existsSync(tablePath)
    ? (JSON.parse(readFileSync(tablePath, 'utf8')) as { commands: CommandRow[] }).commands
    : null;

  it('find the command table', () => {
    // scripts/test.sh always names the table; a bare `npm test` before the
    // C++ build has none to check.
    if (explicit) expect(existsSync(explicit), `${explicit} is missing`).toBe(true);
  });

  it.skipIf(table === null)('cover every command of the core with exactly its argument keys', async () => {
    const byCommand = new Map([...full.entries()].map(([name, s]) => [s.command, { name, ...s }]));
    expect((table as CommandRow[]).length).toBeGreaterThan(0);
    for (const row of table as CommandRow[]) {
      const expected = row.args.map((a) => a.key);
      if (row.name === 'env_profile_dir') {
        expect((await sent(core, () => envProfileDir())).keys).toEqual(expected);
        continue;
      }
      const wrapper = byCommand.get(row.name);
      expect(wrapper, `no wrapper sends ${row.name}`).toBeDefined();
      expect(wrapper?.keys, `${wrapper?.name} → ${row.name}`).toEqual(expected);
    }
  });

  it.skipIf(table === null)('send channels where the core reads one', () => {
    for (const row of table as CommandRow[]) {
      const channel = row.args.find((a) => a.type === 'channel');
      if (!channel) continue;
      const name = [...full.entries()].find(([, s]) => s.command === row.name)?.[0] as string;
      const call = core.calls.find((c) => c.command === row.name);
      expect(String(call?.args[channel.key]), name).toMatch(/^__CHANNEL__:\d+$/);
    }
  });
});

describe('wrappers that do more than pass their parameters', () => {
  const cases: [string, () => Promise<unknown>, string, unknown][] = [
    ['switchVaultMode', () => api.switchVaultMode('new'), 'switch_vault_mode', { newPassphrase: 'new', currentPassphrase: null }],
    ['setSessionSpeakerLabel', () => api.setSessionSpeakerLabel('s', 2, 'Ana'), 'set_session_speaker_label', { sessionId: 's', clusterId: 2, displayName: 'Ana', email: null }],
    ['renameVoiceprint', () => api.renameVoiceprint('v1', 'Ana'), 'rename_voiceprint', { req: { id: 'v1', display_name: 'Ana', email: null } }],
    ['enrollVoiceprintFromSpeaker', () => api.enrollVoiceprintFromSpeaker('s', 3, 'Bo'), 'enroll_voiceprint_from_speaker', { req: { session_id: 's', cluster_id: 3, display_name: 'Bo', email: null, allow_mixed: false } }],
    ['diarizeSession', () => api.diarizeSession('s'), 'diarize_session', { sessionId: 's', expectedSpeakers: null, track: null }],
    ['diarizeAttendeeCount', () => api.diarizeAttendeeCount('s'), 'diarize_attendee_count', { sessionId: 's', track: null }],
    ['summaryRegenerate', () => api.summaryRegenerate('s'), 'summary_regenerate', { sessionId: 's', promptId: null }],
    ['addCalendarSubscription', () => api.addCalendarSubscription('Work', 'https://x/cal.ics'), 'add_calendar_subscription', { req: { name: 'Work', url: 'https://x/cal.ics' } }],
    ['listUpcomingEvents', () => api.listUpcomingEvents(), 'list_upcoming_events', { req: { days: null } }],
    ['recordingResumeFinalize', () => api.recordingResumeFinalize({ session_id: 's' }), 'recording_resume_finalize', { req: { session_id: 's', skip_label_gate: true } }],
    ['saveTextFile', () => api.saveTextFile({ title: 'T', defaultFileName: 'a.md', filterName: 'Markdown', extensions: ['md'] }, 'body'), 'save_text_file', { title: 'T', defaultFileName: 'a.md', filterName: 'Markdown', extensions: ['md'], contents: 'body' }],
    ['workflowHistory', () => api.workflowHistory(200, 400), 'workflow_history_read', { limit: 200, skip: 400 }],
    ['pauseRecording', () => api.pauseRecording(), 'pause_recording', {}],
  ];
  it.each(cases)('%s', async (_name, call, command, args) => {
    const core = installFakeCore();
    await call().catch(() => {});
    expect(core.calls[core.calls.length - 1]).toEqual({ command, args });
    removeFakeCore();
  });

  it('qaAskStream hands each fragment to the callback', async () => {
    const core = installFakeCore({
      qa_ask_stream: async (_args: unknown, ctx: { channel(k: string): (m: unknown) => Promise<void> }) => {
        const send = ctx.channel('onToken');
        await send('Bud');
        await send('get');
        return { answer: 'Budget' };
      },
    });
    const fragments: string[] = [];
    expect(await api.qaAskStream('budget?', (f) => fragments.push(f))).toEqual({ answer: 'Budget' });
    expect(fragments).toEqual(['Bud', 'get']);
    expect(core.calls[0].args.req).toEqual({ query: 'budget?' });
    removeFakeCore();
  });
});
