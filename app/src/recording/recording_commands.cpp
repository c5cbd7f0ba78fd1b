// The recording's command rows: each reads its arguments and shared objects
// and calls the routines of the folder's adapters.
#include "tamsu/app/recording/recording_commands.hpp"

#include <string_view>
#include <utility>

#include "tamsu/app/commands.hpp"
#include "tamsu/app/events.hpp"
#include "tamsu/app/recording/audio_sources.hpp"
#include "tamsu/app/recording/mic_meter.hpp"
#include "tamsu/app/recording/recording_control.hpp"
#include "tamsu/app/recording/recording_devices.hpp"
#include "tamsu/app/recording/speech_levels.hpp"
#include "tamsu/app/window_ops.hpp"

namespace tamsu::app {
namespace {

// Builds the tables of commands for recording, microphone meters, speech levels and audio sources,
// each row pairing a name, argument types and needed states with a handler. The handlers written
// here fetch shared objects from the context, call a routine, and turn its error into a
// CommandFailure or its result into JSON text. Pause and resume share one path that also announces
// the new snapshot, and stop and cancel share another. Time comes from the clock in
// RecordingServices if one is set, otherwise from the real clock, so tests can supply their own.
const common::Clock& clock_of(CommandContext& ctx) {
  auto services = ctx.shell().states().get<RecordingServices>();
  return services && services->clock ? *services->clock : common::real_clock();
}

// An empty snapshot means that no recording runs and becomes the text null, which the rows' reply
// type allows for.
CommandResult snapshot_json(const std::optional<records::RecordingSnapshot>& snapshot) {
  return JsonText{records::serialize_recording_snapshot(snapshot)};
}

// Pauses or resumes, then tells the window and the tray. The answer is the name returned by the
// change, as a JSON string; the snapshot travels separately as an event.
CommandResult change_and_announce(CommandContext& ctx, bool pause) {
  auto state = ctx.state<profile::AppState>();
  auto handle = ctx.state<recording::ActiveRecordingHandle>();
  const common::Clock& clock = clock_of(ctx);
  auto name = pause ? pause_active_session(*state, *handle, clock)
                    : resume_active_session(*state, *handle, clock);
  if (!name) {
    // A change that failed part way (the manifest could not be written)
    // has moved the recorder all the same: the window and the tray are told
    // the state it is in. A refusal that moved nothing announces nothing.
    const std::optional<records::RecordingSnapshot> shown = handle->published();
    // Compares the state last published with the one the recorder is in now. If "recording" was
    // published and the pause took hold before the error, the two differ and the snapshot goes
    // out; if both still say "recording", nothing is sent. The caller gets the error in either
    // case.
    if (auto snapshot = recording::active_recording_snapshot(*handle, clock);
        snapshot && (!shown || shown->state != snapshot->state))
      emit_recording_snapshot(ctx.shell(), snapshot);
    return std::unexpected(CommandFailure(std::move(name.error())));
  }
  // After a success there is no comparison. If the recording has ended in the meantime the
  // snapshot is empty, nothing is sent, and the name is still returned.
  if (auto snapshot = recording::active_recording_snapshot(*handle, clock))
    emit_recording_snapshot(ctx.shell(), snapshot);
  return json_string_text(*name);
}

// Short form for rows whose handler is written in place. It leaves reply unset, so a row made with
// it needs an entry in the replies table of recording_command_rows.
CommandDef row(std::string_view name, CommandMode mode, std::vector<ArgSpec> args,
               std::vector<std::string_view> states, bool plain, CommandHandler handler) {
  return CommandDef{.name = name,
                    .mode = mode,
                    .args = std::move(args),
                    .states = std::move(states),
                    .plain_errors = plain,
                    .handler = std::move(handler)};
}

// These rows name their own reply and use handlers from other files, so they do not pass through
// row() or the replies table.
void append_recording_device_rows(std::vector<CommandDef>& rows) {
  rows.push_back(CommandDef{
      .name = "switch_recording_mic",
      .mode = CommandMode::Async,
      .args = {{"sourceId", ArgType::U32}},
      .states = {"AppState", "ActiveRecordingHandle"},
      .plain_errors = false,
      .handler = switch_recording_mic_command,
      .reply = "null",
  });
  rows.push_back(CommandDef{
      .name = "set_mic_muted",
      .mode = CommandMode::Async,
      .args = {{"muted", ArgType::Bool}},
      .states = {"ActiveRecordingHandle"},
      .plain_errors = false,
      .handler = set_mic_muted_command,
      .reply = "null",
  });
}

}  // namespace

// Not part of audio_command_rows, so whoever registers the commands has to add this list on its
// own.
std::vector<CommandDef> audio_source_command_rows() {
  std::vector<CommandDef> rows;
  rows.push_back(CommandDef{
      .name = "list_audio_sources",
      .mode = CommandMode::Async,
      .args = {},
      .states = {},
      .plain_errors = false,
      .handler = list_audio_sources_command,
      .reply = "AudioSource[]",
  });
  return rows;
}

// Works in three steps: add the rows, fill in their replies by name, then append the device rows
// that already carry theirs.
std::vector<CommandDef> recording_command_rows() {
  std::vector<CommandDef> rows;
  // Declares no states, unlike pause and resume: begin_recording is given the whole shell and
  // looks up what it needs there. The type passed to ctx.record has to be the one that
  // kStartRequestArg describes.
  rows.push_back(
      row("start_recording", CommandMode::Async, {{"req", ArgType::Record, &kStartRequestArg}}, {},
          false, [](CommandContext& ctx) -> CommandResult {
            auto snapshot = begin_recording(ctx.shell(), ctx.record<StartRequest>("req"));
            if (!snapshot) return std::unexpected(CommandFailure(std::move(snapshot.error())));
            return snapshot_json(*snapshot);
          }));
  // The flag picks the direction: true pauses, and false in the next row resumes.
  rows.push_back(row("pause_recording", CommandMode::Async, {},
                     {"AppState", "ActiveRecordingHandle"}, false,
                     [](CommandContext& ctx) { return change_and_announce(ctx, true); }));
  rows.push_back(row("resume_recording", CommandMode::Async, {},
                     {"AppState", "ActiveRecordingHandle"}, false,
                     [](CommandContext& ctx) { return change_and_announce(ctx, false); }));
  rows.push_back(row("stop_recording", CommandMode::Async, {}, {"ActiveRecordingHandle"}, false,
                     [](CommandContext& ctx) -> CommandResult {
                       // Does not announce anything itself, unlike the pause path; stop_or_cancel
                       // gets the shell for whatever the end of a recording requires. On success
                       // it yields the session folder's path, which is the answer.
                       auto folder = stop_or_cancel(ctx.shell(),
                                                    *ctx.state<recording::ActiveRecordingHandle>(),
                                                    FinishMode::Stop);
                       if (!folder)
                         return std::unexpected(CommandFailure(std::move(folder.error())));
                       return json_string_text(*folder);
                     }));
  rows.push_back(row("cancel_recording", CommandMode::Async, {}, {"ActiveRecordingHandle"}, false,
                     [](CommandContext& ctx) -> CommandResult {
                       // The same routine as for a stop, told apart by the finish mode alone. The
                       // value it returns is dropped and the answer is null, because a cancelled
                       // recording leaves no folder to point to.
                       auto done = stop_or_cancel(ctx.shell(),
                                                  *ctx.state<recording::ActiveRecordingHandle>(),
                                                  FinishMode::Cancel);
                       if (!done) return std::unexpected(CommandFailure(std::move(done.error())));
                       return JsonText{"null"};
                     }));
  // These two answer from what the recording last published: the window
  // thread never waits on the recording's lock, which a pause or a chunk's
  // manifest update holds across file work.
  rows.push_back(row("recording_snapshot", CommandMode::Sync, {}, {"ActiveRecordingHandle"}, true,
                     [](CommandContext& ctx) -> CommandResult {
                       return snapshot_json(
                           ctx.state<recording::ActiveRecordingHandle>()->published());
                     }));
  // Does not end the recording. It brings the window forward and sends it the finish event, and
  // the recording runs on until a stop or cancel command arrives.
  rows.push_back(row("finish_recording", CommandMode::Sync, {}, {"ActiveRecordingHandle"}, false,
                     [](CommandContext& ctx) -> CommandResult {
                       auto handle = ctx.state<recording::ActiveRecordingHandle>();
                       // A generation of 0 stands for no active recording. Reading this one number
                       // avoids the recording's lock, which matters because the row is
                       // synchronous. The results of the two calls that follow are ignored, so the
                       // answer is null even if the window could not be shown.
                       if (handle->active_generation.load() == 0)
                         return std::unexpected(CommandFailure(AppError::not_recording()));
                       (void)present_window(ctx.shell());
                       (void)ctx.shell().emit_to("main", "tamsu://recording/finish", "null");
                       return JsonText{"null"};
                     }));
  rows.push_back(row("default_recording_title", CommandMode::Sync, {}, {"ClockStyle"}, true,
                     [](CommandContext& ctx) -> CommandResult {
                       // The title is the local time of day, written in the 12-hour or 24-hour
                       // style last stored by set_clock_hour12. A changed style shows from the
                       // next title on.
                       return json_string_text(
                           format_clock_time(common::local_civil_now(clock_of(ctx)),
                                             ctx.state<ClockStyle>()->hour12.load()));
                     }));
  rows.push_back(row("set_clock_hour12", CommandMode::Sync, {{"hour12", ArgType::Bool}},
                     {"ClockStyle"}, true, [](CommandContext& ctx) -> CommandResult {
                       // Only stores the flag; a title that was already handed out keeps its form.
                       ctx.state<ClockStyle>()->hour12.store(ctx.boolean("hour12"));
                       return JsonText{"null"};
                     }));
  rows.push_back(row("meeting_detection_support", CommandMode::Sync, {}, {}, true,
                     [](CommandContext& ctx) -> CommandResult {
                       // Looked up directly and not declared among the row's states, because it
                       // may be absent. Absent and present but unconnected give the same answer:
                       // not supported, with a reason the interface can show.
                       auto detection = ctx.shell().states().get<desktop::MeetingDetection>();
                       if (detection && detection->connected.load()) {
                         return JsonText{R"({"supported":true,"reason":null})"};
                       }
                       return JsonText{R"({"supported":false,"reason":"needs PipeWire"})"};
                     }));
  rows.push_back(row("read_live_transcript", CommandMode::Async, {{"sessionId", ArgType::Text}},
                     {"AppState"}, false, [](CommandContext& ctx) -> CommandResult {
                       // The lines come back ready to send, so they are moved into the answer
                       // without the string quoting that the stop row applies to its path.
                       auto lines = read_live_transcript(*ctx.state<profile::AppState>(),
                                                         ctx.text("sessionId"));
                       if (!lines) return std::unexpected(CommandFailure(std::move(lines.error())));
                       return std::move(*lines);
                     }));
  // What each row answers, in the interface contract's vocabulary.
  const std::pair<std::string_view, std::string_view> replies[] = {
      {"start_recording", "RecordingSnapshot | null"},
      {"pause_recording", "string"},
      {"resume_recording", "string"},
      {"stop_recording", "string"},
      {"cancel_recording", "null"},
      {"recording_snapshot", "RecordingSnapshot | null"},
      {"finish_recording", "null"},
      {"default_recording_title", "string"},
      {"set_clock_hour12", "null"},
      {"meeting_detection_support", "MeetingDetectionSupport"},
      {"read_live_transcript", "LiveTranscriptLine[]"},
  };
  // Matches on the exact name. A row without an entry in the table keeps the reply it was built
  // with, and an entry without a row has no effect, so a renamed command has to change in both
  // places.
  for (CommandDef& def : rows) {
    for (const auto& [name, reply] : replies) {
      if (def.name == name) def.reply = reply;
    }
  }
  // Appended after the loop because these rows have set their replies already and have no entry in
  // the table.
  append_recording_device_rows(rows);
  return rows;
}

// The start names a request and a source, the stop only the request, so the interface has to keep
// the requestId it started with. Both work on the one PreviewMeterRegistry.
std::vector<CommandDef> mic_meter_command_rows() {
  std::vector<CommandDef> rows;
  rows.push_back(CommandDef{
      .name = "start_mic_meter",
      .mode = CommandMode::Async,
      .args = {{"requestId", ArgType::Text}, {"sourceId", ArgType::U32}},
      .states = {"PreviewMeterRegistry"},
      .plain_errors = true,
      .handler = start_mic_meter_command,
      .reply = "null",
  });
  rows.push_back(CommandDef{
      .name = "stop_mic_meter",
      .mode = CommandMode::Async,
      .args = {{"requestId", ArgType::Text}},
      .states = {"PreviewMeterRegistry"},
      .plain_errors = true,
      .handler = stop_mic_meter_command,
      .reply = "null",
  });
  return rows;
}

// The two rows that change a level identify the microphone by its device text, and calibration
// also takes a source id to listen to.
std::vector<CommandDef> speech_level_command_rows() {
  std::vector<CommandDef> rows;
  rows.push_back(CommandDef{
      .name = "calibrate_speech_level",
      .mode = CommandMode::Async,
      .args = {{"sourceId", ArgType::U32}, {"device", ArgType::Text}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = calibrate_speech_level_command,
      .reply = "null",
  });
  // The level is an optional number, so the handler has to cope with a call that brings none.
  rows.push_back(CommandDef{
      .name = "speech_level_set_override",
      .mode = CommandMode::Async,
      .args = {{"device", ArgType::Text}, {"dbfs", ArgType::OptionalNumber}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = speech_level_set_override_command,
      .reply = "null",
  });
  rows.push_back(CommandDef{
      .name = "speech_levels_list",
      .mode = CommandMode::Async,
      .args = {},
      .states = {"AppState"},
      .plain_errors = true,
      .handler = speech_levels_list_command,
      .reply = "SpeechLevel[]",
  });
  return rows;
}

// Joins the meter and speech level rows, meters first.
std::vector<CommandDef> audio_command_rows() {
  std::vector<CommandDef> rows = mic_meter_command_rows();
  // The list returned by the call lives until the loop ends and is then thrown away, so its rows
  // can be moved out instead of copied. Inside the loop, row means the element and hides the
  // helper function of the same name.
  for (CommandDef& row : speech_level_command_rows()) rows.push_back(std::move(row));
  return rows;
}
}  // namespace tamsu::app
