// The API object: one thin wrapper per core command. A wrapper maps its
// positional parameters to the command's argument keys (camelCase, or one
// `req`/`patch` record with snake_case keys) and returns the call's promise
// unchanged: no retry, no cache, no time limit. Screens call these and
// nothing else; the contract test checks every wrapper against the core's
// command table.
import type {
  CalendarLink,
  UpdateSubscriptionRequest,
  CallChat,
  ChaptersRequest,
  CommandArgs,
  CommandName,
  CommandReplies,
  CreateNoteRequest,
  CreateTagRequest,
  DedupRequest,
  FinalizeRequest,
  ImportAudioRequest,
  LiveChatSendRequest,
  LiveChatSendResponse,
  MachinePatch,
  PolishRequest,
  ProviderConfig,
  QaAskResponse,
  RunAnalysisRequest,
  SavePromptRequest,
  SearchRequest,
  SessionMetaUpdate,
  SettingsPatch,
  StartRequest,
  TranscribeRequest,
  UpdateTagRequest,
  UpsertIntegration,
  Workflow,
} from './contract.gen';
import { createChannel, invoke } from './shell';
import type {
  BuiltinModelStatus,
  AsrModel,
  DownloadItem,
  SaveTextFileOptions,
} from './types';

// A language-model provider's kind, as the core's commands name it.
export type ProviderKind = CommandArgs['set_provider']['provider'];

// The side of a call a diarization looks at, as the core's commands name it.
export type DiarizeTrack = NonNullable<CommandArgs['diarize_session']['track']>;

// The argument list of a command of the core: none when it takes no
// arguments, else its argument object.
type ArgsOf<C extends CommandName> = CommandArgs[C] extends Record<string, never> ? [] : [args: CommandArgs[C]];

// A command of the core, its arguments and reply typed by the core's table.
function call<C extends CommandName>(command: C, ...args: ArgsOf<C>): Promise<CommandReplies[C]> {
  return invoke<CommandReplies[C]>(command, args[0] ?? {});
}

// A wrapper that streams: the callback receives each fragment as it comes.
function stream<T>(command: string, req: unknown, onFragment: (fragment: string) => void): Promise<T> {
  // A streamed reply is a string fragment a message.
  const onToken = createChannel<string>((fragment) => onFragment(String(fragment)));
  return invoke<T>(command, { req, onToken });
}

// The profile folder the program was started with; invoked directly by the
// start gate, without a wrapper.
export function envProfileDir(): Promise<string | null> {
  return call('env_profile_dir');
}

