// For tests of the artifact digest cache and the header signature cache:
// the reads and signings they made, the digests' size, and a way to start
// both empty.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamsu::phone_sync::testing {

void forget_artifact_digests();
// The plaintext reads the cache has made, for any path.
std::uint64_t artifact_reads();
std::size_t artifact_cache_size();
// The headers signed afresh (not found among those signed before).
std::uint64_t artifact_header_signings();

}  // namespace tamsu::phone_sync::testing
