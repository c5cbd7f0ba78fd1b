// The model catalogue: the speech models and the built-in language model the
// program can download, each file with its exact size and pinned SHA-256,
// and where each row lives inside a models folder. The compiled catalogue
// (`compiled_catalogue`) is the product's; tests pass one of their own with
// generated models and loopback addresses.
//
// Every file must carry a pin: a row whose digests or address a build has
// not filled refuses to download ("catalogue pin missing for {id}") rather
// than skipping the check.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tamsu::models {

inline constexpr std::string_view kBuiltinModelId = "gemma-4-e4b-it-q4";
inline constexpr std::string_view kTransducerId = "nemotron-speech-streaming-en-0.6b-560ms-int8";

inline constexpr std::string_view kVoiceModelsId = "voice-models";
inline constexpr std::string_view kSearchModelId = "search-model";

// FileSet: files from the hub, each under the name the program reads, all
// installed together as one folder of the models folder.
enum class ModelKind { SingleFile, Directory, OsManaged, LanguageModel, FileSet };

struct ModelFile {
  std::string name{};
  // 64 lower-case hexadecimal digits; empty when no build pinned it.
  std::string sha256{};
  std::uint64_t size_bytes = 0;
  // Where the file is published below the row's base, when that differs
  // from `name` (another repository, another file name).
  std::string source{};
};

struct ModelRegistryEntry {
  std::string id{};
  std::string display_name{};
  std::string license{};
  std::string license_url{};
  std::vector<ModelFile> files{};
  std::vector<std::string> platforms{};
  std::uint64_t size_bytes = 0;
  ModelKind kind = ModelKind::SingleFile;
  bool multilingual = false;
  // FileSet rows: the models folder's subfolder the files go to.
  std::string install_folder{};
};

struct Catalogue {
  // MODEL_REGISTRY: the speech models, in the order lists show them.
  std::vector<ModelRegistryEntry> models;
  // LLM_REGISTRY: the built-in language model.
  std::vector<ModelRegistryEntry> llm;
  // The voice models and the search model.
  std::vector<ModelRegistryEntry> sets;
  // Where each row's files are fetched: base, "/" and the file name. Empty:
  // not set by this build.
  std::string whisper_base_url;
  std::string transducer_base_url;
  std::string llm_base_url;
  std::string hub_base_url;
  // The CA bundle downloads trust; none: the system's.
  std::optional<std::filesystem::path> ca_file;
  // How long the download queue waits before it tries a failed download
  // again; none: the queue's own delay.
  std::optional<std::chrono::milliseconds> retry_delay;
};

// The product's catalogue; lives for the whole run.
const Catalogue& compiled_catalogue();

// The row of `models` whose id equals `id` byte for byte; null when none.
// The language-model table is not searched.
const ModelRegistryEntry* find_registry_entry(const Catalogue& catalogue, std::string_view id);
// The row of `llm` whose id equals `id`; null when none.
const ModelRegistryEntry* find_llm_entry(const Catalogue& catalogue, std::string_view id);
// The row of `sets` whose id equals `id`; null when none.
const ModelRegistryEntry* find_model_set(const Catalogue& catalogue, std::string_view id);
// Whether the set's folder in the models folder holds every file at its
// pinned size with a matching marker.
bool model_set_installed(const ModelRegistryEntry& row, const std::filesystem::path& models_dir);
// The digest of "ggml-{size}.bin".
std::optional<std::string> whisper_sha256_for_size(const Catalogue& catalogue,
                                                   std::string_view size_name);
// SingleFile and Directory: folder/id; LanguageModel: folder/id/first file;
// FileSet: folder/install_folder; OsManaged: none.
std::optional<std::filesystem::path> model_install_path(const ModelRegistryEntry& row,
                                                        const std::filesystem::path& folder);

enum class FilesCheck { Complete, Incomplete };
struct FilesCheckError {
  std::filesystem::path path;
  std::error_code error;
};
// Sizes only: a file of the right size counts as present.
[[nodiscard]] std::expected<FilesCheck, FilesCheckError> check_model_files(
    const ModelRegistryEntry& row, const std::filesystem::path& folder);
// False on any failure, and for an empty list.
bool model_files_complete(const std::filesystem::path& folder, const std::vector<ModelFile>& files);

// The words that begin the failure of a row this build cannot download.
inline constexpr std::string_view kPinMissingText = "catalogue pin missing";

// The row's address base in this catalogue, when every file carries a
// 64-digit pin and the base is set; else "catalogue pin missing for {id}".
[[nodiscard]] std::expected<std::string, std::string> pinned_base_url(
    const Catalogue& catalogue, const ModelRegistryEntry& row);

// The marker a finished download leaves: "{id}.verified" beside a Whisper
// file, ".verified" inside a folder row's folder. It holds one line per
// file, "{sha256}  {name}", so a copy that was never verified (or a torn
// one of the right size) does not count as installed.
std::filesystem::path verified_marker_path(const ModelRegistryEntry& row,
                                           const std::filesystem::path& install_path);
std::string verified_marker_text(const ModelRegistryEntry& row);
bool verified_marker_matches(const ModelRegistryEntry& row,
                             const std::filesystem::path& install_path);

// Folders named by TAMSU_WHISPER_MODEL_DIR and TAMSU_NEMOTRON_MODEL_DIR.
struct ModelDirOverrides {
  std::optional<std::filesystem::path> whisper_dir;
  std::optional<std::filesystem::path> transducer_dir;
};
ModelDirOverrides model_dir_overrides();

// A complete copy of a row: in the models folder (the Whisper file itself,
// the transducer set under "nemotron") complete by the catalogue's sizes
// and with a matching marker; or in an override folder, complete by sizes
// (those ship with the program and are never half-written by it).
std::optional<std::filesystem::path> locate_installed_asr_model(
    const Catalogue& catalogue, const ModelRegistryEntry& row,
    const std::filesystem::path& models_dir, const ModelDirOverrides& overrides);

struct InstalledAsrModel {
  const ModelRegistryEntry* row = nullptr;
  std::filesystem::path path;
};

// The installed speech models, most preferred first: the active setting
// when installed, then the transducer, then "ggml-base.en.bin", then the
// rest in catalogue order.
std::vector<InstalledAsrModel> asr_model_rows(const Catalogue& catalogue,
                                              const std::optional<std::string>& active,
                                              const std::filesystem::path& models_dir,
                                              const ModelDirOverrides& overrides);

}  // namespace tamsu::models
