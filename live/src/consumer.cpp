// A track's consumer: what its recognizer says becomes live transcript
// lines and interface events, once it has passed the energy, stock-phrase
// and (for the microphone) echo checks. Never logs what was said.
#include <algorithm>
#include <limits>

#include "stages.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/live_append_failures.hpp"
#include "tamsu/records/live_event.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/transcript/filters.hpp"
#include "tamsu/transcript/promotion.hpp"
#include "tamsu/transcript/transcript.hpp"

namespace tamsu::live {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kEchoWindowMs = 20000;
constexpr float kEchoSimilarity = 0.75f;
constexpr std::uint32_t kEchoPoolSpanMs = 40000;
// Whisper places the first words of a window up to the silence the window
// keeps before its speech (a second) ahead of their sound: a line's speech
// energy is looked for from its start to this long after its end.
constexpr std::uint32_t kEnergyLookAheadMs = 1000;
// The longest delay of the far end's voice from the speakers to the
// microphone that a room gives.
constexpr std::uint32_t kEchoPathMs = 500;
// How far apart the two recognisers may place the far end's line and its
// echo: the echo path, the look-ahead and the recognisers' own cuts.
constexpr std::uint32_t kEchoSlackMs = 2000;

std::uint32_t add_offset(std::uint32_t value, std::uint32_t offset) {
  return value > std::numeric_limits<std::uint32_t>::max() - offset
             ? std::numeric_limits<std::uint32_t>::max()
             : value + offset;
}

std::size_t word_count(std::string_view text) {
  std::size_t count = 0;
  bool in_word = false;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!space && !in_word) ++count;
    in_word = !space;
  }
  return count;
}

records::LiveTranscriptLine line_for(Track track, const records::Segment& segment, bool final,
                                     std::int64_t received_ms, const std::string& engine,
                                     const std::string& model) {
  records::LiveTranscriptLine line;
  line.track = track;
  line.kind = final ? records::LiveLineKind::Final : records::LiveLineKind::Interim;
  line.final = final;
  line.text = segment.text;
  line.start_ms = segment.start_ms;
  line.end_ms = segment.end_ms;
  line.received_at_ms = received_ms;
  line.received_at_unix = received_ms / 1000;
  line.engine = engine;
  line.model = model;
  if (final) line.words = segment.words;
  return line;
}

boost::asio::awaitable<void> send_segment(const LiveEventSender& events, Track track, bool final,
                                          const records::Segment& segment,
                                          runtime::CancellationToken token) {
  records::LiveSegmentEvent event;
  event.kind =
      final ? records::LiveSegmentEvent::Kind::Final : records::LiveSegmentEvent::Kind::Interim;
  event.track = track;
  event.start_ms = segment.start_ms;
  event.end_ms = segment.end_ms;
  event.confidence = segment.confidence;
  event.text = segment.text;
  auto sending = events.send({"transcript:segment", records::live_segment_body(event)}, token);
  (void)co_await std::move(sending);
}

// Whether the far end made a sound the microphone line could be an echo of:
// the echo reaches the microphone at most this long after the far end said
// it, and the line's speech may lie up to the energy look-ahead after its
// end. Absent when the far end's levels do not reach back that far.
bool far_end_silent(const LevelHistory* far_end, const records::Segment& segment) {
  if (!far_end) return false;
  const std::uint32_t from = segment.start_ms > kEchoPathMs ? segment.start_ms - kEchoPathMs : 0;
  return far_end->lacks_speech_energy(from, add_offset(segment.end_ms, kEnergyLookAheadMs));
}

bool is_echo(EchoPool& pool, const LevelHistory* far_end, const records::Segment& segment) {
  // What the user says while the far end is silent is no echo, however
  // closely it repeats what the far end said before.
  if (far_end_silent(far_end, segment)) return false;
  std::vector<transcript::LiveLine> candidates;
  {
    std::lock_guard lock(pool.mutex);
    for (const EchoEntry& entry : pool.entries) {
      // An echo is heard while the far end says it: only the far end's
      // lines that come near this one in time can have been echoed in it.
      if (add_offset(segment.end_ms, kEchoSlackMs) < entry.start_ms ||
          add_offset(entry.end_ms, kEchoSlackMs) < segment.start_ms) {
        continue;
      }
      transcript::LiveLine line;
      line.text = entry.text;
      line.start_ms = entry.start_ms;
      line.end_ms = entry.start_ms;
      line.track = Track::System;
      candidates.push_back(std::move(line));
    }
  }
  transcript::LiveLine query;
  query.text = segment.text;
  query.start_ms = segment.start_ms;
  query.end_ms = segment.end_ms;
  query.track = Track::Mic;
  const std::optional<float> score = transcript::text_similarity(query, candidates, kEchoWindowMs);
  return score && *score >= kEchoSimilarity;
}

