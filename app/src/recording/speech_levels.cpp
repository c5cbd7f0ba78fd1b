/*
 * Measures how loud a person speaks into a microphone, stores that level per device in the profile
 * directory, and lets the interface pin, clear and list the levels. Calibration finds the PipeWire
 * node, switches a Bluetooth headset to a microphone profile if needed, listens, and records a
 * sample only when enough speech was heard. Both writers go through one update function that takes
 * the edit as a callback, while the list only reads. The command functions at the end take the
 * profile directory from the app state and turn results into JSON replies.
 */
#include "tamsu/app/recording/speech_levels.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tamsu/audio/bt_profile.hpp"
#include "tamsu/audio/capture.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/audio/wav_writer.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/bt_prefs.hpp"
#include "tamsu/recording/speech_level_store.hpp"
#include "tamsu/transcript/energy_gate.hpp"

namespace tamsu::app {

namespace {

constexpr std::string_view kTarget = "tamsu_app";
// Captured samples are labelled with this rate and not resampled here, so a replacement capture
// function must deliver 16000 samples per second too.
constexpr std::uint32_t kCalibrationRate = 16000;
constexpr float kOverrideLowDbfs = -60.0f;
constexpr float kOverrideHighDbfs = 0.0f;

// Shared by both writers, so a failed save reads the same to the interface whether it came from a
// calibration or an override.
AppError save_error(const syncsafe::IoError& error) {
  return AppError::config(fmt::format("save speech levels: {}", error.display()));
}

}  // namespace

std::expected<void, audio::AudioError> CalibrationOptions::default_calibration_capture(
    const audio::AudioSource& source, std::uint64_t seconds,
    std::shared_ptr<audio::SampleBuffer> buffer) {
  return audio::capture_one(source, seconds, 0, buffer);
}

namespace {

// Restores a headset's profile when it goes, however the job ended.
class ProfileRestore {
 public:
  // Takes an empty flip as well, so the caller needs no separate path for microphones that were
  // not switched; the destructor then does nothing.
  explicit ProfileRestore(std::optional<audio::ProfileFlip> flip) : flip_(std::move(flip)) {}
  // A copy would restore the same profile a second time, possibly while the other owner is still
  // listening.
  ProfileRestore(const ProfileRestore&) = delete;
  ProfileRestore& operator=(const ProfileRestore&) = delete;
  ~ProfileRestore() {
    if (flip_) audio::restore_bt_profile(*flip_);
  }

