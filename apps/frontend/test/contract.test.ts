// The contract between the interface and the core, checked against the
// core's command table (commands.json, written by the C++ build): names,
// argument keys and argument types both ways, the generated types up to
// date, and the fake core answering the bridge's shared vectors.
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { beforeAll, describe, expect, it } from 'vitest';
import { renderContract, tableProblems, type ContractTable } from '../contract/contract.mjs';
import { api, envProfileDir, type Api } from '../src/bridge/api';
import { invoke } from '../src/bridge/shell';
import { contractProblems, loadTable, sentByWrappers, type Sent, type Wrapper } from './contract/check';
import { FakeCore, channelIds, deliveryScript } from './fake-core/core.mjs';
import { installFakeCore, removeFakeCore } from './fake-core/inProcess';

const here = dirname(fileURLToPath(import.meta.url));

// Arguments for the wrappers of the core's commands, typed by the wrappers'
// own parameters: a wrapper that declares another type than the core reads
// sends a value of that type, which the contract check refuses.
const SAMPLES: { [K in keyof Api]?: Parameters<Api[K]> } = {
  openExternal: ['https://example.org/'],
  updateCalendarSubscription: [{ id: 'c1', enabled: false }],
  listUpcomingEvents: [7],
  unlockVault: ['a passphrase of some length'],
  resetVault: ['a passphrase of some length'],
  startRecording: [{ mic_source_id: 3, title: 'Standup', tag_ids: ['t1'] }],
  switchRecordingMic: [4],
  mcpPortAvailable: [40000],
  setMicMuted: [true],
  setClockHour12: [false],
  readLiveTranscript: ['tamsu-1'],
  readLiveNames: ['tamsu-1'],
  recordingFinalizeAndSummarize: [{ session_id: 'tamsu-1', summary_provider: 'ollama', model: null }],
  recordingResumeFinalize: [{ session_id: 'tamsu-1' }],
  markSessionComplete: ['tamsu-1'],
  readFinalizeStatus: ['tamsu-1'],
  retryFinalize: ['tamsu-1'],
  finalizeRecovery: ['tamsu-1'],
  resolveClosePrompt: ['quit'],
  updateSettings: [{ user_display_name: 'Ana', nav_order: ['library'] }],
  updateMachineSettings: [{ ui_zoom: 1.25, css_theme: null }],
  startMicMeter: ['m1', 5],
  stopMicMeter: ['m1'],
  speechLevelSetOverride: ['usb-mic', -30.5],
  calibrateSpeechLevel: [5, 'usb-mic'],
  transcribe: [{ session_id: 'tamsu-1', model: null, resume: false }],
  dedup: [{ session_id: 'tamsu-1' }],
  polish: [{ session_id: 'tamsu-1', provider: 'local', model: null }],
  truncateSessionAfter: ['tamsu-1', 450000],
  splitSessionAt: ['tamsu-1', 450000],
  importAudioMeeting: [{ audio_path: '/tmp/call.wav', title: 'Call', tag_ids: [], notes_md: null, expected_speakers: 2 }],
  setSessionSpeakerLabel: ['tamsu-1', 2, 'Ana', 'ana@example.org'],
  removeSpeakerCluster: ['tamsu-1', 2],
  liveChatSendStream: [{ session_id: 'tamsu-1', user_text: 'When do we ship?', transcript_tail: 'Me: on Friday.', tail_end_ms: 4000 }, () => {}],
  sessionSpeakerSampleAudioBytes: ['tamsu-1', 1],
  sessionSpeakerSampleText: ['tamsu-1', 1],
  detachSpeakerVoiceprint: ['tamsu-1', 1],
  enrollVoiceprintFromSpeaker: ['tamsu-1', 1, 'Ana', null, true],
  diarizeSession: ['tamsu-1', 2, 'others'],
  diarizeAttendeeCount: ['tamsu-1', 'both'],
  saveTextFile: [{ title: 'Save', defaultFileName: 'a.md', filterName: 'Markdown', extensions: ['md'] }, '# a'],
  createNoteSession: [{ title: 'Plan', notes_md: '- ship it', tag_ids: ['t1'] }],
  exportSessionAudio: ['tamsu-1', 'wav', 'meeting.wav'],
  createTag: [{ name: 'Budget', color_hex: '#0f0' }],
  updateTag: [{ id: 't1', prompt_md: null, vocab_md: 'roadmap' }],
  deleteTag: ['t1', true],
  searchSessions: [{ query: 'budget "next quarter"', tag_ids: ['t1'], date_from: 1700000000 }],
  sessionMetaUpdate: [{ session_id: 'tamsu-1', title: '' }],
  sessionAssignTags: ['tamsu-1', ['t1']],
  tagSuggestPrerecord: [
    'Design review',
    { provider: 'ics', event_id: 'e1', recurrence_id: null, planned_start_unix_seconds: 1, planned_end_unix_seconds: 2 },
  ],
  sessionApplyTagSuggestions: ['tamsu-1', ['t1'], ['t2']],
  sessionDismissTagSuggestions: ['tamsu-1', ['t2']],
  sessionUndismissTagSuggestions: ['tamsu-1', ['t2']],
  setAiProvider: ['ollama'],
  listProviderModels: ['openai', null, 'http://127.0.0.1:11434/v1'],
  setProvider: ['openai', { api_key: 'sk-1', model: null, context_tokens: 8192 }],
  probeContextLength: ['lm_studio', null, 'local-model'],
  extractSessionChapters: [{ session_id: 'tamsu-1', provider: 'ollama', model: null }],
  savePrompt: [{ id: null, name: 'Risks', directive_md: 'List risks.', output: 'sectioned' }],
  workflowUpsert: [
    {
      id: '',
      name: 'Plan',
      enabled: true,
      trigger: 'finalized',
      condition: { type: 'any', children: [{ type: 'has_tag', tag_id: 't1' }] },
      actions: [{ type: 'run_prompt', prompt_id: 'p', send_to_integration: null, write_to_dir: null }],
      created_at_unix_seconds: 0,
    },
  ],
  upsertIntegration: [
    {
      id: null,
      name: 'Team hook',
      enabled: true,
      webhook_url: 'https://hooks.example.org/tamsu',
      auth: { type: 'none' },
      payloads: { summary: true, notes: false, transcript: false },
    },
  ],
  integrationHistory: [50, 0],
  workflowHistory: [50, 0],
  runAnalysis: [{ session_id: 'tamsu-1', prompt_id: 'builtin:pm', directive_md: null }],
  summarySaveEdit: ['tamsu-1', '# Notes'],
  analysisLoad: ['tamsu-1', 'builtin:pm'],
};