void pool_system_final(EchoPool& pool, const records::Segment& segment) {
  std::lock_guard lock(pool.mutex);
  pool.entries.push_back({segment.start_ms, segment.end_ms, segment.text});
  while (!pool.entries.empty()) {
    const std::uint32_t front = pool.entries.front().start_ms;
    const std::uint32_t age = segment.start_ms > front ? segment.start_ms - front : 0;
    if (age <= kEchoPoolSpanMs) break;
    pool.entries.pop_front();
  }
}

bool lacks_speech_energy(const ConsumerContext& c, const records::Segment& segment) {
  return c.history && c.history->lacks_speech_energy(
                          segment.start_ms, add_offset(segment.end_ms, kEnergyLookAheadMs));
}

}  // namespace

void shift_segment(records::Segment& segment, std::uint32_t offset) {
  segment.start_ms = add_offset(segment.start_ms, offset);
  segment.end_ms = add_offset(segment.end_ms, offset);
  for (records::Word& word : segment.words) {
    word.start_ms = add_offset(word.start_ms, offset);
    word.end_ms = add_offset(word.end_ms, offset);
  }
}

LiveTranscriptWriter::LiveTranscriptWriter(sealfile::RecordAppender appender,
                                           std::filesystem::path session_dir,
                                           recording::FlightRecorder metrics,
                                           const common::Clock& clock)
    : appender_(std::move(appender)),
      session_dir_(std::move(session_dir)),
      metrics_(std::move(metrics)),
      limiter_(clock) {}

bool LiveTranscriptWriter::append(const records::LiveTranscriptLine& line) {
  std::lock_guard lock(mutex_);
  auto written =
      write_line ? write_line(line) : records::write_live_transcript_line(appender_, line);
  if (written) return true;
  ++failures_;
  recording::record_live_append_failure(metrics_, line.start_ms, records::track_label(line.track),
                                        failures_);
  // Kept with the session so that the transcript's promotion can tell it
  // has holes.
  auto kept = recording::store_live_append_failures(session_dir_, failures_);
  if (auto held_back = limiter_.admit()) {
    TAMSU_WARN(kPipelineTarget,
               "live transcript: a {} line of {} ({} chars) was not written: {} ({} failed in "
               "total{}) ({} more since the last warning)",
               records::live_line_kind_name(line.kind), records::track_label(line.track),
               line.text.size(), written.error().display(), failures_,
               kept ? "" : ", count not saved", *held_back);
  }
  return false;
}

void LiveTranscriptWriter::count_cut_off_track() {
  std::lock_guard lock(mutex_);
  ++failures_;
  if (!recording::store_live_append_failures(session_dir_, failures_))
    TAMSU_WARN(kPipelineTarget, "live transcript: a cut-off track could not be counted");
}

std::uint64_t LiveTranscriptWriter::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

