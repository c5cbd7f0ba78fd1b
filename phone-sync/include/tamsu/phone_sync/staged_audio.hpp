// The one reader of the chunk audio a paired phone staged for import: each
// file is read from the phone's inbox by its safe relative path, opened
// when it is a multi-recipient envelope sealed to this machine,
// fingerprinted and decoded to 16 kHz mono. The plaintext lives in a
// wiping buffer, so it is zeroed whatever the outcome.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/phone_sync/staged.hpp"
#include "tamsu/recording/import_audio.hpp"

namespace tamsu::phone_sync {

// Missing when the path is unsafe or the file is not staged; Sealed or
// Unsupported for an envelope that does not open; a decoding failure is
// Undecodable for a name ending in ".wav" or ".m4a" (any case), else
// Unsupported. A file of its format holding no samples is no failure: it
// gives no samples. The format hint is the text after the path's last ".".
// `digests` gets the opened bytes' tagged digest once they are read.
[[nodiscard]] std::expected<recording::ConditionedAudio, ImportError> open_staged_phone_audio(
    const StagedContext& staged, std::string_view path, std::vector<std::string>& digests);

// Takes one decoded file; a failure stops the reading.
using StagedAudioSink = std::function<std::expected<void, ImportError>(
    const std::string& path, recording::ConditionedAudio& audio)>;

// The files in order, each handed to `sink` as soon as it is decoded, so
// that only one file's samples are held at a time. Stops at the first
// failure, the reader's or the sink's: later files are not read.
[[nodiscard]] std::expected<void, ImportError> for_each_staged_phone_audio(
    const StagedContext& staged, std::span<const std::string> paths,
    std::vector<std::string>& digests, const StagedAudioSink& sink);

}  // namespace tamsu::phone_sync
