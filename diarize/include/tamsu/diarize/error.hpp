// The failures of a session's diarization, each kind the command layer's
// error of the same name.
//
//   auto outcome = run_local_diarization(request);
//   if (!outcome) log(outcome.error().display());   // "config: no transcript to diarize"
#pragma once

#include <cstdint>
#include <string>

namespace tamsu::diarize {

struct DiarizeError {
  enum class Kind : std::uint8_t {
    SessionNotFound,
    Io,
    Config,
    Transcript,
    Recording,
    VaultLocked
  };
  Kind kind = Kind::Config;
  // The session id for SessionNotFound, else the message.
  std::string text;

  static DiarizeError of(Kind kind, std::string text) { return {kind, std::move(text)}; }
  // "session not found: {}", "io: {}", "config: {}", "transcript: {}",
  // "recording: {}", "vault is locked".
  std::string display() const;
  bool operator==(const DiarizeError&) const = default;
};

}  // namespace tamsu::diarize