export const api = {
  // Start-up and application
  bootstrapStatus: () => call('bootstrap_status'),
  bootstrapSet: (profileDir: string) => call('bootstrap_set', { profileDir }),
  consentStatus: () => call('consent_status'),
  acceptConsent: () => call('accept_consent'),
  eulaStatus: () => call('eula_status'),
  acceptEula: () => call('accept_eula'),
  checkForUpdate: () => call('check_for_update'),
  openExternal: (url: string) => call('open_external', { url }),
  openLogsDir: () => call('open_logs_dir'),
  openProfileDir: () => call('open_profile_dir'),
  buildInfo: () => call('build_info'),

  // Vault and encryption
  vaultStatus: () => call('vault_status'),
  unlockVault: (passphrase: string) => call('unlock_vault', { passphrase }),
  changeVaultPassphrase: (oldPassphrase: string, newPassphrase: string) =>
    call('change_vault_passphrase', { oldPassphrase, newPassphrase }),
  initVaultMachineMode: () => call('init_vault_machine_mode'),
  switchVaultMode: (newPassphrase: string | null, currentPassphrase?: string | null) =>
    call('switch_vault_mode', { newPassphrase, currentPassphrase: currentPassphrase ?? null }),
  vaultKind: () => call('vault_kind'),
  vaultTrust: () => call('vault_trust'),
  lockVault: () => call('lock_vault'),
  // The passphrase is asked only while a passphrase vault is unlocked; a
  // locked vault is reset without one.
  resetVault: (passphrase?: string | null) => call('reset_vault', { passphrase: passphrase ?? null }),
  encryptionStatus: () => call('encryption_status'),
  recoveryWordsShow: (passphrase: string) => call('recovery_words_show', { passphrase }),
  recoveryWordsRestore: (words: string) => call('recovery_words_restore', { words }),
  contentKeyStartNew: () => call('content_key_start_new'),
  recoveryWordsAcknowledge: () => call('recovery_words_acknowledge'),

  // Profile directory
  moveProfile: (newPath: string) => call('move_profile', { newPath }),
  probeProfileDir: (path: string) => call('probe_profile_dir', { path }),
  switchProfile: (path: string) => call('switch_profile', { path }),

  // Recording
  startRecording: (req: StartRequest) => call('start_recording', { req }),
  pauseRecording: () => call('pause_recording'),
  resumeRecording: () => call('resume_recording'),
  switchRecordingMic: (sourceId: number) => call('switch_recording_mic', { sourceId }),
  setMicMuted: (muted: boolean) => call('set_mic_muted', { muted }),
  stopRecording: () => call('stop_recording'),
  finishRecording: () => call('finish_recording'),
  cancelRecording: () => call('cancel_recording'),
  recordingSnapshot: () => call('recording_snapshot'),
  defaultRecordingTitle: () => call('default_recording_title'),
  setClockHour12: (hour12: boolean) => call('set_clock_hour12', { hour12 }),
  meetingDetectionSupport: () => call('meeting_detection_support'),

  // Windows and prompts
  showMiniWindow: () => call('show_mini_window'),
  showMainWindow: () => call('show_main_window'),
  showReminderWindow: (title: string) => call('show_reminder_window', { title }),
  reminderPayload: () => call('reminder_payload'),
  reminderAction: (choice: string) => call('reminder_action', { choice }),
  resolveClosePrompt: (choice: string) => call('resolve_close_prompt', { choice }),

  // Settings and appearance
  readSettings: () => call('read_settings'),
  updateSettings: (patch: SettingsPatch) => call('update_settings', { patch }),
  machineSettings: () => call('machine_settings'),
  updateMachineSettings: (patch: MachinePatch) => call('update_machine_settings', { patch }),
  setAiProvider: (provider: ProviderKind | null) => call('set_ai_provider', { provider }),
  reduceTransparency: () => call('reduce_transparency'),
  listCssThemes: () => call('list_css_themes'),
  readCssTheme: (name: string) => call('read_css_theme', { name }),

  // Audio sources and levels
  listAudioSources: () => call('list_audio_sources'),
  startMicMeter: (requestId: string, sourceId: number) => call('start_mic_meter', { requestId, sourceId }),
  stopMicMeter: (requestId: string) => call('stop_mic_meter', { requestId }),
  speechLevelsList: () => call('speech_levels_list'),
  speechLevelSetOverride: (device: string, dbfs: number | null) =>
    call('speech_level_set_override', { device, dbfs: dbfs ?? null }),
  calibrateSpeechLevel: (sourceId: number, device: string) => call('calibrate_speech_level', { sourceId, device }),

  // Models, downloads and first run
  listAsrModels: (): Promise<AsrModel[]> => call('list_asr_models'),
  setActiveAsrModel: (id: string) => call('set_active_asr_model', { id }),
  deleteAsrModel: (id: string) => call('delete_asr_model', { id }),
  builtinModelStatus: (): Promise<BuiltinModelStatus> => call('builtin_model_status'),
  builtinModelDelete: () => call('builtin_model_delete'),
  onboardingPlan: () => call('onboarding_plan'),
  onboardingApply: () => call('onboarding_apply'),
  onboardingFinish: () => call('onboarding_finish'),
  downloadQueueStatus: (): Promise<DownloadItem[]> => call('download_queue_status'),
  downloadQueueEnqueue: (kind: string, id: string) => call('download_queue_enqueue', { kind, id }),
  downloadQueueCancel: (id: string) => call('download_queue_cancel', { id }),
  downloadQueueRetry: (id: string) => call('download_queue_retry', { id }),

  // AI providers
  listProviders: () => call('list_providers'),
  listProviderModels: (provider: ProviderKind, apiKey?: string | null, baseUrl?: string | null) =>
    call('list_provider_models', { provider, apiKey: apiKey ?? null, baseUrl: baseUrl ?? null }),
  setProvider: (provider: ProviderKind, config: ProviderConfig) => call('set_provider', { provider, config }),
  probeContextLength: (provider: ProviderKind, baseUrl: string | null, model: string) =>
    call('probe_context_length', { provider, baseUrl: baseUrl ?? null, model }),

  // MCP server
  mcpStatus: () => call('mcp_status'),
  mcpApply: () => call('mcp_apply'),
  mcpRegenerateToken: () => call('mcp_regenerate_token'),
  mcpPortAvailable: (port: number) => call('mcp_port_available', { port }),

  // Phone sync
  syncStatus: () => call('sync_status'),
  linuxFirewallHint: () => call('linux_firewall_hint'),
  syncPairingBegin: () => call('sync_pairing_begin'),
  syncPairingCancel: () => call('sync_pairing_cancel'),
  syncUnpair: (deviceId: string) => call('sync_unpair', { deviceId }),
  syncRenameDevice: (deviceId: string, name: string) => call('sync_rename_device', { deviceId, name }),

  // Session view: reading, deleting, playback copies and the pickers
  readSession: (sessionId: string) => call('read_session', { sessionId }),
  deleteSession: (sessionId: string) => call('delete_session', { sessionId }),
  sessionHasPlaybackAudio: (sessionId: string) => call('session_has_playback_audio', { sessionId }),
  sessionPlaybackUrl: (sessionId: string) => call('session_playback_url', { sessionId }),
  sessionPlaybackRelease: (url: string) => call('session_playback_release', { url }),
  pickDirectory: (purpose: string) => call('pick_directory', { purpose }),
  pickImportAudio: () => call('pick_import_audio'),

  // Sessions, files and storage
  listSessions: () => call('list_sessions'),
  splitSessionAt: (sessionId: string, cutMs: number) => call('split_session_at', { sessionId, cutMs }),
  truncateSessionAfter: (sessionId: string, cutMs: number) => call('truncate_session_after', { sessionId, cutMs }),
  importAudioMeeting: (req: ImportAudioRequest) => call('import_audio_meeting', { req }),
  recordingsStats: () => call('recordings_stats'),
  recordingsDeleteAll: () => call('recordings_delete_all'),
  sessionMetaGet: (sessionId: string) => call('session_meta_get', { sessionId }),
  sessionMetaUpdate: (req: SessionMetaUpdate) => call('session_meta_update', { req }),
  repairSession: (sessionId: string) => call('repair_session', { sessionId }),

  // Session notes, note-only sessions and exports
  sessionNotesLoad: (sessionId: string) => call('session_notes_load', { sessionId }),
  sessionNotesSave: (sessionId: string, markdown: string) => call('session_notes_save', { sessionId, markdown }),
  createNoteSession: (req: CreateNoteRequest) => call('create_note_session', { req }),
  sessionExportMd: (sessionId: string) => call('session_export_md', { sessionId }),
  exportSessionAudio: (sessionId: string, format: 'opus' | 'wav', defaultFileName: string) =>
    call('export_session_audio', { sessionId, format, defaultFileName }),
  saveTextFile: (options: SaveTextFileOptions, contents: string) =>
    call('save_text_file', {
      title: options.title,
      defaultFileName: options.defaultFileName,
      filterName: options.filterName,
      extensions: options.extensions,
      contents,
    }),

  // Finalization
  transcribe: (req: TranscribeRequest) => call('transcribe', { req }),
  dedup: (req: DedupRequest) => call('dedup', { req }),
  polish: (req: PolishRequest) => call('polish', { req }),
  recordingFinalizeAndSummarize: (req: FinalizeRequest) => call('recording_finalize_and_summarize', { req }),
  recordingResumeFinalize: (request: FinalizeRequest) =>
    call('recording_resume_finalize', { req: { ...request, skip_label_gate: true } }),
  finalizeRecovery: (sessionId: string) => call('finalize_recovery', { sessionId }),
  retryFinalize: (sessionId: string) => call('retry_finalize', { sessionId }),
  readFinalizeStatus: (sessionId: string) => call('read_finalize_status', { sessionId }),
  readLiveTranscript: (sessionId: string) => call('read_live_transcript', { sessionId }),
  markSessionComplete: (sessionId: string) => call('mark_session_complete', { sessionId }),

  // Speakers, voiceprints and diarization
  readLiveNames: (sessionId: string) => call('read_live_names', { sessionId }),
  listSessionSpeakers: (sessionId: string) => call('list_session_speakers', { sessionId }),
  setSessionSpeakerLabel: (sessionId: string, clusterId: number, displayName: string, email?: string | null) =>
    call('set_session_speaker_label', { sessionId, clusterId, displayName, email: email ?? null }),
  sessionSpeakerSampleAudioBytes: (sessionId: string, clusterId: number) =>
    call('session_speaker_sample_audio_bytes', { sessionId, clusterId }),
  sessionSpeakerSampleText: (sessionId: string, clusterId: number) =>
    call('session_speaker_sample_text', { sessionId, clusterId }),
  listVoiceprints: () => call('list_voiceprints'),
  renameVoiceprint: (id: string, displayName: string, email?: string | null) =>
    call('rename_voiceprint', { req: { id, display_name: displayName, email: email ?? null } }),
  deleteVoiceprint: (id: string) => call('delete_voiceprint', { id }),
  detachSpeakerVoiceprint: (sessionId: string, clusterId: number) =>
    call('detach_speaker_voiceprint', { sessionId, clusterId }),
  removeSpeakerCluster: (sessionId: string, clusterId: number) => call('remove_speaker_cluster', { sessionId, clusterId }),
  addSessionSpeaker: (sessionId: string, displayName: string, email?: string | null, voiceprintId?: string | null) =>
    call('add_session_speaker', { sessionId, displayName, email: email ?? null, voiceprintId: voiceprintId ?? null }),
  enrollVoiceprintFromSpeaker: (
    sessionId: string,
    clusterId: number,
    displayName: string,
    email?: string | null,
    allowMixed?: boolean,
  ) =>
    call('enroll_voiceprint_from_speaker', {
      req: {
        session_id: sessionId,
        cluster_id: clusterId,
        display_name: displayName,
        email: email ?? null,
        allow_mixed: allowMixed ?? false,
      },
    }),
  rematchAllSessions: () => call('rematch_all_sessions'),
  voiceModelStatus: () => call('voice_model_status'),
  diarizeSession: (sessionId: string, expectedSpeakers?: number | null, track?: DiarizeTrack | null) =>
    call('diarize_session', { sessionId, expectedSpeakers: expectedSpeakers ?? null, track: track ?? null }),
  diarizeCount: (sessionId: string) => call('diarize_count', { sessionId }),
  diarizeAttendeeCount: (sessionId: string, track?: DiarizeTrack | null) =>
    call('diarize_attendee_count', { sessionId, track: track ?? null }),

  // Summaries, chapters, prompts, analysis, questions and chat
  summaryLoad: (sessionId: string) => call('summary_load', { sessionId }),
  summarySaveEdit: (sessionId: string, markdown: string) => call('summary_save_edit', { sessionId, markdown }),
  summaryRegenerate: (sessionId: string, promptId?: string | null) =>
    call('summary_regenerate', { sessionId, promptId: promptId ?? null }),
  loadSessionChapters: (sessionId: string) => call('load_session_chapters', { sessionId }),
  extractSessionChapters: (req: ChaptersRequest) => call('extract_session_chapters', { req }),
  listPrompts: () => call('list_prompts'),
  savePrompt: (req: SavePromptRequest) => call('save_prompt', { req }),
  deletePrompt: (id: string) => call('delete_prompt', { id }),
  resetPrompt: (id: string) => call('reset_prompt', { id }),
  setDefaultSummaryPrompt: (id: string) => call('set_default_summary_prompt', { id }),
  runAnalysis: (req: RunAnalysisRequest) => call('run_analysis', { req }),
  analysisLoad: (sessionId: string, promptId: string) => call('analysis_load', { sessionId, promptId }),
  qaAskStream: (query: string, onFragment: (fragment: string) => void) =>
    stream<QaAskResponse>('qa_ask_stream', { query }, onFragment),
  liveChatSendStream: (req: LiveChatSendRequest, onFragment: (fragment: string) => void) =>
    stream<LiveChatSendResponse>('live_chat_send_stream', req, onFragment),
  liveChatLoad: (sessionId: string): Promise<CallChat> => call('live_chat_load', { sessionId }),
  liveChatDelete: (sessionId: string) => call('live_chat_delete', { sessionId }),
  aiJobsList: () => call('ai_jobs_list'),
  searchSessions: (req: SearchRequest) => call('search_sessions', { req }),

  // Tags and contacts
  listTags: () => call('list_tags'),
  searchTags: (query: string) => call('search_tags', { query }),
  createTag: (req: CreateTagRequest) => call('create_tag', { req }),
  updateTag: (req: UpdateTagRequest) => call('update_tag', { req }),
  deleteTag: (id: string, force: boolean) => call('delete_tag', { id, force }),
  listContacts: () => call('list_contacts'),
  sessionAssignTags: (sessionId: string, tagIds: string[]) => call('session_assign_tags', { sessionId, tagIds }),
  tagSuggestPrerecord: (title: string | null, calendar: CalendarLink | null) =>
    call('tag_suggest_prerecord', { title: title ?? null, calendar: calendar ?? null }),
  tagSuggestForSession: (sessionId: string) => call('tag_suggest_for_session', { sessionId }),
  sessionDismissTagSuggestions: (sessionId: string, tagIds: string[]) =>
    call('session_dismiss_tag_suggestions', { sessionId, tagIds }),
  sessionUndismissTagSuggestions: (sessionId: string, tagIds: string[]) =>
    call('session_undismiss_tag_suggestions', { sessionId, tagIds }),
  sessionApplyTagSuggestions: (sessionId: string, tagIds: string[], dismissTagIds: string[]) =>
    call('session_apply_tag_suggestions', { sessionId, tagIds, dismissTagIds }),

  // Calendars
  listCalendarSubscriptions: () => call('list_calendar_subscriptions'),
  addCalendarSubscription: (name: string, url: string) => call('add_calendar_subscription', { req: { name, url } }),
  updateCalendarSubscription: (req: UpdateSubscriptionRequest) => call('update_calendar_subscription', { req }),
  deleteCalendarSubscription: (id: string) => call('delete_calendar_subscription', { id }),
  refreshCalendars: () => call('refresh_calendars'),
  listUpcomingEvents: (days?: number | null) => call('list_upcoming_events', { req: { days: days ?? null } }),
  dismissCalendarEvent: (subscriptionId: string, uid: string) => call('dismiss_calendar_event', { subscriptionId, uid }),

  // Integrations and workflows
  listIntegrations: () => call('list_integrations'),
  upsertIntegration: (req: UpsertIntegration) => call('upsert_integration', { req }),
  deleteIntegration: (id: string) => call('delete_integration', { id }),
  integrationPush: (sessionId: string, integrationId: string) => call('integration_push', { sessionId, integrationId }),
  integrationHistory: (limit: number, skip: number) => call('integration_history', { limit, skip }),
  workflowsList: () => call('workflows_list'),
  workflowUpsert: (req: Workflow) => call('workflow_upsert', { req }),
  workflowDelete: (id: string) => call('workflow_delete', { id }),
  workflowHistory: (limit: number, skip: number) => call('workflow_history_read', { limit, skip }),
  workflowQueueState: () => call('workflow_queue_state'),
};

export type Api = typeof api;
