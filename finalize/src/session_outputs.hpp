// What a finalization finds of a session's files on disk: the chunk audio it
// cannot read. Private to the finalize library.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tamsu/records/manifest.hpp"

namespace tamsu::finalize {

// What the "done" stage tells the user of chunks whose audio is on disk but
// cannot be read (the transcription passes over them): none when every
// chunk reads.
std::optional<std::string> unreadable_chunks_notice(const std::filesystem::path& folder,
                                                    const records::SessionManifest& manifest);

}  // namespace tamsu::finalize
