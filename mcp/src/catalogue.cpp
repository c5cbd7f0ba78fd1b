/*
 * Builds the tool definitions offered to an assistant, each a name, a description and a JSON
 * Schema for the arguments. Small helpers make the schema objects, and `tool_catalogue` joins the
 * read tools with the import tool. Everything is built anew on each call, so no state is shared.
 * Limits, defaults and result shapes appear only in the description texts, so they have to agree
 * with the code that carries out the tools.
 */
#include "tamsu/mcp/catalogue.hpp"

#include <utility>

namespace tamsu::mcp {
namespace {

using json::JsonValue;

// Both parameters are string views, so swapped arguments would still compile: the type comes
// first.
JsonValue argument(std::string_view type, std::string_view description) {
  return JsonValue::Object{{"description", description}, {"type", type}};
}

// Names in `required` must match keys in `properties`, as nothing here compares them. With an
// empty list the `required` key is left out, so `schema({})` gives just an empty `properties` and
// the type "object".
JsonValue schema(JsonValue::Object properties, std::vector<std::string> required = {}) {
  JsonValue::Object out{{"properties", std::move(properties)}, {"type", "object"}};
  if (!required.empty()) {
    JsonValue::List names;
    for (auto& name : required) names.emplace_back(std::move(name));
    out.emplace("required", std::move(names));
  }
  return out;
}

// Shared by get_transcript and get_summary, so a change to the argument reaches both tools.
JsonValue session_id_schema() {
  return schema({{"session_id", argument("string", "From list_sessions.")}}, {"session_id"});
}

}  // namespace

// The order of the pushes is the order of the list. The descriptions refer to other tools and
// their fields (`session_id`, `tag_ids`, `has_summary`), so renaming one means changing the texts
// that point to it.
std::vector<ToolDef> read_tool_definitions() {
  std::vector<ToolDef> tools;
  tools.push_back(
      {"list_sessions",
       "List recorded meeting sessions, newest first. Start here to get the session_id that the "
       "other tools need.\n"
       "Returns a JSON array of objects: {session_id (string — pass to "
       "get_transcript/get_summary), "
       "title (string|null), created_at_unix_seconds, finalized_at_unix_seconds (null if still "
       "processing), duration_seconds, tag_ids (string[] — resolve names via list_tags), "
       "has_transcript, has_summary, has_dedup, interrupted (true if recovered from a crash)}.",
       schema({{"limit", argument("integer", "Max sessions to return (default 25).")}})});
  tools.push_back({"list_tags",
                   "List the meeting tags the user has defined, most-used first. Use this to "
                   "resolve the tag_ids returned by list_sessions into names, or to pick valid "
                   "tag_ids for import_session.\n"
                   "Returns a JSON array: {id (string — the tag_id used elsewhere), name, "
                   "color_hex, use_count}.",
                   schema({})});
  tools.push_back(
      {"get_transcript",
       "Full finalized transcript of one session, returned as a single markdown string. "
       "Speaker-labelled, one turn per line as '**Speaker:** text'. Use a session_id from "
       "list_sessions. Errors if the session has no transcript (still processing, or wrong id).",
       session_id_schema()});
  tools.push_back({"get_summary",
                   "The session's AI summary as a single markdown string (sections: ## TL;DR, ## "
                   "Action items, ## Decisions). Use a session_id from list_sessions. Errors if no "
                   "summary has been generated for it (check has_summary first).",
                   session_id_schema()});
  // Only `query` is required; `top_k` has its default and maximum given in words, since `argument`
  // holds just a type and a description.
  tools.push_back(
      {"search_meetings",
       "Semantic search across ALL meeting transcripts at once — no LLM synthesis; you read the "
       "excerpts and reason yourself.\n"
       "Returns JSON: {citations: [{session_id (pass to get_transcript for full context), "
       "session_title (string|null), chunk_index, start_ms (offset into the meeting, may be "
       "null), excerpt (the matched text), score (cosine, higher = closer)}], indexed_sessions, "
       "total_chunks}. Citations are sorted best-first.",
       schema({{"query", argument("string", "Natural-language search query.")},
               {"top_k", argument("integer", "Excerpts to return (default 8, max 25).")}},
              {"query"})});
  return tools;
}

// No argument is marked as required: the rule that one of three texts must be non-empty stands in
// the description, so a call with none of them still fits the schema. The transcript and summary
// formats repeat those in the get_transcript and get_summary texts; change them together.
ToolDef import_tool_definition() {
  JsonValue tag_ids = argument("array", "Existing tag ids to attach (optional).");
  // `argument` has no place for an array's element type, so `items` is added afterwards. The
  // pointer from `as_object` is used unchecked because `argument` builds an object each time.
  tag_ids.as_object()->emplace("items", JsonValue::Object{{"type", "string"}});
  return {
      "import_session",
      "Create a new meeting session from text (no audio). Supply any of transcript / summary / "
      "notes as markdown; the session joins the library and the searchable corpus. Always "
      "creates a NEW session — never overwrites or deletes an existing one. At least one of "
      "transcript_md / summary_md / notes_md must be non-empty.\n"
      "Match Tamsu's native format so it renders cleanly: transcript lines as '**Speaker:** "
      "text', summary with '## TL;DR', '## Action items' (markdown list), '## Decisions'. Plain "
      "prose also works.\n"
      "Returns a confirmation string containing the new session_id.",
      schema({
          {"title", argument("string", "Meeting title shown in the library.")},
          {"occurred_at",
           argument("integer",
                    "Unix seconds the meeting happened (sets its library sort position). "
                    "Default: now.")},
          // The "\n" in these two examples are the two characters, as the
          // assistant should write them inside a JSON string.
          {"transcript_md",
           argument("string",
                    "Transcript markdown, e.g. '**Alice:** Let's ship Friday.\\n\\n**Bob:** "
                    "Agreed.'")},
          {"summary_md",
           argument("string",
                    "Summary markdown, e.g. '## TL;DR\\nShipping Friday.\\n\\n## Action "
                    "items\\n- Bob: cut release'")},
          {"notes_md", argument("string", "Freeform notes markdown.")},
          {"tag_ids", std::move(tag_ids)},
      })};
}

// Gives five tools when `allow_write` is false and six when it is true.
std::vector<ToolDef> tool_catalogue(bool allow_write) {
  auto tools = read_tool_definitions();
  if (allow_write) tools.push_back(import_tool_definition());
  return tools;
}

}  // namespace tamsu::mcp