 private:
  std::optional<audio::ProfileFlip> flip_;
};

// Finds the node, moves a headset to a microphone profile and listens.
std::expected<std::shared_ptr<audio::SampleBuffer>, AppError> calibration_capture_job(
    const std::filesystem::path& profile_dir, std::uint32_t source_id,
    const CalibrationOptions& options) {
  // The graph is read afresh for each job because node ids come and go with the devices; an id the
  // interface got earlier may no longer be there.
  auto graph = audio::snapshot_pipewire_graph();
  if (!graph)
    return std::unexpected(
        AppError::recording(fmt::format("list sources: {}", graph.error().to_string())));
  auto node = std::find_if(graph->begin(), graph->end(),
                           [&](const audio::AudioSource& s) { return s.id == source_id; });
  if (node == graph->end())
    return std::unexpected(AppError::recording(fmt::format("mic source {} not found", source_id)));
  // A copy, because a profile switch below replaces it with the headset's new microphone node.
  audio::AudioSource source = *node;
  // The preference is kept per machine and device, so a headset pinned to CVSD after a codec
  // downshift is opened the same way here.
  const bool prefer_cvsd =
      recording::bt_node_prefers_cvsd(profile_dir, options.machine_slug, source.node_name);
  auto switched = audio::ensure_bt_mic_profile(source.node_name, prefer_cvsd);
  if (!switched) return std::unexpected(AppError::recording(switched.error().to_string()));
  std::optional<audio::ProfileFlip> flip;
  // There are two layers: an error ended the job above, and an empty value means no other node has
  // to be used. Only a filled one changes which source is captured.
  if (*switched) {
    source = (*switched)->mic;
    flip = (*switched)->flip;
  }
  // Must stand between the switch and the capture: from here on a return, a capture error or an
  // exception all put the headset's profile back.
  ProfileRestore restore(std::move(flip));
  auto buffer = std::make_shared<audio::SampleBuffer>();
  auto captured =
      options.capture(source, static_cast<std::uint64_t>(options.listen.count()), buffer);
  // The buffer may already hold audio when the capture fails. It is dropped with the error, so a
  // microphone unplugged halfway never yields a level.
  if (!captured)
    return std::unexpected(
        AppError::recording(fmt::format("calibration capture: {}", captured.error().to_string())));
  return buffer;
}

}  // namespace

std::expected<float, AppError> calibrate_speech_level(const std::filesystem::path& profile_dir,
                                                      std::uint32_t source_id,
                                                      const std::string& device,
                                                      const CalibrationOptions& options) {
  // The command runs on the blocking pool; a fault that escapes the eight
  // seconds of listening is the job's failure, not the pool thread's.
  std::expected<std::shared_ptr<audio::SampleBuffer>, AppError> job =
      std::unexpected(AppError::config("calibration task failed: unknown fault"));
  // By the time a handler runs, unwinding has already destroyed the job's locals, so the headset's
  // profile is restored before the error is reported.
  try {
    job = calibration_capture_job(profile_dir, source_id, options);
  } catch (const std::exception& fault) {
    job =
        std::unexpected(AppError::config(fmt::format("calibration task failed: {}", fault.what())));
  } catch (...) {
    job = std::unexpected(AppError::config("calibration task failed: unknown fault"));
  }
  if (!job) return std::unexpected(job.error());
  std::shared_ptr<audio::SampleBuffer> buffer = std::move(*job);
  // The PipeWire capture is never voice-processed by the system.
  const bool voice_processed = false;

  transcript::DecodedTrack track{{}, kCalibrationRate};
  {
    // The capture function was given a share of this buffer, so its samples are touched only under
    // its mutex. Moving them out avoids copying the whole recording and leaves the shared buffer
    // empty.
    const std::lock_guard lock(buffer->mutex);
    track.samples = std::move(buffer->samples);
  }
  // No level means too little speech. Returning before the update keeps silence from being stored
  // as a very quiet voice.
  const auto level = transcript::measure_mic_speech_level(track);
  if (!level)
    return std::unexpected(
        AppError::config("Calibration didn't hear enough speech — keep talking while it listens."));

  // Whole Unix seconds from the injected clock. A clock set before 1970 gives a negative count,
  // which the sample below stores as 0.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(options.clock->wall_now().time_since_epoch())
          .count();
  records::LevelSample sample{std::max<std::int64_t>(now, 0),
                              std::nullopt,
                              records::LevelSource::Calibration,
                              *level,
                              std::nullopt,
                              voice_processed};
  // The callback hands back the result of the record step, and the device name is the key under
  // which the sample is kept.
  auto saved = recording::update_speech_levels(profile_dir, [&](records::SpeechLevels& store) {
    return records::record_level_sample(store, device, sample);
  });
  if (!saved) return std::unexpected(save_error(saved.error()));
  TAMSU_INFO(kTarget, "speech-level calibration: {:.1f} dBFS for '{}'", *level, device);
  return *level;
}

// An empty value clears the pin; it is passed on as empty and not clamped. A number is limited to
// -60 to 0 dBFS while still a double, so 5 is stored as 0, -80 as -60, and -20.5 stays as it is.
std::expected<void, AppError> set_speech_level_override_of(const std::filesystem::path& profile_dir,
                                                           const std::string& device,
                                                           std::optional<double> dbfs) {
  std::optional<float> level;
  if (dbfs)
    level = static_cast<float>(std::clamp<double>(*dbfs, kOverrideLowDbfs, kOverrideHighDbfs));
  auto saved = recording::update_speech_levels(profile_dir, [&](records::SpeechLevels& store) {
    return records::set_speech_level_override(store, device, level);
  });
  if (!saved) return std::unexpected(save_error(saved.error()));
  return {};
}

// Writes one object per stored device, in the store's order. The member names and their order are
// what the tests compare literally, and missing values are written as null so that each row has
// the same members.
JsonText speech_levels_list_json(const std::filesystem::path& profile_dir) {
  const auto store = records::read_speech_levels(profile_dir);
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.begin_list();
  for (const auto& [key, device] : store.devices) {
    // The lookup with true wins; false is tried only if that finds nothing. A device can still
    // have no effective level, and then both the level and its source are null.
    auto effective = recording::find_device_levels(store, key, true);
    if (!effective) effective = recording::find_device_levels(store, key, false);
    w.begin_object();
    w.member("device", key);
    w.key("effective_dbfs");
    if (effective) {
      w.write_f32(effective->dbfs);
    } else {
      w.write_null();
    }
    w.key("source");
    if (effective) {
      w.write_string(recording::level_origin_name(effective->origin));
    } else {
      w.write_null();
    }
    // Counts the stored samples only, so a device that was merely pinned shows 0 here beside its
    // override.
    w.member("samples", static_cast<std::uint64_t>(device.history.size()));
    w.key("override_dbfs");
    if (device.override_dbfs) {
      w.write_f32(*device.override_dbfs);
    } else {
      w.write_null();
    }
    w.end_object();
  }
  w.end_list();
  auto text = std::move(w).finish();
  // If the writer reports an error the reply is still valid JSON: an empty list, the same text as
  // for a store without devices.
  return JsonText{text ? std::move(*text) : std::string("[]")};
}

// Blocks for as long as the listening lasts. The measured level is not in the reply, which is null
// on success; the interface sees it through the list command.
CommandResult calibrate_speech_level_command(CommandContext& ctx) {
  auto state = ctx.state<profile::AppState>();
  CalibrationOptions options;
  // Without the slug the capture job could not look up this machine's codec preference for a
  // headset.
  options.machine_slug = state->machine_slug();
  auto level = calibrate_speech_level(state->profile_dir(), ctx.u32("sourceId"), ctx.text("device"),
                                      options);
  if (!level) return std::unexpected(level.error());
  return JsonText{"null"};
}

CommandResult speech_level_set_override_command(CommandContext& ctx) {
  // A missing dbfs and an explicit null both arrive as empty and clear the pin.
  auto done = set_speech_level_override_of(ctx.state<profile::AppState>()->profile_dir(),
                                           ctx.text("device"), ctx.optional_number("dbfs"));
  if (!done) return std::unexpected(done.error());
  return JsonText{"null"};
}

CommandResult speech_levels_list_command(CommandContext& ctx) {
  return speech_levels_list_json(ctx.state<profile::AppState>()->profile_dir());
}

}  // namespace tamsu::app