const snake = (name: string) => name.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
const RENAMED: Record<string, string> = { workflowHistory: 'workflow_history_read' };
const wrappers = api as unknown as Record<string, Wrapper>;

describe('the core command table', () => {
  it('is there, and fails the run when it is not', () => {
    expect(() => loadTable(resolve(here, 'no-such-commands.json'))).toThrow(/is missing: build the core first/);
    expect(() => loadTable()).not.toThrow();
  });

  it('types every command, argument and event', () => {
    const table = loadTable();
    expect(table.commands.length).toBeGreaterThan(0);
    expect(tableProblems(table)).toEqual([]);
    // The rows the program adds to the core's table are in it.
    const names = table.commands.map((c) => c.name);
    for (const name of ['start_mic_meter', 'calibrate_speech_level', 'build_info']) expect(names).toContain(name);
    expect(table.events.map((e) => e.name)).toContain('recording:snapshot');
  });

  it('is what src/bridge/contract.gen.ts was generated from', () => {
    const generated = readFileSync(resolve(here, '../src/bridge/contract.gen.ts'), 'utf8');
    expect(generated, 'run node contract/generate.mjs').toBe(renderContract(loadTable()));
  });
});

describe('API wrappers', () => {
  let table: ContractTable;
  let sent: Map<string, Sent>;

  beforeAll(async () => {
    table = loadTable();
    sent = await sentByWrappers(table, wrappers, SAMPLES as Record<string, unknown[]>);
  });

  it('name their commands by the rule, one wrapper each', () => {
    const names = Object.keys(wrappers);
    expect(names).toHaveLength(182);
    const commands = new Set<string>();
    for (const name of names) {
      expect(sent.get(name)?.command, name).toBe(RENAMED[name] ?? snake(name));
      commands.add(sent.get(name)?.command as string);
    }
    expect(commands.size).toBe(182);
  });

  it('send every command of the core its argument keys and types', async () => {
    // env_profile_dir has no wrapper: the start gate calls it directly, as
    // checked below.
    const problems = contractProblems(table, sent, Object.keys(wrappers));
    expect(problems.filter((p) => p !== 'no wrapper sends env_profile_dir')).toEqual([]);
    const profileDir = table.commands.find((c) => c.name === 'env_profile_dir');
    if (profileDir) {
      const core = installFakeCore({ env_profile_dir: () => null });
      await envProfileDir();
      expect(Object.keys(core.calls[0].args)).toEqual(profileDir.args.map((a) => a.key));
      removeFakeCore();
    }
  });

  it('refuse a wrapper of the wrong argument key or type', async () => {
    // A deliberately wrong set of wrappers for two commands of the core.
    const wrong: Record<string, Wrapper> = {
      switchRecordingMic: (sourceId: string) => invoke('switch_recording_mic', { sourceId }),
      setMicMuted: (muted: boolean) => invoke('set_mic_muted', { mute: muted }),
      startRecording: (title: string) => invoke('start_recording', { req: { title } }),
    };
    const only = { ...table, commands: table.commands.filter((c) => ['switch_recording_mic', 'set_mic_muted', 'start_recording'].includes(c.name)) };
    const sentWrong = await sentByWrappers(only, wrong, { switchRecordingMic: ['4'], setMicMuted: [true], startRecording: ['Standup'] });
    expect(contractProblems(only, sentWrong, Object.keys(wrong)).sort()).toEqual([
      'setMicMuted → set_mic_muted: sends keys [mute], the core reads [muted]',
      'startRecording → start_recording: req.mic_source_id: missing',
      'switchRecordingMic → switch_recording_mic: sourceId: expected number, got string',
    ]);
    // And a core command no wrapper sends.
    expect(contractProblems(only, new Map(), [])).toContain('no wrapper sends set_mic_muted');
  });
});