boost::asio::awaitable<void> consume_transcript_events(
    runtime::Receiver<providers_local::StreamEvent> events, ConsumerContext c,
    runtime::CancellationToken token) {
  transcript::LiveCasing casing = transcript::create_live_casing(c.hint_terms);
  std::vector<transcript::PendingWord> pending;
  const std::string_view track_name = records::track_label(c.track);
  for (;;) {
    auto receiving = events.recv(token);
    auto event = co_await std::move(receiving);
    if (!event) {
      TAMSU_DEBUG(kPipelineTarget, "live pipeline: consumer task for {} exiting",
                  records::track_display_name(c.track));
      break;
    }
    const std::uint32_t offset = c.offset ? c.offset->load() : 0;
    const std::int64_t received_ms = unix_ms(*c.clock);
    std::string engine;
    std::string model;
    {
      std::lock_guard lock(c.label->mutex);
      engine = c.label->engine;
      model = c.label->model;
    }

    if (auto* interim = std::get_if<providers_local::InterimEvent>(&*event)) {
      TAMSU_DEBUG(kPipelineTarget, "live pipeline: consumer received {} Interim event", track_name);
      records::Segment& segment = interim->segment;
      shift_segment(segment, offset);
      c.behind->got_output.store(true);
      if (lacks_speech_energy(c, segment) || transcript::is_hallucinated_utterance(segment.text)) {
        continue;
      }
      transcript::update_pending_words(pending, segment.text, received_ms);
      if (c.writer)
        (void)c.writer->append(line_for(c.track, segment, false, received_ms, engine, model));
      auto sending = send_segment(c.app_events, c.track, false, segment, token);
      co_await std::move(sending);
      continue;
    }
    if (auto* final_event = std::get_if<providers_local::FinalEvent>(&*event)) {
      TAMSU_DEBUG(kPipelineTarget, "live pipeline: consumer received {} Final event", track_name);
      records::Segment& segment = final_event->segment;
      shift_segment(segment, offset);
      c.behind->got_output.store(true);
      // Before any suppression: a dropped final still uses up its words.
      std::vector<records::WordTiming> timed = transcript::time_final_words(pending, segment.words);
      if (lacks_speech_energy(c, segment) || transcript::is_hallucinated_utterance(segment.text)) {
        TAMSU_DEBUG(kPipelineTarget, "live: suppressed hallucination @{}ms ({} words)",
                    segment.start_ms, word_count(segment.text));
        continue;
      }
      if (c.track == Track::System) {
        pool_system_final(*c.echo_pool, segment);
      } else if (is_echo(*c.echo_pool, c.far_end_history.get(), segment)) {
        TAMSU_DEBUG(kPipelineTarget, "live mic: suppressed pooled echo @{}ms ({} words)",
                    segment.start_ms, word_count(segment.text));
        continue;
      }
      const std::string cased = transcript::normalize_live_casing(casing, segment.text);
      transcript::realign_word_timings(segment, cased);
      if (c.writer)
        (void)c.writer->append(line_for(c.track, segment, true, received_ms, engine, model));
      if (!timed.empty() && c.telemetry.enabled()) {
        recording::send_jsonl_record(
            c.telemetry, recording::write_telemetry_event(
                             received_ms, recording::TelemetryWords{c.track, engine, timed}));
      }
      auto sending = send_segment(c.app_events, c.track, true, segment, token);
      co_await std::move(sending);
      continue;
    }
    if (std::holds_alternative<providers_local::FallingBehindEvent>(*event)) {
      TAMSU_DEBUG(kPipelineTarget, "live pipeline: consumer received {} FallingBehind event",
                  track_name);
      const auto now = c.clock->monotonic_now();
      std::lock_guard lock(c.behind->mutex);
      if (!c.behind->first_behind) c.behind->first_behind = now;
      c.behind->last_behind = now;
      continue;
    }
    if (auto* stat = std::get_if<providers_local::StatEvent>(&*event)) {
      if (!c.telemetry.enabled()) continue;
      recording::TelemetryDecode decode;
      decode.track = c.track;
      decode.engine = engine;
      decode.decoded_ms = add_offset(stat->stat.decoded_ms, offset);
      decode.step_ms = stat->stat.step_ms;
      decode.cost_ms = stat->stat.cost_ms;
      decode.backlog_ms = stat->stat.backlog_ms;
      recording::send_jsonl_record(c.telemetry,
                                   recording::write_telemetry_event(received_ms, decode));
      continue;
    }
    if (auto* lost = std::get_if<providers_local::LostSpeechEvent>(&*event)) {
      // No line has those words: the live transcript is never promoted
      // with them missing, and the batch pass transcribes the recording.
      TAMSU_WARN(kPipelineTarget,
                 "live ({}): speech at {}..{} ms let go unheard, counted as a hole", track_name,
                 add_offset(lost->start_ms, offset), add_offset(lost->end_ms, offset));
      if (c.writer) c.writer->count_cut_off_track();
      continue;
    }
    if (auto* error = std::get_if<providers_local::ErrorEvent>(&*event)) {
      TAMSU_WARN(kPipelineTarget, "live transcribe error ({}): {}",
                 records::track_display_name(c.track), error->text);
      auto sending = send_live_error(c.app_events, c.track, error->text);
      co_await std::move(sending);
    }
  }
}

}  // namespace tamsu::live
