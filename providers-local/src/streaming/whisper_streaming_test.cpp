#include "tamsu/providers-local/whisper_streaming.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::providers_local {
namespace {

using namespace std::chrono_literals;
using Pieces = std::vector<WhisperPiece>;
using DecodeFn = std::function<std::expected<Pieces, std::string>(const std::vector<float>&)>;

runtime::Runtime make_runtime() {
  runtime::RuntimeOptions options;
  options.thread_name = "live-test-{}";
  options.worker_threads = 2;
  auto rt = runtime::Runtime::create(std::move(options));
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

template <class T>
boost::asio::awaitable<void> store_result(std::function<boost::asio::awaitable<T>()> make,
                                          std::shared_ptr<std::optional<T>> out) {
  auto running = make();
  *out = co_await std::move(running);
}

// Runs a coroutine on the runtime's workers and waits for its value.
template <class T>
T run_on(runtime::Runtime& rt, std::function<boost::asio::awaitable<T>()> make) {
  auto out = std::make_shared<std::optional<T>>();
  auto task = rt.spawn("test", [make = std::move(make), out](runtime::CancellationToken) mutable {
    return store_result<T>(std::move(make), out);
  });
  EXPECT_TRUE(task.wait_for(60s).has_value()) << "the coroutine did not finish";
  return std::move(out->value());
}

class ScriptedDecoder final : public LiveWindowDecoder {
 public:
  explicit ScriptedDecoder(DecodeFn fn) : fn_(std::move(fn)) {}
  std::expected<Pieces, std::string> decode(std::vector<float> samples) const override {
    ++calls_;
    return fn_(samples);
  }
  int calls() const { return calls_; }

 private:
  DecodeFn fn_;
  mutable std::atomic<int> calls_{0};
};

LiveDecoderLoader loader_of(std::shared_ptr<ScriptedDecoder> decoder) {
  return [decoder]() -> std::expected<std::shared_ptr<const LiveWindowDecoder>, std::string> {
    return decoder;
  };
}

AudioFrame tone_frame(std::int64_t ms, std::int16_t amplitude = 3000) {
  AudioFrame frame(static_cast<std::size_t>(ms * 16));
  for (std::size_t i = 0; i < frame.size(); ++i) {
    frame[i] = static_cast<std::int16_t>(
        amplitude * std::sin(2 * std::numbers::pi * 300 * static_cast<double>(i) / 16000));
  }
  return frame;
}

AudioFrame silence_frame(std::int64_t ms) {
  return AudioFrame(static_cast<std::size_t>(ms * 16), 0);
}

std::vector<StreamEvent> drain(runtime::Receiver<StreamEvent>& events) {
  std::vector<StreamEvent> out;
  while (auto event = events.try_recv()) out.push_back(std::move(*event));
  return out;
}

// One client run on the runtime; the result arrives when the task ends.
struct TrackRun {
  std::shared_ptr<std::optional<StreamResult>> result =
      std::make_shared<std::optional<StreamResult>>();
  runtime::TaskHandle task;

  StreamResult wait() {
    EXPECT_TRUE(task.wait_for(120s).has_value()) << "the run did not end";
    return std::move(result->value());
  }
};

TrackRun start_run(runtime::Runtime& rt, StreamingClient& client,
                   runtime::Receiver<AudioFrame> audio, runtime::Sender<StreamEvent> events) {
  TrackRun run;
  auto make = [&client, audio = std::make_shared<runtime::Receiver<AudioFrame>>(std::move(audio)),
               events]() { return client.run(std::move(*audio), events); };
  run.task = rt.spawn("track", [make, out = run.result](runtime::CancellationToken) mutable {
    return store_result<StreamResult>(make, out);
  });
  return run;
}

// Sends a frame and waits (in real time, briefly) until the task has taken
// the decode step that the frame makes due.
void feed_step(const runtime::Sender<AudioFrame>& audio, AudioFrame frame,
               const LiveAsrCounters& counters, std::uint64_t steps_after) {
  ASSERT_TRUE(audio.try_send(std::move(frame)));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (counters.decode_count.load() < steps_after) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "step " << steps_after << " never came";
    std::this_thread::sleep_for(100us);
  }
}

// A speaker who says word i over [500i + 50, 500i + 400] ms of track time
// wherever there is sound. The decoder knows how much audio was fed before
// each step, so it can place those words in the window it is given.
struct Speaker {
  std::vector<std::pair<std::int64_t, std::int64_t>> sound;  // [from, to) ms
  std::atomic<std::int64_t> fed_ms{0};

  std::vector<std::string> words_between(std::int64_t from, std::int64_t to) const {
    std::vector<std::string> out;
    for (std::int64_t i = 0; i * 500 < to; ++i) {
      const std::int64_t start = i * 500 + 50;
      const std::int64_t end = i * 500 + 400;
      if (start < from || end > to) continue;
      for (const auto& [a, b] : sound) {
        if (start >= a && end <= b) out.push_back("w" + std::to_string(i));
      }
    }
    return out;
  }

