// The speech models as the interface sees them: one row per catalogue row
// (the operating system's engine left out), which of them transcription
// uses, choosing one and deleting one. Nothing is cached: every call looks
// at the folders again, so a model copied in or removed by hand shows at
// once.
//
// A copy "ships with the program" when the override folder of its kind
// (TAMSU_WHISPER_MODEL_DIR, TAMSU_NEMOTRON_MODEL_DIR, which start-up points
// at the program's own model folders) holds it complete; only then is it
// the bundled floor that deletion leaves alone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/models/catalogue.hpp"
#include "tamsu/models/download_queue.hpp"

namespace tamsu::models {

// One listed row; its JSON form keeps this member order.
struct AsrModelRow {
  std::string id;
  // "whisper", "nemotron", "speechanalyzer" or "llm", by the row's kind.
  std::string engine;
  std::string display;
  bool installed = false;
  // The model transcription uses now (the first of `asr_model_rows`).
  bool active = false;
  bool bundled_floor = false;
  // A copy in the models folder, complete or not.
  bool profile_copy = false;
  bool multilingual = false;
  std::uint64_t bytes = 0;
  std::string license;
  std::string license_url;
  bool operator==(const AsrModelRow&) const = default;
};

std::string_view model_engine_name(ModelKind kind);

// The row's copy in the models folder (the Whisper file, the transducer
// folder under "nemotron"), existence only.
std::optional<std::filesystem::path> profile_copy_path(const ModelRegistryEntry& row,
                                                       const std::filesystem::path& models_dir);

// The override folder of the row's kind holds a complete copy.
bool ships_with_program(const ModelRegistryEntry& row, const ModelDirOverrides& overrides);

std::vector<AsrModelRow> list_asr_model_rows(const Catalogue& catalogue,
                                             const std::optional<std::string>& active,
                                             const std::filesystem::path& models_dir,
                                             const ModelDirOverrides& overrides);

// The rows as a compact JSON array, the form of `list_asr_models` and of
// "models:changed".
std::string asr_model_rows_json(const std::vector<AsrModelRow>& rows);

// Whether `id` may become the active model: "unknown ASR model {}", "model
// {} is not installed" (Config).
[[nodiscard]] std::expected<void, QueueError> check_selectable_asr_model(
    const Catalogue& catalogue, std::string_view id, const std::filesystem::path& models_dir,
    const ModelDirOverrides& overrides);

struct AsrModelDeletion {
  const Catalogue* catalogue = &compiled_catalogue();
  std::filesystem::path models_dir;
  ModelDirOverrides overrides;
  // The queue whose entry of the model goes first; none: nothing queued.
  DownloadQueue* queue = nullptr;
  // This machine's active setting now, and clearing it (the save's error
  // text on failure).
  std::function<std::optional<std::string>()> active;
  std::function<std::expected<void, std::string>()> clear_active;
};

// Cancels the model's download, removes the models folder's copy (never an
// override folder's) and clears the active setting when no copy is left.
// Fails with "unknown ASR model {}", "OS-managed models can't be deleted",
// the queue's error, "only the bundled copy exists; nothing to delete", "{}
// is still installing. Cancel that first, then delete it." (a download still
// holds the model), "delete model: {}", "delete model dir: {}", or the save
// error of the clearing (Io).
[[nodiscard]] std::expected<void, QueueError> delete_asr_model(const AsrModelDeletion& deletion,
                                                               std::string_view id);

}  // namespace tamsu::models
