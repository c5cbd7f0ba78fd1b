// Generated from the core's commands.json by contract/generate.mjs at build time.
// Do not edit: change the command rows or their types in the core.
import type { ShellChannel } from './shell';

export interface BuildInfo {
  version: string;
  sha: string;
  tagged: boolean;
}

export interface VaultStatus {
  vault_exists: boolean;
  unlocked: boolean;
}

export interface McpStatus {
  enabled: boolean;
  running: boolean;
  port: number;
  token: string;
  endpoint: string;
  claude_command: string;
}

export interface FirewallHint {
  firewall: 'ufw' | 'firewalld';
  command: string;
}

export interface BootstrapStatus {
  has_bootstrap: boolean;
  profile_dir: string | null;
  platform_default: string;
  env_override: string | null;
}

export interface ProfileProbe {
  is_current: boolean;
  has_profile: boolean;
  empty: boolean;
}

export interface ReadinessAi {
  kind: 'builtin' | 'none';
  capability?: string;
  installed?: boolean;
  reason?: string | null;
}

export interface ReadinessTranscription {
  engine: 'nemotron' | 'whisper' | 'speech_analyzer';
  installed: boolean;
  model?: string;
  display?: string;
  downloadable?: boolean;
}

export interface ReadinessRecord {
  ai: ReadinessAi;
  transcription: ReadinessTranscription;
  profile_dir: string;
}

export interface VaultTrust {
  kind: string;
  trusted_on: string | null;
  this_machine: string;
}

export interface SessionManifestValue {
  session_id: string;
  [key: string]: unknown;
}

export interface SessionView {
  session_id: string;
  manifest_json: SessionManifestValue;
  transcript_md: string | null;
  has_dedup: boolean;
  has_transcript: boolean;
  has_summary: boolean;
}

export interface RecordingSnapshot {
  state: 'idle' | 'recording' | 'paused' | 'stopped';
  session_id: string;
  session_root: string;
  started_at_unix_seconds: number;
  recorded_ms: number;
  clock_running_since_unix_ms: number | null;
  live_mode_label: string;
  single_local_speaker: boolean;
}

export interface Attendee {
  display_name: string;
  role?: string | null;
  [key: string]: unknown;
}

export interface TranscribeRequest {
  session_id: string;
  model?: string | null;
  resume?: boolean;
}

export interface DedupRequest {
  session_id: string;
}

export interface CreateNoteRequest {
  title?: string | null;
  notes_md: string;
  tag_ids?: string[];
}

export interface DedupStats {
  dropped: number;
  kept: number;
}

export interface TruncateResult {
  chunks_removed: number;
  chunks_kept: number;
  duration_seconds: number;
  untrimmed_logs: string[];
}

export interface SplitResult {
  new_session_id: string;
  chunks_moved: number;
  chunks_kept: number;
  untrimmed_logs: string[];
}

export interface SessionSpeakerRow {
  cluster_id: number;
  display_name: string;
  email: string | null;
  voiceprint_id: string | null;
  match_confidence: number | null;
  is_user_labeled: boolean;
  sample_text: string | null;
  speech_ms: number;
  side: 'room' | 'remote';
  mixed_voices: boolean;
}

export interface DiarizeOutcome {
  speakers: number;
  clustered: number;
  count: number | null;
  segments_labeled: number;
  segments_seen: number;
  count_source: 'typed' | 'voiceprints' | 'expected' | 'attendees' | 'auto' | null;
}

export interface DiarizeCount {
  source: 'typed' | 'voiceprints' | 'expected' | 'attendees' | 'auto';
  requested: number | null;
  found: number;
}

export interface EnrollFromSpeakerRequest {
  session_id: string;
  cluster_id: number;
  display_name: string;
  email?: string | null;
  allow_mixed?: boolean;
}

export interface EnrollOutcome {
  voiceprint_id: string;
  vector_dim: number;
  samples_ms: number;
  not_updated: string[];
}

export interface VoiceprintSummary {
  id: string;
  display_name: string;
  email: string | null;
  created_at_unix_seconds: number;
  session_count: number;
  vector_dim: number;
  sample_count: number;
}

export interface VoiceprintRenameRequest {
  id: string;
  display_name: string;
  email?: string | null;
}

export interface VoiceModelStatus {
  state: 'ready' | 'missing' | 'unreadable';
  path: string;
  error: string | null;
  download: VoiceModelDownload | null;
}

export interface VoiceModelDownload {
  kind: 'voice';
  id: string;
  size_bytes: number;
}

export interface RematchSummary {
  sessions_scanned: number;
  clusters_matched: number;
}

export interface ImportAudioRequest {
  audio_path: string;
  title?: string | null;
  tag_ids?: string[];
  notes_md?: string | null;
  expected_speakers?: number | null;
}

export interface ImportAudioResult {
  session_id: string;
  quality_ok: boolean;
  quality_note: string;
  duration_secs: number;
}

export interface PolishRequest {
  session_id: string;
  provider?: 'groq' | 'openai' | 'anthropic' | 'lm_studio' | 'ollama' | 'tamsu_gateway' | 'local' | null;
  model?: string | null;
}

export interface PolishStats {
  batches: number;
  segments_polished: number;
  segments_unchanged: number;
  failed_batches: number;
}

export interface StartRequest {
  mic_source_id: number;
  system_source_id?: number | null;
  session_id?: string | null;
  title?: string | null;
  tag_ids?: string[] | null;
  notes_md?: string | null;
  meeting_id?: string | null;
  calendar_link?: CalendarLink | null;
  attendees?: Attendee[] | null;
  single_local_speaker?: boolean | null;
}

export interface Settings {
  schema_version: number;
  default_summary_provider: string | null;
  default_summary_prompt_id: string | null;
  user_display_name: string | null;
  nav_order: string[];
  auto_update_check: boolean;
  update_check_url?: string;
  voice_match_tolerance: number;
  reminder_lead_seconds: number;
  [key: string]: unknown;
}

export interface SettingsPatch {
  default_summary_prompt_id?: string | null;
  user_display_name?: string | null;
  nav_order?: string[] | null;
  auto_update_check?: boolean | null;
  voice_match_tolerance?: number | null;
  update_check_url?: string | null;
}

export interface UpdateInfo {
  current: string;
  latest: string;
  update_available: boolean;
  notes: string;
  url: string | null;
}

