// What only the index files' own code and tests share: the writer with a
// step between its two files, where a test stops it as a crash would.
#pragma once

#include <functional>

#include "tamsu/embeddings/index.hpp"

namespace tamsu::embeddings::detail {

[[nodiscard]] std::expected<void, EmbedError> write_embedding_index_with(
    const std::filesystem::path& folder, const SessionIndex& index,
    std::span<const std::vector<float>> vectors, const std::function<void()>& between_files);

}  // namespace tamsu::embeddings::detail
