/*
 * Builds onnxruntime session options from the caller's settings and opens a model file with them.
 * Each step can fail, and the first failure is returned at once, so no half-configured options
 * reach a session.
 */
#include "voice_session.hpp"

#include "tamsu/voiceprints/encoder.hpp"
#include "tamsu/voiceprints/models.hpp"

namespace tamsu::voiceprints {
namespace {

// Stack size for each worker thread, 2 MiB.
constexpr std::size_t kThreadStackBytes = 2 * 1024 * 1024;

}  // namespace

std::expected<onnx::SessionOptions, VoiceprintError> voice_session_options(
    const VoiceSessionSettings& settings) {
  auto options = onnx::SessionOptions::create();
  if (!options) return std::unexpected(runtime_error(options.error()));
  if (auto done = options->set_graph_optimization(settings.level); !done) {
    return std::unexpected(runtime_error(done.error()));
  }
  // Without a worker count neither call is made, so thread creation and thread number both stay
  // with onnxruntime.
  if (settings.worker_threads) {
    if (auto done = options->use_application_threads(kWorkerThreadName, kThreadStackBytes); !done) {
      return std::unexpected(runtime_error(done.error()));
    }
    if (auto done = options->set_intra_op_threads(*settings.worker_threads); !done) {
      return std::unexpected(runtime_error(done.error()));
    }
  }
  if (settings.inter_op_threads) {
    if (auto done = options->set_inter_op_threads(*settings.inter_op_threads); !done) {
      return std::unexpected(runtime_error(done.error()));
    }
  }
  // Applied whatever the settings hold. Config entries are strings, hence "0" and not a number.
  if (auto done = options->add_config_entry("session.intra_op.allow_spinning", "0"); !done) {
    return std::unexpected(runtime_error(done.error()));
  }
  // The value sits inside a local expected, so without the move the return would ask for a copy.
  return std::move(*options);
}

std::expected<onnx::Session, VoiceprintError> open_voice_session(
    const std::filesystem::path& path, const VoiceSessionSettings& settings) {
  // This error is passed on as it is, while onnxruntime's own errors go through runtime_error.
  if (auto checked = check_model_file(path); !checked) return std::unexpected(checked.error());
  auto options = voice_session_options(settings);
  if (!options) return std::unexpected(options.error());
  auto session = onnx::Session::from_file(path, *options);
  if (!session) return std::unexpected(runtime_error(session.error()));
  return std::move(*session);
}

}  // namespace tamsu::voiceprints