export interface SleptPayload {
  session_id: string;
  paused_at_unix_seconds: number;
  resumed_at_unix_seconds: number;
  resumed: boolean;
}

export interface AsrSettings {
  active: string | null;
  [key: string]: unknown;
}

export interface MeetingPrompt {
  enabled: boolean;
  snooze_until: number | null;
  stop_enabled: boolean;
}

export interface MachineSettings {
  default_mic_key: string | null;
  default_mic_source_id: number | null;
  aec_mode_override: string;
  show_live_captions: boolean;
  denoise_enabled: boolean;
  live_speaker_names: boolean;
  debug_level: string;
  asr: AsrSettings;
  ai_provider?: string | null;
  ui_zoom: number;
  css_theme: string | null;
  appearance: string;
  show_tray_icon: boolean;
  minimize_on_close: boolean | null;
  mcp_enabled: boolean;
  mcp_port: number;
  mcp_allow_write: boolean;
  nerd_mode: boolean;
  record_hotkey: string | null;
  meeting_prompt: MeetingPrompt;
  [key: string]: unknown;
}

export interface MachinePatch {
  default_mic_source_id?: number | null;
  aec_mode_override?: string | null;
  show_live_captions?: boolean | null;
  live_speaker_names?: boolean | null;
  asr?: AsrSettings | null;
  denoise_enabled?: boolean | null;
  debug_level?: string | null;
  ui_zoom?: number | null;
  css_theme?: string | null;
  appearance?: string | null;
  show_tray_icon?: boolean | null;
  minimize_on_close?: boolean | null;
  mcp_enabled?: boolean | null;
  mcp_port?: number | null;
  mcp_allow_write?: boolean | null;
  meeting_prompt?: MeetingPrompt | null;
  record_hotkey?: string | null;
  nerd_mode?: boolean | null;
}

export interface MachineSettingsView {
  machine: string;
  settings: MachineSettings;
}

export interface AudioSource {
  id: number;
  kind: 'mic' | 'monitor';
  node_name: string;
  description: string;
}

export interface SpeechLevel {
  device: string;
  effective_dbfs: number | null;
  source: 'override' | 'calibration' | 'learned' | null;
  samples: number;
  override_dbfs: number | null;
}

export interface LiveTranscriptLine {
  track: 'mic' | 'system';
  start_ms: number;
  end_ms: number;
  text: string;
}

export interface MeetingDetectionSupport {
  supported: boolean;
  reason: string | null;
}

export interface ReminderPayload {
  kind: 'calendar' | 'meeting' | 'meeting_ended';
  title?: string;
  app?: string;
}

export interface LibraryChange {
  kind: 'added' | 'updated' | 'finalized' | 'deleted';
  session_id: string;
}

export interface AudioNotice {
  kind: string;
  [key: string]: unknown;
}

export interface MicLevel {
  peak: number | null;
}

export interface EngineSwitched {
  track: 'mic' | 'system';
  model: string;
}

export interface MicMeterLevel {
  request_id: string;
  rms: number | null;
}

export interface MicSilent {
  elapsed_ms: number;
  [key: string]: unknown;
}

export interface LiveSegmentKind {
  type: 'interim' | 'final' | 'error';
  start_ms?: number;
  end_ms?: number;
  text?: string;
  confidence?: number | null;
  message?: string;
}

export interface TranscriptSegment {
  track: 'mic' | 'system';
  kind: LiveSegmentKind;
  session_id?: string;
}

export interface DownloadState {
  state: 'queued' | 'downloading' | 'retrying' | 'failed';
  pct?: number | null;
  attempt?: number;
  of?: number;
  error?: string;
}

export interface QueueStatusRow {
  kind: 'llm' | 'asr' | 'sa-assets' | 'voice' | 'search';
  id: string;
  indeterminate: boolean;
  state: DownloadState;
}

export interface DownloadFinished {
  id: string;
  kind: 'llm' | 'asr' | 'sa-assets' | 'voice' | 'search';
  outcome: 'installed' | 'cancelled' | 'failed';
}

export interface ProgressCount {
  done: number;
  total: number;
}

export interface AsrModelRow {
  id: string;
  engine: 'whisper' | 'nemotron' | 'speechanalyzer' | 'llm';
  display: string;
  installed: boolean;
  active: boolean;
  bundled_floor: boolean;
  profile_copy: boolean;
  multilingual: boolean;
  bytes: number;
  license: string;
  license_url: string;
}

export interface BuiltinModelInfo {
  id: string;
  display: string;
  installed: boolean;
  bytes: number;
  license: string;
  license_url: string;
  capability: 'fast' | 'unsupported';
  capability_line: string;
  partial_bytes: number;
  warming: boolean;
  warm_failed: string | null;
}

export interface AiReadiness {
  state: 'None' | 'Unsupported' | 'Missing' | 'Configured' | 'Installing' | 'VaultLocked';
  provider: 'groq' | 'openai' | 'anthropic' | 'lm_studio' | 'ollama' | 'tamsu_gateway' | 'local' | null;
  hint: string | null;
}

export interface BuiltinModelStatus {
  model: BuiltinModelInfo;
  provider: AiReadiness;
}

export interface FinalizeRequest {
  session_id: string;
  summary_provider?: 'groq' | 'openai' | 'anthropic' | 'lm_studio' | 'ollama' | 'tamsu_gateway' | 'local' | null;
  model?: string | null;
  skip_label_gate?: boolean;
}

export interface ProducedBy {
  device: string;
  provider: string;
  model: string;
}

export interface ActionItem {
  task: string;
  owner?: string;
  due?: string;
}

export interface SummaryChapter {
  title: string;
  start_ms?: number;
  summary?: string;
}

export interface SkippedWindow {
  start_ms: number;
  end_ms: number;
}

export interface SessionSummary {
  v: number;
  session_id: string;
  generated_at_unix_seconds: number;
  produced_by: ProducedBy;
  tldr: string;
  action_items: ActionItem[];
  decisions: string[];
  open_questions: string[];
  key_topics: string[];
  chapters: SummaryChapter[];
  markdown: string;
  user_edited: boolean;
  skipped: SkippedWindow[];
  turn_count: number;
  source_inputs_hash?: string;
  language?: string;
}

export interface Chapter {
  title: string;
  start_hms: string;
  summary: string | null;
}

