// The recorder's own steps: what reaches into a Recorder's fields, the one
// name its public header befriends. Private to the library, but for the
// testing target's `Access`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "tamsu/recording/recorder.hpp"

namespace tamsu::recording {

// The steps of start-up, chunk switching and stop that reach into the
// recorder's fields.
struct RecorderSteps {
  struct OpenedChunk {
    std::uint32_t index = 0;
    std::int64_t started = 0;                     // wall time, as stored
    std::chrono::steady_clock::time_point since;  // for the chunk's age
  };
  struct PreparedChunk {
    OpenedChunk chunk;
    std::filesystem::path mic_path;
    std::filesystem::path system_path;
  };
  // The next chunk's folder, made past every folder already on disk.
  static Result<PreparedChunk> prepare_chunk(Recorder& recorder);
  static Result<OpenedChunk> open_capture_chunk(Recorder& recorder);
  static Result<void> record_opened_chunk(Recorder& recorder, const OpenedChunk& opened);
  // The answer to the rotation asked of capture: the old chunk closed in the
  // manifest, the new one entered. Old files capture could not finish are
  // the rotation's error, and their chunk keeps no end in the manifest.
  static Result<bool> finish_rotation(Recorder& recorder, audio::OpenChunkResult answer);
  // `close_open_chunk`; with `files_finished` false the entry gets its
  // counts but no end: an unfinished chunk, which finalization and the
  // repair measure from its files.
  static Result<void> close_chunk_entry(Recorder& recorder, bool files_finished);
  // Before a pause or a stop: a rotation still on its way is given up when
  // capture has not taken it up, else waited for (at most `limit`) and
  // entered.
  static Result<void> settle_rotation(Recorder& recorder, std::chrono::milliseconds limit);
  // Closes capture's chunk for a pause or a stop. A close capture did not
  // answer in time, or could not finish the files of, still closes the
  // chunk in the manifest, with what the files hold; only a capture that is
  // gone is an error. Whether the files were closed in time (false: their
  // disk holds them up).
  static Result<bool> close_capture_chunk(Recorder& recorder);
  // `live_end_lost`: the live pipeline was let go without the recording's
  // end, counted as a hole in the live transcript.
  static Result<void> finalize_manifest(Recorder& recorder, bool live_end_lost);
  static Result<void> stop_capture(Recorder& recorder);
  // A recording that ends muted unmutes its microphone in the sound server.
  static void give_back_muted_mic(Recorder& recorder);
  // Start-up, in its order.
  struct LiveLinks {
    runtime::Sender<audio::DeviceEvent> device_events;
    runtime::Sender<AudioNotice> notices;
    runtime::Receiver<MicChange> mic_changes;
    LevelProfile profile;
  };
  static Result<std::unique_ptr<Recorder>> create_session(const RecorderConfig& config);
  static void start_heartbeat(Recorder& recorder, const RecorderConfig& config);
  static Result<void> start_capture_loop(Recorder& recorder, const RecorderConfig& config,
                                         runtime::Sender<audio::DeviceEvent> device_events);
  static LevelProfile describe_microphone(Recorder& recorder, const RecorderConfig& config);
  static Result<void> start_live_pipeline(Recorder& recorder, const RecorderConfig& config,
                                          LiveLinks links);
  static void watch_devices(Recorder& recorder, RecorderConfig& config,
                            const runtime::Sender<audio::DeviceEvent>& device_events);
  static void start_supervision(Recorder& recorder, const RecorderConfig& config,
                                runtime::Receiver<audio::DeviceEvent> events,
                                runtime::Sender<MicChange> mic_changes,
                                runtime::Sender<AudioNotice> notice_tx,
                                runtime::Receiver<AudioNotice> notice_rx);
  // What the testing target's RecorderProbe reads and makes; defined there.
  struct Access;
};

}  // namespace tamsu::recording
