// The one way the voice models are opened: the file checked first (so a
// missing model reads as such, not as an onnxruntime failure), then the
// session with the caller's optimisation level and threading. Idle workers
// sleep rather than spin: the models run beside a recording and live
// transcription, and a recorder waiting for audio must leave the processors
// alone.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "tamsu/onnx/onnx.hpp"
#include "tamsu/voiceprints/error.hpp"

namespace tamsu::voiceprints {

struct VoiceSessionSettings {
  onnx::GraphOptimization level = onnx::GraphOptimization::Basic;
  // Intra-op workers as "voiceprint-ort" threads of ours; none: onnxruntime's
  // own threading.
  std::optional<int> worker_threads;
  std::optional<int> inter_op_threads;
};

[[nodiscard]] std::expected<onnx::SessionOptions, VoiceprintError> voice_session_options(
    const VoiceSessionSettings& settings);

[[nodiscard]] std::expected<onnx::Session, VoiceprintError> open_voice_session(
    const std::filesystem::path& path, const VoiceSessionSettings& settings);

}  // namespace tamsu::voiceprints