export interface SessionChapters {
  schema_version: number;
  session_id: string;
  model: string;
  generated_at_unix_seconds: number;
  chapters: Chapter[];
}

export interface ChaptersRequest {
  session_id: string;
  provider?: 'groq' | 'openai' | 'anthropic' | 'lm_studio' | 'ollama' | 'tamsu_gateway' | 'local' | null;
  model?: string | null;
}

export interface ChaptersOutcome {
  chapters: Chapter[];
  skipped: boolean;
  reason: string | null;
}

export interface Prompt {
  id: string;
  name: string;
  output: 'classic' | 'sectioned';
  directive_md: string;
  builtin: boolean;
}

export interface SavePromptRequest {
  id?: string | null;
  name: string;
  directive_md: string;
  output: 'classic' | 'sectioned';
}

export interface RunAnalysisRequest {
  session_id: string;
  prompt_id?: string | null;
  directive_md?: string | null;
}

export interface AnalysisResult {
  prompt_id: string;
  prompt_name: string;
  markdown: string;
  generated_at_unix_seconds: number;
}

export interface QaAskRequest {
  query: string;
  provider?: 'groq' | 'openai' | 'anthropic' | 'lm_studio' | 'ollama' | 'tamsu_gateway' | 'local' | null;
}

export interface QaCitation {
  session_id: string;
  session_title: string | null;
  created_at_unix_seconds: number | null;
  chunk_index: number;
  start_ms: number | null;
  excerpt: string;
  score: number;
}

export interface QaAskResponse {
  query: string;
  answer: string;
  citations: QaCitation[];
  indexed_sessions: number;
  total_chunks: number;
  unreadable_sessions: number;
}

export interface LiveChatSendRequest {
  session_id: string;
  user_text: string;
  transcript_tail?: string;
  tail_end_ms?: number;
  provider?: 'groq' | 'openai' | 'anthropic' | 'lm_studio' | 'ollama' | 'tamsu_gateway' | 'local' | null;
  mic_end_ms?: number;
  system_end_ms?: number;
}

export interface ChatMsg {
  role: 'user' | 'assistant';
  content: string;
  ts: number;
  context?: string;
}

export interface CallChat {
  messages: ChatMsg[];
  transcript_cursor_ms: number;
  transcript_seeded: boolean;
  mic_cursor_ms?: number;
  system_cursor_ms?: number;
}

export interface LiveChatSendResponse {
  reply: string;
  chat: CallChat;
}

export interface AiJob {
  session_id: string;
  kind: 'summary' | 'chapters';
  started_at_unix_seconds: number;
}

export interface FinalizeOutcome {
  status: 'needs_labels' | 'completed';
  clusters?: number[];
  summary?: SessionSummary | null;
}

export interface FinalizeStatus {
  stage: string;
  progress: number;
  message?: string;
  updated_at_unix: number;
}

export interface FinalizeProgress {
  stage: string;
  progress: number;
  message: string | null;
}

export interface FinalizeRecovery {
  attempts: number;
  failed: boolean;
  reason?: string;
  updated_at_unix: number;
}

export interface ClosePrompt {
  tray: boolean;
}

export interface ProviderConfig {
  api_key?: string | null;
  model?: string | null;
  base_url?: string | null;
  context_tokens?: number | null;
}

export interface ProviderSummary {
  name: 'groq' | 'openai' | 'anthropic' | 'lm_studio' | 'ollama' | 'tamsu_gateway' | 'local';
  has_key: boolean;
  model: string | null;
  base_url: string | null;
  context_tokens: number | null;
}

export interface EncryptionStatus {
  content_key: 'ok' | 'missing' | 'unopenable';
  words_pending: boolean;
  migration: ProgressCount;
}

export interface Tag {
  id: string;
  name: string;
  color_hex: string;
  prompt_md: string | null;
  vocab_md: string | null;
  created_at_unix_seconds: number;
  use_count: number;
  updated_at_unix_seconds?: number;
  [key: string]: unknown;
}

export interface Contact {
  id: string;
  display_name: string;
  emails: string[];
  created_at_unix_seconds: number;
  updated_at_unix_seconds?: number;
  [key: string]: unknown;
}

export interface CreateTagRequest {
  name: string;
  color_hex: string;
  prompt_md?: string | null;
  vocab_md?: string | null;
}

export interface UpdateTagRequest {
  id: string;
  name?: string | null;
  color_hex?: string | null;
  prompt_md?: string | null;
  vocab_md?: string | null;
}

export interface DeleteTagResult {
  dangling_session_count: number;
  unread_session_count?: number;
}

export interface LibraryRow {
  session_id: string;
  created_at_unix_seconds: number;
  finalized_at_unix_seconds: number | null;
  duration_seconds: number | null;
  title: string | null;
  tag_ids: string[];
  has_transcript: boolean;
  has_dedup: boolean;
  has_summary: boolean;
  interrupted: boolean;
  transcript_missing?: 'no-model';
  finish?: 'failed' | 'needs_labels';
  finish_reason?: string;
  recording_kind: string | null;
  locked: boolean;
  waiting_for_key: boolean;
}

export interface SearchRequest {
  query?: string | null;
  tag_ids?: string[] | null;
  contact_ids?: string[] | null;
  date_from?: number | null;
  date_to?: number | null;
}

export interface SearchMatch {
  source: string;
  snippet: string;
}

export interface SearchHit {
  session_id: string;
  title: string | null;
  created_at_unix_seconds: number;
  tag_ids: string[];
  snippet: string | null;
  match_source: string;
  matches: SearchMatch[];
}

export interface SessionMetaUpdate {
  session_id: string;
  title?: string | null;
  tag_ids?: string[] | null;
  attendees?: Attendee[] | null;
  created_at_unix_seconds?: number | null;
}

export interface SessionMetaView {
  session_id: string;
  title: string | null;
  tag_ids: string[];
  attendees: Attendee[];
  has_notes: boolean;
  has_summary: boolean;
  recording_segments: number;
  sent_integration_ids: string[];
  recording_kind: string | null;
}

export interface LastTimeSuggestion {
  source_session_id: string;
  tag_ids: string[];
}

export interface SuggestionEvidence {
  term: string;
  count: number;
}

export interface VocabSuggestion {
  tag_id: string;
  total_hits: number;
  evidence: SuggestionEvidence[];
}

