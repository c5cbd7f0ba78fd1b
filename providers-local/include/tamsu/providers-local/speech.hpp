// Speech recognition on this machine: the interfaces through which the rest
// of the program reaches a recognizer and the events and figures that cross
// them. The Whisper engine itself (whisper.cpp) is in whisper_engine.hpp, in
// a library of its own; the rest of the program reaches it through
// whisper_engines.hpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tamsu/records/transcript.hpp"
#include "tamsu/runtime/cancellation.hpp"
#include "tamsu/runtime/channel.hpp"  // boost::asio::awaitable, after <utility>

struct whisper_context;

namespace tamsu::providers_local {

using records::Segment;

// A batch engine's failure. Every kind carries its message; the display
// text is what the command layer shows.
struct EngineError {
  enum class Kind { Recording };
  Kind kind = Kind::Recording;
  std::string message;

  // "recording: {message}".
  std::string display() const;
};

// Turns the samples of one whole recorded track into segments. One engine
// serves up to max_parallel_tracks() concurrent transcribe() calls.
class BatchEngine {
 public:
  virtual ~BatchEngine() = default;

  // The engine family, a fixed text stored in transcripts.
  virtual std::string_view provider() const = 0;
  virtual std::string_view model() const = 0;
  // `samples`: the whole track, 16 kHz mono. `language` overrides, for this
  // call, the language the engine was built with. Segments come back in
  // time order, in ms from the first sample. An engine that can stop
  // mid-track does so soon after `cancel` fires, with kDecodeCancelled.
  [[nodiscard]] std::expected<std::vector<Segment>, EngineError> transcribe(
      std::span<const float> samples, const std::optional<std::string>& language,
      const runtime::CancellationToken& cancel = runtime::CancellationToken::none()) const {
    return decode(samples, language, cancel);
  }
  virtual std::size_t max_parallel_tracks() const = 0;

 private:
  [[nodiscard]] virtual std::expected<std::vector<Segment>, EngineError> decode(
      std::span<const float> samples, const std::optional<std::string>& language,
      const runtime::CancellationToken& cancel) const = 0;
};

// The message of a decode that `cancel` stopped.
inline constexpr std::string_view kDecodeCancelled = "decode cancelled";

// Provider texts. The batch and streaming Whisper engines differ on purpose
// (underscore and hyphen): transcripts and telemetry tell them apart.
inline constexpr std::string_view kWhisperBatchProvider = "whisper_local";
inline constexpr std::string_view kWhisperStreamingProvider = "whisper-local";
inline constexpr std::string_view kTransducerProvider = "nemotron";
inline constexpr std::string_view kSpeechAnalyzerProvider = "speechanalyzer";

// One frame of live audio: 16-bit samples at 16 kHz, mono, any length.
using AudioFrame = std::vector<std::int16_t>;

// A report on recent decoding work of a streaming client.
struct DecodeStat {
  std::vector<std::uint32_t> cost_ms;
  std::uint32_t decoded_ms = 0;
  std::uint32_t step_ms = 0;
  std::uint32_t backlog_ms = 0;

  bool operator==(const DecodeStat&) const = default;
};

// What a streaming run reports. Segment times are track time.
struct InterimEvent {
  Segment segment;
  bool operator==(const InterimEvent&) const = default;
};
struct FinalEvent {
  Segment segment;
  bool operator==(const FinalEvent&) const = default;
};
struct FallingBehindEvent {
  bool operator==(const FallingBehindEvent&) const = default;
};
struct StatEvent {
  DecodeStat stat;
  bool operator==(const StatEvent&) const = default;
};
struct ErrorEvent {
  std::string text;
  bool operator==(const ErrorEvent&) const = default;
};
// Speech the run heard and let go before any final had it (track time, the
// span of its words): a hole in the live transcript.
struct LostSpeechEvent {
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  bool operator==(const LostSpeechEvent&) const = default;
};
using StreamEvent = std::variant<InterimEvent, FinalEvent, FallingBehindEvent, StatEvent,
                                 ErrorEvent, LostSpeechEvent>;

// What a finished streaming run gives: every Final segment it sent, in the
// order sent, or the text of the failure that ended it.
using StreamResult = std::expected<std::vector<Segment>, std::string>;

// Turns a live track into events. One client may run several tracks at once
// (shared by reference counting); what belongs to one track lives in its
// run. Sending rules: a Stat is offered without waiting and dropped when the
// channel is full or closed; the other events wait for room; an event the
// receiver is gone for is dropped and the run goes on until its audio ends.
class StreamingClient {
 public:
  virtual ~StreamingClient() = default;

