/*
 * Sends a session's transcript to a chat model, one batch per chunk, and puts the cleaned texts
 * back in place of the segments' own. polish_session reads the dedup transcript, runs the batches
 * on a pool or on the calling thread, and applies the results in batch order to its copy in
 * memory. No lock is held while the requests run, so before writing it takes the session's locks
 * and compares the file with the bytes it started from. A failed batch leaves its segments as they
 * were and is counted in the stats, while the other batches still apply.
 */
#include "tamsu/sessions/polish_pass.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "tamsu/common/time.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/runtime/thread_pool.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/transcript/markdown.hpp"
#include "tamsu/transcript/profanity.hpp"
#include "tamsu/transcript/transcript.hpp"

namespace tamsu::sessions {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "tamsu::sessions::polish";

using Kind = SessionError::Kind;
using Bytes = std::vector<std::uint8_t>;
// The cleaned texts, or why the batch gave none.
using BatchResult = std::expected<std::vector<std::string>, std::string>;

// The view borrows the vector's memory, so the bytes must outlive it.
std::string_view bytes_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Passes one request on and keeps how many entries the reply's `cleaned`
// array held: `polish_segments` answers one text per segment whatever the
// reply gave, but a reply of another length may have merged or split
// segments, and its texts would land on the wrong ones.
class EntryCounter final : public summarize::ChatTransport {
 public:
  // Keeps a reference, so the inner transport must outlive the counter; polish_one makes one
  // counter per batch on its stack.
  explicit EntryCounter(summarize::ChatTransport& inner) : inner_(inner) {}

  std::expected<json::JsonValue, summarize::ProviderError> complete(
      std::string_view system, std::string_view user, std::string_view tool,
      const json::JsonValue& schema) override {
    auto reply = inner_.complete(system, user, tool, schema);
    if (reply) {
      // A failed reply, a missing `cleaned` or one that is not a list leaves `entries` untouched,
      // and the reply itself is passed on unchanged either way.
      const json::JsonValue* cleaned = reply->find("cleaned");
      if (cleaned != nullptr && cleaned->as_list() != nullptr) {
        entries = cleaned->as_list()->size();
      }
    }
    return reply;
  }

  // Empty until a reply with a `cleaned` list has been seen.
  std::optional<std::size_t> entries;

 private:
  summarize::ChatTransport& inner_;
};

constexpr std::string_view kLengthMismatch =
    "the model's reply did not match the transcript's segments";

// Runs on pool threads as well as on the caller's. The counter is local, so batches running at
// once share just the transport.
BatchResult polish_one(summarize::ChatTransport& transport, const PolishBatch& batch) {
  EntryCounter counter(transport);
  auto texts = summarize::polish_segments(counter, batch.inputs);
  if (!texts) {
    TAMSU_WARN(kTarget, "polish chunk-pos {}: {}", batch.chunk_position, texts.error());
    return std::unexpected(fmt::format("{}", texts.error()));
  }
  // For 3 inputs and a reply of 2 entries, `texts` still holds 3, but the counter holds 2 and the
  // batch is refused. When no list was counted, value_or falls back to the size of `texts`, and
  // the first comparison alone decides.
  if (texts->size() != batch.inputs.size() ||
      counter.entries.value_or(texts->size()) != batch.inputs.size()) {
    TAMSU_WARN(kTarget, "polish chunk-pos {}: length mismatch \u2014 keeping raw",
               batch.chunk_position);
    return std::unexpected(std::string(kLengthMismatch));
  }
  return std::move(*texts);
}

// On success results[i] belongs to batches[i], with failed batches holding their error. If the
// pool cannot be built, the results are empty and `pool_built` carries the error, so the caller
// must check that before using them.
std::vector<BatchResult> run_batches(const std::vector<PolishBatch>& batches,
                                     summarize::ChatTransport& transport, std::size_t threads,
                                     Result<void>& pool_built) {
  std::vector<BatchResult> results;
  results.reserve(batches.size());
  // Zero threads means one request after another on the calling thread. An empty list also ends
  // here, since the minimum below would otherwise ask for a pool of no threads.
  if (threads == 0 || batches.empty()) {
    for (const PolishBatch& batch : batches) results.push_back(polish_one(transport, batch));
    return results;
  }
  // No more threads than batches: 8 allowed threads and 3 batches make 3. Each thread lowers its
  // priority as it starts.
  auto pool = runtime::ThreadPool::create(runtime::ThreadPoolOptions{
      .name = "tamsu-polish-{}",
      .threads = std::min(threads, batches.size()),
      .nice = std::nullopt,
      .lazy = false,
      .on_start = [] { runtime::enter_background_priority(); },
  });
  if (!pool) {
    pool_built = std::unexpected(
        SessionError::of(Kind::Config, fmt::format("polish pool: {}", pool.error().text())));
    return results;
  }
  std::vector<runtime::BlockingTask<BatchResult>> tasks;
  tasks.reserve(batches.size());
  for (const PolishBatch& batch : batches) {
    // `batch` is a reference to an element of `batches`, so the capture stays bound to that
    // element after the loop moves on. The vector and the transport must live until the tasks are
    // done.
    tasks.push_back(pool->submit([&transport, &batch] { return polish_one(transport, batch); }));
  }
  // Taken in batch order, so what is applied never depends on which
  // request came back first.
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // A task that ended without a result is recorded as a failed batch, not skipped, which keeps
    // the results lined up with the batches.
    auto done = tasks[i].get();
    if (!done) {
      TAMSU_WARN(kTarget, "polish chunk-pos {}: {}", batches[i].chunk_position,
                 done.error().text());
      results.emplace_back(std::unexpected(done.error().text()));
      continue;
    }
    results.push_back(std::move(*done));
  }
  return results;
}