export interface SessionTagSuggestions {
  last_time: LastTimeSuggestion | null;
  vocab: VocabSuggestion[];
}

export interface RecordingsStats {
  session_count: number;
  wav_bytes: number;
  opus_bytes: number;
  deletable_session_count: number;
  deletable_bytes: number;
}

export interface DeleteAllResult {
  deleted_sessions: number;
  freed_bytes: number;
  skipped_in_use: number;
}

export interface LiveSpan {
  start_s: number;
  end_s: number;
}

export interface LiveSlotName {
  voice_id?: string;
  display_name?: string;
  ordinal?: number;
}

export interface LiveNameSlot {
  slot: number;
  turns: LiveSpan[];
  name: LiveSlotName;
}

export interface LiveNamesLine {
  track: 'mic' | 'system';
  start_ms: number;
  end_ms: number;
  text: string;
}

export interface LiveNamesView {
  system: LiveNameSlot[];
  mic: LiveNameSlot[];
  single_local_speaker: boolean;
  lines: LiveNamesLine[];
}

export interface LiveSpeakersSlot {
  slot: number;
  turns: LiveSpan[];
  open: LiveSpan[];
  name: LiveSlotName;
}

export interface LiveSpeakersEvent {
  session_id: string;
  track: 'mic' | 'system';
  full: boolean;
  tracks: LiveSpeakersSlot[];
}

export interface DeleteProgress {
  done: number;
  total: number;
  current: string;
}

export interface PayloadSelection {
  summary: boolean;
  notes: boolean;
  transcript: boolean;
}

export interface IntegrationView {
  id: string;
  name: string;
  enabled: boolean;
  kind: 'webhook';
  webhook_url: string | null;
  auth_kind: 'none' | 'header' | 'bearer';
  auth_header_name: string | null;
  payloads: PayloadSelection;
}

export interface UpsertIntegration {
  id?: string | null;
  name: string;
  enabled: boolean;
  webhook_url: string;
  auth: unknown;
  payloads: PayloadSelection;
}

export interface IntegrationHistoryEntry {
  at_unix_seconds: number;
  session_id: string;
  meeting_id: string;
  meeting_title: string | null;
  integration_id: string;
  integration_name: string;
  kind: string;
  payloads_sent: string[];
  status: string;
  run_id?: string;
}

export interface SyncGated {
  device_id: string;
  platform: string;
  out_of_date: 'phone' | 'desktop';
}

export interface SyncRefused {
  device_id: string;
  session: string;
  reason: 'sealed' | 'unsupported' | 'undecodable';
  title: string | null;
  recorded_at_unix_seconds: number | null;
}

export interface ImportProgress {
  device_id: string;
  device_name: string;
  session: string;
  library_session: string | null;
  stage: 'receiving' | 'importing' | 'audio' | 'transcript' | 'summary' | 'chapters' | 'done' | 'waiting';
  received: number | null;
  total: number | null;
  title: string | null;
}

export interface SyncWithdrawn {
  device_id: string;
  session: string;
}

export interface PairingOffer {
  qr_text: string;
  key_text: string;
  expires_unix: number;
}

export interface PairedPhoneRow {
  device_id: string;
  name: string;
  phone_name: string;
  platform: string;
  paired_at_unix: number;
  last_hello_unix: number | null;
  out_of_date: 'desktop' | 'phone' | null;
}

export interface RefusedSession {
  session: string;
  device_id: string;
  reason: 'sealed' | 'unsupported' | 'undecodable';
}

export interface SyncStatus {
  device_id: string;
  machine_name: string;
  paired: PairedPhoneRow[];
  window: PairingOffer | null;
  host: string | null;
  port: number;
  listening: boolean;
  bluetooth: string;
  refused: RefusedSession[];
  platform: string;
}

export interface ConditionNode {
  type: 'all' | 'any' | 'has_tag' | 'has_participant' | 'title_contains';
  children?: ConditionNode[];
  tag_id?: string;
  contact_id?: string;
  needle?: string;
}

export interface ActionStep {
  type: 'run_prompt' | 'push_integration';
  prompt_id?: string;
  send_to_integration?: string | null;
  write_to_dir?: string | null;
  integration_id?: string;
}

export interface Workflow {
  id: string;
  name: string;
  enabled: boolean;
  trigger: 'finalized' | 'deleted' | 'imported' | 'finalize_failed';
  condition: ConditionNode;
  actions: ActionStep[];
  created_at_unix_seconds: number;
}

export interface QueuedRun {
  run_id: string;
  workflow_id: string;
  workflow_name: string;
  session_id: string;
  session_title: string | null;
  tag_ids: string[];
  trigger: 'finalized' | 'deleted' | 'imported' | 'finalize_failed';
  actions: ActionStep[];
  attempts: number;
  created_at_unix_seconds: number;
}

export interface StepRecord {
  label: string;
  status: string;
  duration_ms: number;
}

export interface WorkflowRunRecord {
  run_id: string;
  at_unix_seconds: number;
  workflow_id: string;
  workflow_name: string;
  session_id: string;
  session_title: string | null;
  trigger: 'finalized' | 'deleted' | 'imported' | 'finalize_failed';
  status: string;
  steps: StepRecord[];
}

export interface WorkflowRunProgress {
  run_id: string;
  workflow_name: string;
  session_id: string;
  step_index: number;
  step_count: number;
  step_label: string;
  status: string;
}

export interface QueueDamaged {
  file: string;
}

export interface CalendarLink {
  provider: string;
  event_id: string;
  recurrence_id?: string | null;
  planned_start_unix_seconds: number;
  planned_end_unix_seconds: number;
}

export interface CalendarSubscription {
  id: string;
  name: string;
  url: string;
  enabled: boolean;
  color_hex: string;
  tag_id: string | null;
  dismissed_event_uids: string[];
  [key: string]: unknown;
}

export interface CalendarAttendee {
  display_name: string | null;
  email: string | null;
}

export interface CalendarEvent {
  id: string;
  uid: string;
  subscription_id: string;
  subscription_name: string;
  subscription_color: string;
  subscription_tag_id: string | null;
  title: string;
  start_unix_seconds: number;
  end_unix_seconds: number;
  attendees: CalendarAttendee[];
  location: string | null;
  description: string | null;
}