  Pieces decode(const std::vector<float>& samples) const {
    const std::int64_t end = fed_ms.load();
    const std::int64_t start = end - static_cast<std::int64_t>(samples.size()) / 16;
    Pieces pieces;
    for (const std::string& word : words_between(start, end)) {
      const std::int64_t i = std::stoll(word.substr(1));
      pieces.push_back({" " + word, i * 500 + 50 - start, i * 500 + 400 - start});
    }
    return pieces;
  }
};

// The track from `from_ms` to `to_ms`: a tone where the speaker has sound,
// silence elsewhere.
AudioFrame track_audio(std::int64_t from_ms, std::int64_t to_ms, const Speaker& speaker) {
  AudioFrame frame;
  const AudioFrame tone = tone_frame(to_ms);
  for (std::int64_t i = from_ms * 16; i < to_ms * 16; ++i) {
    bool sound = false;
    for (const auto& [a, b] : speaker.sound) sound = sound || (i >= a * 16 && i < b * 16);
    frame.push_back(sound ? tone[static_cast<std::size_t>(i)] : std::int16_t{0});
  }
  return frame;
}

// The speaker's track up to `end_ms`, 2 s at once (the first step needs
// 1.2 s), then a second at a time, each step taken before the next second
// comes. Returns the number of steps.
std::uint64_t speak_by_seconds(const runtime::Sender<AudioFrame>& audio, Speaker& speaker,
                               const LiveAsrCounters& counters, std::int64_t end_ms) {
  std::uint64_t steps = 0;
  for (std::int64_t from = 0, to = 2000; to <= end_ms; from = to, to += 1000) {
    AudioFrame frame = track_audio(from, to, speaker);
    speaker.fed_ms = to;
    feed_step(audio, std::move(frame), counters, ++steps);
  }
  return steps;
}

std::vector<std::string> final_words(const std::vector<Segment>& finals) {
  std::vector<std::string> words;
  for (const Segment& segment : finals) {
    for (const auto& word : segment.words) words.push_back(word.text);
  }
  return words;
}

struct Fixture {
  runtime::Runtime rt = make_runtime();
  common::FakeClock clock;
  LiveAsrCounters counters;
};

// A track of 2 s of tone, decoded once, then 1 s more, decoded again, then
// ended (its last decode): what the client's run gave.
StreamResult run_two_steps(Fixture& f, const std::shared_ptr<ScriptedDecoder>& decoder) {
  WhisperStreamingOptions options;
  WhisperStreamingClient client(f.rt, options, loader_of(decoder), f.clock, f.counters);
  auto [audio_tx, audio_rx] = runtime::unbounded_channel<AudioFrame>();
  auto [events_tx, events_rx] = runtime::bounded_channel<StreamEvent>(4096);
  TrackRun run = start_run(f.rt, client, std::move(audio_rx), std::move(events_tx));
  feed_step(audio_tx, tone_frame(2000), f.counters, 1);
  feed_step(audio_tx, tone_frame(1000), f.counters, 2);
  audio_tx.reset();
  return run.wait();
}

TEST(DecodeStep, NormalizesQuietWindowsAndLeavesLoudOnes) {
  std::vector<float> quiet(1600);
  for (std::size_t i = 0; i < quiet.size(); ++i) quiet[i] = i % 2 == 0 ? 0.005F : -0.005F;
  quiet[7] = 0.2F;  // limited to 1 after the gain of 12 would take it to 2.4
  const std::vector<float> louder = normalize_window_audio(quiet);
  EXPECT_FLOAT_EQ(louder[0], 0.06F);
  EXPECT_FLOAT_EQ(louder[7], 1.0F);

  std::vector<float> loud(1600);
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = i % 2 == 0 ? 0.2F : -0.2F;
  EXPECT_EQ(normalize_window_audio(loud), loud);
  const std::vector<float> near_silent(1600, 0.00005F);
  EXPECT_EQ(normalize_window_audio(near_silent), near_silent);
}

TEST(DecodeStep, PiecesShareTheirSpanAmongTheirWords) {
  const Pieces pieces = {
      {"hello there world", 1000, 2000}, {"日本語", 2000, 2500}, {"ok 日本", 3000, 3600}};
  EXPECT_EQ(words_from_pieces(pieces, false), (std::vector<TimedWord>{{"hello", 1000, 1333},
                                                                      {"there", 1333, 1666},
                                                                      {"world", 1666, 2000},
                                                                      {"ok", 3000, 3600}}));
  EXPECT_EQ(words_from_pieces(pieces, true).size(), 6U);
  EXPECT_EQ(drop_cjk_characters("a한b가c ア x"), "abc  x");
  EXPECT_TRUE(is_cjk_language(std::string("ja")));
  EXPECT_TRUE(is_cjk_language(std::string(" ZH-tw")));
  EXPECT_FALSE(is_cjk_language(std::string("en")));
  EXPECT_FALSE(is_cjk_language(std::nullopt));
}

// The decode step on its own: the gate, the bound on silent windows and a
// failing decode.
TEST(DecodeStep, GateBoundAndFailure) {
  Fixture f;
  DecodePermit permit;
  std::string failure;
  auto decoder = std::make_shared<ScriptedDecoder>(
      [&](const std::vector<float>&) -> std::expected<Pieces, std::string> {
        if (!failure.empty()) return std::unexpected(failure);
        return Pieces{{"hi", 0, 500}};
      });
  const LiveDecodeContext context{f.rt, decoder, permit, f.clock, false};
  auto [events_tx, events_rx] = runtime::bounded_channel<StreamEvent>(64);
  std::vector<Segment> finals;
  auto step = [&](LiveWindow& window) {
    return run_on<DecodeStepResult>(
        f.rt, [&] { return decode_live_window(context, window, events_tx, finals); });
  };

  LiveWindow quiet(20000);
  quiet.append(std::vector<float>(32000, 0.0017F));
  EXPECT_EQ(step(quiet).outcome, DecodeOutcome::Skipped);
  EXPECT_EQ(decoder->calls(), 0);

  LiveWindow one_sample(20000);
  std::vector<float> samples(32000, 0.0F);
  samples[100] = 0.0018F;
  one_sample.append(samples);
  EXPECT_EQ(step(one_sample).outcome, DecodeOutcome::Decoded);
  EXPECT_EQ(decoder->calls(), 1);

  // A silent window longer than its cap loses exactly its oldest audio.
  LiveWindow silent(20000);
  silent.append(std::vector<float>(16 * 26500, 0.0F));
  EXPECT_EQ(step(silent).outcome, DecodeOutcome::Skipped);
  EXPECT_EQ(silent.len_ms(), 20000);
  EXPECT_EQ(silent.window_start_ms(), 6500);

  failure = "bad tensor";
  const std::size_t before = one_sample.samples().size();
  const std::int64_t start_before = one_sample.window_start_ms();
  const DecodeStepResult failed = step(one_sample);
  EXPECT_EQ(failed.outcome, DecodeOutcome::Failed);
  EXPECT_EQ(failed.decode_ms, 0U);
  EXPECT_EQ(one_sample.samples().size(), before);
  EXPECT_EQ(one_sample.window_start_ms(), start_before);
  std::vector<StreamEvent> events = drain(events_rx);
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(std::holds_alternative<ErrorEvent>(events.back()));
  EXPECT_EQ(std::get<ErrorEvent>(events.back()).text, "whisper: bad tensor");
}

// Over its cap of 20 s at 25 s, a decode leaves out the word the decode
// before it heard 10 s before the trim's target: the trim lets it go, and
// the step says which speech that was, in track time.
TEST(DecodeStep, SpeechAForcedTrimLetsGoIsReported) {
  Fixture f;
  DecodePermit permit;
  std::vector<Pieces> script = {{{"early", 5000, 5400}},
                                {{"uno", 1000, 1500}, {"final", 21000, 21500}}};
  auto decoder = std::make_shared<ScriptedDecoder>(
      [&](const std::vector<float>&) -> std::expected<Pieces, std::string> {
        Pieces next = script.front();
        script.erase(script.begin());
        return next;
      });
  const LiveDecodeContext context{f.rt, decoder, permit, f.clock, false};
  auto [events_tx, events_rx] = runtime::bounded_channel<StreamEvent>(64);
  std::vector<Segment> finals;
  LiveWindow window(20000);
  window.append(std::vector<float>(16 * 25000, 0.1F));
  for (int i = 0; i < 2; ++i) {
    static_cast<void>(run_on<DecodeStepResult>(
        f.rt, [&] { return decode_live_window(context, window, events_tx, finals); }));
  }
  std::vector<LostSpeechEvent> lost;
  for (const StreamEvent& event : drain(events_rx)) {
    if (const auto* one = std::get_if<LostSpeechEvent>(&event)) lost.push_back(*one);
  }
  EXPECT_EQ(lost, (std::vector<LostSpeechEvent>{{5000, 5400}}));
  EXPECT_EQ(final_words(finals), (std::vector<std::string>{"uno"}));
}

TEST(WhisperStreaming, FinalsInTimeOrderThenOneInterimAndStatsOnlyForRealDecodes) {
  Fixture f;
  auto speaker = std::make_shared<Speaker>();
  // Speech up to the end of w27, six seconds of silence, speech again.
  speaker->sound = {{0, 13900}, {20000, 30000}};
  std::atomic<int> call{0};
  auto decoder = std::make_shared<ScriptedDecoder>(
      [&](const std::vector<float>& samples) -> std::expected<Pieces, std::string> {
        f.clock.advance(250ms);
        if (++call == 6) return std::unexpected(std::string("out of memory"));
        return speaker->decode(samples);
      });
  WhisperStreamingOptions options;
  options.window_cap_ms = 30000;
  WhisperStreamingClient client(f.rt, options, loader_of(decoder), f.clock, f.counters);
  auto [audio_tx, audio_rx] = runtime::unbounded_channel<AudioFrame>();
  auto [events_tx, events_rx] = runtime::bounded_channel<StreamEvent>(4096);
  TrackRun run = start_run(f.rt, client, std::move(audio_rx), std::move(events_tx));

  const std::uint64_t steps = speak_by_seconds(audio_tx, *speaker, f.counters, 30000);
  audio_tx.reset();
  const StreamResult result = run.wait();
  ASSERT_TRUE(result.has_value()) << result.error();

  // Every word the speaker said is final exactly once, in order.
  EXPECT_EQ(final_words(*result), speaker->words_between(0, 30000));

  // Each step sends its finals in time order, then at most one interim,
  // then its Stat; failed and skipped steps send no Stat. The end of the
  // audio turns the last interim into one more final.
  const std::vector<StreamEvent> events = drain(events_rx);
  std::size_t stats = 0;
  std::size_t errors = 0;
  std::vector<Segment> sent_finals;
  bool interim_in_step = false;
  std::uint32_t last_end = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const StreamEvent& event = events[i];
    if (const auto* final_event = std::get_if<FinalEvent>(&event)) {
      EXPECT_TRUE(!interim_in_step || i + 1 == events.size()) << "a final after the step's interim";
      EXPECT_GE(final_event->segment.start_ms, last_end);
      last_end = final_event->segment.end_ms;
      sent_finals.push_back(final_event->segment);
    } else if (std::holds_alternative<InterimEvent>(event)) {
      EXPECT_FALSE(interim_in_step) << "two interims in one step";
      interim_in_step = true;
    } else if (const auto* stat = std::get_if<StatEvent>(&event)) {
      ++stats;
      interim_in_step = false;
      EXPECT_EQ(stat->stat.cost_ms, std::vector<std::uint32_t>{250});
    } else if (const auto* error = std::get_if<ErrorEvent>(&event)) {
      ++errors;
      EXPECT_EQ(error->text, "whisper: out of memory");
      interim_in_step = false;
    }
  }
  EXPECT_EQ(sent_finals, *result);
  EXPECT_EQ(errors, 1U);
  // The last call is the final flush, which sends no Stat.
  EXPECT_EQ(stats, static_cast<std::size_t>(decoder->calls()) - 1 - errors);
  EXPECT_LT(decoder->calls() - 1, static_cast<int>(steps)) << "the silence was skipped";
  EXPECT_GT(result->size(), 1U) << "the pause splits the finals";
}