// Needs one result per batch, in the same order, and the transcript the batches were built from,
// because positions are plain indexes into it.
PolishStats apply_results(records::SessionTranscript& transcript,
                          const std::vector<PolishBatch>& batches,
                          const std::vector<BatchResult>& results) {
  PolishStats stats;
  stats.batches = static_cast<std::uint32_t>(batches.size());
  for (std::size_t b = 0; b < batches.size(); ++b) {
    if (!results[b]) {
      // The post-increment is 0 just for the first failure, so its text is kept and later failures
      // merely add to the count.
      if (stats.failed_batches++ == 0) stats.first_failure = results[b].error();
      continue;
    }
    const PolishBatch& batch = batches[b];
    const std::vector<std::string>& texts = *results[b];
    auto& chunk = transcript.chunks[batch.chunk_position];
    for (std::size_t i = 0; i < batch.positions.size() && i < texts.size(); ++i) {
      const SegmentPosition& at = batch.positions[i];
      // An index outside the transcript is skipped and counted neither as polished nor as
      // unchanged.
      if (at.track >= chunk.tracks.size() || at.segment >= chunk.tracks[at.track].segments.size())
        continue;
      records::Segment& segment = chunk.tracks[at.track].segments[at.segment];
      // Masking comes before the comparison. A reply that repeats the raw text still counts as
      // polished if masking alters it, and one whose masked form equals the stored text leaves the
      // segment alone.
      const std::string masked = transcript::mask_profanity(texts[i]);
      if (masked == segment.text) {
        ++stats.segments_unchanged;
        continue;
      }
      transcript::apply_segment_text_edits(segment, masked);
      ++stats.segments_polished;
    }
  }
  return stats;
}

// Sets `edited_at_unix_seconds` of `transcript.json`; a session without one
// is polished all the same. Called under the session mutation lock.
Result<void> stamp_transcript_edited(const fs::path& folder, std::int64_t at) {
  const fs::path path = folder / kTranscriptFile;
  auto bytes = sealfile::read_session_file(path);
  if (!bytes) {
    // Any other read error is returned, so an unreadable file is not mistaken for a missing one.
    if (bytes.error().kind() == syncsafe::IoErrorKind::NotFound) return {};
    return std::unexpected(SessionError::of(
        Kind::Io, fmt::format("read {}: {}", kTranscriptFile, bytes.error().display())));
  }
  auto decoded = records::deserialize_session_transcript(bytes_text(*bytes));
  if (!decoded) return std::unexpected(SessionError::of(Kind::Config, decoded.error().to_string()));
  // Just this field changes; the rest goes through decoding and encoding again.
  decoded->edited_at_unix_seconds = at;
  auto encoded = records::serialize_session_transcript(*decoded);
  if (!encoded) return std::unexpected(SessionError::of(Kind::Config, encoded.error().to_string()));
  if (auto written = sealfile::write_session_bytes(path, Bytes(encoded->begin(), encoded->end()));
      !written)
    return std::unexpected(SessionError::of(Kind::Io, written.error().display()));
  return {};
}

}  // namespace

// Chunks without segments give no batch, so a batch's index can differ from its chunk's. With
// chunks 0 and 2 filled and 1 empty, the second batch has chunk_position 2.
std::vector<PolishBatch> build_polish_batches(const records::SessionTranscript& transcript) {
  std::vector<PolishBatch> batches;
  for (std::size_t p = 0; p < transcript.chunks.size(); ++p) {
    PolishBatch batch;
    batch.chunk_position = p;
    const auto& tracks = transcript.chunks[p].tracks;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      const std::string label = tracks[t].track == records::TranscriptTrack::System ? "Them" : "Me";
      for (std::size_t s = 0; s < tracks[t].segments.size(); ++s) {
        // Positions and inputs grow together, so text i of a reply belongs to positions[i].
        batch.positions.push_back({t, s});
        batch.inputs.push_back({label, tracks[t].segments[s].text});
      }
    }
    if (!batch.positions.empty()) batches.push_back(std::move(batch));
  }
  return batches;
}

