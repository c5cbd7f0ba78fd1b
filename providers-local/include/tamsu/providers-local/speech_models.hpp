// The installed speech models as recording start and batch transcription
// see them: one row per model found on this machine, most preferred first.
//
//   auto rows = installed_speech_models(machine.asr.active, profile / "models",
//                                       model_dir_overrides());
//   if (!rows.empty()) use(rows.front());   // the effective model
//
// Only presence is checked here (a regular file for Whisper, a folder with
// the transducer's five files); sizes and digests are the model catalogue's.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::providers_local {

enum class SpeechModelKind { Whisper, Transducer, OsManaged };

struct SpeechModelRow {
  SpeechModelKind kind = SpeechModelKind::Whisper;
  std::string catalogue_id;
  std::string display_name;
  // The Whisper file, or the transducer's folder.
  std::filesystem::path install_path;

  bool operator==(const SpeechModelRow&) const = default;
};

inline constexpr std::string_view kTransducerModelId =
    "nemotron-speech-streaming-en-0.6b-560ms-int8";
inline constexpr std::string_view kTransducerDisplayName = "Nemotron Speech Streaming 0.6B (int8)";
// The transducer set's folder under the models folder.
inline constexpr std::string_view kTransducerFolder = "nemotron";
inline constexpr std::array<std::string_view, 5> kTransducerFiles = {
    "encoder.int8.onnx", "encoder.int8.onnx.data", "decoder.onnx", "joiner.onnx", "tokens.txt"};

struct WhisperCatalogueEntry {
  std::string_view id;
  std::string_view display_name;
};
// The Whisper files in catalogue order; each id is also the file name.
inline constexpr std::array<WhisperCatalogueEntry, 10> kWhisperCatalogue = {{
    {"ggml-tiny.bin", "Tiny"},
    {"ggml-tiny.en.bin", "Tiny (English)"},
    {"ggml-base.bin", "Base"},
    {"ggml-base.en.bin", "Base (English)"},
    {"ggml-small.bin", "Small"},
    {"ggml-small.en.bin", "Small (English)"},
    {"ggml-medium.bin", "Medium"},
    {"ggml-medium.en.bin", "Medium (English)"},
    {"ggml-large-v3.bin", "Large v3"},
    {"ggml-large-v3-turbo.bin", "Large v3 Turbo"},
}};

// Whether the id names a Whisper file of the catalogue.
bool is_whisper_catalogue_id(std::string_view id);

// Further folders the application ships models in
// (TAMSU_WHISPER_MODEL_DIR, TAMSU_NEMOTRON_MODEL_DIR).
struct ModelDirOverrides {
  std::optional<std::filesystem::path> whisper_dir;
  std::optional<std::filesystem::path> transducer_dir;
};
ModelDirOverrides model_dir_overrides();

// The installed models: the active one when installed, then the
// transducer, then "ggml-base.en.bin", then the rest in catalogue order.
// An active id that is not installed is passed over (the setting is the
// caller's and stays as it is).
std::vector<SpeechModelRow> installed_speech_models(const std::optional<std::string>& active,
                                                    const std::filesystem::path& models_dir,
                                                    const ModelDirOverrides& overrides);

}  // namespace tamsu::providers_local
