/*
 * Turns library calls into dispatcher commands: tags and contacts, session listing and search, raw
 * audio clearing, and edits of a session's metadata. library_command_rows gathers the rows from
 * three builders. A call reaches a row's handler, which builds a LibraryContext from the shared
 * AppState, calls the library and gives back either JSON text or a failure translated by
 * app_error_from_library. Rows that write have their handler wrapped by writes_profile, while
 * reading rows run theirs bare. Edits of one session go through library_session_edit, which
 * announces a success to the shell and drops the index after a failure.
 */
#include "tamsu/app/library/library_commands.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/command_args.hpp"
#include "tamsu/app/events.hpp"
#include "tamsu/app/profile_writes.hpp"
#include "tamsu/app/session_ids.hpp"
#include "tamsu/library/contact_store.hpp"
#include "tamsu/library/library_index.hpp"
#include "tamsu/library/raw_audio.hpp"
#include "tamsu/library/search.hpp"
#include "tamsu/library/session_meta_edit.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/library/tag_suggest.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/active_recording.hpp"
#include "tamsu/records/contacts.hpp"
#include "tamsu/records/search_request.hpp"
#include "tamsu/records/session_meta.hpp"
#include "tamsu/records/tags.hpp"
#include "tamsu/transcript/vocabulary.hpp"
#include "tamsu/vault/content_keys.hpp"
#include "tamsu/vault/lifecycle.hpp"

// The clearing's failure text carries what it cleared before it behind the
// marker the user's sentence looks for.
static_assert(tamsu::library::kClearedBeforeIt == tamsu::app::kDoneBeforeItMarker);

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

// Sent by recordings_delete_all once for each progress step, before its reply; the payload is the
// text of delete_progress_json.
constexpr std::string_view kDeleteProgressEvent = "tamsu://recordings/delete_progress";

// Both overloads end here, so a failed library call and a folder lookup that already holds an
// AppError leave a handler in the same shape.
CommandResult library_failure(AppError error) {
  return std::unexpected(CommandFailure(std::move(error)));
}
// Goes through the kind mapping first, so a caller can still tell a locked vault or a tag in use
// from a plain configuration error.
CommandResult library_failure(const library::LibraryError& error) {
  return library_failure(app_error_from_library(error));
}

// The request records, read as the library's records read them.
template <class T, json::Result<T> (*Read)(const json::JsonValue&)>
std::expected<std::any, std::string> read_library_request(const json::JsonValue& value) {
  // T and Read are template arguments, so each request type gets a plain function that a
  // RecordReader can hold. std::any gives a value back only as the exact type put in, so T has to
  // match the type the handler names in ctx.record.
  auto request = Read(value);
  if (!request) return std::unexpected(request.error().to_string());
  return std::any(std::move(*request));
}

// The argument specs below keep the address of these readers, not a copy. They therefore live at
// namespace scope, where they outlast the vector of rows handed to the caller.
const RecordReader kCreateTagArg{
    "CreateTagRequest",
    read_library_request<records::CreateTagRequest, records::create_tag_request_from_value>};
const RecordReader kUpdateTagArg{
    "UpdateTagRequest",
    read_library_request<records::UpdateTagRequest, records::update_tag_request_from_value>};
const RecordReader kSearchArg{
    "SearchRequest",
    read_library_request<records::SearchRequest, records::search_request_from_value>};
const RecordReader kMetaUpdateArg{
    "SessionMetaUpdate",
    read_library_request<records::SessionMetaUpdate, records::session_meta_update_from_value>};

// The state is dereferenced without a check, which relies on library_row naming AppState among the
// states of each row. A row built some other way has to name it too.
library::LibraryContext library_context(const CommandContext& ctx) {
  return library_context_of(*ctx.state<profile::AppState>());
}

// The error is already an AppError, so handlers pass it to library_failure as it is, without the
// library mapping.
std::expected<fs::path, AppError> library_session_folder(const CommandContext& ctx,
                                                         std::string_view id) {
  return session_dir_for_id(ctx.state<profile::AppState>()->profile_dir(), id);
}

