// Opening the audio files a paired phone staged for import: each file is
// read from the phone's inbox, opened when it is a multi-recipient envelope
// sealed to this machine, fingerprinted and decoded. A failure is told as
// the number the import turns into its refusal reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/recording/import_audio.hpp"
#include "tamsu/sealfile/secret.hpp"

namespace tamsu::vault {

enum class StagedAudioFailure : std::uint8_t {
  // The file could not be read (or its name is not a plain file name): no
  // refusal, the import only stops.
  Read = 0,
  // A sealed file this machine cannot open.
  Sealed = 1,
  // An envelope of an unknown version or form, or audio of a format that
  // does not decode.
  Unsupported = 2,
  // A ".wav" or ".m4a" file whose audio does not decode.
  Undecodable = 3,
};

// A staged file's bytes by its plain name, at most `max_bytes` of them;
// the phone inbox's reader.
using InboxFileReader = std::function<std::expected<std::vector<std::uint8_t>, std::string>(
    std::string_view name, std::size_t max_bytes)>;

struct StagedAudioContext {
  InboxFileReader open_inbox_file;
  // This machine's sync identity: its id and X25519 secret key.
  std::string device_id;
  const sealfile::SecretKey32* secret_key = nullptr;
  // Larger files are not read: a phone cannot make the desktop hold more.
  std::size_t max_file_bytes = std::size_t{2} * 1024 * 1024 * 1024;
};

struct StagedAudio {
  std::string name;
  recording::ConditionedAudio audio;
};

// One file. `digests` gets the content's "sha256:{hex}" once it is read
// and opened.
[[nodiscard]] std::expected<StagedAudio, StagedAudioFailure> open_staged_phone_audio(
    const StagedAudioContext& context, std::string_view name, std::vector<std::string>& digests);

// The files in order, stopping at the first failure: later files are not
// read.
[[nodiscard]] std::expected<std::vector<StagedAudio>, StagedAudioFailure>
open_staged_phone_audio_files(const StagedAudioContext& context, std::span<const std::string> names,
                              std::vector<std::string>& digests);

// Not empty, not "." or "..", and no "/", "\" or NUL.
bool is_plain_staged_name(std::string_view name);

}  // namespace tamsu::vault
