/*
 * Hands its caller a default-built Extensions.
 */
#include "extensions.hpp"

namespace tamsu::program {

// The commands are never read, so an empty span works too.
Extensions program_extensions(std::span<const app::CommandDef>) { return {}; }

}  // namespace tamsu::program