// Calls write(writer, item) for each item in the order given. An empty list gives "[]", and the
// same text stands in when the writer reports that it could not finish.
template <class List, class Write>
JsonText library_json_list(const List& items, Write&& write) {
  json::Writer w(json::WriterOptions{json::Layout::Compact});
  w.begin_list();
  for (const auto& item : items) write(w, item);
  w.end_list();
  return JsonText{std::move(w).finish().value_or("[]")};
}

// Shared by list_tags and search_tags, which differ only in the library call that yields the list.
CommandResult library_tags_reply(const library::Result<std::vector<records::Tag>>& tags) {
  if (!tags) return library_failure(tags.error());
  return library_json_list(*tags, records::serialize_tag);
}

// Used by create_tag and update_tag: the caller gets the whole tag back as the library returned
// it, including an id it could not have known before.
CommandResult library_tag_reply(const library::Result<records::Tag>& tag) {
  if (!tag) return library_failure(tag.error());
  json::Writer w(json::WriterOptions{json::Layout::Compact});
  records::serialize_tag(w, *tag);
  return JsonText{std::move(w).finish().value_or("null")};
}

// An edit of one session's metadata, announced when it succeeded.
CommandResult library_session_edit(
    CommandContext& ctx, const std::string& id,
    const std::function<library::Result<void>(const fs::path&)>& edit) {
  // The id is resolved before the edit runs, so an id without a usable folder is refused with
  // nothing written, nothing announced and the index left alone.
  auto folder = library_session_folder(ctx, id);
  if (!folder) return library_failure(folder.error());
  if (auto done = edit(*folder); !done) {
    // A refusal may come after part of the change was written (the date
    // and attendees go to the manifest before the title and tags to
    // meta.json): the index is read again.
    invalidate_library_index();
    // No event goes out on this path, even if part of the change was written. The caller learns of
    // the refusal from the reply alone.
    return library_failure(done.error());
  }
  // Success is announced whether or not the edit changed a byte, because edit returns no sign of
  // it. Assigning the same tags twice therefore gives two events.
  emit_library_changed(ctx.shell(), LibraryChangeKind::Updated, id);
  return JsonText{"null"};
}

// Gives the raw audio functions their questions about sessions in use, so that the library needs
// no knowledge of the shell or the recorder.
library::RawAudioPorts library_raw_audio_ports(const CommandContext& ctx) {
  library::RawAudioPorts ports;
  // Looked up once and captured by value, so the port can be called after this function has
  // returned. The handle may be absent, in which case the port answers false for each id.
  auto handle = ctx.shell().states().get<recording::ActiveRecordingHandle>();
  ports.is_recording = [handle](std::string_view id) {
    return handle && recording::is_recording_session(*handle, id);
  };
  // Without registered LibraryServices the port keeps its default value, so the code that receives
  // these ports has to cope with is_finalizing not being set here.
  if (auto services = ctx.shell().states().get<LibraryServices>()) {
    ports.is_finalizing = services->is_finalizing;
  }
  return ports;
}

// Fixes what the rows of this table share: asynchronous mode, AppState as the required state, and
// errors that are not plain. Only the name, arguments, handler and reply type differ.
CommandDef library_row(std::string_view name, std::vector<ArgSpec> args, CommandHandler handler,
                       std::string_view reply) {
  return CommandDef{.name = name,
                    .mode = CommandMode::Async,
                    .args = std::move(args),
                    .states = {"AppState"},
                    .plain_errors = false,
                    .handler = std::move(handler),
                    .reply = reply};
}

// Handed to writes_profile together with the handler of each editing row, so all of them give the
// same sentence.
constexpr std::string_view kEditingLibrary =
    "the library is being edited \u2014 try again in a moment";

// A row that writes the profile's tags, contacts or a session's record.
CommandDef library_edit_row(std::string_view name, std::vector<ArgSpec> args,
                            CommandHandler handler, std::string_view reply) {
  // The wrapping happens once, when the row is built. A new command that changes tags, contacts or
  // session records belongs here and not in library_row, or its handler would run outside
  // writes_profile.
  return library_row(name, std::move(args), writes_profile(kEditingLibrary, std::move(handler)),
                     reply);
}

