/*
 * Runs TransducerStreamingClient over a fake model and a fake clock, and checks the chunks it
 * pushes, the events it sends and the text it returns. A test sets `failing` or `emits` on a
 * Harness if it needs them, calls start(), sends audio before or after that, then calls finish()
 * and reads the log and the events. Each audio sample carries its own track position, so the log
 * can show where a chunk began. The log is shared by the client's task and the test thread, hence
 * its mutex.
 */
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "tamsu/providers-local/transducer.hpp"
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::providers_local {
namespace {

using namespace std::chrono_literals;

// What the fake model was asked to do, for the test to look at afterwards.
struct ModelLog {
  std::mutex mutex;
  // Each counted push: its size and the track sample its first sample came
  // from (the test audio says which, modulo 20000).
  std::vector<std::pair<std::size_t, std::int64_t>> chunks;
  // Sizes of the uncounted pushes; the tests expect one of 17920 samples at the end of the input.
  std::vector<std::size_t> flushes;
  // Not reset by a restart, so the numbers in `failing` count steps over the whole run, from 1.
  int steps = 0;
  int restarts = 0;
};

// Decodes like the real model counts: a window once 9000 samples are in,
// then every 8960; windows that start after the last real sample are
// dropped. Each decoded window yields the word "w{n}", n counting windows
// over the whole track. Steps listed in `failing` fail after consuming
// their windows.
class FakeTransducer final : public LiveTransducer {
 public:
  FakeTransducer(std::shared_ptr<ModelLog> log, std::set<int> failing, common::FakeClock& clock,
                 std::function<bool(std::uint64_t)> emits)
      : log_(std::move(log)),
        failing_(std::move(failing)),
        clock_(clock),
        emits_(std::move(emits)) {}

  void push(std::span<const float> samples, bool counted) override {
    std::lock_guard lock(log_->mutex);
    if (counted) {
      // Undoes the scaling of 16-bit samples to floats: 6920 / 32768 comes back as 6920. front()
      // needs a chunk that is not empty.
      const auto first = static_cast<std::int64_t>(std::lround(samples.front() * 32768.0F));
      log_->chunks.emplace_back(samples.size(), first);
      counted_ += samples.size();
    } else {
      log_->flushes.push_back(samples.size());
    }
    // Uncounted samples help to fill windows too: total_ decides how many windows are complete,
    // counted_ which of them hold real audio.
    total_ += samples.size();
  }

  std::expected<std::vector<TokenPiece>, TransducerError> step() override {
    int step = 0;
    {
      std::lock_guard lock(log_->mutex);
      step = ++log_->steps;
    }
    // For 36380 counted and 17920 uncounted samples, 54300 in all, this is 1 + 45300 / 8960 = 6
    // windows since the last restart.
    const std::uint64_t windows = total_ >= 9000 ? 1 + (total_ - 9000) / 8960 : 0;
    if (failing_.contains(step)) {
      // The lost windows take no word number, so the text after a failure has no gap in its
      // numbering.
      consumed_ = windows;
      return std::unexpected(TransducerError::runtime("boom"));
    }
    std::vector<TokenPiece> pieces;
    for (; consumed_ < windows; ++consumed_) {
      // `continue` still consumes the window. With 36380 counted samples, window 5 starts at 44800
      // and is dropped without using a word number.
      if (consumed_ * 8960 >= counted_) continue;
      // 8960 samples at 16 kHz last 560 ms. chunks_ goes back to 0 on a restart, so these times
      // count from the restart and the client has to shift them to track time. A window that emits
      // nothing still uses up its number.
      if (emits_(words_)) pieces.push_back({"\u2581w" + std::to_string(words_), chunks_ * 560});
      ++words_;
      ++chunks_;
      // Makes each decoded window cost 100 ms on the clock that the client is given.
      clock_.advance(100ms);
    }
    return pieces;
  }

  std::uint64_t chunks_done() const override { return chunks_; }

  void restart() override {
    std::lock_guard lock(log_->mutex);
    ++log_->restarts;
    // words_ is left out on purpose: words decoded after a restart go on from the last number
    // instead of starting at w0 again.
    total_ = counted_ = consumed_ = chunks_ = 0;
  }

 private:
  std::shared_ptr<ModelLog> log_;
  std::set<int> failing_;
  common::FakeClock& clock_;
  std::function<bool(std::uint64_t)> emits_;
  std::uint64_t total_ = 0;
  std::uint64_t counted_ = 0;
  std::uint64_t consumed_ = 0;
  std::uint64_t chunks_ = 0;
  std::uint64_t words_ = 0;
};

runtime::Runtime make_streaming_runtime() {
  runtime::RuntimeOptions options;
  options.thread_name = "nemo-test-{}";
  options.worker_threads = 2;
  auto rt = runtime::Runtime::create(std::move(options));
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

// The coroutine frame owns everything but `client`, a bare pointer that must stay valid until the
// task ends. finish() waits for the task before it reads `out`.
boost::asio::awaitable<void> drive(StreamingClient* client,
                                   std::shared_ptr<runtime::Receiver<AudioFrame>> audio,
                                   runtime::Sender<StreamEvent> events,
                                   std::shared_ptr<std::optional<StreamResult>> out) {
  auto running = client->run(std::move(*audio), std::move(events));
  *out = co_await std::move(running);
}

// Audio whose sample i holds i modulo 20000, so the fake model can tell
// where a chunk starts.
AudioFrame ramp(std::int64_t from, std::int64_t count) {
  // Values stay within 0 to 19999, which fits int16_t. ramp(26920, n) starts with 6920, so
  // positions 20000 apart look the same.
  AudioFrame frame(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i)
    frame[static_cast<std::size_t>(i)] = static_cast<std::int16_t>((from + i) % 20000);
  return frame;
}

// Members are destroyed in reverse order, so the task handle and the client go before the
// counters, the clock and the runtime that the client was built with.
struct Harness {
  runtime::Runtime rt = make_streaming_runtime();
  common::FakeClock clock;
  LiveAsrCounters counters;
  std::shared_ptr<ModelLog> log = std::make_shared<ModelLog>();
  // The factory in start() copies `failing` and `emits` into the fake when the client calls it, so
  // both must be set before start().
  std::set<int> failing;
  std::function<bool(std::uint64_t)> emits = [](std::uint64_t) { return true; };
  std::pair<runtime::Sender<AudioFrame>, runtime::Receiver<AudioFrame>> audio =
      runtime::unbounded_channel<AudioFrame>();
  // Room for 4096 events lets a run finish with nobody reading; the tests drain the channel only
  // afterwards.
  std::pair<runtime::Sender<StreamEvent>, runtime::Receiver<StreamEvent>> events =
      runtime::bounded_channel<StreamEvent>(4096);
  std::unique_ptr<TransducerStreamingClient> client;
  std::shared_ptr<std::optional<StreamResult>> result =
      std::make_shared<std::optional<StreamResult>>();
  runtime::TaskHandle task;

  void start() {
    client = std::make_unique<TransducerStreamingClient>(
        rt, "nemotron-en-stream",
        [this]() -> std::expected<std::unique_ptr<LiveTransducer>, TransducerError> {
          return std::make_unique<FakeTransducer>(log, failing, clock, emits);
        },
        clock, counters);
    // Moves the receiver out of the harness, so start() works once per Harness.
    auto receiver = std::make_shared<runtime::Receiver<AudioFrame>>(std::move(audio.second));
    task = rt.spawn("track", [this, receiver, sender = events.first](runtime::CancellationToken) {
      return drive(client.get(), receiver, sender, result);
    });
    // The task has its own copy of the sender by now; without this reset the harness would keep
    // the channel open after the run.
    events.first.reset();
  }

  StreamResult finish() {
    // Dropping the only audio sender tells the client that the input has ended; otherwise the wait
    // below would run into its limit.
    audio.first.reset();
    EXPECT_TRUE(task.wait_for(60s).has_value());
    // Moves the result out, so call finish() once. value() throws if the task stored nothing.
    return std::move(result->value());
  }

  // Takes what is queued and does not wait, so the list is complete only after finish().
  std::vector<StreamEvent> drained() {
    std::vector<StreamEvent> out;
    while (auto event = events.second.try_recv()) out.push_back(std::move(*event));
    return out;
  }

  // Sends a frame and waits until the turn it starts has been applied.
  void feed_until_decoded(AudioFrame frame, std::uint64_t chunks) {
    // `chunks` is the total decode_count since the start, not an increase, and 0 returns right
    // after sending. A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(audio.first.try_send(std::move(frame)));
    // Real time, because a stuck decode would not advance the fake clock.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (counters.decode_count.load() < chunks) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(100us);
    }
  }

  std::vector<std::pair<std::size_t, std::int64_t>> chunks() {
    // Copies under the lock because the client may be pushing; after finish() the tests read the
    // log directly.
    std::lock_guard lock(log->mutex);
    return log->chunks;
  }
};

template <class T>
std::size_t count_of(const std::vector<StreamEvent>& events) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(),
                    [](const StreamEvent& e) { return std::holds_alternative<T>(e); }));
}

