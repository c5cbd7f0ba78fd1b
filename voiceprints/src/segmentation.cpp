/*
 * Runs the segmentation model over audio in overlapping windows and turns the results into speaker
 * turns. Pushed samples gather in a buffer; each time it fills, the window is run at once or set
 * aside for a parallel batch, and the buffer slides on by one step. Per-frame probabilities go to
 * the accumulator with the window's index, which fixes their place in time, so windows must be
 * added in order. Finishing runs whatever is left and consumes the segmenter.
 */
#include "tamsu/voiceprints/segmentation.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/voiceprints/encoder.hpp"
#include "tamsu/voiceprints/models.hpp"
#include "voice_session.hpp"

namespace tamsu::voiceprints {
namespace {

constexpr std::size_t kMostThreads = 4;
constexpr std::int64_t kClasses = 7;

// The finalization's CPU budget, as the encoder's; every second of audio is
// seen by ten windows, so a few workers and no more.
int segmentation_threads() {
  // At least one worker, at most four, whatever the budget says.
  return static_cast<int>(
      std::clamp<std::size_t>(runtime::finalize_thread_count(), 1, kMostThreads));
}

}  // namespace

std::expected<SegmentationModel, VoiceprintError> load_segmentation_model() {
  const VoiceSessionSettings settings{.level = onnx::GraphOptimization::Basic,
                                      .worker_threads = segmentation_threads(),
                                      .inter_op_threads = 1};
  auto session = open_voice_session(voiceprint_model_dir() / kSegmentationModelFile, settings);
  if (!session) return std::unexpected(session.error());
  // The input is sized to a full window here; segment_window copies into it without resizing.
  return SegmentationModel{std::move(*session), std::vector<float>(kSegmentationWindow, 0.0F)};
}

namespace {

// One full window through the session, which several threads may run at
// once, each with its own input.
std::expected<void, VoiceprintError> run_window(const onnx::Session& session,
                                                std::span<const float> input,
                                                std::vector<SpeakerProbabilities>& probabilities) {
  const auto& inputs = session.inputs();
  const std::string name = inputs.empty() ? "waveform" : inputs.front().name;
  // The shape always claims a full window, so `input` must hold exactly kSegmentationWindow
  // samples.
  const std::vector<onnx::Input> feed = {
      onnx::Input::f32(name, input, {1, 1, static_cast<std::int64_t>(kSegmentationWindow)})};
  auto outputs = session.run(feed);
  if (!outputs) return std::unexpected(runtime_error(outputs.error()));
  if (outputs->empty()) {
    return std::unexpected(VoiceprintError{VoiceprintErrorKind::Decode, "no output tensor"});
  }
  const onnx::Tensor& output = outputs->front();
  auto values = output.f32();
  if (!values) return std::unexpected(runtime_error(values.error()));
  // Checked before the rows are cut: a [1, 589, 4] output holds 2356 values, which would otherwise
  // be read as 336 meaningless rows of seven.
  if (output.shape.size() != 3 || output.shape[2] != kClasses) {
    return std::unexpected(VoiceprintError{
        VoiceprintErrorKind::Decode,
        fmt::format("segmentation output shape [{}]", fmt::join(output.shape, ", "))});
  }
  powerset_to_speakers(*values, probabilities);
  return {};
}

}  // namespace

std::expected<void, VoiceprintError> segment_window(
    SegmentationModel& model, std::span<const float> samples,
    std::vector<SpeakerProbabilities>& probabilities) {
  const std::size_t n = std::min(samples.size(), kSegmentationWindow);
  // The buffer still holds the previous window. Clearing it pads a short window with silence;
  // samples beyond a full window are ignored.
  std::fill(model.input.begin(), model.input.end(), 0.0F);
  std::copy_n(samples.begin(), n, model.input.begin());
  return run_window(model.session, model.input, probabilities);
}

// Zero concurrent windows is taken as one. The accumulator gets the step in model frames, while
// the buffer below slides by samples.
StreamingSegmenter::StreamingSegmenter(float step_seconds, std::size_t concurrent_windows)
    : concurrent_(std::max<std::size_t>(concurrent_windows, 1)),
      accumulator_(static_cast<double>(step_seconds) / kSegmentationFrameSeconds) {
  // At 16 kHz a 1 s step is 16000 samples. The step is capped at the window length, so the erase
  // in push_samples never reaches past the buffer's end.
  const float samples = std::trunc(16000.0F * step_seconds);
  // A NaN compares false and keeps the one-sample step.
  if (samples >= 1.0F) step_ = std::min(static_cast<std::size_t>(samples), kSegmentationWindow);
  buffer_.reserve(kSegmentationWindow);
}

std::expected<void, VoiceprintError> StreamingSegmenter::push_samples(
    SegmentationModel& model, std::span<const float> samples) {
  samples_pushed_ += samples.size();
  while (!samples.empty()) {
    // One push may fill several windows or none; the loop takes only what completes the current
    // one.
    const std::size_t room = kSegmentationWindow - buffer_.size();
    const std::size_t take = std::min(room, samples.size());
    buffer_.insert(buffer_.end(), samples.begin(),
                   samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (buffer_.size() < kSegmentationWindow) continue;
    if (concurrent_ == 1) {
      if (auto done = segment_window(model, buffer_, probabilities_); !done) return done;
      accumulator_.add_window(windows_++, probabilities_);
    } else {
      // A copy, since the buffer slides on before the batch is run.
      gathered_.push_back(buffer_);
      if (gathered_.size() == concurrent_) {
        if (auto done = flush(model); !done) return done;
      }
    }
    // The rest stays as the start of the next window: with 160000-sample windows and a 16000 step,
    // 144000 samples are kept.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(step_));
  }
  return {};
}

std::expected<void, VoiceprintError> StreamingSegmenter::flush(SegmentationModel& model) {
  std::vector<std::vector<SpeakerProbabilities>> results(gathered_.size());
  std::vector<std::optional<VoiceprintError>> failures(gathered_.size());
  // Each task writes only its own slot in `results` and `failures`, so no lock is needed. The
  // shared `model.input` is not used here.
  auto ran = runtime::for_each_on_finalize_pool(gathered_.size(), [&](std::size_t i) {
    if (auto done = run_window(model.session, gathered_[i], results[i]); !done) {
      failures[i] = done.error();
    }
  });
  if (!ran)
    return std::unexpected(VoiceprintError{VoiceprintErrorKind::Runtime, ran.error().text()});
  // Tasks may end in any order, but the windows are added, and errors reported, in the order they
  // were gathered.
  for (std::size_t i = 0; i < gathered_.size(); ++i) {
    if (failures[i]) return std::unexpected(*failures[i]);
    accumulator_.add_window(windows_++, results[i]);
  }
  gathered_.clear();
  return {};
}

std::expected<TurnSet, VoiceprintError> StreamingSegmenter::finish(SegmentationModel& model,
                                                                   double duration_seconds) && {
  // Gathered windows come first, because the last partial window must take the index after them.
  if (auto done = flush(model); !done) return std::unexpected(done.error());
  // What remains is padded to a full window. After 250000 samples at a 1 s step, six windows have
  // run and 154000 samples are left, which become window 6, starting at 6 s. With nothing buffered
  // the model is not run.
  if (!buffer_.empty()) {
    if (auto done = segment_window(model, buffer_, probabilities_); !done) {
      return std::unexpected(done.error());
    }
    accumulator_.add_window(windows_++, probabilities_);
  }
  return std::move(accumulator_).finish_turns(duration_seconds);
}

}  // namespace tamsu::voiceprints
