/*
 * Stores a session's embedding index as two files in its folder, the chunks as JSON and the
 * vectors as little-endian binary, and reads them back. The writer replaces the vectors first and
 * the chunks last, while removal takes the chunks first, so the chunks file marks an index as
 * present. Reading checks that each file is well formed by itself; index_is_current then decides
 * whether the two belong together and match the transcript.
 */
#include "tamsu/embeddings/index.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "index_files.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::embeddings {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kVectorBytes = kEmbeddingDimensions * 4;

// The enumerators are positions in kChunkFields, and read_chunk switches on them, so both lists
// must keep the same order.
enum ChunkField : std::size_t { kText, kStartMs };
constexpr json::Field kChunkFields[] = {{"text"}, {"start_ms", json::Presence::Defaulted}};
constexpr json::RecordSpec kChunkSpec{"Chunk", kChunkFields};

// Same order as kIndexFields, for the switch in read_index.
enum IndexField : std::size_t { kSchema, kSession, kModel, kGenerated, kHash, kChunks };
constexpr json::Field kIndexFields[] = {{"schema_version"},  {"session_id"},
                                        {"model_id"},        {"generated_at_unix_seconds"},
                                        {"transcript_hash"}, {"chunks"}};
constexpr json::RecordSpec kIndexSpec{"SessionIndex", kIndexFields};

void write_chunk(json::Writer& w, const Chunk& chunk) {
  w.begin_object();
  w.member("text", chunk.text);
  w.member("start_ms", chunk.start_ms);
  w.end_object();
}

// The member names must stay equal to those in kIndexFields, or read_index can't read back what is
// written here.
void write_index(json::Writer& w, const SessionIndex& index) {
  w.begin_object();
  w.member("schema_version", index.schema_version);
  w.member("session_id", index.session_id);
  w.member("model_id", index.model_id);
  w.member("generated_at_unix_seconds", index.generated_at_unix_seconds);
  w.member("transcript_hash", index.transcript_hash);
  w.key("chunks");
  w.write_list(index.chunks, write_chunk);
  w.end_object();
}

void read_chunk(json::Reader& r, Chunk& chunk) {
  r.read_record(kChunkSpec, [&](std::size_t field) {
    switch (field) {
      case kText:
        chunk.text = r.read_string();
        break;
      case kStartMs:
        chunk.start_ms = r.read_optional([&] { return r.read_u32(); });
        break;
    }
  });
}

void read_index(json::Reader& r, SessionIndex& index) {
  r.read_record(kIndexSpec, [&](std::size_t field) {
    switch (field) {
      case kSchema:
        index.schema_version = r.read_u32();
        break;
      case kSession:
        index.session_id = r.read_string();
        break;
      case kModel:
        index.model_id = r.read_string();
        break;
      case kGenerated:
        index.generated_at_unix_seconds = r.read_i64();
        break;
      case kHash:
        index.transcript_hash = r.read_string();
        break;
      case kChunks:
        r.read_list([&] {
          // A fresh Chunk for each element, so that one without start_ms keeps the default rather
          // than the previous chunk's time.
          Chunk chunk;
          read_chunk(r, chunk);
          index.chunks.push_back(std::move(chunk));
        });
        break;
    }
  });
}

EmbedError decode_error(std::string text) {
  return EmbedError{EmbedErrorKind::Decode, std::move(text), {}};
}

