// Records of the core as the interface reads them. Only the fields the
// interface uses are named; the core's records may carry more.

// What a failed command rejects with.
export interface AppErrorRecord {
  kind: string;
  code: string;
  message: string;
  friendly: string;
}

export interface BuildInfo {
  version: string;
  sha: string;
  tagged: boolean;
}

export type RecordingState = 'recording' | 'paused' | 'stopped';

export interface RecordingSnapshot {
  state: RecordingState;
  session_id: string;
  session_root?: string;
  started_at_unix_seconds: number;
  recorded_ms: number;
  clock_running_since_unix_ms: number | null;
  live_mode_label: string;
  single_local_speaker: boolean;
  [key: string]: unknown;
}

export type DownloadKind = 'llm' | 'asr' | 'sa-assets';

export interface DownloadPhase {
  state: 'queued' | 'downloading' | 'retrying' | 'failed';
  pct?: number;
  attempt?: number;
  of?: number;
  error?: string;
}

export interface DownloadItem {
  id: string;
  kind: DownloadKind | string;
  indeterminate: boolean;
  phase: DownloadPhase;
}

export interface DownloadFinished {
  id: string;
  kind: string;
  outcome: string;
}

export type ProviderState =
  | 'Configured'
  | 'VaultLocked'
  | 'Unreachable'
  | 'Unsupported'
  | 'Missing'
  | 'Installing'
  | 'None';

export interface BuiltinModelStatus {
  model: { installed: boolean; warming: boolean; [key: string]: unknown };
  provider: { state: ProviderState; provider: string | null; hint: string | null; [key: string]: unknown };
}

export type Settings = Record<string, unknown>;

export interface MachineSettingsValue {
  machine: string;
  settings: Settings;
}

export interface AsrModel {
  id: string;
  active: boolean;
  [key: string]: unknown;
}

export interface Tag {
  id: string;
  name: string;
  color_hex: string | null;
  use_count: number;
  prompt_md: string;
  vocab_md: string;
}

export interface TagEvidence {
  term: string;
  count: number;
}

export interface TagSuggestions {
  last_time?: { tag_ids: string[] } | null;
  vocab?: { tag_id: string; evidence: TagEvidence[] }[];
}

export interface LibraryChange {
  kind: string;
  session_id: string;
}

export interface ChatMessage {
  role: 'user' | 'assistant';
  content: string;
}

export interface LiveChat {
  messages: ChatMessage[];
  transcript_cursor_ms: number;
}

export interface LiveChatSendRequest {
  session_id: string;
  user_text: string;
  transcript_tail: string;
  tail_end_ms: number;
}

export interface SaveTextFileOptions {
  title: string;
  defaultFileName: string;
  filterName: string;
  extensions: string[];
}
