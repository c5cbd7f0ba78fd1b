// Which streaming recognizer transcribes a recording live, and which one
// stands by. Decided once at start from the installed speech models and the
// machine's Whisper tuning; building and loading the clients is the live
// pipeline's business, so the choice is a plan only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/models/catalogue.hpp"
#include "tamsu/providers-local/speech_models.hpp"
#include "tamsu/providers-local/whisper_streaming.hpp"
#include "tamsu/records/machine_settings.hpp"

namespace tamsu::models {

// One installed speech model, the active one first, then catalogue order;
// batch transcription chooses its engine from the same rows.
using LiveEngineKind = providers_local::SpeechModelKind;
using SpeechModelRow = providers_local::SpeechModelRow;

struct LiveEnginePlan {
  LiveEngineKind kind = LiveEngineKind::Whisper;
  // What the snapshot shows: the back end actually built for Whisper, the
  // catalogue entry's display name for the transducer.
  std::string label;
  // What live transcript lines carry as their model.
  std::string model;
  std::filesystem::path model_path;
  // Whisper only.
  std::optional<std::string> language;
  std::uint32_t window_cap_ms = 0;
  std::uint32_t threads = 0;
  std::vector<std::uint64_t> hop_ladder_ms;
  std::optional<std::string> initial_prompt;
};

struct LiveEngineChoice {
  LiveEnginePlan primary;
  std::optional<LiveEnginePlan> fallback;
};

inline constexpr const char* kWhisperLiveModelName = "whisper (CPU)";
inline constexpr const char* kOsManagedModelName = "Apple SpeechAnalyzer";

// Threads of live Whisper: the setting (`wanted`, 0 for automatic) capped
// at the processors, else half of them within 1–6 (2 when they can't be
// counted).
std::uint32_t live_whisper_threads(std::uint32_t wanted, std::optional<std::uint32_t> cpus);

// The live Whisper client's options for a Whisper plan: its model, language,
// prompt, window cap, threads (at least one) and hop ladder.
providers_local::WhisperStreamingOptions whisper_streaming_options(const LiveEnginePlan& plan);

// `cpus`: the available processors, none when they can't be counted.
std::optional<LiveEngineChoice> choose_live_engines(const std::vector<SpeechModelRow>& rows,
                                                    const records::WhisperTune& tune,
                                                    const std::vector<std::string>& hint_terms,
                                                    std::optional<std::uint32_t> cpus);
// The installed speech models of this machine (the model port's body):
// presence of the catalogue's files in the models folder and the folders
// the application ships models in, the machine's active model first.
std::vector<SpeechModelRow> installed_asr_model_rows(const records::MachineSettings& machine,
                                                     const std::filesystem::path& models_dir);

// Where recordings and batch transcription learn the installed models; the
// program answers from its own catalogue.
using SpeechModelRowsPort = std::function<std::vector<SpeechModelRow>(
    const records::MachineSettings&, const std::filesystem::path& models_dir)>;

// The primary's label, or "off".
std::string live_label_for(const std::optional<LiveEngineChoice>& choice);

// The installed speech models as recording start and finalization take
// them (the body of `CaptureDevices::asr_model_rows`): `models::
// asr_model_rows` over the catalogue, this machine's active setting, the
// models folder and the override folders of the environment.
std::vector<SpeechModelRow> catalogue_asr_model_rows(const models::Catalogue& catalogue,
                                                     const records::MachineSettings& machine,
                                                     const std::filesystem::path& models_dir);

}  // namespace tamsu::models
