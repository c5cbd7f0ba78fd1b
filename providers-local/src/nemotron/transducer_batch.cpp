/*
 * Transcribes whole tracks with a pool of streaming models, one per slot. decode picks and locks a
 * slot, loads its model on first use, feeds the track chunk by chunk, flushes with silence and
 * groups the collected pieces into segments. Slot 0 is tried first and is the one calls wait for;
 * an empty further slot is filled only when enough memory is reported free. Locks are taken in the
 * order slot mutex, then load mutex, and the slot stays locked until its track ends.
 */
#include "tamsu/providers-local/transducer_batch.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "tamsu/providers-local/live_words.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::providers_local {
namespace {

std::optional<std::uint64_t> parse_mem_available(std::string_view text) {
  constexpr std::string_view kKey = "MemAvailable:";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // Moves on before the key test, so the continue below cannot stay on the same line.
    at = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::uint64_t kib = 0;
    // Parsing stops at the first non-digit, so "2916352 kB" gives 2916352 and the unit is left
    // unread.
    auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (ec != std::errc{} || rest == line.data()) return std::nullopt;
    // Refuses a number whose conversion to bytes would overflow.
    if (kib > UINT64_MAX / 1024) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> read_mem_available(const std::filesystem::path& meminfo) {
  auto text = syncsafe::read_to_string_retrying(meminfo);
  if (!text) return std::nullopt;
  return parse_mem_available(*text);
}

// Uses a new grouper per track, so nothing carries over. The track is complete, so after the
// pieces the pending word is committed and then the remaining groups are settled; segments follow
// that order. A group for which final_segment gives nothing leaves no segment.
std::vector<Segment> group_transducer_words(std::span<const TokenPiece> pieces) {
  WordGrouper grouper;
  WordGrouper::Groups groups = grouper.group_tokens(pieces);
  for (auto& closed : grouper.commit_pending_word()) groups.push_back(std::move(closed));
  for (auto& closed : grouper.settle_groups(0, true)) groups.push_back(std::move(closed));
  std::vector<Segment> segments;
  for (const auto& words : groups) {
    if (auto segment = final_segment(words)) segments.push_back(std::move(*segment));
  }
  return segments;
}

TransducerBatchEngine::TransducerBatchEngine(std::string model_id, std::size_t slots,
                                             LiveTransducerLoader loader,
                                             MemAvailable mem_available)
    : model_id_(std::move(model_id)),
      loader_(std::move(loader)),
      mem_available_(std::move(mem_available)) {
  // At least one slot must exist, since slots_[0] is used without a check. No model is loaded
  // here.
  slots_.resize(std::max<std::size_t>(slots, 1));
  for (auto& slot : slots_) slot = std::make_unique<ModelSlot>();
}

TransducerBatchEngine::~TransducerBatchEngine() = default;

std::size_t TransducerBatchEngine::loaded_slots() const {
  std::size_t loaded = 0;
  for (const auto& slot : slots_) {
    // Waits for a slot that is decoding, because decode holds this mutex for its whole track.
    std::lock_guard lock(slot->mutex);
    if (slot->model) ++loaded;
  }
  return loaded;
}

TransducerBatchEngine::SlotChoice TransducerBatchEngine::choose_slot() const {
  std::unique_lock first(slots_[0]->mutex, std::try_to_lock);
  if (first.owns_lock()) return {slots_[0].get(), std::move(first), {}};
  for (std::size_t i = 1; i < slots_.size(); ++i) {
    std::unique_lock lock(slots_[i]->mutex, std::try_to_lock);
    if (!lock.owns_lock()) continue;
    // A loaded slot needs no new memory, and a poisoned one drops any model it holds before
    // loading, so neither is measured.
    if (slots_[i]->model || slots_[i]->poisoned) return {slots_[i].get(), std::move(lock), {}};
    // Checked and loaded under the load lock: two calls must not both see
    // the same free memory and both load into it.
    std::unique_lock loading(load_mutex_);
    // No reader or an unreadable figure counts as too little memory.
    const std::optional<std::uint64_t> available = mem_available_ ? mem_available_() : std::nullopt;
    if (available && *available >= kSlotLoadMemoryBytes) {
      return {slots_[i].get(), std::move(lock), std::move(loading)};
    }
  }
  // Blocks until slot 0 is free. The locks tried in the loop have been released by now, so other
  // calls can use those slots.
  return {slots_[0].get(), std::unique_lock(slots_[0]->mutex), {}};
}

std::expected<void, EngineError> TransducerBatchEngine::load_slot(SlotChoice& choice) const {
  ModelSlot* slot = choice.slot;
  // An exception may have left the model half way through a step, so it is replaced and not
  // restarted.
  if (slot->poisoned) {
    slot->model.reset();
    slot->poisoned = false;
  }
  if (slot->model) return {};
  if (!choice.loading.owns_lock()) choice.loading = std::unique_lock(load_mutex_);
  auto loaded = loader_();
  // Held until the load is over, so the next memory check sees what this model took. After a
  // failed load the slot stays empty and the next call tries again.
  choice.loading.unlock();
  if (!loaded) {
    return std::unexpected(
        EngineError{EngineError::Kind::Recording, "nemotron load: " + loaded.error().display()});
  }
  slot->model = std::move(*loaded);
  return {};
}

std::expected<std::vector<Segment>, EngineError> TransducerBatchEngine::decode(
    std::span<const float> samples, const std::optional<std::string>& /*language*/,
    const runtime::CancellationToken& cancel) const {
  // Declared outside the try block, so the slot is still locked when the handler marks it
  // poisoned.
  SlotChoice choice = choose_slot();
  ModelSlot* slot = choice.slot;
  try {
    auto loaded = load_slot(choice);
    if (!loaded && slot != slots_[0].get()) {
      // A further slot's files may be gone (the user deleted the model
      // since slot 0 read it); slot 0 holds the whole model in memory, so
      // the track waits for it as it does when memory is short.
      choice.lock.unlock();
      choice = SlotChoice{slots_[0].get(), std::unique_lock(slots_[0]->mutex), {}};
      // Must follow the switch, or the handler would poison a slot whose lock was given up.
      slot = choice.slot;
      loaded = load_slot(choice);
    }
    if (!loaded) return std::unexpected(loaded.error());
    LiveTransducer& model = *slot->model;
    // The last track may have ended early through an error or a cancel and left its state behind.
    model.restart();
    std::vector<TokenPiece> pieces;
    auto step = [&]() -> std::expected<void, EngineError> {
      auto decoded = model.step();
      if (!decoded) {
        return std::unexpected(EngineError{EngineError::Kind::Recording,
                                           "nemotron decode: " + decoded.error().display()});
      }
      pieces.insert(pieces.end(), std::make_move_iterator(decoded->begin()),
                    std::make_move_iterator(decoded->end()));
      return {};
    };
    // Each chunk is decoded before the next is pushed, and the token is read once per chunk. A
    // track of 2.5 chunks takes three rounds, the last with half a chunk.
    for (std::size_t at = 0; at < samples.size(); at += kChunkSamples) {
      if (cancel.is_cancelled()) {
        return std::unexpected(
            EngineError{EngineError::Kind::Recording, std::string(kDecodeCancelled)});
      }
      model.push(samples.subspan(at, std::min(kChunkSamples, samples.size() - at)), true);
      if (auto stepped = step(); !stepped) return std::unexpected(stepped.error());
    }
    {
      // Silence completes the windows that hold the track's end. It is pushed uncounted, so it
      // does not add chunks of its own; an empty track therefore yields no pieces.
      const std::vector<float> flush(kFlushSamples, 0.0F);
      model.push(flush, false);
    }
    if (auto stepped = step(); !stepped) return std::unexpected(stepped.error());
    return group_transducer_words(pieces);
  } catch (...) {
    // Only exceptions poison the slot; errors returned as values keep the model loaded.
    slot->poisoned = true;
    throw;
  }
}

}  // namespace tamsu::providers_local