TEST(TransducerStreaming, IdentityOfTheClient) {
  Harness h;
  h.start();
  EXPECT_EQ(h.client->provider(), "nemotron");
  EXPECT_EQ(h.client->model(), "nemotron-en-stream");
  EXPECT_FALSE(h.client->os_managed());
  EXPECT_TRUE(h.finish().has_value());
}

TEST(TransducerStreaming, ChunksOf9000Then8960) {
  Harness h;
  ASSERT_TRUE(h.audio.first.try_send(ramp(0, 9000 + 3 * 8960 + 500)));
  h.start();
  const StreamResult result = h.finish();
  ASSERT_TRUE(result.has_value());
  const std::vector<std::pair<std::size_t, std::int64_t>> expected = {
      {9000, 0}, {8960, 9000}, {8960, 17960}, {8960, 26920 % 20000}, {500, 35880 % 20000}};
  EXPECT_EQ(h.log->chunks, expected);
  // Two steps of 8960. The flush completes the fifth window, which starts at sample 35840 and so
  // still holds real audio.
  EXPECT_EQ(h.log->flushes, std::vector<std::size_t>{17920});
  // Four windows of real audio plus the one the last 500 samples start.
  ASSERT_EQ(result->size(), 1U);
  EXPECT_EQ(result->front().text, "w0 w1 w2 w3 w4");
  EXPECT_EQ(result->front().words.back().start_ms, 4U * 560);
}

