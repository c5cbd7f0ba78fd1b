// The origins' test seam: a session name whose look-up fails.
#pragma once

#include <optional>
#include <string>

namespace tamsu::phone_sync::testing {

// A name whose look-up fails as if the file system refused it; nullopt ends it.
void set_failing_lookup(std::optional<std::string> name);

}  // namespace tamsu::phone_sync::testing
