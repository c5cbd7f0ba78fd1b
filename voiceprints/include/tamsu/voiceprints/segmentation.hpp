// The speaker-segmentation model (segmentation-3.0.onnx) over 10 s windows
// that slide by a step, feeding each window's per-frame speaker
// probabilities to a TurnAccumulator.
//
//   auto model = load_segmentation_model();
//   StreamingSegmenter segmenter(1.0F);
//   for (auto piece : pieces) if (auto ok = segmenter.push_samples(*model, piece); !ok) return
//   ok.error(); auto turns = std::move(segmenter).finish(*model, frames / 16000.0);
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tamsu/onnx/onnx.hpp"
#include "tamsu/voiceprints/error.hpp"
#include "tamsu/voiceprints/powerset.hpp"
#include "tamsu/voiceprints/turns.hpp"

namespace tamsu::voiceprints {

inline constexpr std::size_t kSegmentationWindow = 160000;  // 10 s at 16 kHz

// One session and one zeroed 10 s input buffer, refilled for each window.
// Used by one thread at a time.
struct SegmentationModel {
  onnx::Session session;
  std::vector<float> input;
};

// voiceprint_model_dir()/segmentation-3.0.onnx at the basic optimisation
// level, with at most four "voiceprint-ort" workers and one inter-op thread.
[[nodiscard]] std::expected<SegmentationModel, VoiceprintError> load_segmentation_model();

// The first 160000 samples (zero-padded when fewer) through the model.
// Decode "segmentation output shape {shape}" unless the output is [_, _, 7].
[[nodiscard]] std::expected<void, VoiceprintError> segment_window(
    SegmentationModel& model, std::span<const float> samples,
    std::vector<SpeakerProbabilities>& probabilities);

class StreamingSegmenter {
 public:
  // A negative or NaN step counts as one sample; the step must not exceed
  // the window. With `concurrent_windows` above 1, that many full windows
  // are gathered and run at once on the finalize pool (the model's session
  // takes concurrent runs), then added in their order: the same turns,
  // sooner, for a pass over a whole file. Live use keeps 1, so every window
  // counts as soon as it is full.
  explicit StreamingSegmenter(float step_seconds, std::size_t concurrent_windows = 1);

  // Samples at full scale ±1. Every time 10 s are buffered a window runs and
  // the buffer moves on by the step. After an error the segmenter is
  // abandoned.
  [[nodiscard]] std::expected<void, VoiceprintError> push_samples(SegmentationModel& model,
                                                                  std::span<const float> samples);
  // Runs the buffered tail as one more (zero-padded) window, then the turns.
  [[nodiscard]] std::expected<TurnSet, VoiceprintError> finish(SegmentationModel& model,
                                                               double duration_seconds) &&;

  const TurnAccumulator& accumulator() const { return accumulator_; }
  std::uint64_t samples_pushed() const { return samples_pushed_; }

 private:
  // Runs the gathered windows and adds them in order.
  [[nodiscard]] std::expected<void, VoiceprintError> flush(SegmentationModel& model);

  std::size_t concurrent_ = 1;
  std::vector<std::vector<float>> gathered_;
  std::vector<float> buffer_;
  std::size_t step_ = 1;
  std::vector<SpeakerProbabilities> probabilities_;
  TurnAccumulator accumulator_;
  std::uint64_t windows_ = 0;
  std::uint64_t samples_pushed_ = 0;
};

}  // namespace tamsu::voiceprints
