// Which batch engine transcribes a session, and loading it: the installed
// model the settings chose when it is there, else the first installed one
// in preference order; or a Whisper file the caller names by its catalogue
// id, which must lie in the profile's models folder.
//
//   EngineChoice choice;
//   choice.rows = rows_from_the_model_port;  choice.models_dir = profile / "models";
//   choice.hint_terms = {"Alice", "Bob"};
//   auto engine = select_asr_engine(choice);   // nothing loaded yet for the transducer
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/providers-local/speech.hpp"
#include "tamsu/providers-local/speech_models.hpp"
#include "tamsu/providers-local/transducer.hpp"
#include "tamsu/runtime/cancellation.hpp"

namespace tamsu::transcribe {

// A failure of a transcription pass, by the kind the command layer shows.
struct TranscribeError {
  enum class Kind { SessionNotFound, Io, Config, ModelMissing, Provider };
  Kind kind = Kind::Config;
  // The session id for SessionNotFound, the model file's name for
  // ModelMissing, else the message.
  std::string text;

  static TranscribeError of(Kind kind, std::string text) { return {kind, std::move(text)}; }
  bool operator==(const TranscribeError&) const = default;
};

using EngineHandle = std::shared_ptr<const providers_local::BatchEngine>;

// Loads the transducer for one slot from its folder with this many encoder
// threads; the programs that run onnxruntime give
// `transducer_batch_loader`, so that only they link it.
using TransducerLoaderFactory = std::function<providers_local::LiveTransducerLoader(
    const std::filesystem::path& folder, std::uint32_t threads)>;

inline constexpr const char* kNoModelInstalled =
    "No transcription model is installed. Install one in Settings \u2192 Providers.";

// The transducer's slots and the threads of each, from the processors this
// process may use and the available memory: half the processors (T, at
// least 1) give at most T/2 slots (1 to 4); each slot is budgeted 800 MiB
// above a 2 GiB reserve; threads per slot T / slots, at most 4.
struct TransducerPool {
  std::size_t slots = 1;
  std::uint32_t threads = 1;
  bool operator==(const TransducerPool&) const = default;
};
TransducerPool transducer_pool_size(std::size_t processors,
                                    std::optional<std::uint64_t> mem_available);

// "Meeting context — A, B." or none without terms.
using providers_local::whisper_initial_prompt;

struct EngineChoice {
  // The installed models, most preferred first (the model port's answer).
  std::vector<providers_local::SpeechModelRow> rows;
  std::filesystem::path models_dir;
  // A Whisper catalogue id ("ggml-small.en.bin") to use instead of the
  // rows; resolved in `models_dir` only.
  std::optional<std::string> model_override;
  std::vector<std::string> hint_terms;
  // Unset: a transducer row gives Config "this build has no transducer
  // engine".
  TransducerLoaderFactory transducer_loader;
  // The machine, for the transducer's pool; the real figures by default.
  std::function<std::size_t()> processors;
  std::function<std::optional<std::uint64_t>()> mem_available;
  // A Whisper model's load stops at it.
  runtime::CancellationToken cancel = runtime::CancellationToken::none();
};

// Errors: Config kNoModelInstalled; Config "unknown transcription model {}"
// for an override that is no Whisper catalogue id; Config "model file {}
// lies outside the models folder" for one that resolves elsewhere; those of
// load_whisper_engine.
[[nodiscard]] std::expected<EngineHandle, TranscribeError> select_asr_engine(
    const EngineChoice& choice);

// Errors: ModelMissing with the file's name when it is no regular file
// (before the load, or once a load that waited for another model's failed);
// Config "load whisper model: {}" with the loader's text. The load stops
// at `cancel`.
[[nodiscard]] std::expected<EngineHandle, TranscribeError> load_whisper_engine(
    const std::filesystem::path& path, const std::vector<std::string>& hint_terms,
    const runtime::CancellationToken& cancel = runtime::CancellationToken::none());

}  // namespace tamsu::transcribe
