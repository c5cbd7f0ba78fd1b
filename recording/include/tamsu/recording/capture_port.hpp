// What the recorder needs of the capture loop: the capture engine's own
// messages (its ready handshake, its commands and the requests that wait for
// their answers) and the thread body that runs the loop. The capture
// engine's PipeWire loop is the one the program runs; tests run a generator
// loop behind the same command channel (testing/fake_capture.hpp).
#pragma once

#include <chrono>
#include <expected>
#include <functional>

#include "tamsu/audio/capture.hpp"
#include "tamsu/recording/errors.hpp"

namespace tamsu::recording {

using audio::CapturedFrame;
using audio::CaptureParams;
using audio::CaptureReady;
using audio::FrameSender;
using audio::TrackChunkCounters;

// How long the recorder waits for the capture loop to open or close a chunk.
inline constexpr std::chrono::seconds kOpenChunkLimit{10};
// How long a stop (or a pause) waits for the chunk's files to be closed: a
// close is done within a quantum and a write, and a disk that does not
// answer must not hold up the stop; the files are then finished by capture
// once the disk answers, and the manifest counts what they hold so far.
inline constexpr std::chrono::milliseconds kCloseChunkLimit{500};

// The capture thread's body: success after Stop, or why capture could not be
// set up or failed. Returning before sending CaptureReady fails start-up.
using CaptureThreadMain = std::function<std::expected<void, RecordingError>(CaptureParams)>;

// The capture engine's PipeWire loop.
CaptureThreadMain pipewire_capture_main();

}  // namespace tamsu::recording
