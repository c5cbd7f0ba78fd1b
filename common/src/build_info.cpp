/*
 * Exposes the version text and the tagged flag, both compile-time macros.
 */
#include "tamsu/common/build_info.hpp"

namespace tamsu::common {

std::string_view program_version() { return TAMSU_PROGRAM_VERSION; }

bool build_tagged() { return TAMSU_BUILD_TAGGED != 0; }

}  // namespace tamsu::common
