// A session's embedding index: its passages in `chunks.json` and their
// vectors in `embeddings.bin` (count u32, dimension u32 = 384, then the
// vectors as little-endian 32-bit floats), both stored like the session's
// other files (sealed in a sealed session).
//
//   write_embedding_index(folder, index, vectors);
//   auto stored = read_embedding_index(folder);      // none when absent
//   if (stored && *stored && index_is_current(**stored, hash)) use(**stored);
//
// `embeddings.bin` is written first and the hash-carrying `chunks.json`
// last, so a writer stopped between the two leaves the old hash beside the
// new vectors: a pair that `index_is_current` never takes for current,
// rather than a new hash over old vectors.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/embeddings/chunker.hpp"
#include "tamsu/embeddings/error.hpp"

namespace tamsu::embeddings {

inline constexpr std::size_t kEmbeddingDimensions = 384;
inline constexpr std::uint32_t kIndexSchemaVersion = 2;
inline constexpr std::string_view kEmbeddingModelId = "granite-embedding-97m-multilingual-r2";
inline constexpr const char* kChunksFile = "chunks.json";
inline constexpr const char* kEmbeddingsFile = "embeddings.bin";

// The content of chunks.json; vector i of embeddings.bin belongs to chunk i.
struct SessionIndex {
  std::uint32_t schema_version = kIndexSchemaVersion;
  std::string session_id;
  std::string model_id = std::string(kEmbeddingModelId);
  std::int64_t generated_at_unix_seconds = 0;
  std::string transcript_hash;
  std::vector<Chunk> chunks;
  bool operator==(const SessionIndex&) const = default;
};

struct StoredIndex {
  SessionIndex index;
  // As stored: their number need not be the number of chunks.
  std::vector<std::vector<float>> vectors;
};

// chunks.json's bytes: two-space pretty form, no final line feed.
std::string serialize_session_index(const SessionIndex& index);

// None when either file is missing or not a regular file. Io when one
// cannot be read (a sealed file whose key is not held among them); Decode
// "chunks.json: {reader's message}", "embeddings.bin too short",
// "embeddings.bin dim {} != 384", "embeddings.bin len {} != expected {}".
[[nodiscard]] std::expected<std::optional<StoredIndex>, EmbedError> read_embedding_index(
    const std::filesystem::path& folder);

// Replaces embeddings.bin, then chunks.json, each atomically under the
// session folder's lock. The vectors' lengths are not checked; one of
// another length than 384 makes a file the reader refuses. The first
// failing write ends it with Io.
[[nodiscard]] std::expected<void, EmbedError> write_embedding_index(
    const std::filesystem::path& folder, const SessionIndex& index,
    std::span<const std::vector<float>> vectors);

// Removes both files (chunks.json first), for a session that no longer has
// text to index; files that are already gone are no error.
[[nodiscard]] std::expected<void, EmbedError> remove_embedding_index(
    const std::filesystem::path& folder);

// Whether a stored index can be searched as it is for content of this
// hash: the same hash, this layout and model, at least one chunk, and one
// vector per chunk.
bool index_is_current(const StoredIndex& stored, std::string_view transcript_hash);

}  // namespace tamsu::embeddings
