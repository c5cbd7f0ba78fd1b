/*
 * Lists the speech models found on disk, with the preferred one first. A list of ids in order of
 * preference is walked, and each id is turned into a row by a lookup that tries the profile's
 * models folder before the override folder. Ids may repeat in that list; the first installed hit
 * fixes a model's place. Nothing is cached, so each call looks at the file system again.
 */
#include "tamsu/providers-local/speech_models.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace tamsu::providers_local {
namespace {

namespace fs = std::filesystem;

// The error_code overload does not throw, so a path that cannot be examined counts as absent. A
// directory fails the test too.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<fs::path> env_folder(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset, so an empty path does not become a search root.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> find_whisper(std::string_view id, const fs::path& models_dir,
                                     const ModelDirOverrides& overrides) {
  if (fs::path in_profile = models_dir / id; is_regular(in_profile)) return in_profile;
  if (overrides.whisper_dir) {
    if (fs::path shipped = *overrides.whisper_dir / id; is_regular(shipped)) return shipped;
  }
  return std::nullopt;
}

// A partly filled folder does not count as installed.
bool holds_transducer(const fs::path& folder) {
  return std::ranges::all_of(kTransducerFiles,
                             [&](std::string_view name) { return is_regular(folder / name); });
}

std::optional<fs::path> find_transducer(const fs::path& models_dir,
                                        const ModelDirOverrides& overrides) {
  if (fs::path in_profile = models_dir / kTransducerFolder / kTransducerModelId;
      holds_transducer(in_profile))
    return in_profile;
  // The override folder holds the model's own folder directly, without the kTransducerFolder level
  // used in the profile.
  if (overrides.transducer_dir) {
    if (fs::path shipped = *overrides.transducer_dir / kTransducerModelId;
        holds_transducer(shipped))
      return shipped;
  }
  return std::nullopt;
}

std::optional<SpeechModelRow> installed_row(std::string_view id, const fs::path& models_dir,
                                            const ModelDirOverrides& overrides) {
  if (id == kTransducerModelId) {
    auto folder = find_transducer(models_dir, overrides);
    if (!folder) return std::nullopt;
    // The path in this row is a folder, while a Whisper row names a single file.
    return SpeechModelRow{SpeechModelKind::Transducer, std::string(kTransducerModelId),
                          std::string(kTransducerDisplayName), std::move(*folder)};
  }
  // The catalogue is checked before the disk, so an unknown active id is never joined to a folder
  // path.
  auto entry = std::ranges::find(kWhisperCatalogue, id, &WhisperCatalogueEntry::id);
  if (entry == kWhisperCatalogue.end()) return std::nullopt;
  auto file = find_whisper(id, models_dir, overrides);
  if (!file) return std::nullopt;
  return SpeechModelRow{SpeechModelKind::Whisper, std::string(entry->id),
                        std::string(entry->display_name), std::move(*file)};
}

}  // namespace

bool is_whisper_catalogue_id(std::string_view id) {
  return std::ranges::find(kWhisperCatalogue, id, &WhisperCatalogueEntry::id) !=
         kWhisperCatalogue.end();
}

ModelDirOverrides model_dir_overrides() {
  return {env_folder("TAMSU_WHISPER_MODEL_DIR"), env_folder("TAMSU_NEMOTRON_MODEL_DIR")};
}

std::vector<SpeechModelRow> installed_speech_models(const std::optional<std::string>& active,
                                                    const fs::path& models_dir,
                                                    const ModelDirOverrides& overrides) {
  std::vector<std::string_view> order;
  if (active) order.push_back(*active);
  order.push_back(kTransducerModelId);
  order.push_back("ggml-base.en.bin");
  for (const WhisperCatalogueEntry& entry : kWhisperCatalogue) order.push_back(entry.id);
  order.push_back(kTransducerModelId);

  std::vector<SpeechModelRow> rows;
  for (std::string_view id : order) {
    // With "ggml-small.bin" active and installed, its row is added first and the later catalogue
    // entry is skipped here.
    if (std::ranges::find(rows, id, &SpeechModelRow::catalogue_id) != rows.end()) continue;
    if (auto row = installed_row(id, models_dir, overrides)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace tamsu::providers_local
