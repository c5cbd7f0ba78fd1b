// Whisper over a live track: the sliding window, the pacing of decodes, one
// decode step and the client that runs them.
//
// Whisper decodes a whole buffer at a time, so each track keeps a
// `LiveWindow` of its not yet committed audio, re-decodes it whenever a hop
// of new audio has arrived, and commits words once two successive decodes
// agree on them; committed audio is trimmed away, and a window over its cap
// is forced to commit. The `DecodeController`, shared by a client's tracks,
// picks the hop from a ladder by the measured cost of recent decodes and
// says when decoding cannot keep up.
//
// The decoder itself is behind `LiveWindowDecoder`, so everything here is
// built and tested without whisper.cpp; `whisper_live_decoder_loader`
// (whisper_engine.hpp) gives the real one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/providers-local/live_words.hpp"
#include "tamsu/providers-local/speech.hpp"
#include "tamsu/runtime/runtime.hpp"

namespace tamsu::providers_local {

inline constexpr std::int64_t kSampleRate = 16000;

// One word of the tail carried over a trim, to recognise its repetition at
// the start of the next window's first commit.
struct CarryWord {
  std::string norm;
  // At least half of the 20 ms frames under the word were speech.
  bool voiced = false;

  bool operator==(const CarryWord&) const = default;
};

// What one decode commits and what stays tentative, in track time.
struct IngestResult {
  std::vector<TimedWord> committed;
  std::vector<TimedWord> tentative;
  // Words a decode heard on speech and the decodes after it left out,
  // whose audio a trim over the cap let go before any decode heard them
  // again: a hole in the live transcript.
  std::vector<TimedWord> lost;
  // Where the decode itself put the first tentative word (track time),
  // before its time was held to the speech or the committed words' end;
  // for drop_repeated_lead when these words go final without a commit.
  std::optional<std::int64_t> tentative_heard_from_ms;
};

// The not yet committed audio of one track (16 kHz, [-1, 1]) and what the
// previous decodes said about it. Window time counts from the window's first
// sample; track time = window time + window_start_ms().
class LiveWindow {
 public:
  // The cap is held to at least 1000 ms.
  explicit LiveWindow(std::int64_t cap_ms);

  void append(std::span<const float> samples);
  std::int64_t len_ms() const;
  // Drops `ms` (held to 0..len_ms()) from the front; false when that is
  // nothing. Starts a new agreement cycle.
  bool trim_window(std::int64_t ms);

  // Takes one decode's words (window time). Words that this and the
  // previous decode agree on are committed and their audio trimmed, never
  // past the first silence after the last committed word starts; a window
  // over its cap commits what ends by the middle of the cap, and its trim
  // stops before the words it leaves tentative and those a decode heard
  // and the later ones left out, unless that keeps more than 3 s before
  // the middle of the cap (those left out are then lost).
  IngestResult ingest_hypothesis(std::vector<TimedWord> hypothesis);

  // For the end of a track: when the window is longer than `keep_ms`,
  // commits the words of the previous decode that end before its last
  // `keep_ms` (after a trim, those it left tentative) and trims that
  // audio, so a last decode covers at most `keep_ms`. Returns the committed words in track time,
  // with the words left out whose audio that trim drops (final as they were heard).
  std::vector<TimedWord> commit_before_tail(std::int64_t keep_ms);
  // Before a decode: trims all but the last second of the silence before
  // the window's first speech (30 dB below its loudest frame). After a long
  // silence Whisper misplaces the words of the speech at the end of a window
  // into the silence before it, or hears nothing. Never the audio of a
  // word a decode heard and the later ones left out. False when nothing
  // was trimmed.
  bool trim_leading_silence();
  // For the end of a track: trims the audio of `words` (track time), the
  // last decode's words that are final now, up to the end of the last one
  // or the silence after its start, whichever comes first. Whether what is
  // left holds speech after a pause, at the level that counted as speech in
  // the last decoded window.
  bool trim_through(std::span<const TimedWord> words);
  // For the end of a track: whether the window holds speech after its first
  // 200 ms (which may be the tail of the last committed word), at the level
  // that counted as speech in the last decoded window. Whisper reads a
  // window of silence and a word's tail as "you".
  bool holds_speech_after_tail() const;
  // Removes the words of `committed` that repeat words already committed:
  // a word committed since the last trim, of the same form and overlapping
  // it in time (the cut could not trim it away), and at the start, the last
  // words committed before the latest trim or the end of the last of them
  // heard as a word (that carried tail is used up, but for the rest of it
  // when a commit heard on the committed words' audio is only the start of
  // its last few words); not a word the decode before the trim heard right
  // after them.
  // Every commit goes through it, and so do the words that the end of a
  // track makes final without a commit. `heard_from_ms` is where the decode
  // itself put the first of them, before their times were held to the
  // speech: words the window still holds the audio of after a trim may be
  // moved far past it, onto the next speech.
  void drop_repeated_lead(std::vector<TimedWord>& committed,
                          std::optional<std::int64_t> heard_from_ms = std::nullopt);
  // For the end of a track: the words on speech that a decode heard and
  // the decodes after it left out (none overlapping them), still in the
  // window, which nothing else makes final. Forgets them.
  std::vector<TimedWord> take_left_out();