export interface CalendarRefreshSummary {
  subscriptions_scanned: number;
  events_loaded: number;
  errors: string[];
}

export interface AddSubscriptionRequest {
  name: string;
  url: string;
}

export interface UpdateSubscriptionRequest {
  id: string;
  name?: string | null;
  url?: string | null;
  enabled?: boolean | null;
  color_hex?: string | null;
  tag_id?: string | null;
}

export interface UpcomingEventsRequest {
  days?: number | null;
}

export interface CommandArgs {
  build_info: Record<string, never>;
  open_external: { url: string };
  read_settings: Record<string, never>;
  update_settings: { patch: SettingsPatch };
  machine_settings: Record<string, never>;
  update_machine_settings: { patch: MachinePatch };
  resolve_close_prompt: { choice: string };
  reduce_transparency: Record<string, never>;
  list_audio_sources: Record<string, never>;
  start_recording: { req: StartRequest };
  pause_recording: Record<string, never>;
  resume_recording: Record<string, never>;
  stop_recording: Record<string, never>;
  cancel_recording: Record<string, never>;
  recording_snapshot: Record<string, never>;
  finish_recording: Record<string, never>;
  default_recording_title: Record<string, never>;
  set_clock_hour12: { hour12: boolean };
  meeting_detection_support: Record<string, never>;
  read_live_transcript: { sessionId: string };
  switch_recording_mic: { sourceId: number };
  set_mic_muted: { muted: boolean };
  vault_status: Record<string, never>;
  vault_kind: Record<string, never>;
  vault_trust: Record<string, never>;
  unlock_vault: { passphrase: string };
  lock_vault: Record<string, never>;
  reset_vault: { passphrase: string | null };
  download_queue_status: Record<string, never>;
  download_queue_enqueue: { kind: string; id: string };
  download_queue_cancel: { id: string };
  download_queue_retry: { id: string };
  check_for_update: Record<string, never>;
  change_vault_passphrase: { oldPassphrase: string; newPassphrase: string };
  switch_vault_mode: { newPassphrase: string | null; currentPassphrase: string | null };
  recovery_words_show: { passphrase: string };
  recovery_words_restore: { words: string };
  recovery_words_acknowledge: Record<string, never>;
  content_key_start_new: Record<string, never>;
  encryption_status: Record<string, never>;
  init_vault_machine_mode: Record<string, never>;
  bootstrap_status: Record<string, never>;
  env_profile_dir: Record<string, never>;
  bootstrap_set: { profileDir: string };
  probe_profile_dir: { path: string };
  switch_profile: { path: string };
  move_profile: { newPath: string };
  open_profile_dir: Record<string, never>;
  open_logs_dir: Record<string, never>;
  eula_status: Record<string, never>;
  accept_eula: Record<string, never>;
  consent_status: Record<string, never>;
  accept_consent: Record<string, never>;
  list_css_themes: Record<string, never>;
  read_css_theme: { name: string };
  onboarding_plan: Record<string, never>;
  onboarding_apply: Record<string, never>;
  onboarding_finish: Record<string, never>;
  transcribe: { req: TranscribeRequest };
  dedup: { req: DedupRequest };
  polish: { req: PolishRequest };
  session_notes_load: { sessionId: string };
  session_notes_save: { sessionId: string; markdown: string };
  create_note_session: { req: CreateNoteRequest };
  session_export_md: { sessionId: string };
  export_session_audio: { sessionId: string; format: string; defaultFileName: string };
  save_text_file: { title: string; defaultFileName: string; filterName: string; extensions: string[]; contents: string };
  show_mini_window: Record<string, never>;
  show_main_window: Record<string, never>;
  show_reminder_window: { title: string };
  reminder_payload: Record<string, never>;
  reminder_action: { choice: string };
  read_session: { sessionId: string };
  delete_session: { sessionId: string };
  session_has_playback_audio: { sessionId: string };
  session_playback_url: { sessionId: string };
  session_playback_release: { url: string };
  pick_import_audio: Record<string, never>;
  pick_directory: { purpose: string };
  start_mic_meter: { requestId: string; sourceId: number };
  stop_mic_meter: { requestId: string };
  calibrate_speech_level: { sourceId: number; device: string };
  speech_level_set_override: { device: string; dbfs: number | null };
  speech_levels_list: Record<string, never>;
  recording_finalize_and_summarize: { req: FinalizeRequest };
  recording_resume_finalize: { req: FinalizeRequest };
  mark_session_complete: { sessionId: string };
  read_finalize_status: { sessionId: string };
  retry_finalize: { sessionId: string };
  finalize_recovery: { sessionId: string };
  list_provider_models: { provider: 'groq' | 'openai' | 'anthropic' | 'lm_studio' | 'ollama' | 'tamsu_gateway' | 'local'; apiKey: string | null; baseUrl: string | null };
  list_providers: Record<string, never>;
  probe_context_length: { provider: 'groq' | 'openai' | 'anthropic' | 'lm_studio' | 'ollama' | 'tamsu_gateway' | 'local'; baseUrl: string | null; model: string };
  set_ai_provider: { provider: 'groq' | 'openai' | 'anthropic' | 'lm_studio' | 'ollama' | 'tamsu_gateway' | 'local' | null };
  set_provider: { provider: 'groq' | 'openai' | 'anthropic' | 'lm_studio' | 'ollama' | 'tamsu_gateway' | 'local'; config: ProviderConfig };
  list_asr_models: Record<string, never>;
  set_active_asr_model: { id: string };
  delete_asr_model: { id: string };
  builtin_model_status: Record<string, never>;
  builtin_model_delete: Record<string, never>;
  list_tags: Record<string, never>;
  search_tags: { query: string };
  create_tag: { req: CreateTagRequest };
  update_tag: { req: UpdateTagRequest };
  delete_tag: { id: string; force: boolean };
  list_contacts: Record<string, never>;
  list_sessions: Record<string, never>;
  search_sessions: { req: SearchRequest };
  recordings_stats: Record<string, never>;
  recordings_delete_all: Record<string, never>;
  session_meta_get: { sessionId: string };
  session_meta_update: { req: SessionMetaUpdate };
  session_assign_tags: { sessionId: string; tagIds: string[] };
  tag_suggest_prerecord: { title: string | null; calendar: CalendarLink | null };
  tag_suggest_for_session: { sessionId: string };
  session_apply_tag_suggestions: { sessionId: string; tagIds: string[]; dismissTagIds: string[] };
  session_dismiss_tag_suggestions: { sessionId: string; tagIds: string[] };
  session_undismiss_tag_suggestions: { sessionId: string; tagIds: string[] };
  ai_jobs_list: Record<string, never>;
  analysis_load: { sessionId: string; promptId: string };
  delete_prompt: { id: string };
  extract_session_chapters: { req: ChaptersRequest };
  list_prompts: Record<string, never>;
  load_session_chapters: { sessionId: string };
  reset_prompt: { id: string };
  run_analysis: { req: RunAnalysisRequest };
  save_prompt: { req: SavePromptRequest };
  set_default_summary_prompt: { id: string };
  summary_load: { sessionId: string };
  summary_regenerate: { sessionId: string; promptId: string | null };
  summary_save_edit: { sessionId: string; markdown: string };
  live_chat_delete: { sessionId: string };
  live_chat_load: { sessionId: string };
  live_chat_send_stream: { req: LiveChatSendRequest; onToken: ShellChannel };
  qa_ask_stream: { req: QaAskRequest; onToken: ShellChannel };
  truncate_session_after: { sessionId: string; cutMs: number };
  split_session_at: { sessionId: string; cutMs: number };
  repair_session: { sessionId: string };
  import_audio_meeting: { req: ImportAudioRequest };
  list_session_speakers: { sessionId: string };
  set_session_speaker_label: { sessionId: string; clusterId: number; displayName: string; email: string | null };
  add_session_speaker: { sessionId: string; displayName: string; email: string | null; voiceprintId: string | null };
  remove_speaker_cluster: { sessionId: string; clusterId: number };
  diarize_session: { sessionId: string; expectedSpeakers: number | null; track: 'others' | 'mic' | 'both' | null };
  diarize_attendee_count: { sessionId: string; track: 'others' | 'mic' | 'both' | null };
  diarize_count: { sessionId: string };
  session_speaker_sample_audio_bytes: { sessionId: string; clusterId: number };
  session_speaker_sample_text: { sessionId: string; clusterId: number };
  enroll_voiceprint_from_speaker: { req: EnrollFromSpeakerRequest };
  list_voiceprints: Record<string, never>;
  rename_voiceprint: { req: VoiceprintRenameRequest };
  delete_voiceprint: { id: string };
  detach_speaker_voiceprint: { sessionId: string; clusterId: number };
  voice_model_status: Record<string, never>;
  rematch_all_sessions: Record<string, never>;
  read_live_names: { sessionId: string };
  delete_integration: { id: string };
  integration_history: { limit: number; skip: number };
  integration_push: { sessionId: string; integrationId: string };
  list_integrations: Record<string, never>;
  upsert_integration: { req: UpsertIntegration };
  list_calendar_subscriptions: Record<string, never>;
  add_calendar_subscription: { req: AddSubscriptionRequest };
  update_calendar_subscription: { req: UpdateSubscriptionRequest };
  delete_calendar_subscription: { id: string };
  list_upcoming_events: { req: UpcomingEventsRequest };
  dismiss_calendar_event: { subscriptionId: string; uid: string };
  refresh_calendars: Record<string, never>;
  workflows_list: Record<string, never>;
  workflow_upsert: { req: Workflow };
  workflow_delete: { id: string };
  workflow_history_read: { limit: number; skip: number };
  workflow_queue_state: Record<string, never>;
  mcp_status: Record<string, never>;
  mcp_apply: Record<string, never>;
  mcp_regenerate_token: Record<string, never>;
  mcp_port_available: { port: number };
  linux_firewall_hint: Record<string, never>;
  sync_pairing_begin: Record<string, never>;
  sync_pairing_cancel: Record<string, never>;
  sync_rename_device: { deviceId: string; name: string };
  sync_status: Record<string, never>;
  sync_unpair: { deviceId: string };
}

