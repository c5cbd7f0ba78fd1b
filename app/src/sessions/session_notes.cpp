/*
 * Answers the commands that load, save and create session notes, export a session as markdown or
 * audio, and save a given text to a file. Each command reads its arguments from the
 * CommandContext, calls the sessions library, and returns JSON text or a CommandFailure. The
 * markdown, audio and text commands run inside guarded, so a thrown exception also ends as a
 * failure. Audio export and text saving ask for a destination first and answer null when none was
 * chosen. Creating a session or saving notes announces a library change, but only once the write
 * has succeeded.
 */
#include "tamsu/app/sessions/session_notes.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "tamsu/app/events.hpp"
#include "tamsu/app/session_ids.hpp"
#include "tamsu/app/sessions/passes.hpp"
#include "tamsu/common/time.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/sessions/export.hpp"
#include "tamsu/sessions/playback.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

// The position in this array is the field number that create_note_request_from_value switches on,
// so a reordering here needs the same change in its cases. A request may leave out title and
// tag_ids.
constexpr json::Field kCreateNoteFields[] = {
    {"title", json::Presence::Defaulted}, {"notes_md"}, {"tag_ids", json::Presence::Defaulted}};
constexpr json::RecordSpec kCreateNoteSpec{"CreateNoteRequest", kCreateNoteFields};

using Failure = std::expected<JsonText, CommandFailure>;

Failure fail(AppError error) { return std::unexpected(CommandFailure(std::move(error))); }
Failure fail(const sessions::SessionError& error) { return fail(app_error_from_session(error)); }

// A clock set before 1970 yields 0 instead of a negative time: -5 becomes 0.
std::int64_t now_seconds(const profile::AppState& state) {
  return std::max<std::int64_t>(common::unix_seconds(state.clock().wall_now()), 0);
}

// A fault that escapes the job is the command's failure, never the pool
// thread's.
Failure guarded(std::string_view job, const std::function<Failure()>& body) {
  // Failures that the body returns pass through unchanged; only exceptions are turned into config
  // errors here. A job "export" that throws with the text "disk full" is reported as "export task
  // failed: disk full".
  try {
    return body();
  } catch (const std::exception& fault) {
    return fail(AppError::config(fmt::format("{} task failed: {}", job, fault.what())));
  } catch (...) {
    // Reached by thrown values that don't derive from std::exception and so carry no text to
    // report.
    return fail(AppError::config(fmt::format("{} task failed: unknown fault", job)));
  }
}

// A POSIX path is any run of bytes, while JSON text has to be Unicode, hence the lossy conversion.
// The returned text is for showing and may differ from the real path, so file work uses the
// fs::path itself.
JsonText path_text(const fs::path& path) {
  return json_string_text(common::utf8_lossy(path.string()));
}

// The user's answer to a save dialog; none when they cancelled or chose
// something that is not a local path.
std::expected<std::optional<fs::path>, AppError> ask_save_path(CommandContext& ctx,
                                                               std::string title,
                                                               std::string_view default_name,
                                                               FileFilter filter) {
  FileDialog dialog;
  dialog.kind = FileDialog::Kind::SaveFile;
  dialog.title = std::move(title);
  // The proposed name comes from the command's arguments. Only its last component is offered, so
  // "../../m.wav" shows up as "m.wav" and can't steer the dialog to another folder.
  dialog.default_name = plain_file_name(default_name);
  dialog.filters.push_back(std::move(filter));
  dialog.parent = ctx.window();
  auto answer = ctx.shell().run_file_dialog(dialog);
  // A dialog that failed is an error, while a cancelled one is an empty optional. Callers have to
  // test the outer expected before they look at the optional inside it.
  if (!answer) return std::unexpected(AppError::config(answer.error().message));
  // The emptiness test comes first because the second test dereferences the path. A relative
  // answer such as "m.wav" counts as no choice.
  if (!*answer || !(*answer)->is_absolute()) return std::optional<fs::path>();
  return *answer;
}

Failure export_audio(CommandContext& ctx) {
  const std::string& id = ctx.text("sessionId");
  const std::string& format_text = ctx.text("format");
  // The format is parsed before anything else is looked up, since it later supplies both the
  // dialog's filter extension and the encoding to write.
  const auto format = sessions::parse_audio_export_format(format_text);
  if (!format)
    return fail(
        AppError::config(fmt::format("unknown audio format: {}", echo_argument(format_text))));
  auto state = ctx.state<profile::AppState>();
  if (!vault::vault_is_unlocked(*ctx.state<vault::VaultState>()))
    return fail(AppError::vault_locked());
  // The source is settled before the dialog opens, so the user is never
  // asked for a place to put audio that cannot be exported.
  auto folder = session_dir_for_id(state->profile_dir(), id);
  if (!folder) return fail(folder.error());
  auto source = sessions::resolve_playback_audio_path(state->profile_dir() / "sessions", id);
  if (!source) return fail(source.error());
  auto chosen =
      ask_save_path(ctx, "Export audio", ctx.text("defaultFileName"),
                    FileFilter{"Audio", {std::string(sessions::audio_export_extension(*format))}});
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return JsonText{"null"};
  // The dialog may stay open for a long time and the vault can be locked meanwhile, so the check
  // made before it no longer counts and is repeated just before the export.
  if (!vault::vault_is_unlocked(*ctx.state<vault::VaultState>()))
    return fail(AppError::vault_locked());
  // The format passed on is the one from the arguments; the extension of the path the user chose
  // doesn't change it here.
  auto written =
      sessions::export_session_audio_file({state->profile_dir(), *source, *format, **chosen});
  if (!written) return fail(written.error());
  return path_text(**chosen);
}

