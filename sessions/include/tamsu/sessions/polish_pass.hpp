// The polishing pass of one session: a language model cleans up the texts
// of `transcript.dedup.json`, one request per chunk carrying every segment
// of both tracks labelled "Me" (microphone) or "Them" (system). Cleaned
// texts, profanity masked, replace the segments' texts where they differ;
// the file and `transcript.md` are then written again, and when a text
// changed `transcript.json` and the deduplicated transcript get the same
// `edited_at_unix_seconds`.
//
//   PolishPassContext context{.threads = polish_threads_for(choice.kind)};
//   auto stats = polish_session(folder, id, *transport, context);
//
// No lock is held while the model is asked, which can take minutes: the pass
// reads the file, asks, then reads it again under the session mutation lock
// and writes nothing when another writer (a dedup pass, an edit) replaced it
// meanwhile (`kTranscriptChangedText`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/records/provider_kind.hpp"
#include "tamsu/records/transcript.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/summarize/polish.hpp"
#include "tamsu/summarize/provider.hpp"

namespace tamsu::sessions {

struct PolishStats {
  // Batches built, failed ones included.
  std::uint32_t batches = 0;
  // Segments whose text was replaced.
  std::uint32_t segments_polished = 0;
  // Segments whose cleaned and masked text equalled their own.
  std::uint32_t segments_unchanged = 0;
  // Batches that gave no texts; their segments are in neither count.
  std::uint32_t failed_batches = 0;
  // Why the first of them (in batch order) gave none; empty when none failed.
  std::string first_failure;
  bool operator==(const PolishStats&) const = default;
};

// A segment's place inside its chunk.
struct SegmentPosition {
  std::size_t track = 0;
  std::size_t segment = 0;
  bool operator==(const SegmentPosition&) const = default;
};

// One request: a chunk's segments, first stored track first.
struct PolishBatch {
  std::vector<SegmentPosition> positions;
  // Same length and order as `positions`.
  std::vector<summarize::PolishSegment> inputs;
  // The chunk's 0-based place in `chunks` (not its `chunk_index`).
  std::size_t chunk_position = 0;
};

// One batch per chunk that has a segment, in chunk order.
std::vector<PolishBatch> build_polish_batches(const records::SessionTranscript& transcript);

// The cleaned texts, one per input; none when the request failed or the
// reply held another number of texts than the batch has segments (each
// logged as a warning naming the chunk position).
std::optional<std::vector<std::string>> polish_batch(summarize::ChatTransport& transport,
                                                     const PolishBatch& batch);

inline constexpr std::size_t kMostPolishThreads = 5;

// How many batches a provider kind is asked at once: the built-in model
// serves one request at a time (0: one batch after another on the calling
// thread); a local server shares this machine's processors (at most
// `finalize_thread_count()`); the cloud services and the gateway wait on
// the network.
std::size_t polish_threads_for(records::ProviderKind kind);

struct PolishPassContext {
  // Batches asked at once on the pass's own "tamsu-polish-{n}" threads,
  // which run at background priority; 0 asks them one after another on the
  // calling thread, at its priority. The transport must then allow calls
  // from several threads at once.
  std::size_t threads = 0;
  const common::Clock& clock = common::real_clock();
};

inline constexpr std::string_view kTranscriptChangedText =
    "the transcript changed while polishing; polish again";

// Errors: SessionNotFound (the id) when the folder is no directory or the
// session was deleted meanwhile (its reads included); Config "read transcript.dedup.json: {}", a
// transcript that does not decode or encode, "polish pool: {}" and
// `kTranscriptChangedText`; Io "read transcript.json: {}" and the writes.
// A failed batch never fails the run. The three files are replaced whole:
// the stamp of `transcript.json` first (a failure there writes nothing
// else), then `transcript.dedup.json`, then `transcript.md`.
[[nodiscard]] Result<PolishStats> polish_session(const std::filesystem::path& folder,
                                                 std::string_view session_id,
                                                 summarize::ChatTransport& transport,
                                                 const PolishPassContext& context);

}  // namespace tamsu::sessions
