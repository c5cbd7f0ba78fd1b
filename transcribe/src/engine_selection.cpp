/*
 * Turns an EngineChoice into one ready engine handle or a TranscribeError. An explicit override
 * wins and is limited to Whisper files inside the models folder; without one, the first installed
 * row decides which kind of engine is built. Whisper files are loaded before the handle is
 * returned, while a transducer row gets a pool whose slots and threads are worked out from
 * processors and available memory. A failed choice is returned as an error and does not fall back
 * to another row.
 */
#include "tamsu/transcribe/engine_selection.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/providers-local/transducer_batch.hpp"
#include "tamsu/providers-local/whisper_engines.hpp"
#include "tamsu/runtime/cpu_budget.hpp"

namespace tamsu::transcribe {
namespace {

namespace fs = std::filesystem;
namespace pl = providers_local;
using Kind = TranscribeError::Kind;

// 2 GiB left out of the slot calculation, then 800 MiB counted for each slot.
constexpr std::uint64_t kReserveBytes = 2147483648ULL;
constexpr std::uint64_t kSlotBudgetBytes = 838860800ULL;

// The operating system's recognizer exists only on another platform.
class OsManagedBatchEngine final : public pl::BatchEngine {
 public:
  std::string_view provider() const override { return "speechanalyzer_local"; }
  std::string_view model() const override { return "Apple SpeechAnalyzer"; }
  std::size_t max_parallel_tracks() const override { return 1; }

 private:
  // Selecting this engine succeeds; the refusal comes only here, when a track is decoded.
  std::expected<std::vector<pl::Segment>, pl::EngineError> decode(
      std::span<const float>, const std::optional<std::string>&,
      const runtime::CancellationToken&) const override {
    return std::unexpected(
        pl::EngineError{pl::EngineError::Kind::Recording, "SpeechAnalyzer is macOS-only"});
  }
};

// Resolves symlinks and ".." on both sides before comparing, so a link inside the folder that
// points elsewhere counts as outside. The weak form accepts a path whose last parts do not exist,
// which lets a missing model be reported as missing later. A path that cannot be resolved counts
// as outside.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path real_folder = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  const fs::path real_path = fs::weakly_canonical(path, ec);
  if (ec) return false;
  // Compares whole path components, not characters: "/a/models2/x" does not lie inside
  // "/a/models".
  auto [end, _] =
      std::mismatch(real_folder.begin(), real_folder.end(), real_path.begin(), real_path.end());
  // The folder itself is refused; only something below it passes.
  return end == real_folder.end() && real_path != real_folder;
}

std::expected<EngineHandle, TranscribeError> transducer_engine(const pl::SpeechModelRow& row,
                                                               const EngineChoice& choice) {
  if (!choice.transducer_loader) {
    return std::unexpected(
        TranscribeError::of(Kind::Config, "this build has no transducer engine"));
  }
  const std::size_t processors =
      choice.processors ? choice.processors() : runtime::available_processors();
  // The same reader sizes the pool here and is then handed to the engine, so it is moved only
  // after it has been called.
  auto mem_available =
      choice.mem_available
          ? choice.mem_available
          : std::function<std::optional<std::uint64_t>()>([] { return pl::read_mem_available(); });
  const TransducerPool pool = transducer_pool_size(processors, mem_available());
  return std::make_shared<pl::TransducerBatchEngine>(
      row.catalogue_id, pool.slots, choice.transducer_loader(row.install_path, pool.threads),
      std::move(mem_available));
}

}  // namespace

// Half the processors are shared out among the slots. With 12 processors and 4 GiB available: 6
// threads in total, 3 slots by processors, 2 by memory (2048 MiB / 800 MiB), so 2 slots of 3
// threads each.
TransducerPool transducer_pool_size(std::size_t processors,
                                    std::optional<std::uint64_t> mem_available) {
  const std::size_t threads_total = std::max<std::size_t>(processors / 2, 1);
  const std::size_t by_processors = std::clamp<std::size_t>(threads_total / 2, 1, 4);
  std::size_t by_memory = 0;
  // Checked before the subtraction, which is unsigned and would wrap to a huge slot count. Unknown
  // memory leaves by_memory at 0 and so gives the smallest pool.
  if (mem_available && *mem_available >= kReserveBytes) {
    by_memory = static_cast<std::size_t>((*mem_available - kReserveBytes) / kSlotBudgetBytes);
  }
  // At least one slot even when memory allows none; this also keeps the division below from
  // dividing by zero.
  const std::size_t slots = std::max<std::size_t>(std::min(by_processors, by_memory), 1);
  const auto threads =
      static_cast<std::uint32_t>(std::clamp<std::size_t>(threads_total / slots, 1, 4));
  return {slots, threads};
}

std::expected<EngineHandle, TranscribeError> load_whisper_engine(
    const fs::path& path, const std::vector<std::string>& hint_terms,
    const runtime::CancellationToken& cancel) {
  const auto gone = [&path] {
    std::error_code ec;
    return !fs::is_regular_file(path, ec);
  };
  // The real file name: a user told "base.en" is missing while they picked
  // another model would look for the wrong file.
  const auto missing = [&path] {
    return std::unexpected(TranscribeError::of(Kind::ModelMissing, path.filename().string()));
  };
  // Checked before the engine lookup, so an absent file is reported as ModelMissing even in a
  // build without Whisper.
  if (gone()) return missing();
  const pl::WhisperEngines* whisper = pl::linked_whisper_engines();
  if (whisper == nullptr) {
    return std::unexpected(TranscribeError::of(Kind::Config, "this build has no Whisper engine"));
  }
  auto engine = whisper->load_batch({path.string(), pl::finalize_whisper_threads(), std::nullopt,
                                     whisper_initial_prompt(hint_terms), cancel});
  if (!engine) {
    // Deleted while the load waited for another model's: missing, as before.
    if (gone()) return missing();
    return std::unexpected(
        TranscribeError::of(Kind::Config, fmt::format("load whisper model: {}", engine.error())));
  }
  return EngineHandle(std::move(*engine));
}

// The override is checked by name, then by resolved location, then loaded. It does not consult the
// installed rows, so a valid name with no file behind it ends as ModelMissing, not as an unknown
// model.
std::expected<EngineHandle, TranscribeError> select_asr_engine(const EngineChoice& choice) {
  if (choice.model_override) {
    const std::string& id = *choice.model_override;
    if (!pl::is_whisper_catalogue_id(id)) {
      return std::unexpected(TranscribeError::of(
          Kind::Config, fmt::format("unknown transcription model {}", common::echoed_text(id))));
    }
    const fs::path path = choice.models_dir / id;
    if (!lies_inside(path, choice.models_dir)) {
      return std::unexpected(TranscribeError::of(
          Kind::Config,
          fmt::format("model file {} lies outside the models folder", common::echoed_text(id))));
    }
    return load_whisper_engine(path, choice.hint_terms, choice.cancel);
  }
  if (choice.rows.empty()) {
    return std::unexpected(TranscribeError::of(Kind::Config, kNoModelInstalled));
  }
  // The rows come in order of preference; only the first is tried, even if its load fails.
  const pl::SpeechModelRow& row = choice.rows.front();
  switch (row.kind) {
    case pl::SpeechModelKind::Whisper:
      return load_whisper_engine(row.install_path, choice.hint_terms, choice.cancel);
    case pl::SpeechModelKind::Transducer:
      return transducer_engine(row, choice);
    case pl::SpeechModelKind::OsManaged:
      break;
  }
  return EngineHandle(std::make_shared<OsManagedBatchEngine>());
}

}  // namespace tamsu::transcribe
