// The assistant's records in the interface contract: the prompt library and
// its analyses, questions across meetings with their citations, the
// in-meeting chat as requested and as stored, and the running AI jobs.
#include <vector>

#include "tamsu/app/commands.hpp"

namespace tamsu::app {

// The names inside the type texts tie the records together: a QaAskResponse holds QaCitation
// entries, and a LiveChatSendResponse holds a CallChat, which holds ChatMsg entries. To the
// compiler these are plain strings, so renaming a record here means changing the texts that name
// it as well.
std::vector<RecordTypeSpec> assistant_record_types() {
  // A record is a name and its fields; a field is a name, its type as text and, in some rows, a
  // trailing true. That flag and null are separate: start_ms may be null without the flag,
  // transcript_tail has the flag without null, and the prompt_id of RunAnalysisRequest has both.
  // The provider choices are written out in both QaAskRequest and LiveChatSendRequest, and the
  // output choices in both Prompt and SavePromptRequest, so a new choice has to go into both
  // places.
  return {
      {"Prompt",
       {{"id", "string"},
        {"name", "string"},
        {"output", "'classic' | 'sectioned'"},
        {"directive_md", "string"},
        {"builtin", "boolean"}}},
      {"SavePromptRequest",
       {{"id", "string | null", true},
        {"name", "string"},
        {"directive_md", "string"},
        {"output", "'classic' | 'sectioned'"}}},
      {"RunAnalysisRequest",
       {{"session_id", "string"},
        {"prompt_id", "string | null", true},
        {"directive_md", "string | null", true}}},
      {"AnalysisResult",
       {{"prompt_id", "string"},
        {"prompt_name", "string"},
        {"markdown", "string"},
        {"generated_at_unix_seconds", "number"}}},
      {"QaAskRequest",
       {{"query", "string"},
        {"provider",
         "'groq' | 'openai' | 'anthropic' | 'lm_studio' | 'ollama' | 'tamsu_gateway' | 'local' | "
         "null",
         true}}},
      {"QaCitation",
       {{"session_id", "string"},
        {"session_title", "string | null"},
        {"created_at_unix_seconds", "number | null"},
        {"chunk_index", "number"},
        {"start_ms", "number | null"},
        {"excerpt", "string"},
        {"score", "number"}}},
      {"QaAskResponse",
       {{"query", "string"},
        {"answer", "string"},
        {"citations", "QaCitation[]"},
        {"indexed_sessions", "number"},
        {"total_chunks", "number"},
        {"unreadable_sessions", "number"}}},
      {"LiveChatSendRequest",
       {{"session_id", "string"},
        {"user_text", "string"},
        {"transcript_tail", "string", true},
        {"tail_end_ms", "number", true},
        {"provider",
         "'groq' | 'openai' | 'anthropic' | 'lm_studio' | 'ollama' | 'tamsu_gateway' | 'local' | "
         "null",
         true},
        {"mic_end_ms", "number", true},
        {"system_end_ms", "number", true}}},
      {"ChatMsg",
       {{"role", "'user' | 'assistant'"},
        {"content", "string"},
        {"ts", "number"},
        {"context", "string", true}}},
      {"CallChat",
       {{"messages", "ChatMsg[]"},
        {"transcript_cursor_ms", "number"},
        {"transcript_seeded", "boolean"},
        {"mic_cursor_ms", "number", true},
        {"system_cursor_ms", "number", true}}},
      {"LiveChatSendResponse", {{"reply", "string"}, {"chat", "CallChat"}}},
      {"AiJob",
       {{"session_id", "string"},
        {"kind", "'summary' | 'chapters'"},
        {"started_at_unix_seconds", "number"}}},
  };
}

}  // namespace tamsu::app
