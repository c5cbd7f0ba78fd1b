/*
 * Tests the grouping of pieces into segments, the reading of free memory, and the engine's choice,
 * loading, cancelling and reuse of slots. Fake models replace the real ones: one stops at a gate
 * inside step, so a test can hold a slot busy while a second call looks for one, and one fails at
 * each step. The threaded tests first wait until the gate reports a call inside and only then act,
 * so their order does not depend on timing. The fake's words carry the number of the load that
 * made it, which shows where a track was decoded.
 */
#include "tamsu/providers-local/transducer_batch.hpp"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::providers_local {
namespace {

using namespace std::chrono_literals;

// The U+2581 mark starts a new word. A piece without it, such as "er" below, continues the word
// before it.
TokenPiece word_at(std::string text, std::uint64_t ms) { return {"\u2581" + text, ms}; }

std::vector<std::string> texts(const std::vector<Segment>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.text);
  return out;
}

// A piece ends 80 ms after its start, so a word starting at `end + gap`
// after a word at `end - 80` leaves exactly `gap`.
TEST(TransducerGrouping, PausesAndSpanSplitSegments) {
  struct Case {
    const char* name;
    std::vector<TokenPiece> pieces;
    std::vector<std::string> segments;
  };
  // In the overlap case c starts at 19000, before b ends at 20080. Start times are unsigned, so a
  // plain subtraction would wrap round to a huge pause and split there.
  const std::vector<Case> cases = {
      {"2000 ms splits", {word_at("one", 0), word_at("two", 80 + 2000)}, {"one", "two"}},
      {"1999 ms does not", {word_at("one", 0), word_at("two", 80 + 1999)}, {"one two"}},
      // One long word ends 12000 ms after it began; a 250 ms pause then
      // splits, one ending at 11999 ms does not.
      {"250 ms once the span reaches 12000",
       {word_at("long", 0), {"er", 11920}, word_at("c", 12000 + 250)},
       {"longer", "c"}},
      {"250 ms inside a shorter span",
       {word_at("long", 0), {"er", 11919}, word_at("c", 11999 + 250)},
       {"longer c"}},
      {"overlapping words never split",
       {word_at("a", 0), word_at("b", 20000), word_at("c", 19000)},
       {"a", "b c"}},
      {"fillers are dropped, also at the end",
       {word_at("so", 0), word_at("um", 200), word_at("yes", 400), word_at("uh", 600)},
       {"so yes"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texts(group_transducer_words(c.pieces)), c.segments) << c.name;
  }
}

TEST(TransducerMemory, ReadsMemAvailableInBytes) {
  testing::TempDir dir;
  const auto file = dir.path() / "meminfo";
  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // read. MemFree stands first to show that other lines are passed over.
  std::ofstream(file) << "MemTotal:       16000000 kB\nMemFree:  100 kB\n"
                         "MemAvailable:    2916352 kB\nBuffers: 1 kB\n";
  EXPECT_EQ(read_mem_available(file), 2916352ULL * 1024);
  std::ofstream(file, std::ios::trunc) << "MemTotal: 1 kB\n";
  // A file without the key and a file that is not there both give no value, not zero.
  EXPECT_EQ(read_mem_available(file), std::nullopt);
  EXPECT_EQ(read_mem_available(dir.path() / "missing"), std::nullopt);
}

// A model whose decoding can be held at a gate, so a test can keep a slot
// busy for as long as it likes.
struct Gate {
  // Guards open and inside; changed is notified when either of them changes in a way a waiter
  // looks for.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  // Number of step calls between entry and exit, which tells a test how many slots are decoding.
  int inside = 0;
};

// Gives one word per step if counted samples came in since the last one, so a track yields as many
// words as it has chunks and the flush adds none.
class GatedTransducer final : public LiveTransducer {
 public:
  GatedTransducer(Gate& gate, int id) : gate_(gate), id_(id) {}
  void push(std::span<const float> samples, bool counted) override {
    if (counted) pushed_ += samples.size();
  }
  std::expected<std::vector<TokenPiece>, TransducerError> step() override {
    std::unique_lock lock(gate_.mutex);
    ++gate_.inside;
    // Announced before the wait, so a test can see the call arrive while the gate is still closed.
    gate_.changed.notify_all();
    // The time limit lets a failed test finish: a step held at a gate nobody opens goes on after
    // 10 s.
    gate_.changed.wait_for(lock, 10s, [&] { return gate_.open; });
    --gate_.inside;
    if (pushed_ == 0) return std::vector<TokenPiece>{};
    pushed_ = 0;
    return std::vector<TokenPiece>{word_at("slot" + std::to_string(id_), 0)};
  }
  std::uint64_t chunks_done() const override { return 0; }
  void restart() override { pushed_ = 0; }

 private:
  Gate& gate_;
  int id_;
  std::size_t pushed_ = 0;
};

TEST(TransducerBatchEngine, ABusySlotZeroWithLittleMemoryMakesTheCallWait) {
  testing::TempDir dir;
  const auto meminfo = dir.path() / "meminfo";
  // One byte short of what a further model needs.
  std::ofstream(meminfo) << "MemAvailable: " << (kSlotLoadMemoryBytes / 1024 - 1) << " kB\n";

  Gate gate;
  std::atomic<int> loads = 0;
  TransducerBatchEngine engine(
      "nemotron-test", 2,
      [&]() -> std::expected<std::unique_ptr<LiveTransducer>, TransducerError> {
        // Ids follow the order of loads, so the first model, which goes to slot 0, says "slot0"
        // and the next says "slot1".
        return std::make_unique<GatedTransducer>(gate, loads++);
      },
      [meminfo] { return read_mem_available(meminfo); });
  EXPECT_EQ(engine.max_parallel_tracks(), 2U);
  EXPECT_EQ(engine.provider(), kTransducerProvider);
  EXPECT_EQ(engine.model(), "nemotron-test");

  // Shorter than a chunk, so a call makes one step with samples and one for the flush, and returns
  // a single word.
  const std::vector<float> track(100, 0.1F);
  {
    std::lock_guard lock(gate.mutex);
    gate.open = false;
  }
  // The futures are declared after the engine and the gate, so on an early return they are
  // destroyed first, and a std::async future waits for its thread there.
  auto first = std::async(std::launch::async, [&] { return engine.transcribe(track, {}); });
  {
    std::unique_lock lock(gate.mutex);
    // Slot 0 must be taken before the second call starts, or that call could get it.
    ASSERT_TRUE(gate.changed.wait_for(lock, 10s, [&] { return gate.inside == 1; }));
  }
  auto second = std::async(std::launch::async, [&] { return engine.transcribe(track, {}); });
  // The second call must not decode in slot 1: it waits for slot 0.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  {
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.inside, 1);
    gate.open = true;
  }
  gate.changed.notify_all();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(texts(*a), std::vector<std::string>{"slot0"});
  EXPECT_EQ(texts(*b), std::vector<std::string>{"slot0"});
  // Both tracks used one model: the second call found slot 0 loaded when it got the lock.
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(engine.loaded_slots(), 1U);

  // With enough memory the busy slot 0 sends the next call to slot 1.
  std::ofstream(meminfo, std::ios::trunc)
      << "MemAvailable: " << (kSlotLoadMemoryBytes / 1024) << " kB\n";
  {
    std::lock_guard lock(gate.mutex);
    gate.open = false;
  }
  first = std::async(std::launch::async, [&] { return engine.transcribe(track, {}); });
  {
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, 10s, [&] { return gate.inside == 1; }));
  }
  second = std::async(std::launch::async, [&] { return engine.transcribe(track, {}); });
  {
    std::unique_lock lock(gate.mutex);
    // Two calls inside at once are possible only if the second got a slot of its own.
    ASSERT_TRUE(gate.changed.wait_for(lock, 10s, [&] { return gate.inside == 2; }));
    gate.open = true;
  }
  gate.changed.notify_all();
  a = first.get();
  b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(texts(*b), std::vector<std::string>{"slot1"});
  EXPECT_EQ(engine.loaded_slots(), 2U);
}