TEST(TransducerStreaming, TwoFailuresGiveTwoErrorsAndDecodingGoesOn) {
  Harness h;
  // Two failures in a row, one short of the three that end a run.
  h.failing = {3, 4};
  ASSERT_TRUE(h.audio.first.try_send(ramp(0, 60000)));
  h.start();
  const StreamResult result = h.finish();
  ASSERT_TRUE(result.has_value()) << result.error();
  // After each failure the next chunk is 9000 samples again and starts 40
  // samples before the end of the failed one.
  ASSERT_GE(h.log->chunks.size(), 6U);
  // The third chunk ends at 26920, so the next starts at 26880; that one ends at 35880, so the one
  // after it starts at 35840.
  const std::vector<std::pair<std::size_t, std::int64_t>> first_six = {{9000, 0},
                                                                       {8960, 9000},
                                                                       {8960, 17960},
                                                                       {9000, 26880 % 20000},
                                                                       {9000, 35840 % 20000},
                                                                       {8960, 44840 % 20000}};
  EXPECT_EQ(std::vector(h.log->chunks.begin(), h.log->chunks.begin() + 6), first_six);
  EXPECT_EQ(h.log->restarts, 2);

  const std::vector<StreamEvent> events = h.drained();
  std::vector<std::string> errors;
  for (const auto& event : events) {
    if (const auto* e = std::get_if<ErrorEvent>(&event)) errors.push_back(e->text);
  }
  EXPECT_EQ(errors,
            (std::vector<std::string>{"nemotron: ort error: boom", "nemotron: ort error: boom"}));
  // Words from the chunks after the failures are still decoded, in track
  // time: the restarted run's first window starts at sample 35840.
  ASSERT_EQ(result->size(), 1U);
  EXPECT_EQ(result->front().text, "w0 w1 w2 w3 w4");
  // 2240 ms. The fake reports 0 for this word, so the check proves that the client adds the start
  // of the restarted run.
  EXPECT_EQ(result->front().words[2].start_ms, 35840U * 1000 / 16000);
}