// Two tracks of one client on a busy machine: each decode takes so long
// that both tracks' next windows are due by the time it ends, and the
// worker that would wake the waiting track is not free before the track
// that just decoded asks again. They take turns all the same: a track that
// took the permit back every time would leave the other without a line.
TEST(WhisperStreaming, TwoTracksWhoseWindowsAreDueAtEveryDecodeTakeTurns) {
  runtime::RuntimeOptions options;
  options.thread_name = "live-test-{}";
  options.worker_threads = 1;
  auto rt = runtime::Runtime::create(std::move(options));
  ASSERT_TRUE(rt.has_value());
  common::FakeClock clock;
  LiveAsrCounters counters;
  auto [mic_tx, mic_rx] = runtime::unbounded_channel<AudioFrame>();
  auto [system_tx, system_rx] = runtime::unbounded_channel<AudioFrame>();
  std::optional<runtime::Sender<AudioFrame>> mic = std::move(mic_tx);
  std::optional<runtime::Sender<AudioFrame>> system = std::move(system_tx);
  constexpr std::size_t kTurns = 12;
  std::mutex mutex;
  std::string order;  // 'm' or 's' for each decode while the audio comes
  auto decoder = std::make_shared<ScriptedDecoder>(
      [&](const std::vector<float>& samples) -> std::expected<Pieces, std::string> {
        const float peak =
            std::abs(*std::max_element(samples.begin(), samples.end(),
                                       [](float a, float b) { return std::abs(a) < std::abs(b); }));
        std::lock_guard lock(mutex);
        if (order.size() < kTurns) {
          order += peak > 0.2F ? 's' : 'm';
          // The decode took 1.5 s: that much more of each track came.
          (void)mic->try_send(tone_frame(1500, 3000));
          (void)system->try_send(tone_frame(1500, 9000));
        }
        return Pieces{{" word", 0, 300}};
      });
  WhisperStreamingClient client(*rt, {}, loader_of(decoder), clock, counters);
  auto [mic_events_tx, mic_events_rx] = runtime::bounded_channel<StreamEvent>(4096);
  auto [system_events_tx, system_events_rx] = runtime::bounded_channel<StreamEvent>(4096);
  ASSERT_TRUE(mic->try_send(tone_frame(2000, 3000)));
  ASSERT_TRUE(system->try_send(tone_frame(2000, 9000)));
  TrackRun mic_run = start_run(*rt, client, std::move(mic_rx), std::move(mic_events_tx));
  TrackRun system_run = start_run(*rt, client, std::move(system_rx), std::move(system_events_tx));

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool decoded = false;
  while (!decoded && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mutex);
    decoded = order.size() >= kTurns;
  }
  // The end of both tracks ends the runs, which use what is here.
  {
    std::lock_guard lock(mutex);
    mic.reset();
    system.reset();
  }
  EXPECT_TRUE(mic_run.wait().has_value());
  EXPECT_TRUE(system_run.wait().has_value());
  ASSERT_TRUE(decoded) << "decodes while the audio came: " << order;
  // The track that decodes first may decode again before the other is due
  // or has asked (the other run held up on a busy machine: its start, its
  // first audio or its window's reading); from the other's first decode on,
  // both are due at every decode, and they take turns.
  const char first = order.front();
  const char other = first == 'm' ? 's' : 'm';
  const std::size_t joined = order.find(other);
  ASSERT_NE(joined, std::string::npos) << "one track took every turn: " << order;
  std::string turns;
  for (std::size_t i = joined - 1; i < kTurns; ++i)
    turns += (i - (joined - 1)) % 2 == 0 ? first : other;
  EXPECT_EQ(order.substr(joined - 1), turns) << order;
  EXPECT_FALSE(drain(system_events_rx).empty());
}

