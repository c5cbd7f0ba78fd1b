// Where this run keeps its profile. The profile subsystem replaces this
// with the bootstrap file and its checks; until then the variable the user
// sets wins, else the XDG data folder.
#pragma once

#include <filesystem>

namespace tamsu::program {

// TAMSU_PROFILE_DIR, else $XDG_DATA_HOME/tamsu, else ~/.local/share/tamsu;
// empty when none of them is known.
std::filesystem::path profile_dir();

}  // namespace tamsu::program
