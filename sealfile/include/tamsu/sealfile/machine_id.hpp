// This computer's machine id: the identity a machine-mode vault is bound to
// and that heartbeats record. One reader, so both agree on which file it
// comes from.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "tamsu/syncsafe/retry.hpp"

namespace tamsu::sealfile {

// The first of the files that can be read, trimmed of white space; a
// readable but empty file gives empty text (the next file is tried only
// when one cannot be read). Empty when none can be read.
std::string read_machine_id_from(std::span<const std::filesystem::path> candidates,
                                 syncsafe::Sleeper& sleeper = syncsafe::system_sleeper());

// "/etc/machine-id", else "/var/lib/dbus/machine-id".
std::string read_machine_id();

}  // namespace tamsu::sealfile
