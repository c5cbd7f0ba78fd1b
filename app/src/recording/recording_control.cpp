/*
 * Turns a start request into a running recording and tidies the disk when a start fails.
 * begin_recording enters the profile writer gate, raises the handle's starting flag and runs
 * start_capture_gated, which settles tags, id and folder, starts the capture, writes the start
 * records and puts the recording into the handle's slot. A start needs the flag won, the slot
 * empty and the teardown count at zero, checked in that order. Once the recording is in its slot,
 * begin_recording announces it and spawns its background tasks. The other functions parse the
 * request, convert errors, and read back manifests and live transcripts.
 */
#include "tamsu/app/recording/recording_control.hpp"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "tamsu/app/command_args.hpp"
#include "tamsu/app/events.hpp"
#include "tamsu/app/session_ids.hpp"
#include "tamsu/common/staging_name.hpp"
#include "tamsu/common/time.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/common/writer_gate.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/library/contact_store.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/audio_sources.hpp"
#include "tamsu/recording/manifest_repair.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/recording/session_segments.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/records/track.hpp"
#include "tamsu/runtime/thread_pool.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/session_paths.hpp"
#include "tamsu/transcript/vocabulary.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "commands::recording";

// The start gate: set for the whole start, cleared on every exit.
class StartGate {
 public:
  // Building the gate does not raise the flag. The caller raises it with exchange(true) and builds
  // the gate only after winning, because the destructor of a gate built by a losing caller would
  // clear the winner's flag.
  explicit StartGate(std::atomic<bool>& flag) : flag_(flag) {}
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;
  ~StartGate() { flag_.store(false); }

 private:
  std::atomic<bool>& flag_;
};

// The two layers of the result keep apart a wrong type (the outer error) and a member that is
// absent or null (an empty inner optional), so the caller can treat the second as a default.
std::expected<std::optional<std::string>, std::string> optional_text(const json::JsonValue* value,
                                                                     std::string_view key) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (const std::string* text = value->as_string()) return *text;
  return std::unexpected(fmt::format("{}: expected a string", key));
}

std::expected<std::optional<std::uint32_t>, std::string> optional_u32(const json::JsonValue* value,
                                                                      std::string_view key) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  // A number that as_u64 does not give, or one above UINT32_MAX, is refused here, so the cast
  // below cannot cut off high bits: 4294967295 passes and 4294967296 is an error.
  std::optional<std::uint64_t> number = value->as_u64();
  if (!number || *number > UINT32_MAX)
    return std::unexpected(fmt::format("{}: expected a u32", key));
  return static_cast<std::uint32_t>(*number);
}

}  // namespace

// ---- request ----------------------------------------------------------------

namespace {

// The members the start request is read from, in the order of a request
// sent as a list.
constexpr std::string_view kKeys[] = {
    "mic_source_id", "system_source_id", "session_id",    "title",     "tag_ids",
    "notes_md",      "meeting_id",       "calendar_link", "attendees", "single_local_speaker"};

}  // namespace

