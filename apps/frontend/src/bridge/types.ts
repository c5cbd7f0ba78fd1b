// Records of the core as the interface reads them. Those of commands and
// events the core serves come from its table (contract.gen.ts); the others
// name only the fields the interface uses, until their rows land.
import type { LiveSpeakersPayload } from '../live/transcriptStore';

export type {
  BuildInfo,
  LibraryChange,
  MachinePatch,
  MachineSettings,
  MachineSettingsView,
  RecordingSnapshot,
  Settings,
  SettingsPatch,
  SleptPayload,
  UpdateInfo as UpdateCheck,
} from './contract.gen';

// What a failed command rejects with.
export interface AppErrorRecord {
  kind: string;
  code: string;
  message: string;
  friendly: string;
}


export type DownloadKind = 'llm' | 'asr' | 'sa-assets' | 'voice' | 'search';

export interface DownloadPhase {
  state: 'queued' | 'downloading' | 'retrying' | 'failed';
  // A fraction 0..1; null when the core could not compute one.
  pct?: number | null;
  attempt?: number;
  of?: number;
  error?: string;
}

export interface DownloadItem {
  id: string;
  kind: DownloadKind | string;
  indeterminate: boolean;
  state: DownloadPhase;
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

// The built-in model's status record and the speech models' rows, as the
// core's contract types them.
export type BuiltinModelStatus = import('./contract.gen').BuiltinModelStatus;
export type AsrModel = import('./contract.gen').AsrModelRow;

export type {
  Contact,
  LastTimeSuggestion,
  AnalysisResult,
  LibraryRow,
  Prompt,
  SearchHit,
  SearchMatch,
  SessionMetaView,
  SuggestionEvidence as TagEvidence,
  SessionTagSuggestions as TagSuggestions,
  Tag,
} from './contract.gen';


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

export interface VaultStatus {
  vault_exists: boolean;
  unlocked: boolean;
}

export interface SealProgress {
  done: number;
  total: number;
}

export interface EncryptionStatus {
  content_key: string;
  words_pending?: boolean;
  migration?: SealProgress | null;
}

// The core's own record since its row landed.
export type { BootstrapStatus } from './contract.gen';

export interface VaultTrust {
  kind: string;
  trusted_on: string | null;
  this_machine: string;
}




export interface SyncGated {
  device_id: string;
  out_of_date: string;
  platform: string;
}

export interface SyncRefused {
  device_id: string;
  session: string;
  reason: string;
  title?: string | null;
  recorded_at_unix_seconds?: number | null;
}

export interface SyncWithdrawn {
  device_id: string;
  session: string;
}

export interface SyncImport {
  device_id: string;
  device_name?: string | null;
  session: string;
  stage: string;
  received?: number | null;
  total?: number | null;
  library_session?: string | null;
  title?: string | null;
}

export interface WorkflowRun {
  run_id: string;
  status: string;
  workflow_name: string;
  step_label?: string | null;
  step_index?: number | null;
  step_count?: number | null;
}

// Events the interface listens to that the core does not send yet, with
// the payloads it expects. Once the core's table has one, its type there
// takes over (src/bridge/shell.ts), with no change here.
export interface PendingEvents {
  'live-speakers': LiveSpeakersPayload;
  'ai-jobs:changed': AiJob[];
}

// A running language-model job of a session ("summary", "chapters", …).
export interface AiJob {
  session_id: string;
  kind: string;
}