  // 30 dB below the loudest 20 ms frame, never below 0.00316.
  static float window_threshold(std::span<const float> samples);
  // One flag per 20 ms frame (the last may be shorter): level at least the
  // threshold.
  static std::vector<bool> speech_frames(std::span<const float> samples, float threshold);

  const std::vector<float>& samples() const { return samples_; }
  std::int64_t window_start_ms() const { return window_start_ms_; }
  std::int64_t cap_ms() const { return cap_ms_; }
  std::size_t committed_count() const { return committed_count_; }
  const std::vector<TimedWord>& prev_hypothesis() const { return prev_hypothesis_; }
  const std::optional<std::vector<TimedWord>>& last_hypothesis() const { return last_hypothesis_; }
  const std::optional<std::vector<CarryWord>>& carry() const { return carry_; }
  std::int64_t carry_deadline_ms() const { return carry_deadline_ms_; }
  std::size_t carry_min_overlap() const { return carry_min_overlap_; }

 private:
  // `new_decode`: `hypothesis` is a new decode's (not the last one's again).
  IngestResult forced_commit(std::vector<TimedWord> hypothesis, std::int64_t target,
                             float threshold, const std::vector<bool>& frames, bool new_decode);
  std::vector<CarryWord> carry_tail(std::span<const TimedWord> committed,
                                    const std::vector<bool>& frames) const;
  // `heard_next`: the forms of the first few words the trimmed decode heard
  // after the committed ones.
  void set_carry(std::vector<CarryWord> carry, std::size_t min_overlap, float threshold,
                 std::vector<std::string> heard_next);
  // A window cut inside speech restarts a margin before the words it left
  // tentative, inside the last committed word, and the next decode may
  // time its first word from there: words are held to start no earlier
  // than where the committed ones ended (or, when the cut was held to a
  // pause, the margin into it).
  void hold_to_commit_floor(std::vector<TimedWord>& words) const;
  // At least half of the 20 ms frames under `word` (track time) are speech.
  bool voiced(const TimedWord& word, const std::vector<bool>& frames) const;
  void remember_shown(const IngestResult& result);
  // Whisper may leave out words it heard in the decode before, a whole
  // sentence under load, and the next decode agree with it: a commit of
  // the words after them would trim their audio away, and no decode would
  // hear them again. The words on speech of the last decode's tentative
  // ones, and of those noted before, that no word of this decode (`result`,
  // track time) overlaps where it heard its own sound (`heard_on`, from
  // heard_spans: not where a hold moved a word, nor over a pause Whisper
  // stretched one across) and no word of the same form lies near are noted;
  // a decode that hears one again so forgets it.
  void note_left_out(const IngestResult& result, std::span<const TimedWord> heard_on,
                     const std::vector<bool>& frames);
  // Whether a trim to `trim_end_ms` (track time) drops the audio of a noted
  // word.
  bool trims_unheard(std::int64_t trim_end_ms) const;
  void raise_commit_floor(std::span<const TimedWord> committed, bool held_to_pause);

