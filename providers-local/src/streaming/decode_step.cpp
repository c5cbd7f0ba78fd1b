/*
 * Decodes one window of live audio and sends what came of it as events. A window with sound waits
 * for a permit, is raised in level and decoded on a blocking thread; the pieces become timed
 * words, which the window sorts into lost, committed and tentative ones. Events go out in that
 * order. The permit passes straight from its holder to the longest waiting task, and is given back
 * before any event is sent, so a slow receiver does not hold up other decodes.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "live_pacing.hpp"
#include "permit_guard.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/providers-local/whisper_streaming.hpp"
#include <tamsu/logging/log.hpp>
#include <tamsu/transcript/transcript.hpp>

namespace tamsu::providers_local {
namespace {

constexpr std::string_view kGateTarget = "tamsu::providers_local::streaming";
constexpr std::string_view kTraceTarget = "live_asr";
constexpr float kTargetRms = 0.1F;
constexpr float kSilenceRms = 0.0001F;
// Below an RMS of about 0.0083 this limit applies and the window stays under the target.
constexpr float kMaxGain = 12.0F;

// Both ends belong to the range.
struct CodePointRange {
  char32_t first;
  char32_t last;
};
constexpr std::array<CodePointRange, 5> kCjkRanges = {{
    {0x3040, 0x30FF},  // kana
    {0x3400, 0x4DBF},  // CJK ideographs, extension A
    {0x4E00, 0x9FFF},  // CJK ideographs
    {0xAC00, 0xD7AF},  // Hangul syllables
    {0xF900, 0xFAFF},  // CJK compatibility ideographs
}};

// Runs over the whole window at every step, so it stays a plain loop.
float peak_of(std::span<const float> samples) {
  const float* data = samples.data();
  float peak = 0.0F;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float magnitude = data[i] < 0.0F ? -data[i] : data[i];
    // A NaN compares false and is passed over.
    if (magnitude > peak) peak = magnitude;
  }
  return peak;
}

// The floor turns a level of zero into -180 dB instead of minus infinity.
double dbfs(float level) { return 20.0 * std::log10(std::max(static_cast<double>(level), 1e-9)); }

}  // namespace

// A turn in the queue; a task destroyed while it waits leaves the queue,
// and passes on the permit a release handed it meanwhile.
class DecodePermit::QueuedTurn {
 public:
  QueuedTurn(DecodePermit& permit, std::shared_ptr<Turn> turn)
      : permit_(permit), turn_(std::move(turn)) {}
  QueuedTurn(const QueuedTurn&) = delete;
  QueuedTurn& operator=(const QueuedTurn&) = delete;
  ~QueuedTurn() {
    // settle() empties turn_, so only a turn cut off during its wait goes further.
    if (!turn_) return;
    std::shared_ptr<runtime::detail::Waiter> next;
    {
      std::lock_guard lock(permit_.mutex_);
      std::erase(permit_.waiters_, turn_);
      // A granted turn has already left the queue, so the erase finds nothing. Without passing the
      // permit on, it would be lost with this task and later turns would wait in vain.
      if (turn_->granted) next = permit_.pass_on_locked();
    }
    // Done after unlocking, because the woken task takes the same mutex in settle().
    if (next) next->wake(runtime::detail::Wake::notified);
  }

  // Whether the permit is this turn's now; the turn is done either way.
  bool settle() {
    std::lock_guard lock(permit_.mutex_);
    const std::shared_ptr<Turn> turn = std::move(turn_);
    // A wake without a grant comes from close().
    if (!turn->granted) return false;
    if (!permit_.closed_) return true;
    // Handed over just before the close: nobody else can ask any more.
    permit_.available_ = true;
    return false;
  }

 private:
  DecodePermit& permit_;
  std::shared_ptr<Turn> turn_;
};

// The caller holds mutex_ and must wake the returned waiter, if there is one, after unlocking. On
// a handover available_ stays false, so a newcomer cannot overtake the queue.
std::shared_ptr<runtime::detail::Waiter> DecodePermit::pass_on_locked() {
  if (waiters_.empty()) {
    available_ = true;
    return nullptr;
  }
  std::shared_ptr<Turn> next = std::move(waiters_.front());
  waiters_.pop_front();
  next->granted = true;
  return next->waiter;
}

// True means the caller holds the permit and owes one release(); false means the permit was closed
// and nothing is held.
boost::asio::awaitable<bool> DecodePermit::acquire() {
  auto turn = std::make_shared<Turn>();
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return false;
    if (available_) {
      available_ = false;
      co_return true;
    }
    // Queued under the same lock that found the permit taken, so a release cannot slip in between.
    waiters_.push_back(turn);
  }
  QueuedTurn queued(*this, turn);
  // g++ 12 may destroy temporaries of a co_await expression twice.
  auto waiting = turn->waiter->wait(runtime::CancellationToken::none(), std::nullopt);
  co_await std::move(waiting);
  co_return queued.settle();
}

void DecodePermit::release() {
  std::shared_ptr<runtime::detail::Waiter> next;
  {
    std::lock_guard lock(mutex_);
    next = pass_on_locked();
  }
  if (next) next->wake(runtime::detail::Wake::notified);
}

// Waiting tasks wake without a grant and get false from acquire(). A current holder keeps its
// permit until it releases it.
void DecodePermit::close() {
  std::deque<std::shared_ptr<Turn>> waiting;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Taking the whole queue lets the loop below run without the lock, while turns that end
    // meanwhile find nothing to erase.
    waiting.swap(waiters_);
  }
  for (auto& turn : waiting) turn->waiter->wake(runtime::detail::Wake::notified);
}

std::vector<float> normalize_window_audio(std::vector<float> samples) {
  if (samples.empty()) return samples;
  float sum = 0.0F;
  for (const float s : samples) sum += s * s;
  const float rms = std::sqrt(sum / static_cast<float>(samples.size()));
  // Written as a negation so that a NaN level also returns the samples unchanged. Near silence is
  // left alone, as gain would only raise its noise.
  if (!(rms >= kSilenceRms)) return samples;
  // An RMS of 0.02 gives a gain of 5; 0.005 would need 20 and gets 12; 0.2 gives 1, so loud audio
  // is never turned down.
  const float gain = std::clamp(kTargetRms / rms, 1.0F, kMaxGain);
  if (gain <= 1.0F) return samples;
  // Peaks can overshoot although the average fits: 0.3 at a gain of 5 would be 1.5 and is cut to
  // 1.
  for (float& s : samples) s = std::clamp(s * gain, -1.0F, 1.0F);
  return samples;
}

std::string drop_cjk_characters(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // An ill-formed part is U+FFFD here, outside every range, and is kept.
    const common::Utf8Step step = common::decode_utf8_at(text, at);
    const char32_t code_point = step.code_point;
    const std::size_t length = step.length;
    const bool cjk = std::any_of(
        kCjkRanges.begin(), kCjkRanges.end(),
        [&](const CodePointRange& r) { return code_point >= r.first && code_point <= r.last; });
    // Copies the source bytes, so an ill-formed part stays as it was and is not replaced by
    // U+FFFD.
    if (!cjk) kept.append(text.substr(at, length));
    at += length;
  }
  return kept;
}

bool is_cjk_language(const std::optional<std::string>& language) {
  if (!language) return false;
  std::string code = transcript::lower_case(transcript::trim_white_space(*language));
  // "zh-TW" becomes "zh". The comparison below is with the whole remaining code, so a longer code
  // that merely starts with "ja" does not match.
  code = code.substr(0, code.find_first_of("-_"));
  for (const std::string_view cjk :
       {"ja", "zh", "ko", "yue", "japanese", "chinese", "korean", "cantonese", "mandarin"}) {
    if (code == cjk) return true;
  }
  return false;
}

std::vector<TimedWord> words_from_pieces(std::span<const WhisperPiece> pieces, bool keep_cjk) {
  std::vector<TimedWord> words;
  for (const WhisperPiece& piece : pieces) {
    const std::string text = keep_cjk ? piece.text : drop_cjk_characters(piece.text);
    const std::vector<std::string> split = transcript::split_words(text);
    const auto n = static_cast<std::int64_t>(split.size());
    const std::int64_t span = piece.end_ms - piece.start_ms;
    for (std::int64_t i = 0; i < n; ++i) {
      // A piece's time is shared equally among its words, whatever their length: three words in
      // 1000 to 2000 start at 1000, 1333 and 1666. Multiplying before dividing keeps rounding
      // errors from adding up. A piece without words skips the loop, so n is never zero here.
      const std::int64_t start = piece.start_ms + i * span / n;
      const std::int64_t end = i + 1 == n ? piece.end_ms : piece.start_ms + (i + 1) * span / n;
      words.push_back(TimedWord{split[static_cast<std::size_t>(i)], start, end});
    }
  }
  return words;
}

// The reference parameters are used after suspensions, so the caller must keep them alive until
// the task ends.
boost::asio::awaitable<DecodeStepResult> decode_live_window(
    const LiveDecodeContext& context, LiveWindow& window,
    const runtime::Sender<StreamEvent>& events, std::vector<Segment>& finals) {
  DecodeStepResult result;
  if (window.samples().empty()) co_return result;

  // The peak rather than the average decides, so a short word in a long quiet window still passes.
  const float peak = peak_of(window.samples());
  const bool audible = peak >= kSpeechGateLevel;
  TAMSU_DEBUG(kGateTarget, "live gate: {} — window_peak={:.4} ({:.1} dBFS) win_samples={}",
              audible ? "DECODE" : "SKIP (no speech)", peak, dbfs(peak), window.samples().size());
  if (!audible) {
    // Only commits trim the window; without them a long silence would keep
    // all of itself. Nothing in a soundless window can become words.
    if (window.len_ms() > window.cap_ms()) window.trim_window(window.len_ms() - window.cap_ms());
    co_return result;
  }

  window.trim_leading_silence();
  // Copied after the trim, because the decoder's times count from the start of this copy. The
  // window keeps its own samples.
  std::vector<float> samples = window.samples();
  const auto asked = context.clock.monotonic_now();
  auto acquiring = context.permit.acquire();
  // A closed permit ends the step as failed without an error event, unlike a failed decode.
  if (!co_await std::move(acquiring)) {
    result.outcome = DecodeOutcome::Failed;
    co_return result;
  }
  PermitGuard permit(context.permit);
  result.wait_ms = elapsed_ms(asked, context.clock.monotonic_now());

  samples = normalize_window_audio(std::move(samples));
  // Noted now, as the samples move into the job below.
  const std::size_t sample_count = samples.size();
  const float normalized_peak = live_trace_enabled() ? peak_of(samples) : 0.0F;
  const auto started = context.clock.monotonic_now();
  // The job owns its audio and its copy of the decoder pointer, so it refers to nothing in this
  // coroutine's frame.
  auto job = context.runtime.spawn_blocking(
      [decoder = context.decoder, audio = std::move(samples)]() mutable {
        return decoder->decode(std::move(audio));
      });
  auto waiting = job.result();
  auto decoded = co_await std::move(waiting);
  std::optional<std::string> failure;
  // Two layers can fail: the outer one is the job itself, the inner one is the decoder's own
  // error.
  if (!decoded) {
    failure = fmt::format("whisper join: {}", decoded.error().text());
  } else if (!*decoded) {
    failure = fmt::format("whisper: {}", decoded->error());
  }
  if (failure) {
    permit.release();
    result.outcome = DecodeOutcome::Failed;
    auto sending = events.send(StreamEvent{ErrorEvent{std::move(*failure)}});
    // The result of the send is dropped, so a receiver that has gone away does not change the
    // outcome.
    static_cast<void>(co_await std::move(sending));
    co_return result;
  }
  result.decode_ms = elapsed_ms(started, context.clock.monotonic_now());
  permit.release();
  std::vector<WhisperPiece> pieces = std::move(**decoded);

  if (live_trace_enabled() && log::enabled(log::Level::Info, kTraceTarget)) {
    // The decoded text itself stays out of the log: it is meeting content.
    std::size_t text_bytes = 0;
    for (const WhisperPiece& piece : pieces) text_bytes += piece.text.size();
    TAMSU_INFO(kTraceTarget,
               "decode win={:.1}s norm_peak={:.1}dBFS wait={}ms decode={}ms text_bytes={}",
               static_cast<double>(sample_count) / 16000.0, dbfs(normalized_peak), result.wait_ms,
               result.decode_ms, text_bytes);
  }

  const auto length = static_cast<std::int64_t>(sample_count) * 1000 / kSampleRate;
  for (WhisperPiece& piece : pieces) {
    // Times outside the audio are pulled in: 900 to 1600 in a 1200 ms window becomes 900 to 1200.
    // The start goes first because it is the lower limit for the end, which keeps spans from being
    // negative.
    piece.start_ms = std::clamp<std::int64_t>(piece.start_ms, 0, length);
    piece.end_ms = std::clamp<std::int64_t>(piece.end_ms, piece.start_ms, length);
  }
  IngestResult ingested = window.ingest_hypothesis(words_from_pieces(pieces, context.keep_cjk));
  if (!ingested.lost.empty()) {
    auto track_ms = [](std::int64_t ms) {
      return static_cast<std::uint32_t>(
          std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
    };
    // All lost words are reported as one range, from the earliest start to the latest end,
    // including any gaps between them.
    std::int64_t first = ingested.lost.front().start_ms;
    std::int64_t last = ingested.lost.front().end_ms;
    for (const TimedWord& word : ingested.lost) {
      first = std::min(first, word.start_ms);
      last = std::max(last, word.end_ms);
    }
    auto sending = events.send(StreamEvent{LostSpeechEvent{track_ms(first), track_ms(last)}});
    static_cast<void>(co_await std::move(sending));
  }
  // One commit can give several finals, one for each run between pauses. They go out before the
  // interim text.
  for (const auto& run : split_at_pauses(ingested.committed, kPauseSplitMs)) {
    auto emitting = emit_final(run, events, finals);
    co_await std::move(emitting);
  }
  if (auto interim = interim_segment(ingested.tentative)) {
    auto sending = events.send(StreamEvent{InterimEvent{std::move(*interim)}});
    static_cast<void>(co_await std::move(sending));
  }
  result.outcome = DecodeOutcome::Decoded;
  // Moved only now, since interim_segment() above still needed the words.
  result.tentative = std::move(ingested.tentative);
  result.tentative_heard_from_ms = ingested.tentative_heard_from_ms;
  co_return result;
}

}  // namespace tamsu::providers_local