TEST(TransducerStreaming, ThreeFailuresInARowEndTheRun) {
  Harness h;
  // Step 1 succeeds and steps 2 to 4 fail, so the run ends at the fourth step.
  h.failing = {2, 3, 4};
  ASSERT_TRUE(h.audio.first.try_send(ramp(0, 60000)));
  h.start();
  const StreamResult result = h.finish();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "nemotron: decode failed 3 times in a row: ort error: boom");
  EXPECT_EQ(count_of<ErrorEvent>(h.drained()), 0U) << "the turn's events go with it";
}

TEST(TransducerStreaming, AnInputThatEndsAtOnceDecodesOnlyTheFlush) {
  Harness h;
  h.start();
  const StreamResult result = h.finish();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->empty());
  EXPECT_TRUE(h.log->chunks.empty());
  // 17920 samples complete one window, but it starts at 0 with nothing counted, so the fake drops
  // it and no word appears.
  EXPECT_EQ(h.log->flushes, std::vector<std::size_t>{17920});
  EXPECT_TRUE(h.drained().empty());
}

TEST(TransducerStreaming, AShortInputWaitsForTheEnd) {
  Harness h;
  h.start();
  h.feed_until_decoded(ramp(0, 4000), 0);
  ASSERT_TRUE(h.audio.first.try_send(ramp(4000, 4000)));
  // Gives a turn that starts too early time to show up in the log.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(h.chunks().empty()) << "no turn before 9000 samples";
  const StreamResult result = h.finish();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(h.log->chunks, (std::vector<std::pair<std::size_t, std::int64_t>>{{8000, 0}}));
  ASSERT_EQ(result->size(), 1U);
  EXPECT_EQ(result->front().text, "w0");
}

TEST(TransducerStreaming, AnUnchangedInterimIsSentOnceAndAQuietGroupCloses) {
  Harness h;
  // Only the first window says something.
  h.emits = [](std::uint64_t word) { return word == 0; };
  h.start();
  // Waiting after each frame keeps the turns apart, one window each. Frames that joined into one
  // turn would change the number of Stat events.
  h.feed_until_decoded(ramp(0, 9000), 1);
  std::uint64_t chunks = 1;
  for (std::int64_t at = 9000; chunks < 6; at += 8960)
    h.feed_until_decoded(ramp(at, 8960), ++chunks);
  // The flush decodes a seventh window: the 53800 samples fed reach 40 past its start at 53760.
  const StreamResult result = h.finish();
  ASSERT_TRUE(result.has_value());
  const std::vector<StreamEvent> live = h.drained();

  // "w0" is unchanged in the turns at 560, 1120 and 1680 ms, yet only one interim is expected.
  std::vector<std::string> kinds;
  for (const auto& event : live) {
    if (const auto* interim = std::get_if<InterimEvent>(&event))
      kinds.push_back("interim " + interim->segment.text);
    if (const auto* final_event = std::get_if<FinalEvent>(&event))
      kinds.push_back("final " + final_event->segment.text);
  }
  // "w0" (0-80 ms) is pending until 2000 ms after its end, then its group
  // closes in the same turn (position 2240 ms).
  EXPECT_EQ(kinds, (std::vector<std::string>{"interim w0", "final w0"}));
  // One Stat per turn that decoded a window, the end's flush included.
  EXPECT_EQ(count_of<StatEvent>(live), 7U);
  ASSERT_EQ(result->size(), 1U);
}

}  // namespace
}  // namespace tamsu::providers_local
