// The transducer's batch engine: a whole recorded track decoded in one pass
// with the live client's windows and greedy decoding, the token pieces then
// grouped into words and segments.
//
//   TransducerBatchEngine engine(kTransducerModelId, 2,
//                                transducer_batch_loader(folder, {2, true}));
//   auto segments = engine.transcribe(samples, std::nullopt);
//
// The engine keeps a fixed number of model slots, each loaded on first use
// and kept for the engine's life. A call takes one slot for its whole
// decode; a further slot is loaded only while the machine has 2848 MiB
// available, otherwise the call waits for slot 0, as it does when a further
// slot's model fails to load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/providers-local/speech.hpp"
#include "tamsu/providers-local/transducer.hpp"

namespace tamsu::providers_local {

// MemAvailable a call needs before it loads a model into a further slot.
inline constexpr std::uint64_t kSlotLoadMemoryBytes = 89ULL * 32 * 1024 * 1024;

// MemAvailable of a meminfo file, in bytes; none when it cannot be read.
std::optional<std::uint64_t> read_mem_available(
    const std::filesystem::path& meminfo = "/proc/meminfo");

// The token pieces of a whole track as segments: words assembled as the
// live client does, a segment closed at a pause of 2000 ms, or of 250 ms
// once it spans 12000 ms; fillers and empty words never reach a segment.
std::vector<Segment> group_transducer_words(std::span<const TokenPiece> pieces);

class TransducerBatchEngine final : public BatchEngine {
 public:
  using MemAvailable = std::function<std::optional<std::uint64_t>()>;

  // `model_id`: the catalogue id, the engine's model. `slots`: at least 1.
  // `loader` loads one model for one slot (blocking).
  TransducerBatchEngine(
      std::string model_id, std::size_t slots, LiveTransducerLoader loader,
      MemAvailable mem_available = [] { return read_mem_available(); });
  ~TransducerBatchEngine() override;

  std::string_view provider() const override { return kTransducerProvider; }
  std::string_view model() const override { return model_id_; }
  std::size_t max_parallel_tracks() const override { return slots_.size(); }

  // Slots holding a loaded model.
  std::size_t loaded_slots() const;

 private:
  struct ModelSlot {
    std::mutex mutex;
    // Set when a call left the slot by an exception; the model may be
    // half-way through a decode, so the next user reloads it.
    bool poisoned = false;
    std::unique_ptr<LiveTransducer> model;
  };

  struct SlotChoice {
    ModelSlot* slot = nullptr;
    std::unique_lock<std::mutex> lock;
    // Held from the memory check through the load it allowed.
    std::unique_lock<std::mutex> loading;
  };
  SlotChoice choose_slot() const;
  // Loads the chosen slot's model unless it holds one (a poisoned one is
  // dropped first). Error: "nemotron load: {}".
  [[nodiscard]] std::expected<void, EngineError> load_slot(SlotChoice& choice) const;
  // Errors (kind Recording): "nemotron load: {}", "nemotron decode: {}";
  // kDecodeCancelled at the first window after `cancel` fired.
  [[nodiscard]] std::expected<std::vector<Segment>, EngineError> decode(
      std::span<const float> samples, const std::optional<std::string>& language,
      const runtime::CancellationToken& cancel) const override;

  std::string model_id_;
  LiveTransducerLoader loader_;
  MemAvailable mem_available_;
  std::vector<std::unique_ptr<ModelSlot>> slots_;
  // Loads one at a time, so a memory check always sees what the loads
  // before it took. Taken after a slot's lock, never before.
  mutable std::mutex load_mutex_;
};

}  // namespace tamsu::providers_local