// The rows that work on the profile's lists of tags and contacts. None takes a session id, yet
// delete_tag can still change sessions.
void library_tag_rows(std::vector<CommandDef>& rows) {
  rows.push_back(library_row(
      "list_tags", {},
      [](CommandContext& ctx) -> CommandResult {
        return library_tags_reply(library::list_tags(library_context(ctx)));
      },
      "Tag[]"));
  rows.push_back(library_row(
      "search_tags", {{"query", ArgType::Text}},
      [](CommandContext& ctx) -> CommandResult {
        return library_tags_reply(library::search_tags(library_context(ctx), ctx.text("query")));
      },
      "Tag[]"));
  rows.push_back(library_edit_row(
      "create_tag", {{"req", ArgType::Record, &kCreateTagArg}},
      [](CommandContext& ctx) -> CommandResult {
        return library_tag_reply(library::create_tag(library_context(ctx),
                                                     ctx.record<records::CreateTagRequest>("req")));
      },
      "Tag"));
  rows.push_back(library_edit_row(
      "update_tag", {{"req", ArgType::Record, &kUpdateTagArg}},
      [](CommandContext& ctx) -> CommandResult {
        return library_tag_reply(library::update_tag(library_context(ctx),
                                                     ctx.record<records::UpdateTagRequest>("req")));
      },
      "Tag"));
  rows.push_back(library_edit_row(
      "delete_tag", {{"id", ArgType::Text}, {"force", ArgType::Bool}},
      [](CommandContext& ctx) -> CommandResult {
        // Without force, a tag that sessions still use comes back as an error of kind TagInUse.
        // With force, detached counts the sessions that lost it; an unknown id is a success with a
        // count of 0.
        auto deleted =
            library::delete_tag(library_context(ctx), ctx.text("id"), ctx.boolean("force"));
        if (!deleted) return library_failure(deleted.error());
        // Sessions lost the tag: their listing changed.
        if (deleted->detached > 0)
          emit_library_changed(ctx.shell(), LibraryChangeKind::Updated, "");
        // Only numbers are put into this text, so it needs no escaping. With detached at 2 and one
        // unread session the reply is {"dangling_session_count":2,"unread_session_count":1}; with
        // none unread the second key is left out altogether. Any text field added here would have
        // to go through json::Writer.
        std::string reply = "{\"dangling_session_count\":" + std::to_string(deleted->detached);
        // Sessions that did not read may still name the tag (its tombstone
        // hides it from them): the screen says how many.
        if (!deleted->unread.empty())
          reply += ",\"unread_session_count\":" + std::to_string(deleted->unread.size());
        return JsonText{reply + "}"};
      },
      "DeleteTagResult"));
  rows.push_back(library_row(
      "list_contacts", {},
      [](CommandContext& ctx) -> CommandResult {
        auto contacts = library::list_contacts(library_context(ctx));
        if (!contacts) return library_failure(contacts.error());
        return library_json_list(*contacts, records::serialize_contact);
      },
      "Contact[]"));
}

// The rows that look across the whole library. The first three read it, and recordings_delete_all
// is the one that changes it.
void library_listing_rows(std::vector<CommandDef>& rows) {
  rows.push_back(library_row(
      "list_sessions", {},
      [](CommandContext& ctx) -> CommandResult {
        // A content key that arrived since the last look is taken in first;
        // the vault announces only a change of the held keys.
        if (auto lifecycle = ctx.shell().states().get<vault::VaultLifecycle>())
          lifecycle->check_content_keys();
        // Kept after the key check so that the index is loaded with any key that check took in.
        auto rows_read = library::load_library_index(library_context(ctx));
        if (!rows_read) return library_failure(rows_read.error());
        return JsonText{*library::library_listing_json(*rows_read)};
      },
      "LibraryRow[]"));
  rows.push_back(library_row(
      "search_sessions", {{"req", ArgType::Record, &kSearchArg}},
      [](CommandContext& ctx) -> CommandResult {
        auto hits = library::search_sessions(library_context(ctx),
                                             ctx.record<records::SearchRequest>("req"));
        if (!hits) return library_failure(hits.error());
        return JsonText{library::search_hits_json(*hits)};
      },
      "SearchHit[]"));
  rows.push_back(library_row(
      "recordings_stats", {},
      [](CommandContext& ctx) -> CommandResult {
        // Takes the same ports as the deletion below, so both are told in the same way which
        // sessions are being recorded or finalized.
        auto stats =
            library::compute_recordings_stats(library_context(ctx), library_raw_audio_ports(ctx));
        if (!stats) return library_failure(stats.error());
        return JsonText{library::recordings_stats_json(*stats)};
      },
      "RecordingsStats"));
  rows.push_back(library_edit_row(
      "recordings_delete_all", {},
      [](CommandContext& ctx) -> CommandResult {
        ShellPort& shell = ctx.shell();
        // Progress goes out while the deletion is still running, through the callback, and the
        // reply follows at the end. A failure can therefore come after several progress events.
        auto result = library::delete_raw_audio_all(
            library_context(ctx), library_raw_audio_ports(ctx),
            [&shell](const library::DeleteProgress& p) {
              // A window that missed a step still gets the reply.
              (void)shell.emit_all(kDeleteProgressEvent, library::delete_progress_json(p));
            });
        if (!result) return library_failure(result.error());
        return JsonText{library::delete_all_result_json(*result)};
      },
      "DeleteAllResult"));
}

