// The streaming transducer ("nemotron"): what its engines share without
// onnxruntime, and its live client.
//
// The model decodes 560 ms feature windows greedily into token pieces;
// pieces become words (`push_token_piece`), and the live client groups words
// into segments at pauses (`WordGrouper`). The model itself (onnxruntime) is
// in transducer_model.hpp; the live client reaches it through
// `LiveTransducer`, so its logic is built and tested without onnxruntime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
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

// Token ids 0..1023 are the vocabulary, 1024 the blank.
inline constexpr std::int32_t kBlankId = 1024;
inline constexpr std::size_t kTokenCount = 1025;
// Samples by which one encoder window advances (560 ms), and the longer
// first chunk, which also fills the first window's look-back.
inline constexpr std::size_t kChunkSamples = 8960;
inline constexpr std::size_t kFirstChunkSamples = 9000;
inline constexpr std::uint64_t kChunkMs = 560;
inline constexpr std::uint64_t kEncoderFrameMs = 80;
inline constexpr int kMaxSymbolsPerFrame = 10;
// Silence pushed after the last real sample, so the windows holding it
// complete.
inline constexpr std::size_t kFlushSamples = 17920;

struct TransducerError {
  enum class Kind { Io, Shape, Mismatch, Load, Runtime };
  Kind kind = Kind::Runtime;
  std::string message;
  // The file of a `Load` failure.
  std::string path;

  static TransducerError io(std::string message) { return {Kind::Io, std::move(message), {}}; }
  static TransducerError shape(std::string message) {
    return {Kind::Shape, std::move(message), {}};
  }
  static TransducerError mismatch(std::string message) {
    return {Kind::Mismatch, std::move(message), {}};
  }
  static TransducerError load(std::string path, std::string message) {
    return {Kind::Load, std::move(message), std::move(path)};
  }
  static TransducerError runtime(std::string message) {
    return {Kind::Runtime, std::move(message), {}};
  }

  // "IO error: {}", "array shape error: {}", "model files mismatch: {}",
  // "cannot load {path}: {}" or "ort error: {}".
  std::string display() const;
};

// One decoded token and the start of its 80 ms encoder frame on the
// stream's timeline.
struct TokenPiece {
  std::string text;
  std::uint64_t time_ms = 0;

  bool operator==(const TokenPiece&) const = default;
};

// The token texts of tokens.txt: one per non-empty line, everything before
// the line's last space ("▁the 123" gives "▁the"; a line without a space is
// taken whole).
std::vector<std::string> parse_token_table(std::string_view text);

// Exactly 1025 rows ending in "<blk>", else the mismatch "tokens.txt has {}
// rows (blank row {}), expected 1025 ending in <blk>".
[[nodiscard]] std::expected<void, TransducerError> check_token_table(
    const std::vector<std::string>& rows);

// How a value appears in the model's error texts: None, or Some("text")
// with quotes and backslashes escaped.
std::string optional_text_for_message(const std::optional<std::string>& value);

// Adds one piece to the pending word: a piece starting with "▁" begins a
// new word and hands back the one it replaces, unless that one is empty or
// a filler; "<unk>" is ignored; anything else continues the pending word.
std::optional<TimedWord> push_token_piece(std::optional<TimedWord>& pending,
                                          const TokenPiece& piece);

// The pending word at the end of a run, under the same test.
std::optional<TimedWord> finish_pending_word(std::optional<TimedWord>& pending);

// Words into segments: a segment closes at a pause of 2 s, or of 250 ms once
// it spans 12 s. Filler words never reach a segment. Times in track ms.
class WordGrouper {
 public:
  using Groups = std::vector<std::vector<TimedWord>>;

  // Pieces to words, words into the open group; the groups they close.
  Groups group_tokens(std::span<const TokenPiece> pieces);
  // Commits a pending word that has been quiet for 2 s (or every one at the
  // end), and closes the open group after 2 s without words (or at the
  // end).
  Groups settle_groups(std::int64_t position_ms, bool ended);
  // After a failed decode: the pending word can get no more pieces.
  Groups commit_pending_word();
  // The open group and the pending word, for the interim segment.
  std::vector<TimedWord> interim_words() const;

 private:
  void add(TimedWord word, Groups& closed);
  void close(Groups& closed);

  std::vector<TimedWord> open_group_;
  std::optional<TimedWord> pending_word_;
};

// The model as the live client drives it: one decoding run at a time over
// the loaded model. Used by one thread at a time.
class LiveTransducer {
 public:
  virtual ~LiveTransducer() = default;
  // Feeds samples to the current run; `counted` adds them to the run's real
  // sample count (the flush silence is not counted).
  virtual void push(std::span<const float> samples, bool counted) = 0;
  // Decodes every complete window; pieces are timed from the run's start.
  [[nodiscard]] virtual std::expected<std::vector<TokenPiece>, TransducerError> step() = 0;
  // Windows decoded in the current run.
  virtual std::uint64_t chunks_done() const = 0;
  // A new run (new front end, caches and decoder state) on the same model.
  virtual void restart() = 0;
};

// Loads a private model for one run; blocking, run on the blocking pool.
using LiveTransducerLoader =
    std::function<std::expected<std::unique_ptr<LiveTransducer>, TransducerError>()>;

// Runs the streaming transducer over live tracks. Each run loads a model of
// its own (see docs/ for what that costs) and decodes 560 ms chunks on the
// blocking pool; three failed decodes in a row end the run. The runtime,
// clock and counters outlive the client.
class TransducerStreamingClient final : public StreamingClient {
 public:
  // `catalogue_id` is the model's id in the model catalogue, its `model`.
  TransducerStreamingClient(runtime::Runtime& runtime, std::string catalogue_id,
                            LiveTransducerLoader loader,
                            const common::Clock& clock = common::real_clock(),
                            LiveAsrCounters& counters = live_asr_counters());

  std::string_view provider() const override { return kTransducerProvider; }
  std::string_view model() const override { return catalogue_id_; }
  bool os_managed() const override { return false; }
  boost::asio::awaitable<StreamResult> run(runtime::Receiver<AudioFrame> audio,
                                           runtime::Sender<StreamEvent> events) override;

 private:
  runtime::Runtime& runtime_;
  std::string catalogue_id_;
  LiveTransducerLoader loader_;
  const common::Clock& clock_;
  LiveAsrCounters& counters_;
};

}  // namespace tamsu::providers_local