TEST(WhisperStreaming, ContinuousSaturationReportsFallingBehindAt60sThenEvery30s) {
  Fixture f;
  auto [audio_tx, audio_rx] = runtime::unbounded_channel<AudioFrame>();
  auto feeder = std::make_shared<std::optional<runtime::Sender<AudioFrame>>>(audio_tx);
  audio_tx.reset();
  std::atomic<int> frames_sent{1};
  // Every decode takes 6 s of clock time; the next 6 s of audio have
  // arrived meanwhile.
  auto decoder = std::make_shared<ScriptedDecoder>(
      [&](const std::vector<float>&) -> std::expected<Pieces, std::string> {
        f.clock.advance(6s);
        if (frames_sent < 26) {
          ++frames_sent;
          static_cast<void>((*feeder)->try_send(tone_frame(6000)));
        } else {
          feeder->reset();
        }
        return Pieces{};
      });
  WhisperStreamingClient client(f.rt, {}, loader_of(decoder), f.clock, f.counters);
  ASSERT_TRUE((*feeder)->try_send(tone_frame(6000)));
  auto [events_tx, events_rx] = runtime::bounded_channel<StreamEvent>(4096);
  TrackRun run = start_run(f.rt, client, std::move(audio_rx), std::move(events_tx));
  ASSERT_TRUE(run.wait().has_value());

  // Step k ends at 6k s. The longest hop saturates at step 4 (24 s), is
  // falling behind from step 5 (30 s), so the reports come 60 s later and
  // every 30 s after that.
  std::vector<std::size_t> behind_after_stat;
  std::size_t stats = 0;
  for (const StreamEvent& event : drain(events_rx)) {
    if (std::holds_alternative<StatEvent>(event)) ++stats;
    if (std::holds_alternative<FallingBehindEvent>(event)) behind_after_stat.push_back(stats);
  }
  EXPECT_EQ(stats, 26U);
  EXPECT_EQ(behind_after_stat, (std::vector<std::size_t>{15, 20, 25}));
  EXPECT_EQ(f.counters.behind.load(), 1U);
  EXPECT_EQ(f.counters.hop_ms.load(), 5000U);
  EXPECT_EQ(f.counters.load_pct.load(), 120U);
}

TEST(WhisperStreaming, TheWindowStaysBoundedOverTenMinutesOfSilence) {
  Fixture f;
  std::vector<std::size_t> window_samples;
  auto decoder = std::make_shared<ScriptedDecoder>(
      [&](const std::vector<float>& samples) -> std::expected<Pieces, std::string> {
        window_samples.push_back(samples.size());
        const auto length = static_cast<std::int64_t>(samples.size()) / 16;
        return Pieces{{" hello", length - 1500, length - 500}};
      });
  WhisperStreamingOptions options;
  options.window_cap_ms = 15000;
  WhisperStreamingClient client(f.rt, options, loader_of(decoder), f.clock, f.counters);
  auto [audio_tx, audio_rx] = runtime::unbounded_channel<AudioFrame>();
  auto [events_tx, events_rx] = runtime::bounded_channel<StreamEvent>(4096);
  TrackRun run = start_run(f.rt, client, std::move(audio_rx), std::move(events_tx));

  // Half a minute at a time: each makes one step due.
  std::uint64_t steps = 0;
  for (int seconds = 0; seconds < 600; seconds += 30) {
    feed_step(audio_tx, silence_frame(30000), f.counters, ++steps);
  }
  feed_step(audio_tx, tone_frame(2000), f.counters, ++steps);
  audio_tx.reset();
  const StreamResult result = run.wait();
  ASSERT_TRUE(result.has_value());

  ASSERT_FALSE(window_samples.empty());
  for (const std::size_t samples : window_samples)
    EXPECT_LE(samples, std::size_t{16 * (15000 + 30000)});
  // The dropped audio moved the window's start by exactly its length: the
  // word said 500 ms into the tone is placed there on the track.
  ASSERT_EQ(result->size(), 1U);
  EXPECT_EQ(result->front().text, "hello");
  EXPECT_EQ(result->front().start_ms, 600500U);
}

// The end of a track: a sentence's end, a pause and the next sentence, read
// the way the tiny model read them in a recorded meeting. A window that
// opens with speech is read as its first sentence alone, its last word
// stretched over the pause and the speech it left out; a window that opens
// with the pause is read as the next sentence.
TEST(WhisperStreaming, SpeechTheLastDecodeLeftOutIsDecodedOnItsOwn) {
  Fixture f;
  auto decoder = std::make_shared<ScriptedDecoder>(
      [](const std::vector<float>& samples) -> std::expected<Pieces, std::string> {
        const auto length = static_cast<std::int64_t>(samples.size()) / 16;
        float lead = 0.0F;
        for (std::size_t i = 0; i < std::min<std::size_t>(samples.size(), 8000); ++i)
          lead = std::max(lead, std::abs(samples[i]));
        if (lead > 0.01F)
          return Pieces{{" the", 0, 200},
                        {" movers", 200, 500},
                        {" are", 500, 650},
                        {" booked.", 650, length}};
        return Pieces{{" please send the contract.", 300, length - 200}};
      });
  WhisperStreamingOptions options;
  WhisperStreamingClient client(f.rt, options, loader_of(decoder), f.clock, f.counters);
  auto [audio_tx, audio_rx] = runtime::unbounded_channel<AudioFrame>();
  auto [events_tx, events_rx] = runtime::bounded_channel<StreamEvent>(4096);
  // All of it waiting before the run starts: one step, then the end.
  ASSERT_TRUE(audio_tx.try_send(tone_frame(800)));
  ASSERT_TRUE(audio_tx.try_send(silence_frame(2600)));
  ASSERT_TRUE(audio_tx.try_send(tone_frame(2000)));
  ASSERT_TRUE(audio_tx.try_send(silence_frame(600)));
  audio_tx.reset();
  TrackRun run = start_run(f.rt, client, std::move(audio_rx), std::move(events_tx));
  const StreamResult result = run.wait();
  ASSERT_TRUE(result.has_value()) << result.error();

  std::vector<std::string> texts;
  for (const Segment& segment : *result) texts.push_back(segment.text);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"the movers are booked.", "please send the contract."}));
  // The second sentence on the track where its speech is (to the 20 ms
  // frame), not 300 ms into the second of pause its window kept before it,
  // where the decode placed it.
  ASSERT_EQ(result->size(), 2U);
  EXPECT_NEAR((*result)[1].start_ms, 3400, 20);
  EXPECT_EQ(decoder->calls(), 3) << "one step, the last decode and one for the speech it left out";
}

