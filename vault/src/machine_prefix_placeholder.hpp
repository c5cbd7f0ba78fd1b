// PLACEHOLDER until the vault state's header (which owns the machine prefix)
// is in this tree; replaced by "tamsu/vault/vault_state.hpp".
#pragma once
#include <string_view>
namespace tamsu::vault {
inline constexpr std::string_view kMachinePrefix = "tamsu-machine-v1:";
}
