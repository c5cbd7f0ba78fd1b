#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "live_pacing.hpp"
#include "permit_guard.hpp"
#include "tamsu/providers-local/whisper_streaming.hpp"
#include <tamsu/transcript/filters.hpp>

namespace tamsu::providers_local {
namespace {

using namespace std::chrono_literals;

// A decode needs at least 1.2 s of window and 1 s of new audio.
constexpr std::size_t kMinDecodeSamples = 19200;
constexpr std::int64_t kMinHopMs = 1000;
// At the end of the track the last decode covers at most this much, so
// stopping does not wait for minutes of Whisper work.
constexpr std::int64_t kFinalDecodeMs = 30000;
// Decodes at the end of the track: the last one, and the ones for speech
// it left out.
constexpr int kFinalPasses = 3;

std::int64_t frame_ms(const AudioFrame& frame) {
  return static_cast<std::int64_t>(frame.size()) * 1000 / kSampleRate;
}

void append_frame(LiveWindow& window, const AudioFrame& frame) {
  std::vector<float> samples(frame.size());
  for (std::size_t i = 0; i < frame.size(); ++i) {
    samples[i] = static_cast<float>(frame[i]) * 3.0517578125e-05F;
  }
  window.append(samples);
}

std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::uint64_t load_percent(double load) {
  const double percent = load * 100.0;
  if (!(percent > 0.0)) return 0;
  if (percent >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(percent);
}

// Whisper reads audio it cannot make out as a stock line of video credits,
// which the live transcript drops as made up.
bool reads_as_phantom(std::span<const TimedWord> words) {
  const std::optional<JoinedWords> joined = join_words(words);
  return joined && transcript::is_hallucinated_utterance(joined->text);
}

}  // namespace

WhisperStreamingClient::WhisperStreamingClient(runtime::Runtime& runtime,
                                               WhisperStreamingOptions options,
                                               LiveDecoderLoader loader, const common::Clock& clock,
                                               LiveAsrCounters& counters)
    : runtime_(runtime),
      options_(std::move(options)),
      loader_(std::move(loader)),
      clock_(clock),
      counters_(counters),
      controller_(options_.hop_ladder_ms ? *options_.hop_ladder_ms : default_hop_ladder()) {}

boost::asio::awaitable<std::expected<std::shared_ptr<const LiveWindowDecoder>, std::string>>
WhisperStreamingClient::decoder() {
  // Runs that arrive during a load wait for it; after a failed one the
  // next in line tries again.
  auto locking = load_lock_.acquire();
  if (!co_await std::move(locking))
    co_return std::unexpected(std::string("whisper load join: closed"));
  PermitGuard held(load_lock_);
  if (loaded_) co_return loaded_;
  auto job = runtime_.spawn_blocking([loader = loader_] { return loader(); });
  auto waiting = job.result();
  auto loaded = co_await std::move(waiting);
  if (!loaded)
    co_return std::unexpected(fmt::format("whisper load join: {}", loaded.error().text()));
  if (!*loaded) co_return std::unexpected(std::move(loaded->error()));
  loaded_ = std::move(**loaded);
  co_return loaded_;
}

boost::asio::awaitable<StreamResult> WhisperStreamingClient::run(
    runtime::Receiver<AudioFrame> audio, runtime::Sender<StreamEvent> events) {
  auto loading = decoder();
  auto decoder = co_await std::move(loading);
  if (!decoder) {
    events.reset();
    co_return std::unexpected(std::move(decoder.error()));
  }

  const LiveDecodeContext context{runtime_, *decoder, decode_permit_, clock_,
                                  is_cjk_language(options_.language)};
  LiveWindow window(options_.window_cap_ms);
  const std::size_t track = controller_.register_track();
  const auto started = clock_.monotonic_now();
  std::optional<std::chrono::steady_clock::time_point> behind_since;
  std::optional<std::chrono::steady_clock::time_point> last_behind_event;
  std::int64_t since_last_ms = 0;
  std::vector<Segment> finals;
  // Shown as interim text by the last decode; final after all if the last
  // decode of the track fails.
  std::vector<TimedWord> tentative;

  for (;;) {
    auto receiving = audio.recv();
    auto frame = co_await std::move(receiving);
    if (!frame) break;
    append_frame(window, *frame);
    since_last_ms += frame_ms(*frame);
    std::int64_t hop = controller_.current_hop();
    std::int64_t backlog_ms = 0;
    for (int i = 0; i < kDrainFrames; ++i) {
      auto more = audio.try_recv();
      if (!more) break;
      append_frame(window, *more);
      since_last_ms += frame_ms(*more);
      backlog_ms += frame_ms(*more);
    }

    const bool due =
        window.samples().size() >= kMinDecodeSamples && since_last_ms >= std::max(hop, kMinHopMs);
    const std::int64_t step_ms = since_last_ms;
    if (due) since_last_ms = 0;
    counters_.store_backlog(non_negative(backlog_ms));
    if (!due) continue;

    const std::int64_t window_length = window.len_ms();
    const std::int64_t window_end = window_length + window.window_start_ms();
    auto stepping = decode_live_window(context, window, events, finals);
    DecodeStepResult step = co_await std::move(stepping);
    counters_.decode_ms.store(step.decode_ms);
    counters_.window_ms.store(non_negative(window_length));
    counters_.wait_ms.store(step.wait_ms);
    counters_.decode_count.fetch_add(1);
    if (step.outcome == DecodeOutcome::Decoded) {
      tentative = std::move(step.tentative);
      const DecodeStat stat{{saturate_u32(step.decode_ms)},
                            saturate_u32(non_negative(window_end)),
                            saturate_u32(non_negative(step_ms)),
                            saturate_u32(non_negative(backlog_ms))};
      static_cast<void>(events.try_send(StreamEvent{StatEvent{stat}}));
    }

    const auto now_instant = clock_.monotonic_now();
    const std::uint64_t now_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(now_instant - started).count()));
    // A failed decode measured nothing: reporting its 0 would make the
    // controller believe decoding got cheap.
    if (step.outcome != DecodeOutcome::Failed) {
      hop = controller_.report_decode(track, step.decode_ms, now_ms);
    } else {
      hop = controller_.current_hop();
    }
    const bool behind = controller_.falling_behind(now_ms);
    counters_.hop_ms.store(non_negative(hop));
    counters_.load_pct.store(load_percent(controller_.load(now_ms)));
    counters_.behind.store(behind ? 1 : 0);

