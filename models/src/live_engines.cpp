/*
 * Turns the list of installed speech models into a plan for live transcription: a primary engine
 * and, where there is one, a fallback of another kind. The catalogue's rows become SpeechModelRow
 * values, choose_live_engines builds plans from them together with the whisper tuning, and
 * whisper_streaming_options translates a plan into the provider's options. Row order carries
 * meaning throughout, because the first row decides which engine is preferred.
 */
#include "tamsu/models/live_engines.hpp"

#include <algorithm>

#include "tamsu/logging/log.hpp"
#include "tamsu/models/catalogue.hpp"
#include "tamsu/providers-local/speech.hpp"

namespace tamsu::models {
namespace {

constexpr std::string_view kTarget = "commands::recording";

LiveEnginePlan whisper_plan(const SpeechModelRow& row, const records::WhisperTune& tune,
                            const std::vector<std::string>& hint_terms,
                            std::optional<std::uint32_t> cpus) {
  LiveEnginePlan plan;
  plan.kind = LiveEngineKind::Whisper;
  plan.label = kWhisperLiveModelName;
  plan.model = kWhisperLiveModelName;
  plan.model_path = row.install_path;
  plan.language = tune.language;
  // Clamped in seconds before the conversion, so the product stays between 15000 and 300000 and
  // cannot overflow: a setting of 10 gives 15000 ms, and 1000 gives 300000.
  plan.window_cap_ms = std::clamp<std::uint32_t>(tune.window_cap_s, 15, 300) * 1000;
  plan.threads = live_whisper_threads(tune.threads, cpus);
  plan.hop_ladder_ms = {1000, 1500, 2000, 3000, 4000, 5000};
  if (tune.hop_ladder_ms) {
    // A ladder from the settings replaces the built-in one entirely. Negative hops become 0, since
    // a cast to unsigned would otherwise turn them into huge waits. A ladder that is present but
    // empty leaves the plan's list empty, and whisper_streaming_options then keeps the provider's
    // own default.
    plan.hop_ladder_ms.clear();
    for (std::int64_t hop : *tune.hop_ladder_ms)
      plan.hop_ladder_ms.push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(hop, 0)));
  }
  plan.initial_prompt = providers_local::whisper_initial_prompt(hint_terms);
  return plan;
}

LiveEnginePlan transducer_plan(const SpeechModelRow& row) {
  LiveEnginePlan plan;
  plan.kind = LiveEngineKind::Transducer;
  plan.label = row.display_name;
  plan.model = row.catalogue_id;
  plan.model_path = row.install_path;
  return plan;
}

}  // namespace

// A wanted count of 0 means choose automatically. An explicit count is capped at the number of
// cpus, or at 4 when that is unknown: 8 wanted on 6 cpus gives 6. The automatic choice is half the
// cpus, held between 1 and 6, so 16 cpus give 6 and a single cpu still gives 1 rather than 0.
std::uint32_t live_whisper_threads(std::uint32_t wanted, std::optional<std::uint32_t> cpus) {
  const std::uint32_t capped = std::min(wanted, cpus.value_or(4));
  if (capped != 0) return capped;
  if (!cpus) return 2;
  return std::clamp<std::uint32_t>(*cpus / 2, 1, 6);
}

