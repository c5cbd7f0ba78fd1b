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

enum ChunkField : size_t { kIndex, kSystemWav, kMicAecWav, kMicWav };
constexpr Field kChunkFields[] = {
    {"index"},
    {"system_wav_relative", Presence::Defaulted},
    {"mic_aec_wav_relative", Presence::Optional},
    {"mic_wav_relative"},
};
constexpr RecordSpec kChunkSpec{"ChunkRef", kChunkFields};

enum ManifestField : size_t { kSessionId, kChunks };
constexpr Field kManifestFields[] = {{"session_id"}, {"chunks"}};
constexpr RecordSpec kManifestSpec{"ManifestRef", kManifestFields};

void read_chunk_ref(Reader& r, ChunkRef& chunk) {
  r.read_record(kChunkSpec, [&](size_t field) {
    switch (field) {
      case kIndex:
        chunk.index = r.read_u32();
        break;
      case kSystemWav:
        chunk.system_wav_relative = r.read_path();
        break;
      case kMicAecWav:
        chunk.mic_aec_wav_relative = r.read_optional([&] { return r.read_path(); });
        break;
      case kMicWav:
        chunk.mic_wav_relative = r.read_path();
        break;
    }
  });
}

void read_manifest(Reader& r, ManifestRef& manifest) {
  r.read_record(kManifestSpec, [&](size_t field) {
    switch (field) {
      case kSessionId:
        manifest.session_id = r.read_string();
        break;
      case kChunks:
        r.read_list([&] { read_chunk_ref(r, manifest.chunks.emplace_back()); });
        break;
    }
  });
}

}  // namespace

json::Result<ManifestRef> read_manifest_ref(std::string_view manifest_bytes) {
  return json::read_json_record<ManifestRef>(manifest_bytes, read_manifest);
}

std::filesystem::path chunk_folder_relative(std::uint32_t index) {
  return std::filesystem::path("chunks") / fmt::format("{:04}", index);
}

std::filesystem::path chunk_checkpoint_path(const std::filesystem::path& session_folder,
                                            std::uint32_t index) {
  return session_folder / chunk_folder_relative(index) / "transcript.json";
}

json::Result<std::string> encode_chunk_checkpoint(const ChunkTranscript& chunk) {
  return json::write_json_compact(chunk, write_chunk_transcript);
}

json::Result<ChunkTranscript> decode_chunk_checkpoint(std::string_view bytes) {
  return json::read_json_record<ChunkTranscript>(bytes, read_chunk_transcript);
}

std::expected<void, syncsafe::IoError> write_chunk_checkpoint(
    const std::filesystem::path& session_folder, const ChunkTranscript& chunk) {
  std::filesystem::path path = chunk_checkpoint_path(session_folder, chunk.chunk_index);
  auto bytes = encode_chunk_checkpoint(chunk);
  if (!bytes) {
    return std::unexpected(syncsafe::IoError::with_message(syncsafe::IoErrorKind::InvalidData,
                                                           bytes.error().to_string(), path));
  }
  return sealfile::write_session_bytes(path,
                                       std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
}

std::optional<ChunkTranscript> read_chunk_checkpoint(const std::filesystem::path& session_folder,
                                                     std::uint32_t index) {
  auto bytes = sealfile::read_session_file(chunk_checkpoint_path(session_folder, index));
  if (!bytes) return std::nullopt;
  auto chunk = decode_chunk_checkpoint(syncsafe::as_text(*bytes));
  if (!chunk) return std::nullopt;
  return std::move(*chunk);
}

}  // namespace tamsu::records