// The exit's token fired while a window decodes ends the track before the
// next window; the slot's next call decodes its track whole.
TEST(TransducerBatchEngine, AFiredTokenEndsTheTrackAtTheNextWindow) {
  Gate gate;
  gate.open = false;
  TransducerBatchEngine engine(
      "m", 1, [&]() -> std::expected<std::unique_ptr<LiveTransducer>, TransducerError> {
        return std::make_unique<GatedTransducer>(gate, 0);
      });
  // Three chunks, so two are still to come when the token fires during the first.
  const std::vector<float> track(3 * kChunkSamples, 0.1F);
  runtime::CancellationToken exit;
  auto stopped = std::async(std::launch::async, [&] { return engine.transcribe(track, {}, exit); });
  {
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, 10s, [&] { return gate.inside == 1; }));
    // Fired while the gate mutex is held: the waiting step cannot return before the token is set,
    // so the check before the second chunk is sure to see it.
    exit.cancel();
    gate.open = true;
  }
  gate.changed.notify_all();
  auto ended = stopped.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, kDecodeCancelled);

  auto whole = engine.transcribe(track, {}, runtime::CancellationToken());
  ASSERT_TRUE(whole) << whole.error().message;
  // Exactly three words show that nothing of the stopped track is left. All start at 0 ms, so they
  // overlap and form one segment.
  EXPECT_EQ(texts(*whole), std::vector<std::string>{"slot0 slot0 slot0"});
}

// Returns its error as a value and does not throw, so the engine must keep this model.
class FailingTransducer final : public LiveTransducer {
 public:
  void push(std::span<const float>, bool) override {}
  std::expected<std::vector<TokenPiece>, TransducerError> step() override {
    return std::unexpected(TransducerError::runtime("boom"));
  }
  std::uint64_t chunks_done() const override { return 0; }
  void restart() override {}
};

TEST(TransducerBatchEngine, LoadAndDecodeFailuresKeepTheSlotUsable) {
  int attempts = 0;
  TransducerBatchEngine engine(
      "m", 1, [&]() -> std::expected<std::unique_ptr<LiveTransducer>, TransducerError> {
        if (++attempts == 1) return std::unexpected(TransducerError::io("no folder"));
        return std::make_unique<FailingTransducer>();
      });
  auto failed_load = engine.transcribe(std::vector<float>(10, 0.0F), {});
  ASSERT_FALSE(failed_load);
  EXPECT_EQ(failed_load.error().message, "nemotron load: IO error: no folder");
  // A failed load leaves the slot empty, which makes the next call run the loader again.
  EXPECT_EQ(engine.loaded_slots(), 0U);

  auto failed_decode = engine.transcribe(std::vector<float>(10, 0.0F), {});
  ASSERT_FALSE(failed_decode);
  EXPECT_EQ(failed_decode.error().message, "nemotron decode: ort error: boom");
  EXPECT_EQ(engine.loaded_slots(), 1U) << "the model stays after a failed decode";
  // One failed and one successful load; the failed decode caused no third.
  EXPECT_EQ(attempts, 2);
}

}  // namespace
}  // namespace tamsu::providers_local