describe('wrappers that do more than pass their parameters', () => {
  const cases: [string, () => Promise<unknown>, string, unknown][] = [
    ['switchVaultMode', () => api.switchVaultMode('new'), 'switch_vault_mode', { newPassphrase: 'new', currentPassphrase: null }],
    ['resetVault', () => api.resetVault(), 'reset_vault', { passphrase: null }],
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
    ['speechLevelSetOverride', () => api.speechLevelSetOverride('usb-mic', null), 'speech_level_set_override', { device: 'usb-mic', dbfs: null }],
  ];
  it.each(cases)('%s', async (_name, call, command, args) => {
    const core = installFakeCore({}, { landed: [command] });
    await call().catch(() => {});
    expect(core.calls[core.calls.length - 1]).toEqual({ command, args });
    removeFakeCore();
  });

  it('qaAskStream hands each fragment to the callback', async () => {
    const core = installFakeCore(
      {
        qa_ask_stream: async (_args: unknown, ctx: { channel(k: string): (m: unknown) => Promise<void> }) => {
          const send = ctx.channel('onToken');
          await send('Bud');
          await send('get');
          return { answer: 'Budget' };
        },
      },
      { landed: ['qa_ask_stream'] },
    );
    const fragments: string[] = [];
    expect(await api.qaAskStream('budget?', (f) => fragments.push(f))).toEqual({ answer: 'Budget' });
    expect(fragments).toEqual(['Bud', 'get']);
    expect(core.calls[0].args.req).toEqual({ query: 'budget?' });
    removeFakeCore();
  });
});

interface Vectors {
  calls: {
    title: string;
    window: string;
    request: { method: string; url: string; body: string };
    status: number;
    body?: string;
    body_pattern?: string;
  }[];
  scripts: { title: string; event?: string; payload?: string; channel?: number; message?: string; script: string }[];
  channel_arguments: { args: string; channels: number[] }[];
}

describe('the fake core', () => {
  const vectors = JSON.parse(readFileSync(resolve(here, '../../../docs/bridge-protocol.vectors.json'), 'utf8')) as Vectors;

  it('answers the bridge calls of the shared vectors as the shell does', async () => {
    expect(vectors.calls.length).toBeGreaterThanOrEqual(10);
    for (const vector of vectors.calls) {
      const core = new FakeCore({}, { contract: loadTable() });
      const command = decodeURIComponent(vector.request.url.slice('ipc://localhost/'.length));
      const answer = await core.handle(command, vector.request.body, { window: vector.window, method: vector.request.method });
      expect(answer.status, vector.title).toBe(vector.status);
      if (vector.body !== undefined) expect(answer.body, vector.title).toBe(vector.body);
      else expect(answer.body, vector.title).toMatch(new RegExp(vector.body_pattern as string));
    }
  });

  it('writes the scripts and reads the channel arguments of the shared vectors', () => {
    for (const vector of vectors.scripts) {
      const delivery =
        vector.event !== undefined
          ? { event: { event: vector.event, payload: JSON.parse(vector.payload as string) } }
          : { channel: vector.channel as number, message: JSON.parse(vector.message as string) };
      expect(deliveryScript(delivery), vector.title).toBe(vector.script);
    }
    for (const vector of vectors.channel_arguments) expect(channelIds(JSON.parse(vector.args)), vector.args).toEqual(vector.channels);
  });

  it('holds scripted answers and events to the core types', async () => {
    const core = new FakeCore({ recording_snapshot: () => ({ state: 'recording' }), set_mic_muted: () => null }, { contract: loadTable() });
    await expect(core.handle('recording_snapshot', '{}')).rejects.toThrow(/recording_snapshot reply\.session_id: missing/);
    const wrongType = await core.handle('set_mic_muted', '{"muted":"yes"}');
    expect(wrongType.body).toBe(JSON.stringify('invalid args `muted` for command `set_mic_muted`: muted: expected boolean, got string'));
    await expect(core.emit('library:changed', { kind: 'removed', session_id: 's' })).rejects.toThrow(/library:changed\.kind/);
    expect(core.calls.map((c) => c.command)).toEqual(['recording_snapshot', 'set_mic_muted']);
  });
});
