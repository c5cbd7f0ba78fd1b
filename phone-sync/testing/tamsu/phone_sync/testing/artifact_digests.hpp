// For tests of the artifact digest cache: its reads and size, and a way to
// start it empty.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamsu::phone_sync::testing {

void forget_artifact_digests();
// The plaintext reads the cache has made, for any path.
std::uint64_t artifact_reads();
std::size_t artifact_cache_size();

}  // namespace tamsu::phone_sync::testing
