/*
 * Turns live audio into interim and final transcript events by decoding it chunk by chunk. The
 * coroutine gathers frames into a session and, once a chunk is ready or the audio ends, moves that
 * session into a decode turn on the blocking pool and waits to get it back. One side owns the
 * session at a time, so the model needs no lock here. The turn reports pieces and failures in
 * order; the coroutine then groups the pieces into words, sends events and updates the counters. A
 * failed step restarts the model at a later track offset, and three failures in a row end the run.
 */
#include <algorithm>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "../streaming/live_pacing.hpp"
#include "tamsu/providers-local/transducer.hpp"
#include <tamsu/logging/log.hpp>

namespace tamsu::providers_local {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRealtimeTarget = "tamsu::providers_local::nemotron::realtime";
// After a failed step the next run starts this many samples before the end
// of the failed chunk.
constexpr std::uint64_t kRestartOverlap = 40;
// Counts failures in a row: one successful step sets the count back to 0.
constexpr std::uint32_t kFailuresEndingRun = 3;
// The comparison is strict, so a backlog of exactly 2240 ms is not yet behind.
constexpr std::int64_t kBehindBacklogMs = 2240;

// What moves into a decode turn on the blocking pool and comes back.
struct LiveTransducerSession {
  // Sole owner of the model, which makes the session movable but not copyable.
  std::unique_ptr<LiveTransducer> model;
  // Audio received but not yet fed; a remainder shorter than a chunk stays here between turns.
  std::vector<float> pending_samples;
  // Track sample at which the current decoding run started.
  std::uint64_t base_offset_samples = 0;
  // Samples fed since then; 0 selects the longer first chunk.
  std::uint64_t samples_since_start = 0;
  std::uint32_t consecutive_failures = 0;
};

// One step's outcome inside a turn: its pieces in track time, or the
// display text of its failure.
using TurnEvent = std::variant<std::vector<TokenPiece>, std::string>;

// Brings the session back along with what happened. When a turn ends the run there is no outcome,
// and the session is destroyed with its model.
struct TurnOutcome {
  LiveTransducerSession session;
  // Kept in step order, so an error sits between the pieces decoded before and after it.
  std::vector<TurnEvent> events;
  // One entry per finished chunk, not per step; a step that finishes no chunk adds none.
  std::vector<std::uint64_t> decode_times;
};

// A restart sets samples_since_start to 0 too, so the longer first chunk is needed again then.
// Callers must ask anew after each step.
std::size_t chunk_size(const LiveTransducerSession& session) {
  return session.samples_since_start == 0 ? kFirstChunkSamples : kChunkSamples;
}

// Multiplies before dividing to keep precision, then rounds down: 8960 samples give 560 ms, 40
// samples give 2.
std::uint64_t ms_of_samples(std::uint64_t samples) {
  return samples * 1000 / static_cast<std::uint64_t>(16000);
}

// The sum is track time as long as chunks_done counts from the base offset, so the offset and the
// model's restart must change together.
std::uint64_t position_ms(const LiveTransducerSession& session) {
  return ms_of_samples(session.base_offset_samples) + session.model->chunks_done() * kChunkMs;
}

// Folds one step's result into the turn; returns how many samples the
// caller steps back (a failed chunk of the chunk loop is partly decoded
// again), or the error that ends the run.
[[nodiscard]] std::expected<std::uint64_t, std::string> absorb_step_result(
    LiveTransducerSession& session, std::expected<std::vector<TokenPiece>, TransducerError> result,
    std::uint64_t step_elapsed_ms, std::uint64_t chunks_before_ms, bool chunk_loop,
    std::vector<TurnEvent>& events, std::vector<std::uint64_t>& decode_times) {
  if (result) {
    session.consecutive_failures = 0;
    const std::uint64_t shift = ms_of_samples(session.base_offset_samples);
    // The model times pieces from the start of its current run, so the run's offset is added to
    // get track time.
    for (TokenPiece& piece : *result) piece.time_ms += shift;
    const std::uint64_t done_ms = session.model->chunks_done() * kChunkMs;
    const std::uint64_t chunks =
        done_ms > chunks_before_ms ? (done_ms - chunks_before_ms) / kChunkMs : 0;
    // Spreads the step's time evenly: 90 ms over 2 chunks is stored as 45 and 45. With 0 chunks
    // the loop body, and so the division, isn't reached.
    for (std::uint64_t i = 0; i < chunks; ++i) decode_times.push_back(step_elapsed_ms / chunks);
    events.emplace_back(std::move(*result));
    return 0;
  }
  // Includes the present failure, so the third in a row returns before any restart.
  const std::uint32_t count = ++session.consecutive_failures;
  const std::string text = result.error().display();
  TAMSU_WARN(kRealtimeTarget, "nemotron live: decode failed ({} in a row): {}", count, text);
  if (count >= kFailuresEndingRun) {
    return std::unexpected(fmt::format("decode failed {} times in a row: {}", count, text));
  }
  session.model->restart();
  const std::uint64_t back = chunk_loop ? kRestartOverlap : 0;
  // The new run starts at the end of the failed samples, less the overlap. With base 0 and 9000
  // samples fed, it becomes 8960 in the chunk loop and 9000 otherwise. The minimum keeps the
  // unsigned subtraction from wrapping, and the sum must be done before samples_since_start is
  // cleared.
  session.base_offset_samples +=
      session.samples_since_start - std::min(back, session.samples_since_start);
  session.samples_since_start = 0;
  events.emplace_back(text);
  return back;
}

[[nodiscard]] std::expected<TurnOutcome, std::string> decode_turn(LiveTransducerSession session,
                                                                  bool ended,
                                                                  const common::Clock& clock) {
  TurnOutcome outcome;
  std::vector<float>& pending = session.pending_samples;
  // Feeds and decodes one piece of audio. The value returned is the number of samples to feed
  // again, nonzero just after a failure in the chunk loop.
  auto run_step = [&](std::span<const float> samples, bool counted,
                      bool chunk_loop) -> std::expected<std::uint64_t, std::string> {
    const std::uint64_t before = session.model->chunks_done();
    const auto started = clock.monotonic_now();
    session.model->push(samples, counted);
    auto result = session.model->step();
    const std::uint64_t took = elapsed_ms(started, clock.monotonic_now());
    // Must come before the result is absorbed, because a failure computes the new base offset from
    // this count, failed chunk included. Flush silence is left out, as it is no part of the track.
    if (counted) session.samples_since_start += samples.size();
    return absorb_step_result(session, std::move(result), took, before * kChunkMs, chunk_loop,
                              outcome.events, outcome.decode_times);
  };

  std::size_t at = 0;
  std::size_t size = chunk_size(session);
  while (pending.size() - at >= size) {
    auto back = run_step(std::span(pending).subspan(at, size), true, true);
    if (!back) return std::unexpected(back.error());
    // After a failure the position goes back by the same 40 samples as the base offset, so the two
    // stay in step.
    at = at + size - static_cast<std::size_t>(*back);
    size = chunk_size(session);
  }
  // Erased once after the loop: the steps read spans into this vector, and the remainder waits for
  // the next turn.
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));

  if (ended) {
    const std::vector<float> rest = std::move(pending);
    pending.clear();
    if (!rest.empty()) {
      // The rest may be shorter than a chunk. It runs outside the chunk loop, so a failure here
      // steps nothing back.
      auto back = run_step(rest, true, false);
      if (!back) return std::unexpected(back.error());
    }
    const std::vector<float> flush(kFlushSamples, 0.0F);
    // Silence after the audio lets the model complete the window that holds the last real samples.
    // This also runs when there was no rest.
    auto back = run_step(flush, false, false);
    if (!back) return std::unexpected(back.error());
  }
  outcome.session = std::move(session);
  return outcome;
}