export interface CommandReplies {
  build_info: BuildInfo;
  open_external: null;
  read_settings: Settings;
  update_settings: Settings;
  machine_settings: MachineSettingsView;
  update_machine_settings: MachineSettingsView;
  resolve_close_prompt: null;
  reduce_transparency: boolean;
  list_audio_sources: AudioSource[];
  start_recording: RecordingSnapshot | null;
  pause_recording: string;
  resume_recording: string;
  stop_recording: string;
  cancel_recording: null;
  recording_snapshot: RecordingSnapshot | null;
  finish_recording: null;
  default_recording_title: string;
  set_clock_hour12: null;
  meeting_detection_support: MeetingDetectionSupport;
  read_live_transcript: LiveTranscriptLine[];
  switch_recording_mic: null;
  set_mic_muted: null;
  vault_status: VaultStatus;
  vault_kind: string;
  vault_trust: VaultTrust;
  unlock_vault: null;
  lock_vault: null;
  reset_vault: null;
  download_queue_status: QueueStatusRow[];
  download_queue_enqueue: null;
  download_queue_cancel: null;
  download_queue_retry: null;
  check_for_update: UpdateInfo;
  change_vault_passphrase: null;
  switch_vault_mode: 'passphrase' | 'machine';
  recovery_words_show: string[];
  recovery_words_restore: null;
  recovery_words_acknowledge: null;
  content_key_start_new: string[];
  encryption_status: EncryptionStatus;
  init_vault_machine_mode: null;
  bootstrap_status: BootstrapStatus;
  env_profile_dir: string | null;
  bootstrap_set: null;
  probe_profile_dir: ProfileProbe;
  switch_profile: null;
  move_profile: null;
  open_profile_dir: null;
  open_logs_dir: null;
  eula_status: boolean;
  accept_eula: null;
  consent_status: boolean;
  accept_consent: null;
  list_css_themes: string[];
  read_css_theme: string;
  onboarding_plan: ReadinessRecord;
  onboarding_apply: ReadinessRecord;
  onboarding_finish: null;
  transcribe: number;
  dedup: DedupStats;
  polish: PolishStats;
  session_notes_load: string;
  session_notes_save: null;
  create_note_session: string;
  session_export_md: string;
  export_session_audio: string | null;
  save_text_file: string | null;
  show_mini_window: null;
  show_main_window: null;
  show_reminder_window: null;
  reminder_payload: ReminderPayload | null;
  reminder_action: null;
  read_session: SessionView;
  delete_session: null;
  session_has_playback_audio: boolean;
  session_playback_url: string;
  session_playback_release: boolean;
  pick_import_audio: string | null;
  pick_directory: string | null;
  start_mic_meter: null;
  stop_mic_meter: null;
  calibrate_speech_level: null;
  speech_level_set_override: null;
  speech_levels_list: SpeechLevel[];
  recording_finalize_and_summarize: FinalizeOutcome;
  recording_resume_finalize: FinalizeOutcome;
  mark_session_complete: null;
  read_finalize_status: FinalizeStatus | null;
  retry_finalize: null;
  finalize_recovery: FinalizeRecovery;
  list_provider_models: string[];
  list_providers: ProviderSummary[];
  probe_context_length: number | null;
  set_ai_provider: null;
  set_provider: null;
  list_asr_models: AsrModelRow[];
  set_active_asr_model: null;
  delete_asr_model: null;
  builtin_model_status: BuiltinModelStatus;
  builtin_model_delete: null;
  list_tags: Tag[];
  search_tags: Tag[];
  create_tag: Tag;
  update_tag: Tag;
  delete_tag: DeleteTagResult;
  list_contacts: Contact[];
  list_sessions: LibraryRow[];
  search_sessions: SearchHit[];
  recordings_stats: RecordingsStats;
  recordings_delete_all: DeleteAllResult;
  session_meta_get: SessionMetaView;
  session_meta_update: null;
  session_assign_tags: null;
  tag_suggest_prerecord: LastTimeSuggestion | null;
  tag_suggest_for_session: SessionTagSuggestions;
  session_apply_tag_suggestions: null;
  session_dismiss_tag_suggestions: null;
  session_undismiss_tag_suggestions: null;
  ai_jobs_list: AiJob[];
  analysis_load: AnalysisResult | null;
  delete_prompt: null;
  extract_session_chapters: ChaptersOutcome;
  list_prompts: Prompt[];
  load_session_chapters: SessionChapters | null;
  reset_prompt: Prompt;
  run_analysis: AnalysisResult;
  save_prompt: Prompt;
  set_default_summary_prompt: null;
  summary_load: SessionSummary | null;
  summary_regenerate: SessionSummary;
  summary_save_edit: null;
  live_chat_delete: null;
  live_chat_load: CallChat;
  live_chat_send_stream: LiveChatSendResponse;
  qa_ask_stream: QaAskResponse;
  truncate_session_after: TruncateResult;
  split_session_at: SplitResult;
  repair_session: number;
  import_audio_meeting: ImportAudioResult;
  list_session_speakers: SessionSpeakerRow[];
  set_session_speaker_label: null;
  add_session_speaker: number;
  remove_speaker_cluster: null;
  diarize_session: DiarizeOutcome;
  diarize_attendee_count: number | null;
  diarize_count: DiarizeCount | null;
  session_speaker_sample_audio_bytes: ArrayBuffer;
  session_speaker_sample_text: string;
  enroll_voiceprint_from_speaker: EnrollOutcome;
  list_voiceprints: VoiceprintSummary[];
  rename_voiceprint: null;
  delete_voiceprint: null;
  detach_speaker_voiceprint: null;
  voice_model_status: VoiceModelStatus;
  rematch_all_sessions: RematchSummary;
  read_live_names: LiveNamesView | null;
  delete_integration: null;
  integration_history: IntegrationHistoryEntry[];
  integration_push: null;
  list_integrations: IntegrationView[];
  upsert_integration: IntegrationView;
  list_calendar_subscriptions: CalendarSubscription[];
  add_calendar_subscription: CalendarSubscription;
  update_calendar_subscription: CalendarSubscription;
  delete_calendar_subscription: null;
  list_upcoming_events: CalendarEvent[];
  dismiss_calendar_event: null;
  refresh_calendars: CalendarRefreshSummary;
  workflows_list: Workflow[];
  workflow_upsert: Workflow;
  workflow_delete: null;
  workflow_history_read: WorkflowRunRecord[];
  workflow_queue_state: QueuedRun[];
  mcp_status: McpStatus;
  mcp_apply: McpStatus;
  mcp_regenerate_token: McpStatus;
  mcp_port_available: boolean;
  linux_firewall_hint: FirewallHint | null;
  sync_pairing_begin: PairingOffer;
  sync_pairing_cancel: null;
  sync_rename_device: SyncStatus;
  sync_status: SyncStatus;
  sync_unpair: SyncStatus;
}

