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