  std::vector<float> samples_;
  std::vector<TimedWord> prev_hypothesis_;
  std::optional<std::vector<CarryWord>> carry_;
  std::int64_t carry_deadline_ms_ = 0;
  std::size_t carry_min_overlap_ = 1;
  float carry_threshold_ = 0.0F;
  std::vector<std::string> carry_heard_next_;
  float decoded_threshold_ = 0.0F;
  std::optional<std::vector<TimedWord>> last_hypothesis_;
  // Track time: the words the last decode gave, as they were timed.
  std::vector<TimedWord> shown_;
  // How many of `shown_` that decode committed.
  std::size_t shown_committed_ = 0;
  // Track time: words that decode read over a silence from where the one
  // before had them, on other words' sound (heard_spans).
  std::vector<TimedWord> carried_over_;
  // Track time: words a decode heard on speech that the decodes after it
  // left out (note_left_out).
  std::vector<TimedWord> unheard_;
  // Track time; what is committed of the audio the window still holds.
  std::vector<TimedWord> committed_in_window_;
  std::int64_t window_start_ms_ = 0;
  // Track time: no word starts before it (hold_to_commit_floor).
  std::int64_t commit_floor_ms_ = 0;
  // Track time: the end of committed words that lie past the cut before
  // them (held there from a silence); no word starts before it either.
  std::int64_t emitted_end_ms_ = 0;
  std::size_t committed_count_ = 0;
  std::int64_t cap_ms_ = 0;
};

// 1000, 1500, 2000, 3000, 4000, 5000 ms.
std::vector<std::int64_t> default_hop_ladder();

// The pacing of decode steps, shared by the tracks of one client. Times
// ("now") are ms since the reporting track's task started.
class DecodeController {
 public:
  // A ladder that is empty, holds a value of 0 or less, or is not strictly
  // increasing is replaced by the default ladder.
  explicit DecodeController(std::vector<std::int64_t> ladder = default_hop_ladder());

  std::size_t register_track();
  std::int64_t current_hop() const;
  // Records one step's cost and returns the hop now in force.
  std::int64_t report_decode(std::size_t track, std::uint64_t cost_ms, std::uint64_t now_ms);
  // Smoothed cost of the recently reporting tracks per ms of hop.
  double load(std::uint64_t now_ms) const;
  // True once the longest hop has been saturated for 4000 ms.
  bool falling_behind(std::uint64_t now_ms) const;

  std::vector<std::int64_t> ladder() const;
  std::size_t rung() const;

 private:
  struct TrackCost {
    double avg_cost_ms = 0.0;
    std::uint64_t last_report_ms = 0;
    bool seen = false;
  };
  struct Load {
    double sum = 0.0;
    double load = 0.0;
  };
  Load load_locked(std::uint64_t now_ms) const;

  mutable std::mutex mutex_;
  std::optional<std::uint64_t> underload_since_;
  std::optional<std::uint64_t> saturated_since_;
  std::vector<std::int64_t> ladder_;
  std::vector<TrackCost> tracks_;
  std::size_t rung_ = 0;
  std::uint64_t last_change_ms_ = 0;
};

// Decodes one window's samples into timed pieces (ms from the window's
// first sample). Blocking: it runs on the blocking pool.
class LiveWindowDecoder {
 public:
  virtual ~LiveWindowDecoder() = default;
  [[nodiscard]] virtual std::expected<std::vector<WhisperPiece>, std::string> decode(
      std::vector<float> samples) const = 0;
};

// One decode at a time per client: a permit its tracks take in turn. A
// release hands the permit to the longest waiting acquire, so a holder that
// asks again at once (a track whose next window is already due) queues
// behind the other track instead of taking it back before that one wakes.
// Closing it turns every waiting and later acquire into a refusal.
class DecodePermit {
 public:
  // True with the permit held; false once closed.
  boost::asio::awaitable<bool> acquire();
  void release();
  void close();

 private:
  struct Turn {
    std::shared_ptr<runtime::detail::Waiter> waiter = std::make_shared<runtime::detail::Waiter>();
    // Set by the release that handed the permit to this turn.
    bool granted = false;
  };
  class QueuedTurn;
  // Hands the permit to the first waiting turn, or frees it; returns the
  // waiter to wake, with the mutex held.
  std::shared_ptr<runtime::detail::Waiter> pass_on_locked();