// Runs a single batch outside a session pass. The reason for a failure goes to the log, not to the
// caller.
std::optional<std::vector<std::string>> polish_batch(summarize::ChatTransport& transport,
                                                     const PolishBatch& batch) {
  auto texts = polish_one(transport, batch);
  if (!texts) return std::nullopt;
  return std::move(*texts);
}

std::size_t polish_threads_for(records::ProviderKind kind) {
  // Local gets 0, which run_batches takes as "no pool". Servers of the LmStudio and Ollama kinds
  // are limited by the finalize thread count as well as the general maximum; the remaining kinds
  // leave the switch and get that maximum.
  switch (kind) {
    case records::ProviderKind::Local:
      return 0;
    case records::ProviderKind::LmStudio:
    case records::ProviderKind::Ollama:
      return std::min(runtime::finalize_thread_count(), kMostPolishThreads);
    case records::ProviderKind::Groq:
    case records::ProviderKind::Openai:
    case records::ProviderKind::Anthropic:
    case records::ProviderKind::TamsuGateway:
      break;
  }
  return kMostPolishThreads;
}

Result<PolishStats> polish_session(const fs::path& folder, std::string_view session_id,
                                   summarize::ChatTransport& transport,
                                   const PolishPassContext& context) {
  std::error_code ec;
  // With the error_code overload a failed status does not throw; it counts as no directory and so
  // as no session.
  if (!fs::is_directory(fs::status(folder, ec)))
    return std::unexpected(SessionError::of(Kind::SessionNotFound, std::string(session_id)));
  const fs::path dedup_path = folder / kDedupTranscriptFile;
  auto read = sealfile::read_session_file(dedup_path);
  if (!read) {
    // Deleted since the look above: the user's own deletion, no disk fault.
    if (recording::session_folder_deleted(folder))
      return std::unexpected(SessionError::of(Kind::SessionNotFound, std::string(session_id)));
    return std::unexpected(SessionError::of(
        Kind::Config, fmt::format("read {}: {}", kDedupTranscriptFile, read.error().display())));
  }
  // Kept unchanged to the end: comparing these bytes with the file under the lock is how a change
  // made during the requests is noticed.
  const Bytes before = std::move(*read);
  auto decoded = records::deserialize_session_transcript(bytes_text(before));
  if (!decoded) return std::unexpected(SessionError::of(Kind::Config, decoded.error().to_string()));
  records::SessionTranscript transcript = std::move(*decoded);

  const std::vector<PolishBatch> batches = build_polish_batches(transcript);
  Result<void> pool_built;
  const std::vector<BatchResult> results =
      run_batches(batches, transport, context.threads, pool_built);
  // Must come before apply_results, which would index into an empty list of results.
  if (!pool_built) return std::unexpected(pool_built.error());
  const PolishStats stats = apply_results(transcript, batches, results);

  if (stats.segments_polished > 0) {
    // Set just when a segment really changed, which the dereference further down relies on. A
    // clock before 1970 is clamped, so -5 becomes 0.
    transcript.edited_at_unix_seconds =
        std::max<std::int64_t>(0, common::unix_seconds(context.clock.wall_now()));
  }
  // Encoded before the locks are taken, so a failure here touches no file and the locks are held
  // for less time.
  auto encoded = records::serialize_session_transcript(transcript);
  if (!encoded) return std::unexpected(SessionError::of(Kind::Config, encoded.error().to_string()));

  // The requests held no lock; whatever replaced the file meanwhile wins.
  auto live = recording::lock_live_session(folder);
  if (!live)
    return std::unexpected(SessionError::of(Kind::SessionNotFound, std::string(session_id)));
  // Both locks are held until the function returns. The comparison and the writes have to share
  // them, or another writer could slip in between.
  std::lock_guard mutation(recording::session_mutation_lock());
  auto now = sealfile::read_session_file(dedup_path);
  // A failed read is treated like changed content: nothing is written.
  if (!now || *now != before)
    return std::unexpected(SessionError::of(Kind::Config, std::string(kTranscriptChangedText)));
  // The names as they are now: a speaker named while the requests were out
  // keeps their name.
  const std::string markdown = transcript::render_transcript_markdown(
      transcript, load_manifest_chunk_map(folder), load_manifest_speaker_map(folder));
  if (stats.segments_polished > 0) {
    // transcript.json gets the same edit time as the dedup transcript. It is written first, then
    // the dedup transcript, then the markdown, and the first error ends the pass.
    if (auto stamped = stamp_transcript_edited(folder, *transcript.edited_at_unix_seconds);
        !stamped)
      return std::unexpected(stamped.error());
  }
  if (auto written =
          sealfile::write_session_bytes(dedup_path, Bytes(encoded->begin(), encoded->end()));
      !written)
    return std::unexpected(SessionError::of(Kind::Io, written.error().display()));
  if (auto written = write_transcript_md(folder, markdown); !written)
    return std::unexpected(SessionError::of(Kind::Io, written.error().display()));
  return stats;
}

}  // namespace tamsu::sessions