export type CommandName = keyof CommandReplies;

// The core's commands: a screen that needs any other does not show.
export const COMMAND_NAMES: readonly CommandName[] = [
  'build_info',
  'open_external',
  'read_settings',
  'update_settings',
  'machine_settings',
  'update_machine_settings',
  'resolve_close_prompt',
  'reduce_transparency',
  'list_audio_sources',
  'start_recording',
  'pause_recording',
  'resume_recording',
  'stop_recording',
  'cancel_recording',
  'recording_snapshot',
  'finish_recording',
  'default_recording_title',
  'set_clock_hour12',
  'meeting_detection_support',
  'read_live_transcript',
  'switch_recording_mic',
  'set_mic_muted',
  'vault_status',
  'vault_kind',
  'vault_trust',
  'unlock_vault',
  'lock_vault',
  'reset_vault',
  'download_queue_status',
  'download_queue_enqueue',
  'download_queue_cancel',
  'download_queue_retry',
  'check_for_update',
  'change_vault_passphrase',
  'switch_vault_mode',
  'recovery_words_show',
  'recovery_words_restore',
  'recovery_words_acknowledge',
  'content_key_start_new',
  'encryption_status',
  'init_vault_machine_mode',
  'bootstrap_status',
  'env_profile_dir',
  'bootstrap_set',
  'probe_profile_dir',
  'switch_profile',
  'move_profile',
  'open_profile_dir',
  'open_logs_dir',
  'eula_status',
  'accept_eula',
  'consent_status',
  'accept_consent',
  'list_css_themes',
  'read_css_theme',
  'onboarding_plan',
  'onboarding_apply',
  'onboarding_finish',
  'transcribe',
  'dedup',
  'polish',
  'session_notes_load',
  'session_notes_save',
  'create_note_session',
  'session_export_md',
  'export_session_audio',
  'save_text_file',
  'show_mini_window',
  'show_main_window',
  'show_reminder_window',
  'reminder_payload',
  'reminder_action',
  'read_session',
  'delete_session',
  'session_has_playback_audio',
  'session_playback_url',
  'session_playback_release',
  'pick_import_audio',
  'pick_directory',
  'start_mic_meter',
  'stop_mic_meter',
  'calibrate_speech_level',
  'speech_level_set_override',
  'speech_levels_list',
  'recording_finalize_and_summarize',
  'recording_resume_finalize',
  'mark_session_complete',
  'read_finalize_status',
  'retry_finalize',
  'finalize_recovery',
  'list_provider_models',
  'list_providers',
  'probe_context_length',
  'set_ai_provider',
  'set_provider',
  'list_asr_models',
  'set_active_asr_model',
  'delete_asr_model',
  'builtin_model_status',
  'builtin_model_delete',
  'list_tags',
  'search_tags',
  'create_tag',
  'update_tag',
  'delete_tag',
  'list_contacts',
  'list_sessions',
  'search_sessions',
  'recordings_stats',
  'recordings_delete_all',
  'session_meta_get',
  'session_meta_update',
  'session_assign_tags',
  'tag_suggest_prerecord',
  'tag_suggest_for_session',
  'session_apply_tag_suggestions',
  'session_dismiss_tag_suggestions',
  'session_undismiss_tag_suggestions',
  'ai_jobs_list',
  'analysis_load',
  'delete_prompt',
  'extract_session_chapters',
  'list_prompts',
  'load_session_chapters',
  'reset_prompt',
  'run_analysis',
  'save_prompt',
  'set_default_summary_prompt',
  'summary_load',
  'summary_regenerate',
  'summary_save_edit',
  'live_chat_delete',
  'live_chat_load',
  'live_chat_send_stream',
  'qa_ask_stream',
  'truncate_session_after',
  'split_session_at',
  'repair_session',
  'import_audio_meeting',
  'list_session_speakers',
  'set_session_speaker_label',
  'add_session_speaker',
  'remove_speaker_cluster',
  'diarize_session',
  'diarize_attendee_count',
  'diarize_count',
  'session_speaker_sample_audio_bytes',
  'session_speaker_sample_text',
  'enroll_voiceprint_from_speaker',
  'list_voiceprints',
  'rename_voiceprint',
  'delete_voiceprint',
  'detach_speaker_voiceprint',
  'voice_model_status',
  'rematch_all_sessions',
  'read_live_names',
  'delete_integration',
  'integration_history',
  'integration_push',
  'list_integrations',
  'upsert_integration',
  'list_calendar_subscriptions',
  'add_calendar_subscription',
  'update_calendar_subscription',
  'delete_calendar_subscription',
  'list_upcoming_events',
  'dismiss_calendar_event',
  'refresh_calendars',
  'workflows_list',
  'workflow_upsert',
  'workflow_delete',
  'workflow_history_read',
  'workflow_queue_state',
  'mcp_status',
  'mcp_apply',
  'mcp_regenerate_token',
  'mcp_port_available',
  'linux_firewall_hint',
  'sync_pairing_begin',
  'sync_pairing_cancel',
  'sync_rename_device',
  'sync_status',
  'sync_unpair',
];