// Each byte is widened before its shift, because a byte of 128 or more shifted by 24 would reach
// the sign bit of int. The bytes 80 01 00 00 (hex) give 128 + 256 = 384.
std::uint32_t read_u32_le(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Layout: the vector count, the dimension, then the floats of each vector in turn. Two vectors of
// 384 floats take 8 + 768 * 4 = 3080 bytes. Each vector must hold kEmbeddingDimensions floats: the
// header states that dimension whatever their real length, and a differing total makes
// read_embedding_index refuse the file.
std::vector<std::uint8_t> vectors_file(std::span<const std::vector<float>> vectors) {
  std::size_t floats = 0;
  for (const auto& vector : vectors) floats += vector.size();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kHeaderBytes + floats * 4);
  append_u32_le(bytes, static_cast<std::uint32_t>(vectors.size()));
  append_u32_le(bytes, static_cast<std::uint32_t>(kEmbeddingDimensions));
  for (const auto& vector : vectors) {
    // The float's bits are stored as they are, so reading gives back exactly the same value.
    for (float value : vector) append_u32_le(bytes, std::bit_cast<std::uint32_t>(value));
  }
  return bytes;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

std::string serialize_session_index(const SessionIndex& index) {
  json::Writer writer(json::WriterOptions{json::Layout::Pretty, false});
  write_index(writer, index);
  // Nothing in an index can fail the writer: its texts are the
  // transcript's, which is UTF-8, and it has no floats.
  return std::move(writer).finish().value_or(std::string());
}

// Gives an empty optional when there is no complete index, and an error when a file is there but
// can't be read or decoded. A chunk count that differs from the vector count is no error here;
// index_is_current turns it down.
std::expected<std::optional<StoredIndex>, EmbedError> read_embedding_index(const fs::path& folder) {
  const fs::path chunks_path = folder / kChunksFile;
  const fs::path vectors_path = folder / kEmbeddingsFile;
  if (!syncsafe::is_regular(chunks_path) || !syncsafe::is_regular(vectors_path)) {
    return std::optional<StoredIndex>();
  }
  auto chunks_bytes = sealfile::read_session_file(chunks_path);
  if (!chunks_bytes) return std::unexpected(EmbedError::from_io(chunks_bytes.error()));
  StoredIndex stored;
  auto index = json::read_json_record<SessionIndex>(syncsafe::as_text(*chunks_bytes), read_index);
  if (!index) return std::unexpected(decode_error("chunks.json: " + index.error().to_string()));
  stored.index = std::move(*index);

  auto vector_bytes = sealfile::read_session_file(vectors_path);
  if (!vector_bytes) return std::unexpected(EmbedError::from_io(vector_bytes.error()));
  const std::vector<std::uint8_t>& bytes = *vector_bytes;
  // Both header fields are read next, so the eight bytes must be there.
  if (bytes.size() < kHeaderBytes) return std::unexpected(decode_error("embeddings.bin too short"));
  const std::uint32_t count = read_u32_le(bytes.data());
  const std::uint32_t dimension = read_u32_le(bytes.data() + 4);
  if (dimension != kEmbeddingDimensions) {
    return std::unexpected(
        decode_error(fmt::format("embeddings.bin dim {} != {}", dimension, kEmbeddingDimensions)));
  }
  // Computed in 64 bits, since a count near the 32-bit limit times the vector size would wrap in
  // 32.
  const std::uint64_t expected = kHeaderBytes + static_cast<std::uint64_t>(count) * kVectorBytes;
  if (bytes.size() != expected) {
    return std::unexpected(
        decode_error(fmt::format("embeddings.bin len {} != expected {}", bytes.size(), expected)));
  }
  // The count comes from the file, but the length check above has tied it to the bytes really
  // read, so a corrupt header can't ask for a huge allocation here or send the loop past the end.
  stored.vectors.resize(count, std::vector<float>(kEmbeddingDimensions));
  const std::uint8_t* at = bytes.data() + kHeaderBytes;
  for (std::vector<float>& vector : stored.vectors) {
    for (float& value : vector) {
      value = std::bit_cast<float>(read_u32_le(at));
      at += 4;
    }
  }
  return std::optional<StoredIndex>(std::move(stored));
}

// Vectors go first: if the write stops halfway, the old chunks.json still carries the old
// transcript hash, so for a changed transcript the mix is not taken as current, and with no old
// chunks.json the reader finds no index. between_files runs at just that point, and only after the
// vectors were written.
std::expected<void, EmbedError> detail::write_embedding_index_with(
    const fs::path& folder, const SessionIndex& index, std::span<const std::vector<float>> vectors,
    const std::function<void()>& between_files) {
  if (auto written = sealfile::write_session_bytes(folder / kEmbeddingsFile, vectors_file(vectors));
      !written) {
    return std::unexpected(EmbedError::from_io(written.error()));
  }
  between_files();
  if (auto written = sealfile::write_session_bytes(folder / kChunksFile,
                                                   bytes_of(serialize_session_index(index)));
      !written) {
    return std::unexpected(EmbedError::from_io(written.error()));
  }
  return {};
}

std::expected<void, EmbedError> write_embedding_index(const fs::path& folder,
                                                      const SessionIndex& index,
                                                      std::span<const std::vector<float>> vectors) {
  return detail::write_embedding_index_with(folder, index, vectors, [] {});
}

std::expected<void, EmbedError> remove_embedding_index(const fs::path& folder) {
  // Held until return, so both removals happen under one lock.
  auto lock = sealfile::lock_session_for_path(folder / kChunksFile);
  // With chunks.json gone the reader sees no index, even if removing the vectors then fails. A
  // file already missing counts as removed, which lets the call be repeated.
  for (const char* name : {kChunksFile, kEmbeddingsFile}) {
    auto removed = syncsafe::remove_file_retrying(folder / name);
    if (!removed && removed.error().kind() != syncsafe::IoErrorKind::NotFound) {
      return std::unexpected(EmbedError::from_io(removed.error()));
    }
  }
  return {};
}

// An index without chunks is never current, even when its hash matches. The count comparison
// catches files from different writes, such as 3 chunks beside 2 vectors.
bool index_is_current(const StoredIndex& stored, std::string_view transcript_hash) {
  const SessionIndex& index = stored.index;
  return index.transcript_hash == transcript_hash && !index.chunks.empty() &&
         index.schema_version == kIndexSchemaVersion && index.model_id == kEmbeddingModelId &&
         stored.vectors.size() == index.chunks.size();
}

}  // namespace tamsu::embeddings