  virtual std::string_view provider() const = 0;
  virtual std::string_view model() const = 0;
  // True when the recognizer is the operating system's own.
  virtual bool os_managed() const = 0;
  // Nothing runs until the returned task is first resumed; the task borrows
  // the client, so the caller keeps it alive. The audio ends when every
  // sender is gone and the channel is drained. The task releases both
  // channel ends when it completes or is destroyed.
  virtual boost::asio::awaitable<StreamResult> run(runtime::Receiver<AudioFrame> audio,
                                                   runtime::Sender<StreamEvent> events) = 0;
};

// The operating system's recognizer exists only on another platform: every
// run ends at once with "SpeechAnalyzer is macOS-only".
class SpeechAnalyzerClient final : public StreamingClient {
 public:
  std::string_view provider() const override { return kSpeechAnalyzerProvider; }
  std::string_view model() const override { return "Apple SpeechAnalyzer"; }
  bool os_managed() const override { return true; }
  boost::asio::awaitable<StreamResult> run(runtime::Receiver<AudioFrame> audio,
                                           runtime::Sender<StreamEvent> events) override;
};

// Figures of live recognition that the performance sampler reads. The
// streaming clients' tasks write them as they go (the last writer wins
// across tracks); a recording's start sets them all to 0.
struct LiveAsrCounters {
  std::atomic<std::uint64_t> backlog_ms{0};
  std::atomic<std::uint64_t> peak_backlog_ms{0};
  std::atomic<std::uint64_t> decode_ms{0};
  std::atomic<std::uint64_t> window_ms{0};
  std::atomic<std::uint64_t> decode_count{0};
  std::atomic<std::uint64_t> wait_ms{0};
  std::atomic<std::uint64_t> hop_ms{0};
  std::atomic<std::uint64_t> load_pct{0};
  std::atomic<std::uint64_t> behind{0};

  void reset();
  // backlog_ms, and peak_backlog_ms raised to it.
  void store_backlog(std::uint64_t ms);
};

// The process-wide counters.
LiveAsrCounters& live_asr_counters();

// The live trace switch: on when TAMSU_LIVE_TRACE is set to valid UTF-8
// (the empty text too). Read from the environment once per process.
bool live_trace_enabled();

// The model name of a model file: its file name without the last extension
// ("ggml-base.en.bin" gives "ggml-base.en"), or "whisper" when the path has
// no file name.
std::string whisper_model_name(std::string_view path);

// A piece of decoded text with its times in ms from the first sample of
// the audio decoded.
struct WhisperPiece {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;

  bool operator==(const WhisperPiece&) const = default;
};

// How a Whisper model is loaded (whisper_engine.hpp, whisper_engines.hpp).
struct WhisperLoadParams {
  std::string path;
  std::int32_t threads = 1;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  // Once it fires, the load stops at the next tensor of the file.
  runtime::CancellationToken cancel = runtime::CancellationToken::none();
};

inline constexpr std::string_view kLoadCancelled = "load cancelled";

// The decoding threads of finalization's batch engine: half the processors
// this process may run on, at least 1 and at most 8, leaving the rest to
// capture and the interface. (The live engine's come from its plan.)
std::int32_t finalize_whisper_threads();

// Whisper's initial prompt for a meeting's names and terms, the batch pass's
// and the live engine's alike: "Meeting context — A, B." or none without terms.
std::optional<std::string> whisper_initial_prompt(const std::vector<std::string>& hint_terms);

}  // namespace tamsu::providers_local