// The rows that start from one session, plus the suggestion asked for before a session exists.
// Each edit here replies "null" and leaves it to the event to make screens read again.
void library_session_rows(std::vector<CommandDef>& rows) {
  rows.push_back(library_row(
      "session_meta_get", {{"sessionId", ArgType::Text}},
      [](CommandContext& ctx) -> CommandResult {
        const std::string& id = ctx.text("sessionId");
        auto folder = library_session_folder(ctx, id);
        if (!folder) return library_failure(folder.error());
        // The folder and the id are both passed on: the folder has been resolved from the id
        // first, so an id that is refused never gets this far.
        auto view = library::session_meta_get(library_context(ctx), *folder, id);
        if (!view) return library_failure(view.error());
        return JsonText{library::session_meta_view_json(*view)};
      },
      "SessionMetaView"));
  rows.push_back(library_edit_row(
      "session_meta_update", {{"req", ArgType::Record, &kMetaUpdateArg}},
      [](CommandContext& ctx) -> CommandResult {
        // The session id comes from inside the request, not from an argument of its own. The
        // lambda may capture by reference because library_session_edit calls it before returning,
        // while ctx and the record are still alive.
        const auto& update = ctx.record<records::SessionMetaUpdate>("req");
        return library_session_edit(ctx, update.session_id, [&](const fs::path& folder) {
          return library::session_meta_update(library_context(ctx), folder, update);
        });
      },
      "null"));
  rows.push_back(library_edit_row(
      "session_assign_tags", {{"sessionId", ArgType::Text}, {"tagIds", ArgType::TextList}},
      [](CommandContext& ctx) -> CommandResult {
        return library_session_edit(ctx, ctx.text("sessionId"), [&](const fs::path& folder) {
          return library::session_assign_tags(library_context(ctx), folder, ctx.texts("tagIds"));
        });
      },
      "null"));
  rows.push_back(library_row(
      "tag_suggest_prerecord",
      {{"title", ArgType::OptionalText}, {"calendar", ArgType::OptionalRecord, &kCalendarLinkArg}},
      [](CommandContext& ctx) -> CommandResult {
        // Both arguments are optional and arrive as pointers, null when nothing was given. They
        // are copied into std::optional below, so the library sees "not given" as nullopt and not
        // as an empty title.
        const std::string* title = ctx.optional_text("title");
        const records::CalendarLink* calendar =
            ctx.optional_record<records::CalendarLink>("calendar");
        auto suggestion = library::tag_suggest_prerecord(
            library_context(ctx), title ? std::optional<std::string>(*title) : std::nullopt,
            calendar ? std::optional<records::CalendarLink>(*calendar) : std::nullopt);
        if (!suggestion) return library_failure(suggestion.error());
        json::Writer w(json::WriterOptions{json::Layout::Compact});
        records::serialize_tag_suggestion(w, *suggestion);
        // "null" is an ordinary answer here, meaning that there is nothing to suggest, and not an
        // error.
        return JsonText{std::move(w).finish().value_or("null")};
      },
      "LastTimeSuggestion | null"));
  rows.push_back(library_row(
      "tag_suggest_for_session", {{"sessionId", ArgType::Text}},
      [](CommandContext& ctx) -> CommandResult {
        const std::string& id = ctx.text("sessionId");
        auto folder = library_session_folder(ctx, id);
        if (!folder) return library_failure(folder.error());
        // Reads only, so it takes the plain row and announces nothing. The choice made from its
        // answer comes back through the apply, dismiss and undismiss rows below.
        auto suggestions = library::tag_suggest_for_session(library_context(ctx), *folder, id);
        if (!suggestions) return library_failure(suggestions.error());
        return JsonText{library::session_tag_suggestions_json(*suggestions)};
      },
      "SessionTagSuggestions"));
  rows.push_back(library_edit_row(
      "session_apply_tag_suggestions",
      {{"sessionId", ArgType::Text},
       {"tagIds", ArgType::TextList},
       {"dismissTagIds", ArgType::TextList}},
      [](CommandContext& ctx) -> CommandResult {
        // Accepted and dismissed tags travel in one edit, so the caller gets one outcome and a
        // success is announced once, not once per list.
        const std::string& id = ctx.text("sessionId");
        return library_session_edit(ctx, id, [&](const fs::path& folder) {
          return library::session_apply_tag_suggestions(
              library_context(ctx), folder, id, ctx.texts("tagIds"), ctx.texts("dismissTagIds"));
        });
      },
      "null"));
  rows.push_back(library_edit_row(
      "session_dismiss_tag_suggestions",
      {{"sessionId", ArgType::Text}, {"tagIds", ArgType::TextList}},
      [](CommandContext& ctx) -> CommandResult {
        const std::string& id = ctx.text("sessionId");
        return library_session_edit(ctx, id, [&](const fs::path& folder) {
          return library::session_dismiss_tag_suggestions(library_context(ctx), folder, id,
                                                          ctx.texts("tagIds"));
        });
      },
      "null"));
  rows.push_back(library_edit_row(
      "session_undismiss_tag_suggestions",
      {{"sessionId", ArgType::Text}, {"tagIds", ArgType::TextList}},
      [](CommandContext& ctx) -> CommandResult {
        // The counterpart of the dismissal above, with the same arguments. It too ends in an
        // updated event, so open listings hear of both directions.
        const std::string& id = ctx.text("sessionId");
        return library_session_edit(ctx, id, [&](const fs::path& folder) {
          return library::session_undismiss_tag_suggestions(library_context(ctx), folder, id,
                                                            ctx.texts("tagIds"));
        });
      },
      "null"));
}

}  // namespace

