/*
 * Reads the part of a session manifest that names chunks and their audio files, and stores one
 * transcript checkpoint per chunk. Field tables drive the readers, while the writer sets the key
 * order by hand, so a changed field has to be changed in both. A checkpoint's path comes from the
 * session folder and the chunk index, for writing and reading alike. Writing reports an error with
 * its path; reading folds a file that can't be read and one that can't be decoded into the same
 * empty result.
 */
#include "tamsu/records/orchestrator_view.hpp"

#include <fmt/format.h>

#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::Presence;
using json::Reader;
using json::RecordSpec;

// Positions in kChunkRefFields, used as the case labels in read_chunk_ref; the two lists must stay
// in step.
enum ChunkRefField : size_t {
  kRefIndex,
  kRefSystemWav,
  kRefMicAecWav,
  kRefMicWav,
  kRefStartedAt,
  kRefEndedAt
};
// A field without a Presence has to be there, or the read fails. A Defaulted one may be missing
// and leaves the member at its initial value, such as an empty path or a start of 0.
constexpr Field kChunkRefFields[] = {
    {"index"},
    {"system_wav_relative", Presence::Defaulted},
    {"mic_aec_wav_relative", Presence::Optional},
    {"mic_wav_relative"},
    {"started_at_unix_seconds", Presence::Defaulted},
    {"ended_at_unix_seconds", Presence::Defaulted},
};
constexpr RecordSpec kChunkRefSpec{"ChunkRef", kChunkRefFields};

constexpr Field kSegmentRefFields[] = {{"first_chunk_index", Presence::Defaulted}};
constexpr RecordSpec kSegmentRefSpec{"RecordingSegmentRef", kSegmentRefFields};

enum ManifestRefField : size_t { kRefSessionId, kRefChunks, kRefSegments };
constexpr Field kManifestRefFields[] = {
    {"session_id"}, {"chunks"}, {"recording_segments", Presence::Defaulted}};
constexpr RecordSpec kManifestRefSpec{"ManifestRef", kManifestRefFields};

void read_chunk_ref(Reader& r, ChunkRef& chunk) {
  r.read_record(kChunkRefSpec, [&](size_t field) {
    switch (field) {
      case kRefIndex:
        chunk.index = r.read_u32();
        break;
      case kRefSystemWav:
        chunk.system_wav_relative = r.read_path();
        break;
      case kRefMicAecWav:
        chunk.mic_aec_wav_relative = r.read_optional([&] { return r.read_path(); });
        break;
      case kRefMicWav:
        chunk.mic_wav_relative = r.read_path();
        break;
      case kRefStartedAt:
        chunk.started_at_unix_seconds = r.read_i64();
        break;
      case kRefEndedAt:
        // The field may be missing because it is Defaulted, and it may also be null because it is
        // read as an optional; either way no end time is set.
        chunk.ended_at_unix_seconds = r.read_optional([&] { return r.read_i64(); });
        break;
    }
  });
}

void read_manifest(Reader& r, ManifestRef& manifest) {
  r.read_record(kManifestRefSpec, [&](size_t field) {
    switch (field) {
      case kRefSessionId:
        manifest.session_id = r.read_string();
        break;
      case kRefChunks:
        // Entries are built in place and kept in file order. Nothing merges repeated indexes, so
        // two chunks with index 1 give two entries, and code that looks up by index must expect
        // that.
        r.read_list([&] { read_chunk_ref(r, manifest.chunks.emplace_back()); });
        break;
      case kRefSegments:
        // The inner callback runs when first_chunk_index is present, and the table has no other
        // field, so its argument is ignored. A segment without the key adds nothing: three
        // segments with 1, 3 and no value give {1, 3}, so positions here need not match positions
        // in the manifest's segment list.
        r.read_list([&] {
          r.read_record(kSegmentRefSpec,
                        [&](size_t) { manifest.segment_first_chunks.push_back(r.read_u32()); });
        });
        break;
    }
  });
}

// Positions in kSourceFields, matched by read_source.
enum SourceField : size_t { kSourcePath, kSourceBytes, kSourceSamples };
constexpr Field kSourceFields[] = {
    {"source_wav_relative"}, {"bytes", Presence::Optional}, {"samples", Presence::Optional}};
constexpr RecordSpec kSourceSpec{"TrackSource", kSourceFields};

enum CheckpointField : size_t {
  kCheckpointIndex,
  kCheckpointTracks,
  kCheckpointSources,
  kCheckpointProvider,
  kCheckpointModel
};
constexpr Field kCheckpointFields[] = {{"chunk_index"},
                                       {"tracks"},
                                       {"sources", Presence::Defaulted},
                                       {"provider", Presence::Optional},
                                       {"model", Presence::Optional}};
constexpr RecordSpec kCheckpointSpec{"ChunkCheckpoint", kCheckpointFields};

// Absent sizes are written as null rather than left out, and read_source turns null back into an
// empty optional, so a source survives the round trip unchanged.
void write_source(json::Writer& w, const TrackSource& source) {
  w.begin_object();
  w.key("source_wav_relative");
  w.write_path(source.source_wav_relative);
  w.member("bytes", source.bytes);
  w.member("samples", source.samples);
  w.end_object();
}