void append_frame(std::vector<float>& samples, const AudioFrame& frame) {
  // The factor is 1/32768, so -32768 becomes -1.0 and 16384 becomes 0.5.
  for (const std::int16_t s : frame) samples.push_back(static_cast<float>(s) * 3.0517578125e-05F);
}

}  // namespace

TransducerStreamingClient::TransducerStreamingClient(runtime::Runtime& runtime,
                                                     std::string catalogue_id,
                                                     LiveTransducerLoader loader,
                                                     const common::Clock& clock,
                                                     LiveAsrCounters& counters)
    : runtime_(runtime),
      catalogue_id_(std::move(catalogue_id)),
      loader_(std::move(loader)),
      clock_(clock),
      counters_(counters) {}

boost::asio::awaitable<StreamResult> TransducerStreamingClient::run(
    runtime::Receiver<AudioFrame> audio, runtime::Sender<StreamEvent> events) {
  // Loading runs on the blocking pool so that it doesn't hold up the runtime's coroutines; the job
  // has its own copy of the loader.
  auto load_job = runtime_.spawn_blocking([loader = loader_] { return loader(); });
  auto loading = load_job.result();
  auto loaded = co_await std::move(loading);
  // Either the job itself failed or the loader returned an error; the two get different texts.
  if (!loaded || !*loaded) {
    // Both channel ends are let go before returning, as coroutine parameters otherwise live until
    // the coroutine's frame is destroyed.
    events.reset();
    { const runtime::Receiver<AudioFrame> released = std::move(audio); }
    if (!loaded)
      co_return std::unexpected(fmt::format("nemotron load join: {}", loaded.error().text()));
    co_return std::unexpected((*loaded).error().display());
  }

  // Optional because it is empty while a turn holds the session.
  std::optional<LiveTransducerSession> session(
      LiveTransducerSession{std::move(**loaded), {}, 0, 0, 0});
  WordGrouper grouper;
  std::vector<Segment> finals;
  std::string last_interim;
  // Keeps the highest backlog over rounds that decode nothing, so the next stat still shows it.
  std::uint64_t peak_since_stat = 0;
  std::optional<std::chrono::steady_clock::time_point> behind_since;
  std::optional<std::chrono::steady_clock::time_point> last_behind_event;

  bool ended = false;
  while (!ended) {
    std::vector<float> received;
    std::int64_t backlog_ms = 0;
    auto receiving = audio.recv();
    auto frame = co_await std::move(receiving);
    if (!frame) {
      ended = true;
    } else {
      append_frame(received, *frame);
      // Takes what is already queued without waiting. The frame awaited above isn't counted as
      // backlog, so a client that keeps up reports 0; each drained frame of 1600 samples adds 100
      // ms.
      for (int i = 0; i < kDrainFrames; ++i) {
        auto more = audio.try_recv();
        if (!more) break;
        append_frame(received, *more);
        backlog_ms += static_cast<std::int64_t>(more->size()) * 1000 / 16000;
      }
    }
    const auto backlog = static_cast<std::uint64_t>(backlog_ms);
    counters_.store_backlog(backlog);
    peak_since_stat = std::max(peak_since_stat, backlog);

    session->pending_samples.insert(session->pending_samples.end(), received.begin(),
                                    received.end());
    // The end of the audio forces a turn even with too few samples, since the rest and the flush
    // are decoded there.
    if (session->pending_samples.size() >= chunk_size(*session) || ended) {
      // Read before the session is moved away, to measure how far the turn advances.
      const std::uint64_t before_ms = position_ms(*session);
      // The session can't be copied, so a shared pointer carries it and keeps the job's lambda
      // copyable.
      auto job = runtime_.spawn_blocking(
          [turn = std::make_shared<LiveTransducerSession>(std::move(*session)), ended,
           &clock = clock_] { return decode_turn(std::move(*turn), ended, clock); });
      session.reset();
      auto waiting = job.result();
      auto turned = co_await std::move(waiting);
      if (!turned)
        co_return std::unexpected(fmt::format("nemotron decode join: {}", turned.error().text()));
      if (!*turned) co_return std::unexpected(fmt::format("nemotron: {}", turned->error()));
      TurnOutcome outcome = std::move(**turned);

      for (const std::uint64_t took : outcome.decode_times) {
        counters_.decode_ms.store(took);
        counters_.window_ms.store(kChunkMs);
        counters_.decode_count.fetch_add(1);
      }
      session = std::move(outcome.session);
      const std::uint64_t after_ms = position_ms(*session);
      if (!outcome.decode_times.empty()) {
        DecodeStat stat;
        for (const std::uint64_t took : outcome.decode_times)
          stat.cost_ms.push_back(saturate_u32(took));
        stat.decoded_ms = saturate_u32(after_ms);
        stat.step_ms = saturate_u32(after_ms > before_ms ? after_ms - before_ms : 0);
        stat.backlog_ms = saturate_u32(peak_since_stat);
        // Stats are sent without waiting and dropped if the channel is full, so they can't delay
        // the transcript.
        static_cast<void>(events.try_send(StreamEvent{StatEvent{std::move(stat)}}));
        peak_since_stat = 0;
      }

      // Collects the groups of the whole turn first, so finals go out in order after the pieces
      // and errors have been handled.
      WordGrouper::Groups closed;
      auto keep = [&closed](WordGrouper::Groups groups) {
        for (auto& group : groups) closed.push_back(std::move(group));
      };
      for (TurnEvent& event : outcome.events) {
        if (auto* pieces = std::get_if<std::vector<TokenPiece>>(&event)) {
          keep(grouper.group_tokens(*pieces));
          continue;
        }
        auto sending =
            events.send(StreamEvent{ErrorEvent{"nemotron: " + std::get<std::string>(event)}});
        static_cast<void>(co_await std::move(sending));
        // The restarted model won't continue a word cut by the failure, so the word is committed
        // as it stands.
        keep(grouper.commit_pending_word());
      }
      // Comes after the event loop because after_ms covers all pieces of the turn.
      keep(grouper.settle_groups(static_cast<std::int64_t>(after_ms), ended));
      for (const auto& group : closed) {
        auto emitting = emit_final(group, events, finals);
        co_await std::move(emitting);
      }

      std::optional<Segment> interim = interim_segment(grouper.interim_words());
      if (!interim) {
        // Forgetting the text lets the same words be sent again when they reappear after a gap;
        // otherwise unchanged text isn't repeated.
        last_interim.clear();
      } else if (interim->text != last_interim) {
        last_interim = interim->text;
        auto sending = events.send(StreamEvent{InterimEvent{std::move(*interim)}});
        static_cast<void>(co_await std::move(sending));
      }
    }

    const auto now = clock_.monotonic_now();
    if (backlog_ms > kBehindBacklogMs) {
      if (!behind_since) behind_since = now;
      // Reports when the backlog has stayed high for long enough and the last report is old
      // enough. One round at or below the limit restarts the first wait, but the spacing between
      // reports carries over.
      if (now - *behind_since >= kBehindBeforeReport &&
          (!last_behind_event || now - *last_behind_event >= kBehindReportSpacing)) {
        last_behind_event = now;
        auto sending = events.send(StreamEvent{FallingBehindEvent{}});
        static_cast<void>(co_await std::move(sending));
      }
    } else {
      behind_since.reset();
    }
  }
  co_return finals;
}

}  // namespace tamsu::providers_local
