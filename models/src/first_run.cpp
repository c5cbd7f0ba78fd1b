#include "tamsu/models/first_run.hpp"

namespace tamsu::models {

bool downloadable(const Catalogue& catalogue, const ModelRegistryEntry& row) {
  return pinned_base_url(catalogue, row).has_value();
}

FirstRunSpeechModel first_run_speech_model(const Catalogue& catalogue,
                                           const std::filesystem::path& models_dir,
                                           const ModelDirOverrides& overrides) {
  FirstRunSpeechModel fallback{"ggml-base.en.bin", false, false};
  for (std::string_view id : {kTransducerId, std::string_view("ggml-base.en.bin")}) {
    const ModelRegistryEntry* row = find_registry_entry(catalogue, id);
    if (row == nullptr) continue;
    FirstRunSpeechModel model{
        row->id, locate_installed_asr_model(catalogue, *row, models_dir, overrides).has_value(),
        downloadable(catalogue, *row)};
    if (model.installed || model.downloadable) return model;
    if (id != kTransducerId) fallback = model;
  }
  return fallback;
}

}  // namespace tamsu::models