std::expected<StartRequest, std::string> start_request_from_value(const json::JsonValue& value) {
  // Looks a member up by its index in kKeys, whichever form the request has. In a list the index
  // is the position, so [9, 3, "tamsu-5"] gives the microphone, the system source and the session
  // id, and members from index 3 on read as left out. Reordering kKeys therefore changes what a
  // list request means, and the literal indexes below must move with it.
  auto field = [&](std::size_t index) -> const json::JsonValue* {
    if (const auto* list = value.as_list()) return index < list->size() ? &(*list)[index] : nullptr;
    return value.find(kKeys[index]);
  };
  // A value that is neither list nor object is turned away before field() is used, since field()
  // would otherwise try to find members in it.
  if (value.as_list() == nullptr && value.as_object() == nullptr) {
    return std::unexpected(std::string("invalid type: expected struct StartRequest"));
  }
  StartRequest request;
  auto mic = optional_u32(field(0), kKeys[0]);
  if (!mic) return std::unexpected(mic.error());
  // The one required member. An explicit null ends here too, because optional_u32 answers null and
  // absent alike.
  if (!*mic) return std::unexpected(std::string("missing field `mic_source_id`"));
  request.mic_source_id = **mic;
  auto system = optional_u32(field(1), kKeys[1]);
  if (!system) return std::unexpected(system.error());
  request.system_source_id = *system;
  // The four plain text members share one reading. The targets point into the local request, so a
  // text that fails leaves a partly filled request that is dropped with the error.
  for (auto [index, target] :
       {std::pair{2u, &request.session_id}, std::pair{3u, &request.title},
        std::pair{5u, &request.notes_md}, std::pair{6u, &request.meeting_id}}) {
    auto text = optional_text(field(index), kKeys[index]);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  // Refused before a folder is made: a title no list can show would sit in
  // the manifest and every index whole.
  if (request.title) {
    if (auto refused = recording::title_too_long(*request.title))
      return std::unexpected("title: " + *refused);
  }
  if (const json::JsonValue* tags = field(4); tags != nullptr && !tags->is_null()) {
    const auto* list = tags->as_list();
    if (list == nullptr) return std::unexpected(std::string("tag_ids: expected a list"));
    // One element that is not a string refuses the whole request. Whether the ids name known tags
    // is not asked here; start_capture_gated settles that against the profile.
    for (const auto& tag : *list) {
      const std::string* text = tag.as_string();
      if (text == nullptr) return std::unexpected(std::string("tag_ids: expected strings"));
      request.tag_ids.push_back(*text);
    }
  }
  // Unlike the members above, a null is not filtered out here but handed to
  // calendar_link_from_value, which decides what it means.
  if (const json::JsonValue* link = field(7); link != nullptr) {
    auto read = records::calendar_link_from_value(*link);
    if (!read) return std::unexpected(fmt::format("calendar_link: {}", read.error().message));
    request.calendar_link = std::move(*read);
  }
  // Left out, no attendees; given, a list read as every attendee list is
  // (null refused, each role one of its texts).
  if (const json::JsonValue* attendees = field(8); attendees != nullptr) {
    auto read = attendee_from_value(*attendees);
    if (!read) return std::unexpected(fmt::format("attendees: {}", read.error()));
    request.attendees = std::move(*read);
  }
  // The flag stays unset when absent or null, so that the choice of default is left to
  // start_capture_gated, which takes true.
  if (const json::JsonValue* single = field(9); single != nullptr && !single->is_null()) {
    std::optional<bool> flag = single->as_bool();
    if (!flag) return std::unexpected(std::string("single_local_speaker: expected a boolean"));
    request.single_local_speaker = *flag;
  }
  return request;
}

// Lets a command argument be read as a StartRequest. The std::any holds the StartRequest by value,
// so whoever takes it out must cast to exactly that type.
const RecordReader kStartRequestArg{
    "StartRequest",
    [](const json::JsonValue& value) -> std::expected<std::any, std::string> {
      auto request = start_request_from_value(value);
      if (!request) return std::unexpected(std::move(request.error()));
      return std::any(std::move(*request));
    },
    kKeys};

// ---- helpers -------------------------------------------------------------------

std::string new_session_id(const profile::AppState& state, const common::Clock& clock) {
  // Ids are "tamsu-" and a Unix second, counted up from now until one is free. If second 1000 has
  // a folder and 1001 is being imported, the answer is tamsu-1002, so an id can lie ahead of the
  // clock. The name is not reserved: another writer may still take it before the recorder makes
  // the folder, which folder_taken_meanwhile deals with.
  std::uint64_t seconds = unix_now_secs(clock);
  const fs::path sessions = state.profile_dir() / "sessions";
  for (;; ++seconds) {
    std::string id = fmt::format("tamsu-{}", seconds);
    // Nor an id whose session an import is still writing into its staging
    // folder: the import lands under that name, and a recording started
    // there would be refused.
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as a
    // taken name.
    if (!fs::exists(fs::symlink_status(sessions / id, ec)) &&
        !fs::exists(fs::symlink_status(sessions / common::import_staging_name(id), ec))) {
      return id;
    }
  }
}

AppError recording_error_to_app_error(const recording::RecordingError& error) {
  // The track file failure of the audio engine keeps its parts so the
  // interface can say which folder could not be written.
  static constexpr std::string_view kPrefix = "cannot open the ";
  static constexpr std::string_view kEnginePrefix = "audio-engine error: ";
  // The parts are cut out of the error's text, so this depends on its wording. "audio-engine
  // error: cannot open the mic track file /p/0001/mic.wav: No space left on device" gives the
  // track "mic", the folder "/p/0001" and the reason "No space left on device". If a piece is not
  // found, the whole text goes on as a plain recording error.
  std::string text = error.to_string();
  std::string_view cause = text;
  if (cause.starts_with(kEnginePrefix)) cause.remove_prefix(kEnginePrefix.size());
  if (error.kind() == recording::RecordingError::Kind::AudioEngine && cause.starts_with(kPrefix)) {
    std::string_view rest = cause.substr(kPrefix.size());
    auto track_end = rest.find(" track file ");
    if (track_end != std::string_view::npos) {
      std::string track(rest.substr(0, track_end));
      // 12 is the length of " track file " with both its spaces; the path starts right after it
      // and runs to the next ": ".
      std::string_view after = rest.substr(track_end + 12);
      auto path_end = after.find(": ");
      if (path_end != std::string_view::npos) {
        fs::path file(after.substr(0, path_end));
        // A bare file name has no parent, and then the name itself is reported rather than an
        // empty folder.
        std::string dir = file.has_parent_path() ? file.parent_path().string() : file.string();
        return AppError::track_file_open(std::move(track), std::move(dir),
                                         std::string(after.substr(path_end + 2)));
      }
    }
  }
  return AppError::recording(std::move(text));
}

// ---- start ----------------------------------------------------------------------

std::expected<records::SessionManifest, AppError> read_session_manifest(const fs::path& folder) {
  // The qualification matters: the bare name would call this very function. This wrapper turns the
  // store's text into a config error and leaves the text as it is.
  auto read = recording::read_session_manifest(folder);
  if (!read) return std::unexpected(AppError::config(std::move(read.error())));
  return std::move(*read);
}

std::expected<void, AppError> write_session_manifest(const fs::path& folder,
                                                     const records::SessionManifest& manifest) {
  // Encoding comes first, so a manifest that cannot be encoded is reported before anything is
  // stored.
  auto bytes = recording::encode_session_manifest(manifest);
  if (!bytes)
    return std::unexpected(
        AppError::config(fmt::format("encode manifest: {}", bytes.error().to_string())));
  recording::ManifestHandle handle{folder, manifest};
  if (auto stored = recording::store_session_manifest(handle, *bytes); !stored) {
    return std::unexpected(AppError::config(fmt::format("write manifest: {}", stored.error())));
  }
  return {};
}

std::expected<void, AppError> write_start_records(const fs::path& folder,
                                                  const StartRequest& request,
                                                  bool single_local_speaker, bool hour12,
                                                  const common::Clock& clock) {
  // Notes go to disk before the manifest names them, so a failure in between leaves a notes file
  // nobody refers to rather than a reference to a file that is missing. Nothing is rolled back in
  // this function: on an error the caller must remove, close or restore the folder.
  bool wrote_notes = false;
  if (request.notes_md && !request.notes_md->empty()) {
    std::vector<std::uint8_t> bytes(request.notes_md->begin(), request.notes_md->end());
    if (auto written = sealfile::write_session_bytes(folder / "notes.md", std::move(bytes));
        !written) {
      return std::unexpected(
          AppError::config(fmt::format("write notes.md: {}", written.error().display())));
    }
    wrote_notes = true;
  }
  auto manifest_written =
      recording::change_session_manifest(folder, [&](records::SessionManifest& manifest) {
        // Members the request left out are not touched, which keeps the values of a folder that
        // already held a session. single_local_speaker is the exception: it is written on each
        // start.
        if (request.meeting_id) manifest.meeting_id = *request.meeting_id;
        if (request.calendar_link) manifest.calendar = *request.calendar_link;
        if (wrote_notes) manifest.notes_md_relative = "notes.md";
        if (!request.attendees.empty()) manifest.attendees = request.attendees;
        manifest.single_local_speaker = single_local_speaker;
      });
  if (!manifest_written)
    return std::unexpected(AppError::config(std::move(manifest_written.error())));

  std::string title = request.title.value_or(std::string());
  const auto first = title.find_first_not_of(" \t\r\n\f\v");
  // Trims ASCII whitespace at both ends. The test for npos is needed because a title of blanks has
  // no first character to cut from; it becomes empty and is replaced below by the local time, such
  // as "14:05".
  title = first == std::string::npos
              ? std::string()
              : title.substr(first, title.find_last_not_of(" \t\r\n\f\v") - first + 1);
  if (title.empty()) title = format_clock_time(common::local_civil_now(clock), hour12);
  const auto now = static_cast<std::int64_t>(unix_now_secs(clock));
  // The title and the tag memberships carry the same second as their time of change. Tags already
  // in the record stay, since entries are added or overwritten one by one.
  auto edited = recording::edit_session_meta(folder, [&](records::SessionMeta& meta) {
    meta.title = records::Cell{title, now, {}};
    for (const std::string& tag : request.tag_ids)
      meta.tag_ids[tag] = records::Membership{true, now, {}};
  });
  if (!edited)
    return std::unexpected(AppError::config(fmt::format("write meta.json: {}", edited.error())));
  return {};
}

void close_failed_start(const fs::path& folder) {
  // Undoes a start in a folder that this start made; callers must rule out a folder that held a
  // session before or belongs to another writer, because this one may be deleted whole. A status
  // that cannot be read ends the work here, with nothing to remove or close.
  std::error_code ec;
  (void)fs::symlink_status(folder, ec);
  if (ec) return;
  // Removal is reserved for folders without recorded audio or the like. If it fails, control goes
  // on to the closing below, so what remains is at least marked as ended.
  if (recording::folder_holds_no_recording(folder)) {
    auto removed = syncsafe::remove_dir_all_retrying(folder);
    if (removed) return;
    TAMSU_WARN(kTarget, "recording: removing failed start {}: {}", folder.string(),
               removed.error().display());
  } else {
    TAMSU_WARN(kTarget,
               "recording: failed start {} holds files a recording made; closing it instead",
               folder.string());
  }
  auto loaded = recording::load_session_manifest(folder);
  if (!loaded) {
    TAMSU_WARN(kTarget, "recording: loading failed start {}: {}", folder.string(), loaded.error());
  } else {
    // The heartbeat's time is handed to the repair as the last sign of life of the recording. It
    // has to be read before the file is removed at the end; without one the repair works without
    // that time.
    std::optional<std::int64_t> beat;
    if (auto heartbeat = recording::read_heartbeat(folder / "heartbeat"))
      beat = static_cast<std::int64_t>(heartbeat->ts);
    if (auto repaired = recording::repair_manifest_from_wavs(*loaded, beat); !repaired) {
      TAMSU_WARN(kTarget, "recording: closing failed start {}: {}", folder.string(),
                 repaired.error());
    }
  }
  (void)syncsafe::remove_file_retrying(folder / "heartbeat");
}

namespace {

// The recorder found the session's name taken as it made the folder (a
// phone session's first import renamed into place since the id was
// picked): that folder is another writer's, never this start's to remove
// or close.
bool folder_taken_meanwhile(const AppError& error) {
  // The check compares the start of the error's text, so it relies on recording_error_to_app_error
  // passing that text on with nothing put in front.
  return error.kind == AppErrorKind::Recording &&
         std::string_view(error.text).starts_with(recording::RecordingError::kSessionDirExistsText);
}

// One start attempt; the caller holds the start gate.
std::expected<StartedCapture, AppError> start_capture_gated(
    profile::AppState& state, recording::ActiveRecordingHandle& handle, RecordingServices& services,
    const StartRequest& asked, bool hour12) {
  {
    // The lock covers just the look at the slot. It is let go before the wait for teardowns, which
    // can last for the whole of kTeardownWait and would otherwise hold up everyone who needs the
    // handle.
    auto lock = handle.lock();
    if (handle.slot()) return std::unexpected(AppError::already_recording());
  }
  const common::Clock& clock = *services.clock;
  if (!handle.teardowns->wait_for_zero(clock, kTeardownWait)) {
    TAMSU_WARN(kTarget, "recording: previous teardown still running after {}s; start refused",
               kTeardownWait.count());
    return std::unexpected(AppError::previous_recording_closing());
  }
  // Only tags the profile knows are assigned: a merged tag's survivor
  // stands in for it, a deleted or unknown one is left out.
  StartRequest request = asked;
  request.tag_ids =
      library::known_tag_ids_of(library::load_tag_resolution(state.profile_dir()), asked.tag_ids);
  if (request.tag_ids.size() != asked.tag_ids.size()) {
    TAMSU_WARN(kTarget, "recording: {} of {} requested tags are not known tags; not assigned",
               asked.tag_ids.size() - request.tag_ids.size(), asked.tag_ids.size());
  }
  const bool single = request.single_local_speaker.value_or(true);
  std::string session_id = request.session_id ? *request.session_id : new_session_id(state, clock);
  // The id may come from the caller, so the folder is derived through session_dir_for_id, which
  // can refuse it; an id such as "../escape" does not become a path.
  auto folder = session_dir_for_id(state.profile_dir(), session_id);
  if (!folder) return std::unexpected(folder.error());

  std::vector<std::string> attendee_names;
  for (const records::Attendee& attendee : request.attendees)
    attendee_names.push_back(attendee.display_name);
  // Tags that cannot be read give no hint terms; the recording goes on.
  auto tags = library::load_tags(state.profile_dir());
  // Holds a pointer to the local request, so the start is valid only during the call of
  // start_capture. The hint terms put attendee names before the tags' vocabulary.
  CaptureStart start{
      &request, session_id, *folder, single,
      transcript::distinct_hint_terms(
          {attendee_names, transcript::tag_vocabulary_terms(
                               tags ? tags->tags : std::vector<records::Tag>{}, request.tag_ids)})};
  const std::uint64_t created_at = unix_now_secs(clock);
  // A folder that held a session already is put back as it was when the
  // recording is cancelled; a record that cannot be read could not be.
  auto before = recording::take_folder_before(*folder);
  // Taken before start_capture, since that begins to write into the folder. An empty optional
  // inside means that no session was there, and this decides below between removing and restoring.
  if (!before) return std::unexpected(AppError::config(before.error()));
  std::unique_ptr<recording::KeyPin> pin =
      services.pin_session_key ? services.pin_session_key(*folder) : nullptr;

  auto started = services.start_capture(start);
  if (!started) {
    // A folder is closed only if it held no session before and the recorder did not find it taken.
    // The second test is needed because a folder that appears after take_folder_before looks, by
    // the first test alone, like one this start made.
    if (!*before && !folder_taken_meanwhile(started.error())) close_failed_start(*folder);
    return std::unexpected(started.error());
  }
  // Taken while the recorder is still at hand; later it moves into the slot, and the events belong
  // to the caller's forwarder.
  std::optional<runtime::Receiver<recording::LiveEvent>> live_events =
      started->recorder->take_live_events();
  TAMSU_INFO(kTarget, "recording: started session {} (live={}) @ {}", session_id,
             started->live_mode_label, created_at);

  if (auto written = write_start_records(*folder, request, single, hour12, clock); !written) {
    // A half-started session is stopped without finalizing and then closed
    // like any failed start, so nothing is left looking like a live one.
    (void)recording::stop_recorder(std::move(started->recorder), false);
    // The recorder is stopped before the folder is touched, so that it no longer writes into files
    // being removed or restored. The receiver, the profile restore and the key pin are let go
    // first as well, since no ActiveRecording exists yet that would do it.
    live_events.reset();
    if (started->bt_profile_restore) started->bt_profile_restore();
    pin.reset();
    if (!*before) {
      close_failed_start(*folder);
    } else if (auto restored =
                   recording::restore_folder_before(*folder, **before, *services.sleeper);
               !restored) {
      TAMSU_WARN(kTarget, "recording: restoring {} after a failed start: {}", folder->string(),
                 restored.error());
    }
    return std::unexpected(written.error());
  }

  // Started after the records are written, so the failure path above has no workers to stop.
  if (services.start_live_workers) services.start_live_workers(session_id, *folder, single);
  // Attendees become contacts; the recording does not depend on it.
  library::LibraryContext contacts;
  contacts.profile_dir = state.profile_dir();
  contacts.clock = &clock;
  for (const std::string& name : attendee_names) {
    if (auto contact = library::upsert_contact(contacts, name); !contact) {
      TAMSU_WARN(kTarget, "recording: keeping an attendee as a contact: {}", contact.error().text);
    }
  }

  auto active = std::make_unique<recording::ActiveRecording>();
  active->recorder = std::move(started->recorder);
  active->session_dir = *folder;
  active->recorded_ms = recording::recorded_duration_ms(*active->recorder);
  // The running clock is set only for a recorder that is in fact recording; in another state the
  // field stays empty and the shown time stands still.
  if (active->recorder->state() == records::RecorderState::Recording) {
    active->clock_running_since_unix_ms = unix_now_ms(clock);
  }
  active->live_mode_label = std::move(started->live_mode_label);
  active->bt_profile_restore = std::move(started->bt_profile_restore);
  active->session_key_pin = std::move(pin);
  active->created_at_unix_seconds = created_at;
  active->single_local_speaker = single;
  active->folder_before = std::move(*before);
  // A number of its own for each recording, by which the background tasks spawned for it are tied
  // to this one and not to a later one in the same slot.
  active->generation = handle.next_generation.fetch_add(1);

  StartedCapture result;
  // Built while the recording is still owned here. After the move into the slot, reading it would
  // need the handle's lock.
  result.snapshot = recording::build_recording_snapshot(*active);
  result.live_events = std::move(live_events);
  result.generation = active->generation;

  // Counted before the recording can be seen in the slot, so a stop that comes at once finds a
  // teardown to end. Until that end the next start waits in wait_for_zero.
  handle.teardowns->note();
  active->teardowns = handle.teardowns;
  {
    // Slot, generation and published snapshot change under one lock, so a reader holding it does
    // not see the new recording with the old generation.
    auto lock = handle.lock();
    handle.slot() = std::move(active);
    handle.active_generation.store(result.generation);
    handle.publish(result.snapshot);
  }
  return result;
}

}  // namespace

std::expected<StartedCapture, AppError> start_capture_session(
    profile::AppState& state, recording::ActiveRecordingHandle& handle, RecordingServices& services,
    const StartRequest& request, bool hour12) {
  // exchange makes the test and the raising one step: of two callers at the same moment just one
  // reads false. The loser returns before a gate exists and so leaves the flag up.
  if (handle.starting.exchange(true)) return std::unexpected(AppError::already_recording());
  StartGate gate(handle.starting);
  return start_capture_gated(state, handle, services, request, hour12);
}

std::expected<records::RecordingSnapshot, AppError> begin_recording(ShellPort& shell,
                                                                    const StartRequest& request) {
  auto state = shell.states().get<profile::AppState>();
  auto handle = shell.states().get<recording::ActiveRecordingHandle>();
  auto services = shell.states().get<RecordingServices>();
  if (!state || !handle || !services)
    return std::unexpected(AppError::recording("recording services missing"));
  // Held until the recording is in its slot, where a move sees it.
  auto writing =
      common::profile_writer_gate().enter("a recording is starting \u2014 wait until it is done");
  if (!writing) return std::unexpected(AppError::config(std::move(writing.error())));
  // Done after the writer gate is entered, so a start refused there leaves the preview meters
  // running.
  if (services->release_preview_meters) services->release_preview_meters();
  auto style = shell.states().get<ClockStyle>();
  const bool hour12 = style ? style->hour12.load() : true;
  // The gate stays up across the stale-device retry, so a suspend between
  // the two attempts still waits for the start; it is down before the
  // recording is announced.
  auto started = [&]() -> std::expected<StartedCapture, AppError> {
    if (handle->starting.exchange(true)) return std::unexpected(AppError::already_recording());
    StartGate gate(handle->starting);
    auto first = start_capture_gated(*state, *handle, *services, request, hour12);
    if (first) return first;
    // A device handle the system invalidated under us: the device list is
    // read afresh and the start tried once more.
    const std::string text = fmt_app_error(first.error());
    // The markers are searched for in the whole formatted error, wherever they stand. A failure
    // without one of them is returned after the first attempt.
    const bool stale = std::ranges::any_of(
        std::array<std::string_view, 3>{"-10851", "0x88890004", "AUDCLNT_E_DEVICE_INVALIDATED"},
        [&](std::string_view marker) { return text.find(marker) != std::string::npos; });
    if (!stale) return first;
    TAMSU_WARN(kTarget,
               "start_recording: stale device handle ({}); re-enumerating and retrying once", text);
    if (auto sources = shell.states().get<recording::AudioSources>())
      sources->default_mic_cache_clear();
    (void)shell.emit_all("audio-sources-changed", "null");
    if (services->reenumerate) services->reenumerate(1);
    // The last attempt, whatever its error says. It runs through all the checks again, and a
    // request without a session id has a new one picked.
    return start_capture_gated(*state, *handle, *services, request, hour12);
  }();
  if (!started) return std::unexpected(started.error());
  emit_recording_snapshot(shell, started->snapshot);
  // The id is read from the folder in the snapshot, because the request may have left it out and
  // had it chosen during the start.
  const std::string id =
      recording::folder_session_id(started->snapshot.session_root).value_or(std::string());
  emit_library_changed(shell, LibraryChangeKind::Added, id);
  if (services->spawn_task) {
    // The tasks keep a plain pointer to the shell and one to the sleeper, so both have to outlive
    // them. The receiver goes into a shared_ptr, which keeps the closure copyable although the
    // receiver is moved out of it when the task runs.
    ShellPort* app = &shell;
    const std::uint64_t generation = started->generation;
    common::Sleeper* sleeper = services->sleeper;
    services->spawn_task(
        [app, generation, sleeper] { run_recording_watch(*app, generation, *sleeper); });
    if (started->live_events) {
      auto receiver = std::make_shared<runtime::Receiver<recording::LiveEvent>>(
          std::move(*started->live_events));
      services->spawn_task([app, generation, id, receiver] {
        run_live_event_forwarder(*app, std::move(*receiver), generation, id);
      });
    }
  }
  return started->snapshot;
}

// ---- clock style, small commands ----------------------------------------------------

std::string format_clock_time(const common::CivilTime& time, bool hour12) {
  if (!hour12) return fmt::format("{}:{:02}", time.hour, time.minute);
  // The 12-hour form maps 0 and 12 both to 12 and tells them apart by the suffix: 0:07 is "12:07
  // AM", 12:00 is "12:00 PM" and 14:05 is "2:05 PM". The 24-hour form above pads just the minutes,
  // hence "9:05".
  int hour = time.hour % 12;
  if (hour == 0) hour = 12;
  return fmt::format("{}:{:02} {}", hour, time.minute, time.hour < 12 ? "AM" : "PM");
}

std::expected<JsonText, AppError> read_live_transcript(const profile::AppState& state,
                                                       std::string_view session_id) {
  auto folder = session_dir_for_id(state.profile_dir(), session_id);
  if (!folder) return std::unexpected(folder.error());
  const fs::path path = *folder / "live_transcript.jsonl";
  std::error_code ec;
  // A session without live lines is an ordinary case and answers an empty list. The same answer is
  // given when the path is no regular file or cannot be looked at.
  if (!fs::is_regular_file(path, ec)) return JsonText{"[]"};
  auto lines = records::read_live_transcript_file(path);
  if (!lines) {
    return std::unexpected(
        AppError::config(fmt::format("read live transcript: {}", lines.error().display())));
  }
  auto text = json::write_json_compact(*lines, [](json::Writer& w, const auto& list) {
    w.begin_list();
    for (const records::LiveTranscriptLine& line : list) {
      // Interim lines are drafts and are left out, so the list can be empty although the file has
      // lines.
      if (!line.final) continue;
      w.begin_object();
      w.member("track", records::track_label(line.track));
      w.member("start_ms", line.start_ms);
      w.member("end_ms", line.end_ms);
      w.member("text", line.text);
      w.end_object();
    }
    w.end_list();
  });
  if (!text) return std::unexpected(app_error_from_json(text.error()));
  return JsonText{std::move(*text)};
}

}  // namespace tamsu::app