// Only the first row of each kind becomes a plan; later rows of that kind are ignored. For rows
// ordered whisper A, transducer B, whisper C, the primary is A, the fallback is B, and C is not
// used.
std::optional<LiveEngineChoice> choose_live_engines(const std::vector<SpeechModelRow>& rows,
                                                    const records::WhisperTune& tune,
                                                    const std::vector<std::string>& hint_terms,
                                                    std::optional<std::uint32_t> cpus) {
  std::optional<LiveEngineKind> preferred;
  if (!rows.empty()) preferred = rows.front().kind;
  std::optional<LiveEnginePlan> transducer;
  std::optional<LiveEnginePlan> whisper;
  for (const SpeechModelRow& row : rows) {
    if (row.kind == LiveEngineKind::Transducer && !transducer) transducer = transducer_plan(row);
    if (row.kind == LiveEngineKind::Whisper && !whisper)
      whisper = whisper_plan(row, tune, hint_terms, cpus);
  }
  std::optional<LiveEngineChoice> choice;
  if (preferred == LiveEngineKind::OsManaged) {
    // The OS-managed plan carries no model path, threads or window. Whisper is preferred as its
    // fallback, then the transducer, and the fallback stays empty if neither has a row.
    LiveEnginePlan os;
    os.kind = LiveEngineKind::OsManaged;
    os.label = kOsManagedModelName;
    os.model = kOsManagedModelName;
    choice = LiveEngineChoice{std::move(os), whisper ? whisper : transducer};
  } else if (preferred == LiveEngineKind::Transducer && transducer) {
    choice = LiveEngineChoice{std::move(*transducer), whisper};
  } else if (preferred != LiveEngineKind::Transducer && whisper) {
    choice = LiveEngineChoice{std::move(*whisper), transducer};
  } else {
    std::optional<LiveEnginePlan> other = whisper ? whisper : transducer;
    // An empty row list ends here, as neither plan was built. Callers must handle the nullopt,
    // which live_label_for shows as "off".
    if (!other) {
      TAMSU_WARN(kTarget, "live transcription: no engine available — record-only");
      return std::nullopt;
    }
    TAMSU_WARN(kTarget, "live transcription: preferred engine unavailable — using {}",
               other->label);
    return LiveEngineChoice{std::move(*other), std::nullopt};
  }
  TAMSU_INFO(kTarget, "live transcription: {} (fallback: {})", choice->primary.label,
             choice->fallback ? choice->fallback->label : std::string("none"));
  return choice;
}

std::string live_label_for(const std::optional<LiveEngineChoice>& choice) {
  return choice ? choice->primary.label : std::string("off");
}

std::vector<SpeechModelRow> installed_asr_model_rows(const records::MachineSettings& machine,
                                                     const std::filesystem::path& models_dir) {
  // Listed only when complete by the catalogue's sizes and checked against
  // its digest, so a half-downloaded or torn file never becomes an engine.
  return catalogue_asr_model_rows(compiled_catalogue(), machine, models_dir);
}

std::vector<SpeechModelRow> catalogue_asr_model_rows(const Catalogue& catalogue,
                                                     const records::MachineSettings& machine,
                                                     const std::filesystem::path& models_dir) {
  std::vector<SpeechModelRow> rows;
  // The order of asr_model_rows is kept as it comes, because choose_live_engines takes the front
  // row's kind as the preferred engine.
  for (const auto& installed :
       asr_model_rows(catalogue, machine.asr.active, models_dir, model_dir_overrides())) {
    SpeechModelRow row;
    // Only a directory model counts as a transducer; every other kind is treated as whisper, so
    // OsManaged is never produced here.
    row.kind = installed.row->kind == ModelKind::Directory ? LiveEngineKind::Transducer
                                                           : LiveEngineKind::Whisper;
    row.catalogue_id = installed.row->id;
    row.display_name = installed.row->display_name;
    row.install_path = installed.path;
    rows.push_back(std::move(row));
  }
  return rows;
}

providers_local::WhisperStreamingOptions whisper_streaming_options(const LiveEnginePlan& plan) {
  providers_local::WhisperStreamingOptions options;
  options.model_path = plan.model_path.string();
  options.language = plan.language;
  options.prompt = plan.initial_prompt;
  // Zero means the plan set no cap, as in a transducer plan, and the provider's default stays.
  // Threads are handled differently below: 0 is raised to 1 instead of being left to the default.
  if (plan.window_cap_ms > 0) options.window_cap_ms = plan.window_cap_ms;
  options.threads = static_cast<std::int32_t>(std::max<std::uint32_t>(plan.threads, 1));
  if (!plan.hop_ladder_ms.empty())
    options.hop_ladder_ms =
        std::vector<std::int64_t>(plan.hop_ladder_ms.begin(), plan.hop_ladder_ms.end());
  return options;
}

}  // namespace tamsu::models
