/*
 * Renders a DiarizeError as one line of text and owns the process-wide mutex that a diarization
 * run holds while it works with the voice models.
 */
#include "tamsu/diarize/error.hpp"

#include "tamsu/diarize/voice_model_lock.hpp"

namespace tamsu::diarize {

std::string DiarizeError::display() const {
  switch (kind) {
    case Kind::SessionNotFound:
      return "session not found: " + text;
    case Kind::Io:
      return "io: " + text;
    case Kind::Config:
      return "config: " + text;
    case Kind::Transcript:
      return "transcript: " + text;
    case Kind::Recording:
      return "recording: " + text;
    case Kind::VaultLocked:
      return "vault is locked";
  }
  return text;
}

common::RankedMutex& voice_model_lock() {
  // Constant-initialized, so it can be locked before dynamic initializers run.
  static constinit common::RankedMutex lock{common::LockRank::Engine};
  return lock;
}

}  // namespace tamsu::diarize
