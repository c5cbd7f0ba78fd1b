// The origins' test seams: a session name whose look-up fails, and the
// origin index's cache of manifests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tamsu::phone_sync::testing {

// A name whose look-up fails as if the file system refused it; nullopt ends it.
void set_failing_lookup(std::optional<std::string> name);

// The manifests the origin index has read, in any sessions folder.
std::uint64_t origin_manifest_reads();
// Empties the origin index's cache.
void forget_origin_entries();

}  // namespace tamsu::phone_sync::testing
