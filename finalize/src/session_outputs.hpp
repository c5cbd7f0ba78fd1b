// What a finalization finds of a session's files on disk: the transcript
// files a run may keep, and the chunk audio it cannot read. Private to the
// finalize library.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tamsu/records/manifest.hpp"
#include "tamsu/records/transcript.hpp"

namespace tamsu::finalize {

// The transcript in the file (sealed or plain); none when it does not read
// or decode, without a word.
std::optional<records::SessionTranscript> read_transcript(const std::filesystem::path& path);

// What the "done" stage tells the user of chunks whose audio is on disk but
// cannot be read (the transcription passes over them): none when every
// chunk reads.
std::optional<std::string> unreadable_chunks_notice(const std::filesystem::path& folder,
                                                    const records::SessionManifest& manifest);

}  // namespace tamsu::finalize