export interface CoreEvents {
  'library:changed': LibraryChange;
  'recording:snapshot': RecordingSnapshot | null;
  'recording:mic-silent': MicSilent;
  'recording:mic-level': MicLevel;
  'engine-switched': EngineSwitched;
  'transcript:segment': TranscriptSegment;
  'live-speakers': LiveSpeakersEvent;
  'settings:changed': Settings;
  'machine-settings:changed': MachineSettingsView;
  'audio-sources-changed': null;
  'audio-warning': AudioNotice;
  'tamsu://recording/finish': null;
  'tamsu://reminder/open': null;
  'tamsu://close/ask': ClosePrompt;
  'reminder:show': null;
  'hotkey:started': null;
  'hotkey:no-mic': null;
  'hotkey:start-failed': string;
  'tamsu://theme-changed': 'dark' | 'light';
  'tamsu://focus': null;
  'tamsu://blur': null;
  'download-queue:changed': QueueStatusRow[];
  'download:finished': DownloadFinished;
  'models:changed': AsrModelRow[];
  'builtin-model:changed': BuiltinModelStatus;
  'encryption:words_ready': null;
  'encryption:keys_changed': null;
  'encryption:progress': ProgressCount;
  'recording:slept': SleptPayload;
  'tamsu://recordings/delete_progress': DeleteProgress;
  'ai-jobs:changed': AiJob[];
  'workflow:run': WorkflowRunProgress;
  'workflow:queue-damaged': QueueDamaged;
  'sync:changed': null;
  'sync:gated': SyncGated;
  'sync:refused': SyncRefused;
  'sync:import': ImportProgress;
  'sync:withdrawn': SyncWithdrawn;
}

// The core's events: a screen listens to another only once the core sends it.
export const EVENT_NAMES: readonly (keyof CoreEvents)[] = [
  'library:changed',
  'recording:snapshot',
  'recording:mic-silent',
  'recording:mic-level',
  'engine-switched',
  'transcript:segment',
  'live-speakers',
  'settings:changed',
  'machine-settings:changed',
  'audio-sources-changed',
  'audio-warning',
  'tamsu://recording/finish',
  'tamsu://reminder/open',
  'tamsu://close/ask',
  'reminder:show',
  'hotkey:started',
  'hotkey:no-mic',
  'hotkey:start-failed',
  'tamsu://theme-changed',
  'tamsu://focus',
  'tamsu://blur',
  'download-queue:changed',
  'download:finished',
  'models:changed',
  'builtin-model:changed',
  'encryption:words_ready',
  'encryption:keys_changed',
  'encryption:progress',
  'recording:slept',
  'tamsu://recordings/delete_progress',
  'ai-jobs:changed',
  'workflow:run',
  'workflow:queue-damaged',
  'sync:changed',
  'sync:gated',
  'sync:refused',
  'sync:import',
  'sync:withdrawn',
];

// Events sent once per request id, by the prefix of their names.
export interface CorePrefixEvents {
  'mic-level:': MicMeterLevel;
  'mic-meter-error:': string;
  'tamsu://session/': FinalizeProgress;
}
