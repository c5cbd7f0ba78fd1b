/*
 * Returns the trimmed text of the first machine id file that can be read. When none can, the
 * result is an empty string and not an error, so callers must expect one.
 */
#include "tamsu/sealfile/machine_id.hpp"

#include <array>

#include "tamsu/common/utf8.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::sealfile {

std::string read_machine_id_from(std::span<const std::filesystem::path> candidates,
                                 syncsafe::Sleeper& sleeper) {
  for (const std::filesystem::path& path : candidates) {
    auto text = syncsafe::read_to_string_retrying(path, sleeper);
    // A readable file ends the search even when blank: "\n" gives an empty id and later candidates
    // are not tried.
    if (text) return std::string(common::trim_white_space(*text));
  }
  return {};
}

std::string read_machine_id() {
  static const std::array<std::filesystem::path, 2> kFiles = {"/etc/machine-id",
                                                              "/var/lib/dbus/machine-id"};
  return read_machine_id_from(kFiles);
}

}  // namespace tamsu::sealfile