// The text arrives complete in the arguments, so there is no source to resolve before the dialog.
// Title and filter come from the caller too, unlike in export_audio, where they are fixed or
// follow the format.
Failure save_text(CommandContext& ctx) {
  if (!vault::vault_is_unlocked(*ctx.state<vault::VaultState>()))
    return fail(AppError::vault_locked());
  auto chosen = ask_save_path(ctx, ctx.text("title"), ctx.text("defaultFileName"),
                              FileFilter{ctx.text("filterName"), ctx.texts("extensions")});
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return JsonText{"null"};
  auto written = sessions::save_text_to_path(ctx.state<profile::AppState>()->profile_dir(),
                                             **chosen, ctx.text("contents"));
  if (!written) return fail(written.error());
  return path_text(**chosen);
}

// Opens no dialog and writes no destination file: the whole document goes back to the caller as
// one JSON string.
Failure export_markdown(CommandContext& ctx) {
  const std::string& id = ctx.text("sessionId");
  auto state = ctx.state<profile::AppState>();
  auto vault = ctx.state<vault::VaultState>();
  if (!vault::vault_is_unlocked(*vault)) return fail(AppError::vault_locked());
  auto folder = session_dir_for_id(state->profile_dir(), id);
  if (!folder) return fail(folder.error());
  std::error_code ec;
  // With an error_code, fs::status reports a missing or unreachable folder through its result
  // instead of throwing. Either case is then not a directory and becomes session_not_found, not
  // guarded's generic message.
  if (!fs::is_directory(fs::status(*folder, ec))) return fail(AppError::session_not_found(id));
  // Checked before the export starts, so a missing key is reported as such and not as a failure to
  // read some file.
  if (auto keyed = sessions::require_session_key(vault->sealing(), *folder); !keyed)
    return fail(keyed.error());
  auto document = sessions::export_session_markdown(*folder, state->clock());
  if (!document) return fail(document.error());
  return json_string_text(*document);
}

}  // namespace

json::Result<sessions::CreateNoteRequest> create_note_request_from_value(
    const json::JsonValue& value) {
  return json::read_value_record<sessions::CreateNoteRequest>(
      value, [](json::Reader& r, sessions::CreateNoteRequest& request) {
        r.read_record(kCreateNoteSpec, [&](std::size_t field) {
          switch (field) {
            case 0:
              request.title = r.read_optional([&] { return r.read_string(); });
              break;
            case 1:
              request.notes_md = r.read_string();
              break;
            case 2:
              // The callback runs per element and appends in input order. Unlike title, the list
              // isn't read as an optional, so a null tag_ids is a type error.
              r.read_list([&] { request.tag_ids.push_back(r.read_string()); });
              break;
          }
        });
      });
}

// Wraps the typed reader for the argument table, which holds records as std::any. The value stored
// must be exactly a CreateNoteRequest, because create_note_session_command asks for that type
// under "req".
const RecordReader kCreateNoteRequestArg{
    "CreateNoteRequest", [](const json::JsonValue& value) -> std::expected<std::any, std::string> {
      auto request = create_note_request_from_value(value);
      if (!request) return std::unexpected(request.error().to_string());
      return std::any(std::move(*request));
    }};

std::string plain_file_name(std::string_view requested) {
  const fs::path name = fs::path(std::string(requested)).filename();
  // filename() returns "." and ".." as ordinary names, so they are dropped by hand. The result can
  // therefore be empty, as it also is for "notes/", which ends in a separator.
  if (name == "." || name == "..") return {};
  return name.string();
}

CommandResult session_notes_load_command(CommandContext& ctx) {
  auto folder =
      session_dir_for_id(ctx.state<profile::AppState>()->profile_dir(), ctx.text("sessionId"));
  if (!folder) return fail(folder.error());
  auto text = sessions::load_session_notes(ctx.state<vault::VaultState>()->sealing(), *folder);
  if (!text) return fail(text.error());
  return json_string_text(*text);
}

CommandResult session_notes_save_command(CommandContext& ctx) {
  const std::string& id = ctx.text("sessionId");
  auto folder = session_dir_for_id(ctx.state<profile::AppState>()->profile_dir(), id);
  if (!folder) return fail(folder.error());
  if (auto saved = sessions::save_session_notes(*folder, id, ctx.text("markdown")); !saved)
    return fail(saved.error());
  // Sent after the save has succeeded, so listeners aren't told of a change that didn't happen.
  emit_library_changed(ctx.shell(), LibraryChangeKind::Updated, id);
  return JsonText{"null"};
}

CommandResult create_note_session_command(CommandContext& ctx) {
  auto state = ctx.state<profile::AppState>();
  auto id = sessions::create_note_session(
      ctx.state<vault::VaultState>()->sealing(), state->profile_dir() / "sessions",
      ctx.record<sessions::CreateNoteRequest>("req"), now_seconds(*state));
  if (!id) return fail(id.error());
  // The library lists the new session at once.
  emit_library_changed(ctx.shell(), LibraryChangeKind::Added, *id);
  // The id is made by create_note_session, not supplied by the request, so the answer hands it to
  // the caller.
  return json_string_text(*id);
}

CommandResult session_export_md_command(CommandContext& ctx) {
  // Capturing ctx by reference is sound because guarded calls the body before it returns and
  // doesn't keep it.
  return guarded("export", [&] { return export_markdown(ctx); });
}

CommandResult export_session_audio_command(CommandContext& ctx) {
  return guarded("export", [&] { return export_audio(ctx); });
}

CommandResult save_text_file_command(CommandContext& ctx) {
  return guarded("save", [&] { return save_text(ctx); });
}

}  // namespace tamsu::app
