// The rows the element gallery pretends the core has, so that it can show
// elements whose commands the core may not have yet; its fake core answers
// them.
export const GALLERY_ROWS = [
  'list_tags',
  'search_tags',
  'create_tag',
  'update_tag',
  'builtin_model_status',
  'set_ai_provider',
  // The Voiceprints section's.
  'list_voiceprints',
  'rename_voiceprint',
  'delete_voiceprint',
  'rematch_all_sessions',
  // The Search page's questions.
  'qa_ask_stream',
];
// The rows the voiceprint side of the core brings to the speakers panel;
// the panel's controls that call them show only once they are in the table.
export const VOICE_ROWS = [
  'diarize_session',
  'diarize_count',
  'diarize_attendee_count',
  'voice_model_status',
  'detach_speaker_voiceprint',
  'list_voiceprints',
  'session_speaker_sample_text',
  'session_speaker_sample_audio_bytes',
  'enroll_voiceprint_from_speaker',
  'rematch_all_sessions',
];
// The speakers panel's rows, for the page that shows the panel with every
// control (?speakers).
export const SPEAKER_ROWS = ['list_session_speakers', 'set_session_speaker_label', 'remove_speaker_cluster', 'add_session_speaker', ...VOICE_ROWS];