// Maps each library kind to the application error that callers recognise. The text goes along
// except for a locked vault, which takes none.
AppError app_error_from_library(const library::LibraryError& error) {
  using Kind = library::LibraryError::Kind;
  // There is no default label, so a compiler that checks enum switches can point out a new kind.
  // Until it gets a case of its own it falls through to the config error below.
  switch (error.kind) {
    case Kind::Io:
      return AppError::io(error.text);
    case Kind::VaultLocked:
      return AppError::vault_locked();
    case Kind::SessionNotFound:
      return AppError::session_not_found(error.text);
    case Kind::TagInUse:
      return AppError::tag_in_use(error.text);
    case Kind::Config:
      break;
  }
  return AppError::config(error.text);
}

// Builds a fresh vector on each call, so the caller owns it. The handlers capture nothing from
// this function; they find their state through the CommandContext at call time.
std::vector<CommandDef> library_command_rows() {
  std::vector<CommandDef> rows;
  library_tag_rows(rows);
  library_listing_rows(rows);
  library_session_rows(rows);
  return rows;
}

// Needs only the AppState and no CommandContext, so code outside a command can build the same
// context.
library::LibraryContext library_context_of(const profile::AppState& state) {
  library::LibraryContext context;
  context.profile_dir = state.profile_dir();
  // The state lives as long as the program.
  context.clock = &state.clock();
  // The folder is captured by copy, so the callback stays valid in copies of the context that
  // outlive this one. Capturing the local context by reference would leave it dangling on return.
  context.awaits_content_key =
      [dir = context.profile_dir](const std::optional<sealfile::ContentPublicKey>& key) {
        return vault::awaits_content_key(dir, key);
      };
  context.split_vocabulary_terms = transcript::split_vocabulary_terms;
  return context;
}

}  // namespace tamsu::app
