/*
 * Picks the one speech model to offer on a first run and reports whether it is installed and
 * whether it can be downloaded. The transducer wins if it is either; otherwise the whisper rows
 * are put in order of preference and searched twice, first for an installed one and then for a
 * downloadable one. Nothing is fetched here.
 */
#include "tamsu/models/first_run.hpp"

#include <algorithm>
#include <vector>

namespace tamsu::models {

bool downloadable(const Catalogue& catalogue, const ModelRegistryEntry& row) {
  return pinned_base_url(catalogue, row).has_value();
}

FirstRunSpeechModel first_run_speech_model(const Catalogue& catalogue,
                                           const std::filesystem::path& models_dir,
                                           const ModelDirOverrides& overrides) {
  auto model_of = [&](const ModelRegistryEntry& row) {
    return FirstRunSpeechModel{
        row.id, locate_installed_asr_model(catalogue, row, models_dir, overrides).has_value(),
        downloadable(catalogue, row), row.display_name};
  };
  if (const ModelRegistryEntry* transducer = find_registry_entry(catalogue, kTransducerId)) {
    FirstRunSpeechModel model = model_of(*transducer);
    if (model.installed || model.downloadable) return model;
  }
  // Small enough to arrive quickly, good enough for a meeting: the English
  // base model first, then its neighbours, then whatever else there is.
  std::vector<const ModelRegistryEntry*> whisper;
  for (std::string_view id : {"ggml-base.en.bin", "ggml-base.bin", "ggml-small.en.bin",
                              "ggml-small.bin", "ggml-tiny.en.bin", "ggml-tiny.bin"}) {
    if (const ModelRegistryEntry* row = find_registry_entry(catalogue, id)) whisper.push_back(row);
  }
  for (const ModelRegistryEntry& row : catalogue.models) {
    if (row.kind != ModelKind::SingleFile) continue;
    // Compares addresses, not ids, so a row already placed by the preference list is not added a
    // second time.
    if (std::find(whisper.begin(), whisper.end(), &row) == whisper.end()) whisper.push_back(&row);
  }
  // Needs its own full pass before downloads are considered: an installed tiny model beats a base
  // model that would still have to be fetched.
  for (const ModelRegistryEntry* row : whisper) {
    FirstRunSpeechModel model = model_of(*row);
    if (model.installed) return model;
  }
  for (const ModelRegistryEntry* row : whisper) {
    FirstRunSpeechModel model = model_of(*row);
    if (model.downloadable) return model;
  }
  // Reached when nothing is installed or downloadable, so the caller still gets a model to name.
  const ModelRegistryEntry* base = find_registry_entry(catalogue, "ggml-base.en.bin");
  return base != nullptr ? model_of(*base)
                         : FirstRunSpeechModel{"ggml-base.en.bin", false, false, "Base (English)"};
}

}  // namespace tamsu::models