    if (!behind) {
      behind_since.reset();
      continue;
    }
    if (!behind_since) behind_since = now_instant;
    if (now_instant - *behind_since >= kBehindBeforeReport &&
        (!last_behind_event || now_instant - *last_behind_event >= kBehindReportSpacing)) {
      last_behind_event = now_instant;
      auto sending = events.send(StreamEvent{FallingBehindEvent{}});
      static_cast<void>(co_await std::move(sending));
    }
  }

  const std::vector<TimedWord> older = window.commit_before_tail(kFinalDecodeMs);
  for (const auto& run : split_at_pauses(older, kPauseSplitMs)) {
    auto emitting = emit_final(run, events, finals);
    co_await std::move(emitting);
  }
  // Whisper may end its reading of a window at a pause and skip the speech
  // after it; the words of the last decode are final, so the audio after
  // them is decoded on its own, a few times at most.
  std::erase_if(tentative,
                [&](const TimedWord& word) { return word.end_ms <= window.window_start_ms(); });
  // Everything heard is committed and nothing but silence came since (or
  // the tail of the last word): a last decode would only make words up.
  const bool nothing_left = tentative.empty() && !window.holds_speech_after_tail();
  // Speech after a pause past the words the last decodes gave that none of
  // them read: it has no line, which must not pass for a track read to its
  // end.
  bool unread = false;
  for (int pass = 0; pass < kFinalPasses && !nothing_left; ++pass) {
    const std::int64_t start = window.window_start_ms();
    auto stepping = decode_live_window(context, window, events, finals);
    DecodeStepResult last = co_await std::move(stepping);
    // A stock phantom line in place of the words the decode before heard
    // would leave their speech without a line: it reads as nothing.
    const bool phantom = last.outcome == DecodeOutcome::Decoded && reads_as_phantom(last.tentative);
    if (last.outcome == DecodeOutcome::Failed || phantom) {
      // What the last good decode left tentative, less what was just
      // committed before the tail.
      last.tentative = std::move(tentative);
      last.tentative_heard_from_ms.reset();
    }
    // Words an earlier decode heard that the later ones left out: nothing
    // hears them again once the words after them are final. They go out
    // as they were heard, where they were said among this decode's words,
    // in their own lines where a pause parts them.
    std::vector<TimedWord> heard_once = window.take_left_out();
    if (phantom) {
      // The phantom left out the words kept in its place, too.
      std::erase_if(heard_once, [&](const TimedWord& word) {
        return std::find(last.tentative.begin(), last.tentative.end(), word) !=
               last.tentative.end();
      });
    }
    const bool any_left_out = !heard_once.empty();
    last.tentative = with_left_out(last.tentative, heard_once, kPauseSplitMs);
    window.drop_repeated_lead(last.tentative, last.tentative_heard_from_ms);
    const std::vector<std::vector<TimedWord>> lines =
        any_left_out ? split_at_pauses(last.tentative, kPauseSplitMs)
                     : std::vector<std::vector<TimedWord>>{last.tentative};
    for (const auto& run : lines) {
      auto emitting = emit_final(run, events, finals);
      co_await std::move(emitting);
    }
    if (last.outcome == DecodeOutcome::Skipped) break;
    const bool speech_after = window.trim_through(last.tentative);
    if (!speech_after) break;
    if (last.outcome != DecodeOutcome::Decoded || phantom || window.window_start_ms() == start ||
        pass + 1 == kFinalPasses) {
      unread = true;
      break;
    }
    tentative.clear();
  }
  if (unread) {
    const auto track_ms = [](std::int64_t ms) { return saturate_u32(non_negative(ms)); };
    auto sending = events.send(StreamEvent{LostSpeechEvent{
        track_ms(window.window_start_ms()), track_ms(window.window_start_ms() + window.len_ms())}});
    static_cast<void>(co_await std::move(sending));
  }
  co_return finals;
}

}  // namespace tamsu::providers_local