  std::mutex mutex_;
  bool available_ = true;
  bool closed_ = false;
  std::deque<std::shared_ptr<Turn>> waiters_;
};

// A window is decoded only when some sample reaches this magnitude.
inline constexpr float kSpeechGateLevel = 58.0F / 32768.0F;

// Raised towards RMS 0.1 by a gain of 1 to 12 and limited to [-1, 1];
// unchanged when already that loud or quieter than RMS 0.0001.
std::vector<float> normalize_window_audio(std::vector<float> samples);

// Without kana, CJK ideographs and Hangul syllables.
std::string drop_cjk_characters(std::string_view text);

// Japanese, Chinese (also Cantonese) or Korean: their characters are the
// text itself, not stray output to drop.
bool is_cjk_language(const std::optional<std::string>& language);

// Each piece's words share its time span evenly. `keep_cjk` false drops CJK
// characters first.
std::vector<TimedWord> words_from_pieces(std::span<const WhisperPiece> pieces, bool keep_cjk);

enum class DecodeOutcome {
  // Nothing was decoded: no audio, or no sound in it.
  Skipped,
  Decoded,
  // The decode failed (an Error event went out) or the permit was closed.
  Failed,
};

struct DecodeStepResult {
  DecodeOutcome outcome = DecodeOutcome::Skipped;
  // Still tentative after this step, in track time; already sent as the
  // interim segment.
  std::vector<TimedWord> tentative;
  // IngestResult::tentative_heard_from_ms of the decode.
  std::optional<std::int64_t> tentative_heard_from_ms;
  std::uint64_t wait_ms = 0;
  std::uint64_t decode_ms = 0;
};

// What a decode step works with; borrowed for the step.
struct LiveDecodeContext {
  runtime::Runtime& runtime;
  std::shared_ptr<const LiveWindowDecoder> decoder;
  DecodePermit& permit;
  const common::Clock& clock;
  bool keep_cjk = false;
};

// Decodes the whole window (unless it holds no sound), lets it commit, and
// sends the committed words as final segments split at 2 s pauses and the
// tentative ones as one interim segment. A window without sound is not
// decoded; when it is longer than its cap, its oldest audio is dropped so
// that long silences do not grow it without bound. A failed decode sends
// one Error and leaves the window as it was. Await it at once: it holds its
// arguments by reference.
boost::asio::awaitable<DecodeStepResult> decode_live_window(
    const LiveDecodeContext& context, LiveWindow& window,
    const runtime::Sender<StreamEvent>& events, std::vector<Segment>& finals);

// The `model` text of the Whisper streaming client.
inline constexpr std::string_view kWhisperStreamingModelLabel = "whisper (CPU)";

struct WhisperStreamingOptions {
  std::string model_path;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  // The machine's window cap, already held to 15..300 s by the caller.
  std::int64_t window_cap_ms = 30000;
  std::int32_t threads = 1;
  // The settings' hop ladder; an invalid one gives the default.
  std::optional<std::vector<std::int64_t>> hop_ladder_ms;
};

// Loads the decoder; blocking, run once per client on the blocking pool.
using LiveDecoderLoader =
    std::function<std::expected<std::shared_ptr<const LiveWindowDecoder>, std::string>()>;

// Runs Whisper over live tracks, one run per track. The tracks share the
// loaded model (loaded by the first run that needs it), one decode permit
// and the controller. The runtime, clock and counters outlive the client.
class WhisperStreamingClient final : public StreamingClient {
 public:
  WhisperStreamingClient(runtime::Runtime& runtime, WhisperStreamingOptions options,
                         LiveDecoderLoader loader,
                         const common::Clock& clock = common::real_clock(),
                         LiveAsrCounters& counters = live_asr_counters());

  std::string_view provider() const override { return kWhisperStreamingProvider; }
  std::string_view model() const override { return kWhisperStreamingModelLabel; }
  bool os_managed() const override { return false; }
  // Ends with the track's final segments, or with the load's error text
  // when the model cannot be loaded (then nothing is sent and no audio is
  // read).
  boost::asio::awaitable<StreamResult> run(runtime::Receiver<AudioFrame> audio,
                                           runtime::Sender<StreamEvent> events) override;

  DecodeController& controller() { return controller_; }

 private:
  boost::asio::awaitable<std::expected<std::shared_ptr<const LiveWindowDecoder>, std::string>>
  decoder();

  runtime::Runtime& runtime_;
  WhisperStreamingOptions options_;
  LiveDecoderLoader loader_;
  const common::Clock& clock_;
  LiveAsrCounters& counters_;
  DecodePermit decode_permit_;
  DecodeController controller_;
  // Serialises loading; a failed load leaves the cell empty for the next run.
  DecodePermit load_lock_;
  std::shared_ptr<const LiveWindowDecoder> loaded_;
};

}  // namespace tamsu::providers_local