void read_source(Reader& r, TrackSource& source) {
  r.read_record(kSourceSpec, [&](size_t field) {
    switch (field) {
      case kSourcePath:
        source.source_wav_relative = r.read_path();
        break;
      case kSourceBytes:
        source.bytes = r.read_optional([&] { return r.read_u64(); });
        break;
      case kSourceSamples:
        source.samples = r.read_optional([&] { return r.read_u64(); });
        break;
    }
  });
}

// The chunk transcript's own members first, so the file reads as that
// record; the sources follow only when there are any.
void write_checkpoint(json::Writer& w, const ChunkCheckpoint& checkpoint) {
  w.begin_object();
  w.member("chunk_index", checkpoint.chunk.chunk_index);
  w.key("tracks");
  w.write_list(checkpoint.chunk.tracks, write_track);
  if (!checkpoint.sources.empty()) {
    w.key("sources");
    w.write_list(checkpoint.sources, write_source);
  }
  // Unlike the sizes of a source, these keys are left out when unset. The reader marks them
  // Optional, so a checkpoint without them decodes to the same empty members.
  if (checkpoint.provider) w.member("provider", *checkpoint.provider);
  if (checkpoint.model) w.member("model", *checkpoint.model);
  w.end_object();
}

// Keys are dispatched by name through the table, so their order in the file doesn't matter.
// chunk_index and tracks must be present; a missing sources key leaves the list empty, which
// matches what the writer omits.
void read_checkpoint(Reader& r, ChunkCheckpoint& checkpoint) {
  r.read_record(kCheckpointSpec, [&](size_t field) {
    switch (field) {
      case kCheckpointIndex:
        checkpoint.chunk.chunk_index = r.read_u32();
        break;
      case kCheckpointTracks:
        // read_track fills the element already placed in the list; on a failed read the partly
        // filled record is not handed out, since the caller gets an error instead.
        r.read_list([&] { read_track(r, checkpoint.chunk.tracks.emplace_back()); });
        break;
      case kCheckpointSources:
        r.read_list([&] { read_source(r, checkpoint.sources.emplace_back()); });
        break;
      case kCheckpointProvider:
        checkpoint.provider = r.read_optional([&] { return r.read_string(); });
        break;
      case kCheckpointModel:
        checkpoint.model = r.read_optional([&] { return r.read_string(); });
        break;
    }
  });
}

}  // namespace

json::Result<ManifestRef> read_manifest_ref(std::string_view manifest_bytes) {
  return json::read_json_record<ManifestRef>(manifest_bytes, read_manifest);
}

// The index is padded to at least four digits, so 7 gives chunks/0007. Larger numbers are not cut:
// 12345 gives chunks/12345. Past 9999 the folder names no longer sort in numeric order as text.
std::filesystem::path chunk_folder_relative(std::uint32_t index) {
  return std::filesystem::path("chunks") / fmt::format("{:04}", index);
}

std::filesystem::path chunk_checkpoint_path(const std::filesystem::path& session_folder,
                                            std::uint32_t index) {
  return session_folder / chunk_folder_relative(index) / "transcript.json";
}

// Compact output has no line breaks or indentation, unlike a record written with
// write_json_pretty.
json::Result<std::string> encode_chunk_checkpoint(const ChunkCheckpoint& checkpoint) {
  return json::write_json_compact(checkpoint, write_checkpoint);
}

json::Result<ChunkCheckpoint> decode_chunk_checkpoint(std::string_view bytes) {
  return json::read_json_record<ChunkCheckpoint>(bytes, read_checkpoint);
}

std::expected<void, syncsafe::IoError> write_chunk_checkpoint(
    const std::filesystem::path& session_folder, const ChunkCheckpoint& checkpoint) {
  // The folder is chosen by the chunk_index inside the checkpoint, so that number must be set
  // before the call.
  std::filesystem::path path = chunk_checkpoint_path(session_folder, checkpoint.chunk.chunk_index);
  auto bytes = encode_chunk_checkpoint(checkpoint);
  // An encoding failure returns before anything is written, so whatever is already at the path is
  // untouched. It is recast as an InvalidData IoError to give callers a single error type.
  if (!bytes) {
    return std::unexpected(syncsafe::IoError::with_message(syncsafe::IoErrorKind::InvalidData,
                                                           bytes.error().to_string(), path));
  }
  return sealfile::write_session_bytes(path,
                                       std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
}

// An empty result means there is no usable checkpoint, and the caller can't tell why. Callers that
// need the decoding error can use decode_chunk_checkpoint on the bytes.
std::optional<ChunkCheckpoint> read_chunk_checkpoint(const std::filesystem::path& session_folder,
                                                     std::uint32_t index) {
  auto bytes = sealfile::read_session_file(chunk_checkpoint_path(session_folder, index));
  if (!bytes) return std::nullopt;
  auto checkpoint = decode_chunk_checkpoint(syncsafe::as_text(*bytes));
  if (!checkpoint) return std::nullopt;
  return std::move(*checkpoint);
}

}  // namespace tamsu::records