// The speech after a pause at the end of a track that no decode of the
// stop reads (Whisper gives nothing for it, or the last decodes run out
// before it) has no line: it is reported unheard, so the live transcript
// is not taken for the session's without it.
TEST(WhisperStreaming, SpeechNoLastDecodeReadsIsReportedUnheard) {
  struct Case {
    const char* name;
    // The sentences after the first one, each said after a pause.
    int later_sentences;
    // Whether the decodes read the later sentences at all.
    bool read_later;
    // Where the last sentence read ends, and the first one unread begins.
    std::int64_t heard_until_ms;
    std::int64_t unheard_from_ms;
  };
  const Case cases[] = {
      {"one sentence that reads as nothing", 1, false, 800, 3400},
      {"more sentences than the last decodes", 4, true, 7600, 10200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto decoder = std::make_shared<ScriptedDecoder>(
        [&c](const std::vector<float>& samples) -> std::expected<Pieces, std::string> {
          const auto length = static_cast<std::int64_t>(samples.size()) / 16;
          float lead = 0.0F;
          for (std::size_t i = 0; i < std::min<std::size_t>(samples.size(), 8000); ++i)
            lead = std::max(lead, std::abs(samples[i]));
          // Whisper reads the window's first sentence alone when it opens
          // with it, stretching its last word over the pause after it.
          if (lead > 0.01F) return Pieces{{" the", 0, 200}, {" plan.", 200, length}};
          if (!c.read_later) return Pieces{};
          // The next sentence, a second into the window's lead silence.
          return Pieces{{" please", 1000, 1400}, {" send.", 1400, length}};
        });
    WhisperStreamingOptions options;
    WhisperStreamingClient client(f.rt, options, loader_of(decoder), f.clock, f.counters);
    auto [audio_tx, audio_rx] = runtime::unbounded_channel<AudioFrame>();
    auto [events_tx, events_rx] = runtime::bounded_channel<StreamEvent>(4096);
    // All of it waiting before the run starts (a run far behind its audio
    // at the stop): one step, then the end.
    ASSERT_TRUE(audio_tx.try_send(tone_frame(800)));
    for (int i = 0; i < c.later_sentences; ++i) {
      ASSERT_TRUE(audio_tx.try_send(silence_frame(2600)));
      ASSERT_TRUE(audio_tx.try_send(tone_frame(800)));
    }
    ASSERT_TRUE(audio_tx.try_send(silence_frame(600)));
    audio_tx.reset();
    TrackRun run = start_run(f.rt, client, std::move(audio_rx), std::move(events_tx));
    const StreamResult result = run.wait();
    ASSERT_TRUE(result.has_value()) << result.error();
    std::vector<LostSpeechEvent> lost;
    for (StreamEvent& event : drain(events_rx)) {
      if (auto* unheard = std::get_if<LostSpeechEvent>(&event)) lost.push_back(*unheard);
    }
    EXPECT_EQ(lost.size(), 1U) << "finals: " << fmt::format("{}", final_words(*result));
    if (lost.size() != 1) continue;
    // From after the words read to the track's end.
    EXPECT_GE(lost[0].start_ms, c.heard_until_ms);
    EXPECT_LE(lost[0].start_ms, c.unheard_from_ms);
    EXPECT_EQ(lost[0].end_ms, 800 + c.later_sentences * 3400 + 600);
  }
}

// The track's last decode reads the speech the decode before it left
// tentative as a stock phantom line, which the live transcript drops: the
// words heard before go final, and speech after them that nothing read is
// reported unheard. A last decode that reads real words still has the
// last word.
TEST(WhisperStreaming, LastDecodeReadAsPhantomKeepsTheWordsHeardBefore) {
  struct Case {
    const char* name;
    // The last decode's reading of its whole window.
    const char* last_reading;
    // A second sentence after a pause, which only the last decode could read.
    bool later_sentence;
    std::vector<std::string> finals;
    std::size_t lost;
  };
  const Case cases[] = {
      {"phantom over the words heard",
       " Thanks for watching!",
       false,
       {"please", "send", "the", "contract."},
       0},
      {"phantom over them and a later sentence",
       " Thanks for watching!",
       true,
       {"please", "send", "the", "contract."},
       1},
      {"a real reading",
       " please send the contracts.",
       false,
       {"please", "send", "the", "contracts."},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto decoder = std::make_shared<ScriptedDecoder>(
        [&c, calls = 0](
            const std::vector<float>& samples) mutable -> std::expected<Pieces, std::string> {
          const auto length = static_cast<std::int64_t>(samples.size()) / 16;
          if (++calls == 1)
            return Pieces{{" please send", 100, 1500}, {" the contract.", 1500, 3900}};
          return Pieces{{c.last_reading, 0, length}};
        });
    WhisperStreamingOptions options;
    WhisperStreamingClient client(f.rt, options, loader_of(decoder), f.clock, f.counters);
    auto [audio_tx, audio_rx] = runtime::unbounded_channel<AudioFrame>();
    auto [events_tx, events_rx] = runtime::bounded_channel<StreamEvent>(4096);
    // All of it waiting before the run starts: one step, then the end.
    ASSERT_TRUE(audio_tx.try_send(tone_frame(4000)));
    if (c.later_sentence) {
      ASSERT_TRUE(audio_tx.try_send(silence_frame(2600)));
      ASSERT_TRUE(audio_tx.try_send(tone_frame(800)));
    }
    ASSERT_TRUE(audio_tx.try_send(silence_frame(600)));
    audio_tx.reset();
    TrackRun run = start_run(f.rt, client, std::move(audio_rx), std::move(events_tx));
    const StreamResult result = run.wait();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(final_words(*result), c.finals);
    std::vector<LostSpeechEvent> lost;
    for (StreamEvent& event : drain(events_rx)) {
      if (auto* unheard = std::get_if<LostSpeechEvent>(&event)) lost.push_back(*unheard);
    }
    ASSERT_EQ(lost.size(), c.lost);
    if (c.lost == 0) continue;
    // From the end of the words kept, at most, to the track's end.
    EXPECT_LE(lost[0].start_ms, 6600);
    EXPECT_EQ(lost[0].end_ms, 8000);
  }
}

// The track ends after the last words were committed and a pause: what is
// left is the tail of the last word and silence, which Whisper reads as
// "you". No last decode runs on it.
TEST(WhisperStreaming, NoLastDecodeOfTheSilenceAfterCommittedSpeech) {
  Fixture f;
  auto speaker = std::make_shared<Speaker>();
  // w0 to w5, the sound of w5 lasting 100 ms past its end.
  speaker->sound = {{0, 3000}};
  auto decoder = std::make_shared<ScriptedDecoder>(
      [&](const std::vector<float>& samples) -> std::expected<Pieces, std::string> {
        Pieces pieces = speaker->decode(samples);
        if (pieces.empty()) pieces.push_back({" you", 0, 50});
        return pieces;
      });
  WhisperStreamingOptions options;
  WhisperStreamingClient client(f.rt, options, loader_of(decoder), f.clock, f.counters);
  auto [audio_tx, audio_rx] = runtime::unbounded_channel<AudioFrame>();
  auto [events_tx, events_rx] = runtime::bounded_channel<StreamEvent>(4096);
  TrackRun run = start_run(f.rt, client, std::move(audio_rx), std::move(events_tx));
  speak_by_seconds(audio_tx, *speaker, f.counters, 5000);
  audio_tx.reset();
  const StreamResult result = run.wait();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(final_words(*result), speaker->words_between(0, 5000));
  EXPECT_EQ(decoder->calls(), 4) << "the steps only";
}

// The last decode of a track hears the last committed word again at the
// start of the trimmed window; its words become final without a commit,
// and the repeat goes as it goes from a commit.
TEST(WhisperStreaming, TheLastDecodeDropsTheRepeatOfTheLastCommittedWord) {
  Fixture f;
  std::atomic<int> call{0};
  auto decoder = std::make_shared<ScriptedDecoder>([&](const std::vector<float>&)
                                                       -> std::expected<Pieces, std::string> {
    switch (++call) {
      case 1:
        return Pieces{{" a", 100, 500}, {" b", 600, 1000}, {" c", 1100, 1500}, {" d", 1600, 1900}};
      case 2:
        return Pieces{{" a", 100, 500},
                      {" b", 600, 1000},
                      {" c", 1100, 1500},
                      {" d", 1600, 1900},
                      {" e", 2000, 2400}};
      default:
        return Pieces{{" d", 0, 150}, {" e", 250, 650}};
    }
  });
  // a to d agree; the window is trimmed 150 ms before the end of d.
  const StreamResult result = run_two_steps(f, decoder);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(final_words(*result), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(decoder->calls(), 3);
}

// The decode before the commit put the next word inside the last agreed
// one, so the window restarts 150 ms before that, 550 ms before the last
// word's end: the last decode's reading of that word again was held to
// start there, past the 300 ms after the restart that a repeat is looked
// for in, and went final twice ("after after the meeting" on whisper-tiny).
// A word said again and heard after the committed ones stays.
TEST(WhisperStreaming, TheLastDecodeDropsTheRepeatOfAWordTheRestartFellInside) {
  struct Case {
    const char* name;
    Pieces last;
    std::vector<std::string> finals;
  };
  const std::vector<Case> cases = {
      {"heard again", {{" d", 0, 200}, {" x", 600, 900}}, {"a", "b", "c", "d", "x"}},
      {"said again", {{" d", 600, 800}, {" x", 900, 1200}}, {"a", "b", "c", "d", "d", "x"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::atomic<int> call{0};
    auto decoder = std::make_shared<ScriptedDecoder>(
        [&](const std::vector<float>&) -> std::expected<Pieces, std::string> {
          switch (++call) {
            case 1:
              return Pieces{{" a", 100, 500},
                            {" b", 600, 1000},
                            {" c", 1100, 1500},
                            {" d", 1600, 1700},
                            {" e", 1700, 1900}};
            case 2:
              return Pieces{{" a", 100, 500},
                            {" b", 600, 1000},
                            {" c", 1100, 1500},
                            {" d", 1600, 2100},
                            {" x", 2100, 2400}};
            default:
              return c.last;
          }
        });
    // a to d agree; the window restarts at 1550 ms, 150 ms before where
    // the first decode put the word after d.
    const StreamResult result = run_two_steps(f, decoder);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(final_words(*result), c.finals) << c.name;
    EXPECT_EQ(decoder->calls(), 3) << c.name;
  }
}

// A sentence left tentative, a silence and the next sentence: the decodes
// after the first read the next sentence alone, the last of them at the
// end of the track too. The sentence is final as the first decode heard
// it, in a line of its own before the next one.
TEST(WhisperStreaming, TheEndOfATrackMakesFinalTheWordsTheLaterDecodesLeftOut) {
  Fixture f;
  std::atomic<int> call{0};
  auto decoder = std::make_shared<ScriptedDecoder>(
      [&](const std::vector<float>&) -> std::expected<Pieces, std::string> {
        if (++call == 1) {
          return Pieces{{" the", 900, 1100},
                        {" budget", 1100, 1700},
                        {" plan", 2600, 2800},
                        {" quarter.", 3400, 4400}};
        }
        return Pieces{{" i", 9800, 9900},
                      {" will", 9900, 10200},
                      {" ask", 10200, 10600},
                      {" team.", 10600, 11000}};
      });
  WhisperStreamingOptions options;
  WhisperStreamingClient client(f.rt, options, loader_of(decoder), f.clock, f.counters);
  auto [audio_tx, audio_rx] = runtime::unbounded_channel<AudioFrame>();
  auto [events_tx, events_rx] = runtime::bounded_channel<StreamEvent>(4096);
  TrackRun run = start_run(f.rt, client, std::move(audio_rx), std::move(events_tx));
  feed_step(audio_tx, tone_frame(4400), f.counters, 1);
  AudioFrame rest = silence_frame(5400);
  const AudioFrame next = tone_frame(2600);
  rest.insert(rest.end(), next.begin(), next.end());
  feed_step(audio_tx, std::move(rest), f.counters, 2);
  audio_tx.reset();
  const StreamResult result = run.wait();
  ASSERT_TRUE(result.has_value()) << result.error();
  std::vector<std::string> texts;
  for (const Segment& segment : *result) texts.push_back(segment.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"the budget plan quarter.", "i will ask team."}));
  EXPECT_EQ(decoder->calls(), 3);
}

TEST(WhisperStreaming, FailedDecodesAreCountedButNotReportedToTheController) {
  Fixture f;
  int calls = 0;
  auto decoder = std::make_shared<ScriptedDecoder>(
      [&](const std::vector<float>&) -> std::expected<Pieces, std::string> {
        if (++calls == 1) {
          f.clock.advance(900ms);
          return Pieces{};
        }
        return std::unexpected(std::string("decoder lost"));
      });
  WhisperStreamingClient client(f.rt, {}, loader_of(decoder), f.clock, f.counters);
  auto [audio_tx, audio_rx] = runtime::unbounded_channel<AudioFrame>();
  auto [events_tx, events_rx] = runtime::bounded_channel<StreamEvent>(64);
  TrackRun run = start_run(f.rt, client, std::move(audio_rx), std::move(events_tx));
  std::uint64_t steps = 0;
  feed_step(audio_tx, tone_frame(2000), f.counters, ++steps);
  for (int i = 0; i < 3; ++i) feed_step(audio_tx, tone_frame(1000), f.counters, ++steps);
  EXPECT_EQ(f.counters.decode_ms.load(), 0U);
  audio_tx.reset();
  ASSERT_TRUE(run.wait().has_value());

  EXPECT_EQ(f.counters.decode_count.load(), 4U);
  // Only the good decode's 900 ms shaped the average: three reports of 0
  // would have brought the load down to about 0.31.
  EXPECT_NEAR(client.controller().load(900), 0.9, 1e-9);
  const std::vector<StreamEvent> events = drain(events_rx);
  EXPECT_EQ(
      std::count_if(events.begin(), events.end(),
                    [](const StreamEvent& e) { return std::holds_alternative<StatEvent>(e); }),
      1);
}

TEST(WhisperStreaming, KanaSurviveWhenTheLanguageIsJapanese) {
  struct Case {
    std::optional<std::string> language;
    std::string text;
  };
  for (const Case& c : {Case{std::string("ja"), "こんにちは world"},
                        Case{std::string("en"), "world"}, Case{std::nullopt, "world"}}) {
    Fixture f;
    auto decoder = std::make_shared<ScriptedDecoder>(
        [](const std::vector<float>&) -> std::expected<Pieces, std::string> {
          return Pieces{{"こんにちは", 200, 800}, {" world", 900, 1400}};
        });
    WhisperStreamingOptions options;
    options.language = c.language;
    WhisperStreamingClient client(f.rt, options, loader_of(decoder), f.clock, f.counters);
    auto [audio_tx, audio_rx] = runtime::unbounded_channel<AudioFrame>();
    auto [events_tx, events_rx] = runtime::bounded_channel<StreamEvent>(64);
    ASSERT_TRUE(audio_tx.try_send(tone_frame(3000)));
    audio_tx.reset();
    const StreamResult result =
        start_run(f.rt, client, std::move(audio_rx), std::move(events_tx)).wait();
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->size(), 1U) << c.text;
    EXPECT_EQ(result->front().text, c.text);
  }
}

TEST(WhisperStreaming, AFailedLoadEndsTheRunAndTheNextRunLoadsAgain) {
  Fixture f;
  int loads = 0;
  auto decoder = std::make_shared<ScriptedDecoder>(
      [](const std::vector<float>&) -> std::expected<Pieces, std::string> { return Pieces{}; });
  LiveDecoderLoader loader =
      [&]() -> std::expected<std::shared_ptr<const LiveWindowDecoder>, std::string> {
    if (++loads == 1) return std::unexpected(std::string("whisper model file not found: x"));
    return decoder;
  };
  WhisperStreamingClient client(f.rt, {}, loader, f.clock, f.counters);
  EXPECT_EQ(client.provider(), "whisper-local");
  EXPECT_EQ(client.model(), "whisper (CPU)");
  EXPECT_FALSE(client.os_managed());

  auto [audio_tx, audio_rx] = runtime::unbounded_channel<AudioFrame>();
  auto [events_tx, events_rx] = runtime::bounded_channel<StreamEvent>(8);
  ASSERT_TRUE(audio_tx.try_send(tone_frame(2000)));
  const StreamResult failed =
      start_run(f.rt, client, std::move(audio_rx), std::move(events_tx)).wait();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "whisper model file not found: x");
  EXPECT_TRUE(drain(events_rx).empty());
  EXPECT_TRUE(audio_tx.is_closed());

  auto [audio2_tx, audio2_rx] = runtime::unbounded_channel<AudioFrame>();
  auto [events2_tx, events2_rx] = runtime::bounded_channel<StreamEvent>(8);
  audio2_tx.reset();
  const StreamResult empty =
      start_run(f.rt, client, std::move(audio2_rx), std::move(events2_tx)).wait();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty()) << "audio that ends at once gives no finals";
  EXPECT_EQ(loads, 2);
}

