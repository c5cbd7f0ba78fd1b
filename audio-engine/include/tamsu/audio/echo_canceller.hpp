// The echo canceller: one WebRTC audio processing module (AEC3, full mode,
// with its high-pass filter) per canceller, fed 10 ms frames of 16 kHz mono
// audio: the far end (what the computer played) through the render stream
// first, then the near end (the microphone) through the capture stream. The
// live pipeline runs it frame by frame; the per-chunk pass after a recording
// cancels whole tracks with `cancel_track_echo` (below).
//
//   auto canceller = EchoCanceller::create();
//   if (!canceller) return fail(canceller.error().to_string());
//   for each 160-sample frame pair:
//     auto cleaned = canceller->process_frame(near, far);   // 160 near samples
//
// The library's own logging to standard error is switched off when the first
// canceller is made.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::audio {

// Samples per frame: 10 ms at 16 kHz.
inline constexpr std::size_t kAecFrameSamples = 160;
inline constexpr std::uint32_t kAecSampleRate = 16000;
using AecFrame = std::array<std::int16_t, kAecFrameSamples>;

// The canceller's error.
struct AecError {
  enum class Kind : std::uint8_t { InvalidFrame, Module };
  Kind kind = Kind::Module;
  std::uint64_t expected = 0;
  std::uint64_t got = 0;
  // The processing module's status code (Module only).
  int module_code = -1;

  static AecError invalid_frame(std::uint64_t expected, std::uint64_t got);
  static AecError module(int code);
  // "invalid frame: expected {} samples, got {}", or "audio processing
  // module: WebRTC AudioProcessing error: {}" with the code's name.
  std::string to_string() const;
};

// The name of a processing module status code; unknown codes are
// "Unspecified error".
std::string_view aec_module_error_name(int code);

// What the module reports about its work so far; each value is absent until
// the module has measured it.
struct AecStatistics {
  std::optional<std::uint32_t> delay_ms;
  // Echo return loss and its enhancement, in dB.
  std::optional<double> erl_db;
  std::optional<double> erle_db;
  std::optional<double> residual_echo_likelihood;
};

class EchoCanceller {
 public:
  // A module that cannot be created at all is "Null pointer".
  [[nodiscard]] static std::expected<EchoCanceller, AecError> create();

  EchoCanceller(EchoCanceller&&) noexcept;
  EchoCanceller& operator=(EchoCanceller&&) noexcept;
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;
  ~EchoCanceller();

  // The near frame with the echo of the far frame removed. Each must hold
  // exactly 160 samples (the near frame is checked first). Samples travel as
  // sample ÷ 32768 and come back × 32768, clamped and truncated toward zero.
  // Flush-to-zero and denormals-are-zero are on while the module runs. The
  // module hands the near end back a few milliseconds late (its block
  // framing): the frame that comes out ends that much before the one that
  // went in, and starts with the end of the frame before it.
  [[nodiscard]] std::expected<AecFrame, AecError> process_frame(std::span<const std::int16_t> near,
                                                                std::span<const std::int16_t> far);

  [[nodiscard]] AecStatistics statistics() const;

 private:
  struct Module;
  explicit EchoCanceller(std::unique_ptr<Module> module);
  std::unique_ptr<Module> module_;
};

// How many samples late a canceller hands a near-end sample back (the
// module's block framing; 128 at 16 kHz): measured once on a fresh module,
// 0 when none can be made.
std::size_t aec_output_latency();

// Frames the track canceller keeps running after the far end fell silent,
// the silent frame that stops it included (990 ms of hang-over).
inline constexpr std::uint32_t kAecHangOverFrames = 100;

// A recorded microphone track with the far end's echo cancelled.
struct TrackEchoCancelled {
  // As many samples as the microphone track.
  std::vector<std::int16_t> samples;
  // The track's frames, and those the canceller ran on.
  std::uint64_t frames_total = 0;
  std::uint64_t frames_cancelled = 0;
};

// Cancels the echo of `far` (the far end, already aligned: far sample i
// belongs with microphone sample i) in a whole recorded microphone track,
// 160-sample frames from the start, the last one zero-filled and cut back to
// the track's length. A frame runs through the canceller when its far-end
// frame holds a non-zero sample, and for 99 frames after the last such
// frame; the others, and every frame past the far end's end, pass through
// raw. The module hands its output back a few milliseconds late; the track
// takes that lateness out, so every cancelled sample keeps its place (and
// the far end's alignment) and a stretch's last samples are pushed out of
// the module before the raw frames after it.
//
// The module starts from an unknown echo path: until its adaptive filter has
// converged, or it has heard several seconds of far end without finding any
// echo of it (a microphone that does not hear the speakers), it takes all
// sound under the far end for an echo as loud as the far end and suppresses
// it, the user's words included. A live call has to live with that; a
// recorded track need not. The canceller first goes over the frames it will
// run on once, its output dropped, and then cancels the track from its
// start with what it learned there.
//
// A far end that starts later than the microphone is given as it is, with
// `far_starts_at` the microphone sample its first sample belongs with: the
// same as `far_starts_at` zeros before it, without a copy of the track.
[[nodiscard]] std::expected<TrackEchoCancelled, AecError> cancel_track_echo(
    std::span<const std::int16_t> mic, std::span<const std::int16_t> far,
    std::size_t far_starts_at = 0);

}  // namespace tamsu::audio