// How a speaker's track reaches the client: in chunks of the given lengths,
// each step taken before the next chunk comes, and how the decoder reads
// the windows.
struct Feeding {
  const char* name;
  std::vector<std::pair<std::int64_t, std::int64_t>> sound;
  std::vector<std::int64_t> chunks;
  std::int64_t cap_ms;
  // Each word said this many times in a row ("that that").
  int repeat = 1;
  // The decodes after the audio ends fail.
  bool fail_at_end = false;
  // Successive decodes place the words this much earlier, not at all, or
  // later.
  std::int64_t jitter_ms = 0;
  // While audio still comes, the last word of a window is misread or left
  // out by turns.
  bool unsteady_tail = false;
  // All of it waiting in 20 ms frames before the run starts, more than one
  // wake-up takes.
  bool waiting_frames = false;
};

// Whatever the pace of the audio, the pauses, the window trims, a word the
// speaker says again, decodes that time words a little differently or
// misread the last word of the window, and a last decode that fails: every
// word said ends up final once, in order, with times that never go back.
TEST(WhisperStreaming, EveryWordSaidIsFinalOnceInOrderHoweverTheAudioArrives) {
  const std::vector<Feeding> feedings = {
      {"steady", {{0, 40000}}, std::vector<std::int64_t>(40, 1000), 15000},
      {"backlog", {{0, 40000}}, {2000, 1000, 1000, 25000, 1000, 1000, 1000, 8000}, 15000},
      {"pauses",
       {{0, 6000}, {8000, 20000}, {23000, 40000}},
       std::vector<std::int64_t>(40, 1000),
       15000},
      {"pauses backlog",
       {{0, 6000}, {8000, 20000}, {23000, 40000}},
       {2000, 30000, 1000, 1000, 6000},
       15000},
      {"one chunk", {{0, 45000}}, {45000}, 15000},
      {"long cap backlog", {{0, 70000}}, {2000, 68000}, 60000},
      {"twice steady", {{0, 40000}}, std::vector<std::int64_t>(40, 1000), 15000, 2},
      {"twice backlog", {{0, 40000}}, {2000, 1000, 1000, 25000, 1000, 1000, 1000, 8000}, 15000, 2},
      {"twice pauses",
       {{0, 6000}, {8000, 20000}, {23000, 40000}},
       std::vector<std::int64_t>(40, 1000),
       15000,
       2},
      {"fail at end", {{0, 40000}}, std::vector<std::int64_t>(40, 1000), 15000, 1, true},
      {"fail at end pauses",
       {{0, 6000}, {8000, 20000}, {23000, 40000}},
       std::vector<std::int64_t>(40, 1000),
       15000,
       1,
       true},
      {"fail at end backlog",
       {{0, 40000}},
       {2000, 1000, 1000, 25000, 1000, 1000, 1000, 8000},
       15000,
       1,
       true},
      {"fail at end long cap", {{0, 70000}}, {2000, 68000}, 60000, 1, true},
      {"fail at end long cap steps",
       {{0, 50000}},
       std::vector<std::int64_t>(50, 1000),
       60000,
       1,
       true},
      {"jitter", {{0, 40000}}, std::vector<std::int64_t>(40, 1000), 15000, 1, false, 60},
      {"jitter backlog",
       {{0, 40000}},
       {2000, 1000, 1000, 25000, 1000, 1000, 1000, 8000},
       15000,
       1,
       false,
       60},
      {"short track", {{0, 1000}}, {1000}, 15000},
      {"tail not due", {{0, 40700}}, {2000, 1000, 1000, 1000, 1000, 700}, 15000},
      {"late speech", {{20000, 21600}}, {2000, 25000, 1000, 900}, 15000},
      {"late speech steps", {{30000, 31600}}, std::vector<std::int64_t>(32, 1000), 15000},
      {"unsteady tail",
       {{0, 40000}},
       std::vector<std::int64_t>(40, 1000),
       15000,
       1,
       false,
       0,
       true},
      {"unsteady tail backlog",
       {{0, 40000}},
       {2000, 1000, 1000, 25000, 1000, 1000, 1000, 8000},
       15000,
       1,
       false,
       0,
       true},
      {"unsteady tail pauses twice",
       {{0, 6000}, {8000, 20000}, {23000, 40000}},
       std::vector<std::int64_t>(40, 1000),
       15000,
       2,
       false,
       40,
       true},
      {"waiting frames", {{0, 120000}}, {120000}, 15000, 1, false, 0, false, true},
      {"waiting frames pauses twice",
       {{0, 30000}, {32000, 70000}, {71000, 120000}},
       {120000},
       15000,
       2,
       false,
       0,
       false,
       true},
      {"thrice steady", {{0, 40000}}, std::vector<std::int64_t>(40, 1000), 15000, 3},
      {"thrice pauses backlog",
       {{0, 6000}, {8000, 20000}, {23000, 40000}},
       {2000, 30000, 1000, 1000, 6000},
       15000,
       3},
  };
  for (const Feeding& feeding : feedings) {
    SCOPED_TRACE(feeding.name);
    Fixture f;
    auto speaker = std::make_shared<Speaker>();
    speaker->sound = feeding.sound;
    std::atomic<bool> failing{false};
    std::atomic<bool> ended{false};
    std::atomic<std::int64_t> decoder_calls{0};
    auto decoder = std::make_shared<ScriptedDecoder>(
        [&](const std::vector<float>& samples) -> std::expected<Pieces, std::string> {
          if (failing) return std::unexpected(std::string("gpu lost"));
          Pieces pieces = speaker->decode(samples);
          const std::int64_t shift = (decoder_calls++ % 3 - 1) * feeding.jitter_ms;
          const auto length = static_cast<std::int64_t>(samples.size()) / 16;
          // A word that ends near the end of the window is misheard, or
          // not heard at all, until more audio comes after it.
          if (feeding.unsteady_tail && !ended && !pieces.empty() &&
              length - pieces.back().end_ms < 300) {
            if (decoder_calls % 2 == 0) {
              pieces.pop_back();
            } else {
              pieces.back().text += "s";
            }
          }
          for (WhisperPiece& piece : pieces) {
            piece.start_ms = std::clamp<std::int64_t>(piece.start_ms + shift, 0, length);
            piece.end_ms = std::clamp<std::int64_t>(piece.end_ms + shift, piece.start_ms, length);
            const bool misheard = piece.text.back() == 's';
            piece.text = " w" + std::to_string(std::stoll(piece.text.substr(2)) / feeding.repeat) +
                         (misheard ? "s" : "");
          }
          return pieces;
        });
    WhisperStreamingOptions options;
    options.window_cap_ms = feeding.cap_ms;
    WhisperStreamingClient client(f.rt, options, loader_of(decoder), f.clock, f.counters);
    auto [audio_tx, audio_rx] = runtime::unbounded_channel<AudioFrame>();
    auto [events_tx, events_rx] = runtime::bounded_channel<StreamEvent>(4096);
    std::optional<TrackRun> run;
    if (!feeding.waiting_frames) {
      run = start_run(f.rt, client, std::move(audio_rx), std::move(events_tx));
    }
    std::int64_t from = 0;
    std::uint64_t steps = 0;
    for (const std::int64_t chunk : feeding.chunks) {
      AudioFrame frame = track_audio(from, from + chunk, *speaker);
      from += chunk;
      speaker->fed_ms = from;
      if (feeding.waiting_frames) {
        for (std::size_t at = 0; at < frame.size(); at += 320) {
          ASSERT_TRUE(audio_tx.try_send(AudioFrame(
              frame.begin() + static_cast<std::ptrdiff_t>(at),
              frame.begin() + static_cast<std::ptrdiff_t>(std::min(at + 320, frame.size())))));
        }
        continue;
      }
      if (from < 1200 || chunk < 1000) {
        ASSERT_TRUE(audio_tx.try_send(std::move(frame)));
        continue;
      }
      feed_step(audio_tx, std::move(frame), f.counters, ++steps);
    }
    failing = feeding.fail_at_end;
    ended = true;
    audio_tx.reset();
    if (!run) run = start_run(f.rt, client, std::move(audio_rx), std::move(events_tx));
    const StreamResult result = run->wait();
    ASSERT_TRUE(result.has_value()) << result.error();
    std::vector<std::string> said = speaker->words_between(0, from);
    for (std::string& word : said) {
      word = "w" + std::to_string(std::stoll(word.substr(1)) / feeding.repeat);
    }
    EXPECT_EQ(fmt::format("{}", fmt::join(final_words(*result), " ")),
              fmt::format("{}", fmt::join(said, " ")));
    std::uint32_t last_start = 0;
    for (const Segment& segment : *result) {
      for (const auto& word : segment.words) {
        EXPECT_GE(word.start_ms, last_start) << word.text;
        last_start = word.start_ms;
      }
    }
  }
}

}  // namespace
}  // namespace tamsu::providers_local
